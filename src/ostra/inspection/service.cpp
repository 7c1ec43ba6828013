/*
 * Turns a product definition into a verdict for each frame, and teaches, calibrates and reports
 * the model state behind it. A definition is flattened into units, the top-level chain first and
 * then each region's, and snapshot() caches them per product with their loaded state, compared
 * against file stamps at each use. inspect() cuts the frame, runs the units and lets the worst
 * verdict decide, turning failures into ERROR results, whereas teach() and calibrate() throw.
 * Those two run one at a time under teach_mutex_, save a state file per unit and then invalidate
 * the cache; cache_mutex_ guards the map of snapshots and is not held while one is loaded.
 */
#include "ostra/inspection/service.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/printable.h"
#include "ostra/core/pyfmt.h"
#include "ostra/inspection/registry.h"
#include "ostra/weights.h"
#include "ostra/inspection/training_probe.h"
#include "ostra/management/roi.h"
#include "ostra/paths.h"
#include "ostra/utils/imaging.h"
#include "ostra/utils/pixel_budget.h"

namespace ostra {

namespace fs = std::filesystem;
using management::ModuleSpec;
using management::ProductDefinition;

namespace {

const char* const SERVICE_MODULE = "inspection";

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = get_logger("ostra.inspection");
  return log;
}

// What a file looked like when a snapshot was loaded: any change means "load again".
struct FileStamp {
  fs::path path;
  bool exists = false;
  fs::file_time_type mtime{};
  std::uintmax_t size = 0;

  // Uses the non-throwing filesystem calls. An absent, unreachable or non-regular file gives the
  // same empty stamp, so two looks at a missing file compare equal, and the file's later
  // appearance counts as a change.
  static FileStamp of(const fs::path& p) {
    FileStamp s;
    s.path = p;
    std::error_code ec;
    const auto status = fs::status(p, ec);
    if (ec || !fs::is_regular_file(status)) return s;
    s.exists = true;
    s.mtime = fs::last_write_time(p, ec);
    s.size = fs::file_size(p, ec);
    return s;
  }
  bool same(const FileStamp& o) const { return exists == o.exists && mtime == o.mtime && size == o.size; }
};

// Severity order for picking the worst verdict: OK 0, NG 1, ERROR 2. A module that could not judge
// therefore outweighs one that found a defect.
int rank(Verdict v) { return v == Verdict::ERROR ? 2 : v == Verdict::NG ? 1 : 0; }

// Wall-clock seconds with a fraction, for the time stamp only. Durations go through ms_since() on
// the steady clock, so setting the system clock cannot distort them.
double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Cuts `img` to `roi`. apply_roi hands back the whole image for a rectangle that leaves no
// pixel; inspecting the whole image then would judge something nobody asked for, so that case
// is refused here. `rect` receives the cut's rectangle relative to `img` (null: no ROI).
cv::Mat cut(const cv::Mat& img, const Json& roi, const std::string& what, Json* rect = nullptr) {
  // Cleared first, so the early return for an absent or empty roi leaves the caller with null.
  if (rect) *rect = nullptr;
  if (roi.is_null() || (roi.is_object() && roi.empty())) return img;
  const cv::Mat crop = management::apply_roi(img, roi);
  using management::detail::roi_get;
  const std::int64_t x = roi_get(roi, "x", 0), y = roi_get(roi, "y", 0);
  const std::int64_t w = roi_get(roi, "w", img.cols), h = roi_get(roi, "h", img.rows);
  // Same geometry as apply_roi: a start left of or above the image keeps its full size from 0.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  // On a 640-pixel-wide image, x=-10 with w=100 gives columns 0 to 100, x=600 with w=100 is
  // clipped to 600 to 640, and x=700 ends at 640, before its own start, so it is refused below.
  const std::int64_t x1 = std::min<std::int64_t>(x0 + w, img.cols), y1 = std::min<std::int64_t>(y0 + h, img.rows);
  if (x1 <= x0 || y1 <= y0)
    throw ValueError(what + " " + py::json_dumps(roi) + " leaves no pixel of the " + std::to_string(img.cols) + "x" +
                     std::to_string(img.rows) + " image - fix the roi in " + PRODUCT_DEF_FILENAME);
  if (rect) {
    // locateROI reports offsets within the underlying buffer, and `img` may itself be a view of a
    // larger one, so the difference is taken: a crop at 150 in an `img` at 100 gives x=50. This
    // relies on apply_roi returning a view into `img` and not a copy.
    cv::Size whole;
    cv::Point crop_at, img_at;
    crop.locateROI(whole, crop_at);
    img.locateROI(whole, img_at);
    *rect = Json{{"x", crop_at.x - img_at.x}, {"y", crop_at.y - img_at.y}, {"w", crop.cols}, {"h", crop.rows}};
  }
  return crop;
}

// One module of a loaded product, with the state taught for it.
struct Unit {
  int region = -1;  // index into the definition's regions, -1 for the top-level chain
  ModuleSpec spec;
  fs::path models_dir;
  std::shared_ptr<const ModelState> state;  // null: not taught (the module uses its defaults)
  std::string state_error;                  // set when the state file could not be read
  std::string settings_error;               // set when the module refused its settings
};

}  // namespace

bool is_image_file(const fs::path& p) {
  std::string ext = p.extension().string();
  // The comparison ignores case, so ".PNG" counts as ".png". The lambda takes unsigned char
  // because std::tolower is undefined for negative char values, which non-ASCII names can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const known[] = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp"};
  return std::any_of(std::begin(known), std::end(known), [&](const char* k) { return ext == k; });
}

namespace {

// The image files of a teaching folder in file-name order: hidden files, folders and files
// without an image suffix left out; an absent or unreadable folder holds none.
std::vector<fs::path> teaching_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // An error from opening or advancing ends the loop, and the files found up to then are kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A separate error code for the single entry: a file whose status cannot be read is left out
    // without ending the listing.
    std::error_code fec;
    if (!name.empty() && name.front() != '.' && it->is_regular_file(fec) && is_image_file(it->path()))
      files.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting gives the modules their pictures in the same
  // order on each teach.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::vector<cv::Mat> read_images(const fs::path& dir, const char* kind) {
  std::vector<cv::Mat> images;
  for (const fs::path& f : teaching_files(dir)) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    try {
      // A file that could not be opened leaves the stream failed without end-of-file, so it is
      // reported as unreadable and not as a picture that failed to decode.
      if (!in && !in.eof()) throw RuntimeError("cannot read the file");
      images.push_back(utils::decode_image(buf.str()));
    } catch (const std::exception& e) {
      throw ValueError(std::string("cannot use ") + kind + " image " + f.string() + ": " + e.what() +
                       " - replace or remove the file");
    }
  }
  return images;
}

// All that inspect() needs of one product, not changed once it is in the cache. Frames hold it by
// shared_ptr, so an invalidate() or a reload during a frame leaves that frame's copy valid.
struct InspectionService::Snapshot {
  ProductDefinition def;
  std::vector<Unit> units;  // top-level chain first, then each region's in order
  std::vector<FileStamp> stamps;

  // Looks at each stamped file again: the definition plus two state files per unit, so a product
  // with three units costs seven looks per frame.
  bool fresh() const {
    return std::all_of(stamps.begin(), stamps.end(), [](const FileStamp& s) { return s.same(FileStamp::of(s.path)); });
  }
};

namespace {

// A region's state lives under regions/<name> in the models folder, so the same module type can be
// taught separately for the top-level chain and for each region without one state file overwriting
// another.
std::vector<Unit> units_of(const ProductDefinition& def, const fs::path& models_dir) {
  std::vector<Unit> units;
  for (const ModuleSpec& m : def.modules) units.push_back(Unit{-1, m, models_dir, nullptr, {}, {}});
  for (std::size_t r = 0; r < def.regions.size(); ++r)
    for (const ModuleSpec& m : def.regions[r].modules)
      units.push_back(Unit{static_cast<int>(r), m, models_dir / "regions" / def.regions[r].name, nullptr, {}, {}});
  return units;
}

// The units that teaching or calibrating `product_id` goes through: at least one.
std::vector<Unit> units_to_adjust(const ProductDefinition& def, const std::string& product_id,
                                  const fs::path& models_dir) {
  std::vector<Unit> units = units_of(def, models_dir);
  if (units.empty())
    throw ValueError("product '" + product_id + "' has no inspection modules - add \"modules\" to its " +
                     PRODUCT_DEF_FILENAME + " first");
  return units;
}

// teach() leaves out units of this type and lists them under "skipped"; calibrate() makes no such
// exception.
const char* const TRAINED_BY_JOB = "vazud";

// The guard's refusal of a frame: an ERROR result, not a failure worth a warning per frame.
struct GuardRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A replacement for the memory check that inspect() makes during training; while `guard` is empty,
// inspection::check answers.
struct GuardSeam {
  std::mutex mutex;
  inspection::detail::MemoryGuard guard;
};

// Never destroyed: the run loop may inspect while the process exits.
GuardSeam& guard_seam() {
  static auto* s = new GuardSeam;
  return *s;
}

inspection::GuardResult ask_memory_guard(const std::vector<std::string>& modules) {
  inspection::detail::MemoryGuard guard;
  {
    auto& s = guard_seam();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Copied out so the guard runs without the lock, and a slow answer does not block other frames
    // or set_memory_guard().
    guard = s.guard;
  }
  return guard ? guard(modules) : inspection::check(modules);
}

std::string where(const ProductDefinition& def, const Unit& u) {
  std::string s = "module '" + u.spec.type + "' of product '" + def.product_id + "'";
  if (u.region >= 0) s += " (region '" + def.regions[u.region].name + "')";
  return s;
}

// Rethrows the exception being handled as the failure of `what` (e.g. "teaching <where>"): a
// module's ValueError (settings or images it cannot use) stays a ValueError, the caller's to
// mend; a weights file the lookup did not find becomes WeightsMissing; anything else becomes
// RuntimeError. Call only inside a catch block.
[[noreturn]] void rethrow_module_failure(const std::string& what) {
  // Throwing again inside a nested try lets the handlers sort the current exception by type. The
  // ValueError handler builds a plain ValueError, so a derived type such as PictureRefused would
  // be lost here; teach() and calibrate() therefore catch that one before they call this.
  try {
    throw;
  } catch (const ValueError&) {
    throw ValueError(what + " failed: " + describe_current());
  } catch (const std::exception& e) {
    if (find_in_chain<weights::WeightsNotFound>(e)) throw WeightsMissing(what + " failed: " + describe(e));
    throw RuntimeError(what + " failed: " + describe(e));
  } catch (...) {
    throw RuntimeError(what + " failed: " + describe_current());
  }
}

Json summary_entry(const ProductDefinition& def, const Unit& u, double threshold) {
  Json e = Json::object();
  e["module"] = u.spec.type;
  if (u.region >= 0) e["region"] = def.regions[u.region].name;
  e["threshold"] = threshold;
  return e;
}

// A stored picture that cannot be used (unreadable, not an image) or cut: the caller's to
// mend, passed on unwrapped by teach and calibrate whichever module was reading it.
struct PictureRefused : ValueError {
  using ValueError::ValueError;
};

std::string read_whole(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in && !in.eof()) throw RuntimeError("cannot read the file");
  return buf.str();
}

// The images of a teaching folder, decoded one at a time as they are visited, each within the
// process's pixel budget. Listing reads every header: a file that is no image is refused at
// once, a picture beyond the pixel bound is skipped (and named in skipped()).
class StoredPictures : public TeachingImages {
 public:
  // Each file's bytes are read and dropped again before the next; only the path and the pixel
  // count stay. Reading the header is enough to size the picture, so nothing is decoded and no
  // pixel budget is needed yet.
  StoredPictures(const fs::path& dir, const char* kind) : kind_(kind) {
    for (const fs::path& f : teaching_files(dir)) {
      std::optional<utils::ImageSize> size;
      try {
        const std::string bytes = read_whole(f);
        size = utils::image_header_size(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (!size) throw ValueError("image decode failed: unsupported format or corrupt data");
      } catch (const std::exception& e) {
        throw refused(f, e.what());
      }
      // Dividing avoids the overflow that width times height could have with sizes taken from a
      // file header. With a bound of 100 and a width of 7, 100 / 7 is 14: height 14 (98 pixels)
      // passes and height 15 (105) is skipped. The test for zero width guards the division.
      if (size->width != 0 && size->height > utils::kMaxImagePixels / size->width) {
        logger()->warn("{} image {} skipped: {} x {} pixels, more than the {} an image may have", kind_, f.string(),
                       size->width, size->height, utils::kMaxImagePixels);
        // The folder name is kept in front, since calibrate() merges the skipped names of two
        // folders into one list.
        skipped_.push_back(dir.filename().string() + "/" + f.filename().string());
        continue;
      }
      files_.push_back(f);
      // Cannot overflow after the bound check above. The minimum of 1 makes even a picture with a
      // zero side take a share. files_ and pixels_ grow together, so one index serves both.
      pixels_.push_back(std::max<std::uint64_t>(1, size->width * size->height));
    }
  }

  std::size_t size() const override { return files_.size(); }
  const std::vector<std::string>& skipped() const { return skipped_; }

  void each(const std::function<void(std::size_t, const cv::Mat&)>& fn) const override {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      // The share is taken before decoding, so the memory is accounted for before it is used. At
      // most one picture of this folder is decoded at a time here, unless the visitor keeps a
      // cv::Mat copy, which shares the buffer and keeps its pixels alive after the share has gone
      // back.
      const utils::PixelShare share = take(pixels_[i]);
      cv::Mat picture = decode(i);
      fn(i, picture);
    }  // the picture and its share go before the next is decoded
  }

  Held all() const override {
    std::uint64_t total = 0;
    for (const std::uint64_t p : pixels_) total += p;
    auto& budget = utils::decode_pixel_budget();
    // A request beyond the whole capacity could not be met however long it waited, so it is
    // refused at once with advice. Three pictures of 4,000 x 3,000 count as 36,000,000 pixels.
    if (total > budget.capacity())
      throw PictureRefused("the " + std::string(kind_) + " images hold " + std::to_string(total) +
                           " pixels together, more than the " + std::to_string(budget.capacity()) +
                           " that may be decoded at once for this module - use fewer or smaller images");
    // One share for the total, taken before the first decode: two callers that took theirs picture
    // by picture could each hold part of the budget and wait for the other. The returned Held
    // keeps the share, so the budget stays charged for as long as the pictures are held; a failed
    // decode gives it back on unwinding.
    auto share = std::make_shared<utils::PixelShare>(take(total));
    Held held{{}, share};
    for (std::size_t i = 0; i < files_.size(); ++i) held.images.push_back(decode(i));
    return held;
  }

 private:
  PictureRefused refused(const fs::path& f, const std::string& why) const {
    return PictureRefused(std::string("cannot use ") + kind_ + " image " + f.string() + ": " + why +
                          " - replace or remove the file");
  }

  utils::PixelShare take(std::uint64_t pixels) const {
    return utils::PixelShare(utils::decode_pixel_budget(), pixels, utils::DECODE_BUDGET_WAIT_S,
                             "the server is decoding other pictures (uploads, or a teach) - try again in a moment");
  }

  // Reads the file again, as the listing kept only its path and pixel count. A file removed or
  // damaged since then is refused here in the same words as at listing.
  cv::Mat decode(std::size_t i) const {
    try {
      return utils::decode_image(read_whole(files_[i]));
    } catch (const std::exception& e) {
      throw refused(files_[i], e.what());
    }
  }

  // Kept as a bare pointer, so it must outlive the object; the callers pass string literals.
  const char* kind_;
  std::vector<fs::path> files_;
  std::vector<std::uint64_t> pixels_;
  std::vector<std::string> skipped_;
};

// The pictures of `source` cut as inspected frames are for `region` (-1: the top-level chain).
class CutPictures : public TeachingImages {
 public:
  CutPictures(const TeachingImages& source, const ProductDefinition& def, int region)
      : source_(source), def_(def), region_(region) {}

  std::size_t size() const override { return source_.size(); }

  void each(const std::function<void(std::size_t, const cv::Mat&)>& fn) const override {
    source_.each([&](std::size_t i, const cv::Mat& picture) { fn(i, cut_one(picture)); });
  }

  Held all() const override {
    Held held = source_.all();
    // Each cut replaces its picture in the same Held, so the budget share travels with the cuts.
    // That share stays at the full pictures' size, which fits cuts that are views into the full
    // buffers.
    for (cv::Mat& img : held.images) img = cut_one(img);
    return held;
  }

 private:
  cv::Mat cut_one(const cv::Mat& img) const {
    try {
      // The region's roi is relative to the product's cut, as in inspect(): a product roi at x=100
      // and a region roi at x=20 start at column 120 of the picture. Teaching on any other
      // geometry would teach pixels that inspection does not look at.
      const cv::Mat top = cut(img, def_.roi, "the product's roi");
      if (region_ < 0) return top;
      const auto& r = def_.regions[static_cast<std::size_t>(region_)];
      return cut(top, r.roi, "the roi of region '" + r.name + "'");
    } catch (const PictureRefused&) {
      throw;
    } catch (const ValueError& e) {
      // The cut runs inside the module's own reading of its pictures, so a plain ValueError would
      // be reported as that module's failure. The change of type lets teach() and calibrate() pass
      // it on as it is.
      throw PictureRefused(e.what());
    }
  }

  // Both references are borrowed: the source and the definition must outlive this object. teach()
  // and calibrate() pass temporaries of this class over locals of their own, used within one call.
  const TeachingImages& source_;
  const ProductDefinition& def_;
  const int region_;
};

// What an empty-folder refusal adds when pictures were skipped for their size.
std::string too_large_note(const Json& skipped) {
  if (skipped.empty()) return "";
  std::string names;
  for (const auto& n : skipped) names += (names.empty() ? "" : ", ") + n.get<std::string>();
  return " (skipped as larger than " + std::to_string(utils::kMaxImagePixels) + " pixels: " + names + ")";
}

// The names of the pictures skipped for their size, as the answer lists them.
Json skipped_names(const StoredPictures& a, const StoredPictures* b = nullptr) {
  Json out = Json::array();
  for (const auto& n : a.skipped()) out.push_back(n);
  if (b)
    for (const auto& n : b->skipped()) out.push_back(n);
  return out;
}

}  // namespace

void check_module_settings(const ProductDefinition& def) {
  auto check = [](const ModuleSpec& m, const std::string* region) {
    // An unknown type has no inspector to ask, so it is passed over here; check_product_modules()
    // refuses such a type before it comes to the settings.
    if (!is_registered(m.type)) return;
    try {
      create_inspector(m.type)->check_settings(m.config);
    } catch (const SettingError& e) {
      if (region == nullptr) throw;
      // Rebuilt with the same module and key, so a caller can still point at the setting, and only
      // the text gains the region. An error from the top-level chain passes unchanged.
      throw SettingError(e.module, e.key, "region '" + *region + "': " + e.what());
    }
  };
  for (const ModuleSpec& m : def.modules) check(m, nullptr);
  for (const management::RegionSpec& r : def.regions)
    for (const ModuleSpec& m : r.modules) check(m, &r.name);
}

void check_product_modules(const ProductDefinition& def) {
  std::vector<const ModuleSpec*> specs;
  for (const auto& m : def.modules) specs.push_back(&m);
  for (const auto& r : def.regions)
    for (const auto& m : r.modules) specs.push_back(&m);
  // All types are looked up before any settings are checked, so an unknown module is reported
  // ahead of a bad setting, even one that stands earlier in the definition.
  for (const ModuleSpec* m : specs) {
    if (is_registered(m->type)) continue;
    std::string known;
    for (const auto& name : registered_modules()) known += (known.empty() ? "" : ", ") + name;
    throw ValueError("product '" + def.product_id + "': unknown module '" + printable(m->type) + "' (known: " + known +
                     ")");
  }
  check_module_settings(def);
}

InspectionService::InspectionService(std::shared_ptr<management::ProductStore> products, fs::path root)
    : products_(std::move(products)), root_(std::move(root)) {
  assert(products_ != nullptr);
}

InspectionService::~InspectionService() = default;

// An empty id drops the snapshots of all products. Frames already running finish on the snapshot
// they hold.
void InspectionService::invalidate(const std::string& product_id) {
  std::lock_guard lock(cache_mutex_);
  if (product_id.empty())
    cache_.clear();
  else
    cache_.erase(product_id);
}

// Returns the cached snapshot while its stamps still match, else loads a new one. Two callers that
// miss together both load; the later one replaces the entry and each goes on with its own. Trouble
// with one unit's settings or state is kept in that unit, while a definition that cannot be read
// throws.
std::shared_ptr<const InspectionService::Snapshot> InspectionService::snapshot(const std::string& product_id) {
  {
    std::lock_guard lock(cache_mutex_);
    const auto it = cache_.find(product_id);
    if (it != cache_.end() && it->second->fresh()) return it->second;
  }
  // Loaded outside the lock: a slow disk must not hold up other products' frames. Stamps are
  // taken before the files are read, so a change during the read shows on the next frame.
  auto snap = std::make_shared<Snapshot>();
  snap->stamps.push_back(FileStamp::of(products_->definition_path(product_id)));
  snap->def = products_->get(product_id);
  snap->units = units_of(snap->def, product_models_dir(product_id, root_));
  for (Unit& u : snap->units) {
    // Stamped even when absent, so the first teach, which creates the state, is noticed as a
    // change.
    snap->stamps.push_back(FileStamp::of(u.models_dir / (u.spec.type + ".json")));
    snap->stamps.push_back(FileStamp::of(u.models_dir / (u.spec.type + ".npz")));
    try {
      // Done once per load and not per frame: the text is kept in the unit, inspect() turns it
      // into an ERROR for that module alone, and the warning is logged once per load.
      if (is_registered(u.spec.type)) create_inspector(u.spec.type)->check_settings(u.spec.config);
    } catch (...) {
      u.settings_error = describe_current();
      logger()->warn("settings of {} cannot be used: {}", where(snap->def, u), u.settings_error);
    }
    try {
      u.state = std::make_shared<const ModelState>(load_model_state(u.models_dir, u.spec.type));
    } catch (const KeyError&) {
      // Never taught: the module runs on its defaults (and says so itself when it needs a state).
    } catch (...) {
      u.state_error = describe_current();
      logger()->warn("model state of {} cannot be read: {}", where(snap->def, u), u.state_error);
    }
  }
  std::lock_guard lock(cache_mutex_);
  cache_[product_id] = snap;
  return snap;
}

InspectionResult InspectionService::inspect(const std::string& product_id, const cv::Mat& frame,
                                            const Json& frame_id, bool with_overlay) {
  return inspect(product_id, frame, frame_id, with_overlay ? OverlayWanted::always : OverlayWanted::none);
}

// A module's failure becomes the ERROR of its own entry; one that concerns the whole product, such
// as an empty frame or a roi outside the image, becomes a single ERROR in the service's name. The
// second kind replaces the whole result, so any entries gathered before it are dropped.
InspectionResult InspectionService::inspect(const std::string& product_id, const cv::Mat& frame,
                                            const Json& frame_id, OverlayWanted wanted) {
  const auto t0 = std::chrono::steady_clock::now();
  InspectionResult out;
  try {
    if (frame.empty()) throw ValueError("empty frame - the camera delivered no image");
    const auto snap = snapshot(product_id);
    const ProductDefinition& def = snap->def;
    if (snap->units.empty())
      throw ValueError("product '" + product_id + "' has no inspection modules - add \"modules\" to its " +
                       PRODUCT_DEF_FILENAME + " and teach it");
    // The memory guard is consulted only while a training runs. Its refusal travels as
    // GuardRefusal, past the general handler that would log a warning.
    if (inspection::training_running()) {
      std::vector<std::string> names;
      for (const Unit& u : snap->units) names.push_back(u.spec.type);
      const inspection::GuardResult guard = ask_memory_guard(names);
      if (!guard.ok) throw GuardRefusal(guard.message);
    }
    Json roi_rect;
    const cv::Mat image = cut(frame, def.roi, "the product's roi", &roi_rect);
    const bool zones_overlay = !def.regions.empty();

    std::vector<InspectionResult> results;
    // Runs parallel to `results`: each push to one needs a push to the other, as the summary below
    // reads both by the same index.
    std::vector<int> result_region;
    // Adds exactly one result per unit. Settings trouble is reported ahead of state trouble, and
    // in neither case is the inspector created. A unit never taught passes a null state to its
    // module.
    auto run = [&](const Unit& u, const cv::Mat& img) {
      const auto t = std::chrono::steady_clock::now();
      InspectionResult r;
      if (!u.settings_error.empty()) {
        r = InspectionResult::error(u.spec.type, u.settings_error + " - fix the module's settings in " +
                                                     PRODUCT_DEF_FILENAME);
      } else if (!u.state_error.empty()) {
        r = InspectionResult::error(u.spec.type, "the model state cannot be read (" + u.state_error +
                                                     ") - teach the product again");
      } else {
        try {
          r = create_inspector(u.spec.type)
                  ->inspect_wanting(img, u.state.get(), u.spec.config,
                                    zones_overlay ? OverlayWanted::none : wanted);
        } catch (...) {
          const std::string why = describe_current();
          logger()->warn("{} failed on frame {}: {}", where(def, u), frame_id.dump(), why);
          r = InspectionResult::error(u.spec.type, why);
        }
      }
      if (r.module.empty()) r.module = u.spec.type;
      r.elapsed_ms = ms_since(t);
      results.push_back(std::move(r));
      result_region.push_back(u.region);
    };

    for (const Unit& u : snap->units)
      if (u.region < 0) run(u, image);
    Json zones = Json::array();
    for (std::size_t r = 0; r < def.regions.size(); ++r) {
      const auto& region = def.regions[r];
      // The region's results start at this index. If none were added the region has no modules,
      // which must become an ERROR, because the verdict loop below starts from OK and would
      // otherwise pass an uninspected region.
      const std::size_t first = results.size();
      try {
        const cv::Mat part = cut(image, region.roi, "the roi of region '" + region.name + "'");
        for (const Unit& u : snap->units)
          if (u.region == static_cast<int>(r)) run(u, part);
        if (results.size() == first)
          throw ValueError("region '" + region.name + "' has no inspection modules - add \"modules\" to it");
      } catch (...) {
        // Only a bad roi or an empty region gets here, since run() catches the modules' own
        // failures. The region ends with this one ERROR, and the other regions are still
        // inspected.
        results.push_back(InspectionResult::error(SERVICE_MODULE, describe_current()));
        result_region.push_back(static_cast<int>(r));
      }
      Verdict v = Verdict::OK;
      for (std::size_t i = first; i < results.size(); ++i)
        if (rank(results[i].verdict) > rank(v)) v = results[i].verdict;
      zones.push_back(Json{{"name", region.name}, {"roi", region.roi}, {"verdict", to_string(v)}});
    }

    // There is at least one result, because the product has units and each region adds something.
    // The strict comparison lets the first of equally bad results decide: for OK, NG, NG it is the
    // second, and its score and threshold become the product's.
    std::size_t decider = 0;
    for (std::size_t i = 1; i < results.size(); ++i)
      if (rank(results[i].verdict) > rank(results[decider].verdict)) decider = i;
    const InspectionResult& d = results[decider];
    out.verdict = d.verdict;
    out.score = d.score;
    out.threshold = d.threshold;
    out.module = d.module;
    Json modules = Json::array();
    for (std::size_t i = 0; i < results.size(); ++i) {
      const InspectionResult& r = results[i];
      Json e = Json::object();
      e["module"] = r.module;
      if (result_region[i] >= 0) e["region"] = def.regions[result_region[i]].name;
      e["verdict"] = to_string(r.verdict);
      e["score"] = r.score;
      e["threshold"] = r.threshold;
      e["elapsed_ms"] = r.elapsed_ms;
      e["details"] = r.details;
      modules.push_back(std::move(e));
    }
    out.details["modules"] = std::move(modules);
    if (zones_overlay) out.details["zones"] = zones;
    // `unless_ok` can be settled only now, against the verdict of the whole product.
    if (wanted == OverlayWanted::always || (wanted == OverlayWanted::unless_ok && out.verdict != Verdict::OK)) {
      if (zones_overlay) {
        // A zone map that cannot be drawn costs only the picture; the verdict stands.
        try {
          out.overlay = management::render_zone_map(image, zones);
        } catch (...) {
          logger()->warn("zone map of product '{}' failed: {}", product_id, describe_current());
        }
      } else {
        out.overlay = d.overlay;
      }
    }
    out.roi = roi_rect;
  } catch (const GuardRefusal& refusal) {
    out = InspectionResult::error(SERVICE_MODULE, refusal.what());
  } catch (...) {
    const std::string why = describe_current();
    logger()->warn("inspection of product '{}' failed on frame {}: {}", product_id, frame_id.dump(), why);
    out = InspectionResult::error(SERVICE_MODULE, why);
  }
  // Set after the handlers, which replace `out` as a whole, so ERROR results carry the frame id
  // and times too.
  out.frame_id = frame_id;
  out.inspected_at = epoch_now();
  out.elapsed_ms = ms_since(t0);
  return out;
}

// Gives at most one warning per unit, the first that applies of unreadable state, missing weights
// and not taught. Settings a module refuses are thrown instead of listed.
std::vector<std::string> InspectionService::preflight(const std::string& product_id) {
  const auto snap = snapshot(product_id);
  // snapshot() only notes refused settings in the unit, so the check is made again to let the
  // SettingError itself reach the caller.
  check_module_settings(snap->def);
  std::vector<std::string> warnings;
  for (const Unit& u : snap->units) {
    std::string name = u.spec.type;
    if (u.region >= 0) name += " (region '" + snap->def.regions[u.region].name + "')";
    if (!u.state_error.empty()) {
      warnings.push_back(name + ": the taught state cannot be read - teach the product again; every part will be ERROR");
      continue;
    }
    if (!is_registered(u.spec.type)) continue;
    // A module without its weights file gives every part an ERROR, taught or not.
    if (const auto lacking = missing_weights_warning(u.spec.type, u.spec.config)) {
      warnings.push_back(name + ": " + *lacking);
      continue;
    }
    if (u.state) continue;
    if (create_inspector(u.spec.type)->needs_teaching(u.spec.config))
      warnings.push_back(name + ": not taught - every part will be ERROR");
  }
  return warnings;
}

namespace {

// The highest of the scores a module kept of its good pictures when it was taught (anomaly,
// patchcore and crane keep them as "good_scores"); none when it kept none.
std::optional<double> highest_good_score(const Json& params) {
  const auto it = params.find("good_scores");
  if (it == params.end() || !it->is_array()) return std::nullopt;
  std::optional<double> top;
  for (const Json& v : *it) {
    if (!v.is_number()) continue;
    const double x = v.get<double>();
    // Values that are not finite are left out: a NaN taken as the first `top` would stay, since no
    // comparison with it is true. For 0.2, null, 0.7 the answer is 0.7.
    if (std::isfinite(x) && (!top || x > *top)) top = x;
  }
  return top;
}

}  // namespace

Json InspectionService::taught(const std::string& product_id) {
  const ProductDefinition def = products_->get(product_id);
  Json modules = Json::array();
  for (const Unit& u : units_of(def, product_models_dir(product_id, root_))) {
    Json e = Json::object();
    e["module"] = u.spec.type;
    if (u.region >= 0) e["region"] = def.regions[u.region].name;
    // Turns true only once the state has been read. An unreadable state thus shows false together
    // with "error", and a module never taught shows false alone.
    e["taught"] = false;
    try {
      const ModelState state = load_model_params(u.models_dir, u.spec.type);
      e["taught"] = true;
      // JSON has no infinity or NaN, so a threshold that is not finite is answered as null.
      e["threshold"] = std::isfinite(state.threshold) ? Json(state.threshold) : Json(nullptr);
      if (const auto top = highest_good_score(state.params)) e["good_score_max"] = *top;
    } catch (const KeyError&) {
      // Never taught.
    } catch (...) {
      e["error"] = describe_current();
    }
    modules.push_back(std::move(e));
  }
  return Json{{"product_id", product_id}, {"modules", std::move(modules)}};
}

Json InspectionService::teach(const std::string& product_id) {
  // Held for the whole call and shared with calibrate(), so the two cannot write over each other's
  // state files. Frames do not take this lock and go on being inspected.
  std::lock_guard teaching(teach_mutex_);
  const ProductDefinition def = products_->get(product_id);
  std::vector<Unit> units = units_to_adjust(def, product_id, product_models_dir(product_id, root_));
  // The check saving and run starts make, before any image is read.
  for (const Unit& u : units) {
    if (!is_registered(u.spec.type)) continue;
    try {
      create_inspector(u.spec.type)->check_settings(u.spec.config);
    } catch (const SettingError& e) {
      throw SettingError(e.module, e.key, "teaching " + where(def, u) + " failed: " + e.what());
    }
  }
  Json skipped = Json::array();
  // Comes after the settings check, so bad settings refuse the teach even in a unit left out here.
  // The predicate also fills `skipped`; it runs once per unit, so each is listed once.
  std::erase_if(units, [&](const Unit& u) {
    if (u.spec.type != TRAINED_BY_JOB) return false;
    Json e = summary_entry(def, u, 0.0);
    // The unit was not taught in this call, so the 0.0 passed above must not show as a threshold.
    e.erase("threshold");
    e["reason"] = "taught by a VAZUD training job, not by teach (see: ostra vazud help)";
    skipped.push_back(std::move(e));
    return true;
  });
  // Answered before the good images are looked at, so such a product needs none.
  if (units.empty()) {
    logger()->info("teaching product '{}': every module is taught by a training job - nothing to teach", product_id);
    return {{"product_id", product_id}, {"good_images", 0}, {"modules", Json::array()}, {"skipped", skipped}};
  }
  const fs::path good_dir = products_->good_dir(product_id);
  const StoredPictures good(good_dir, "good");
  const Json too_large = skipped_names(good);
  if (good.size() == 0)
    throw ValueError("product '" + product_id + "' has no good images to teach from - put good samples (PNG, JPEG, "
                     "...) in " + good_dir.string() + too_large_note(too_large));

  Json summary = {{"product_id", product_id}, {"good_images", good.size()}, {"modules", Json::array()}};
  for (const Unit& u : units) {
    ModelState state;
    // A module that keeps the product id in what it learns reads it from its settings.
    Json config = u.spec.config;
    // Null counts as not given. `config` is a copy, so the added id does not reach the definition.
    if (!config.contains("product_id") || config["product_id"].is_null()) config["product_id"] = product_id;
    try {
      state = create_inspector(u.spec.type)->teach_from(CutPictures(good, def, u.region), config);
    } catch (const PictureRefused&) {
      // Units before the failed one are already saved: if the second of three fails, the first
      // keeps its new state on disk. Dropping the snapshot makes the next frame load what is there
      // now.
      invalidate(product_id);
      throw;
    } catch (const utils::DecodeBusy&) {
      invalidate(product_id);
      throw;  // a passing condition, answered as such
    } catch (...) {
      invalidate(product_id);
      rethrow_module_failure("teaching " + where(def, u));
    }
    // Set here whatever the module filled in, so the saved state names the unit and product it
    // belongs to.
    state.module = u.spec.type;
    state.product_id = product_id;
    save_model_state(state, u.models_dir);
    summary["modules"].push_back(summary_entry(def, u, state.threshold));
    logger()->info("taught {} from {} good images (threshold {})", where(def, u), good.size(),
                   py::float_repr(state.threshold));
  }
  if (!too_large.empty()) summary["skipped_images"] = too_large;
  if (!skipped.empty()) summary["skipped"] = std::move(skipped);
  invalidate(product_id);
  return summary;
}

Json InspectionService::calibrate(const std::string& product_id) {
  std::lock_guard teaching(teach_mutex_);
  const ProductDefinition def = products_->get(product_id);
  const std::vector<Unit> units = units_to_adjust(def, product_id, product_models_dir(product_id, root_));
  const fs::path good_dir = products_->good_dir(product_id), defect_dir = products_->defect_dir(product_id);
  // Both folders are listed before either is tested for being empty, so a file that is no image is
  // refused first, and the note on skipped pictures names those of both.
  const StoredPictures good(good_dir, "good");
  const StoredPictures defects(defect_dir, "defect");
  const Json too_large = skipped_names(good, &defects);
  if (good.size() == 0)
    throw ValueError("product '" + product_id + "' has no good images to calibrate with - put good samples in " +
                     good_dir.string() + too_large_note(too_large));
  if (defects.size() == 0)
    throw ValueError("product '" + product_id + "' has no defect images to calibrate with - put defect samples in " +
                     defect_dir.string() + too_large_note(too_large));

  Json summary = {{"product_id", product_id},
                  {"good_images", good.size()},
                  {"defect_images", defects.size()},
                  {"modules", Json::array()}};
  for (const Unit& u : units) {
    ModelState state;
    try {
      state = load_model_state(u.models_dir, u.spec.type);
    } catch (const KeyError&) {
      throw KeyError(where(def, u) + " is not taught - teach the product before calibrating");
    }
    try {
      // The module works on `state` itself, and what it leaves there is saved below. The defect
      // pictures are cut to the same roi as the good ones, so both are scored on the area that
      // inspection sees.
      create_inspector(u.spec.type)
          ->calibrate_from(state, CutPictures(good, def, u.region), CutPictures(defects, def, u.region));
    } catch (const PictureRefused&) {
      invalidate(product_id);
      throw;
    } catch (const utils::DecodeBusy&) {
      invalidate(product_id);
      throw;  // a passing condition, answered as such
    } catch (...) {
      invalidate(product_id);
      rethrow_module_failure("calibrating " + where(def, u));
    }
    save_model_state(state, u.models_dir);
    summary["modules"].push_back(summary_entry(def, u, state.threshold));
    logger()->info("calibrated {} with {} good and {} defect images (threshold {})", where(def, u), good.size(),
                   defects.size(), py::float_repr(state.threshold));
  }
  if (!too_large.empty()) summary["skipped_images"] = too_large;
  invalidate(product_id);
  return summary;
}

namespace inspection::detail {
// An empty function brings inspection::check back.
void set_memory_guard(MemoryGuard guard) {
  auto& s = guard_seam();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.guard = std::move(guard);
}
}  // namespace inspection::detail

}  // namespace ostra
