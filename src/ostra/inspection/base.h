// The contract of every inspection module (BaseInspector) and what a module learns for one
// product (ModelState), kept in the product's `models` folder as <module>.json + <module>.npz.
// Inspectors keep no per-product state: one instance may serve many threads when its
// implementation says so; ModelState is a plain value.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/json.h"
#include "ostra/core/npy.h"
#include "ostra/schemas/common.h"
#include "ostra/schemas/settings_schema.h"

namespace ostra {

// Working data a module derives from a state's arrays (PatchCore's prepared memory bank), made
// at first use and kept beside them so that it is not derived again for every frame. Any thread
// may call get_or_make. A copy starts empty: its arrays share their buffers with the original
// (cv::Mat copies are shallow), so a change made in place through the copy must be seen by the
// copy. A move takes the value along with the arrays it was derived from.
class DerivedData {
 public:
  DerivedData() = default;
  DerivedData(const DerivedData&) noexcept {}
  DerivedData& operator=(const DerivedData& other) noexcept {
    if (this != &other) reset();
    return *this;
  }
  DerivedData(DerivedData&& other) noexcept { take(other); }
  DerivedData& operator=(DerivedData&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  // The kept value when it is a T for which `fresh(value)` holds; else the one `make()` returns
  // (a std::shared_ptr<const T>), which is kept in its place. `make` runs under the lock, so
  // threads asking at once derive once. An exception from `make` passes and keeps nothing.
  template <class T, class Fresh, class Make>
  std::shared_ptr<const T> get_or_make(Fresh&& fresh, Make&& make) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value_ != nullptr && *type_ == typeid(T)) {
      auto kept = std::static_pointer_cast<const T>(value_);
      if (fresh(*kept)) return kept;
    }
    std::shared_ptr<const T> made = make();
    value_ = made;
    type_ = &typeid(T);
    return made;
  }

  void reset() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.reset();
  }

 private:
  void take(DerivedData& other) noexcept {
    std::scoped_lock lock(mutex_, other.mutex_);
    value_ = std::move(other.value_);
    type_ = other.type_;
  }

  mutable std::mutex mutex_;
  mutable std::shared_ptr<const void> value_;           // guarded by mutex_
  mutable const std::type_info* type_ = &typeid(void);  // guarded by mutex_
};

struct ModelState {
  std::string module;
  std::string product_id;
  double threshold = 0.0;
  Json params = Json::object();  // JSON-safe settings and statistics, order kept
  NdArrays arrays;
  DerivedData derived;  // never saved; see DerivedData
};

// The pair <module>.json + <module>.npz is replaced as one: a reader of load_model_state, in
// this process or another, gets the old pair or the new one, never one file of each. Both sides
// take a flock on the models folder (exclusive for the two renames of a save, shared for the two
// opens of a load); anything else that replaces the pair must do the same.

// Writes `state` into `models_dir` as <module>.json (module, product_id, threshold, params)
// and <module>.npz (arrays; written even when empty): both are written beside their targets,
// then renamed over them together. Creates the folder. Throws ValueError for a module name that
// is not one path component, RuntimeError when a file cannot be written (the old pair then
// stays as it was).
void save_model_state(const ModelState& state, const std::filesystem::path& models_dir);

// Reads what save_model_state wrote for `module`, as one pair. Throws KeyError when the JSON
// file is missing (the module was never taught), ValueError/RuntimeError for a damaged or
// unreadable file.
ModelState load_model_state(const std::filesystem::path& models_dir, const std::string& module);

// load_model_state without the arrays (left empty, their file not opened): what was taught
// (threshold, params) without reading a bank that may be large. Throws as load_model_state.
ModelState load_model_params(const std::filesystem::path& models_dir, const std::string& module);

// Which results of an inspection carry an overlay picture.
enum class OverlayWanted {
  none,       // no result
  always,     // every result (a test inspection the operator looks at)
  unless_ok,  // NG and ERROR results only: a run's, whose history keeps the overlay of those alone
};

// The pictures one teach or calibration learns from, decoded one at a time as they are
// visited: a module that keeps what it learns of each picture (features, a count, a mean) and
// lets the picture go never holds more than one in memory, whatever the number or size of the
// stored images. One call's thread at a time.
class TeachingImages {
 public:
  virtual ~TeachingImages() = default;

  // How many pictures a visit goes through.
  virtual std::size_t size() const = 0;

  // Calls fn(i, picture) for each picture in order. The picture is valid during that call only
  // (clone what must outlive it). May be called again; each visit decodes afresh. Throws what
  // reading or decoding a picture throws (ValueError naming the file), and what `fn` throws.
  virtual void each(const std::function<void(std::size_t, const cv::Mat&)>& fn) const = 0;

  // Every picture at once, for modules that learn from them together; they hold their share of
  // the pixel budget until the returned value goes. Throws as each(), and ValueError when the
  // pictures together hold more pixels than one request may decode at once.
  struct Held {
    std::vector<cv::Mat> images;
    std::shared_ptr<void> share;
  };
  virtual Held all() const = 0;
};

// Pictures already in memory (tests, the command line): visits lend them, all() shares them.
// `images` must outlive this view.
class ImagesInMemory : public TeachingImages {
 public:
  explicit ImagesInMemory(const std::vector<cv::Mat>& images) : images_(images) {}
  std::size_t size() const override { return images_.size(); }
  void each(const std::function<void(std::size_t, const cv::Mat&)>& fn) const override {
    for (std::size_t i = 0; i < images_.size(); ++i) fn(i, images_[i]);
  }
  Held all() const override { return Held{images_, nullptr}; }

 private:
  const std::vector<cv::Mat>& images_;
};

class BaseInspector {
 public:
  virtual ~BaseInspector() = default;

  // The module name ("crane", "patchcore", ...): one vocabulary with the registry and results.
  virtual std::string name() const = 0;

  // Learns from good images. Failures of the model engine reach the caller.
  virtual ModelState teach(const std::vector<cv::Mat>& good_images, const Json& config) = 0;

  // Judges one image. `state` may be null: the module then uses its defaults. Never throws
  // for a failure of its model engine: returns InspectionResult::error(name(), message).
  virtual InspectionResult inspect(const cv::Mat& image, const ModelState* state,
                                   bool with_overlay = true) = 0;

  // The settings the module takes (settings_schema.h), published for the dashboard's forms;
  // null when the module publishes none (then check_settings lets any key pass).
  virtual Json settings_schema() const { return nullptr; }

  // Checks the module's settings: the keys beside "type" of its entry in a product's module
  // chain. Saving a definition, teaching and starting a run all check through here. Throws
  // SettingError (a ValueError) naming the module and the key for an unknown key or a value
  // the module cannot use. The default checks against settings_schema().
  virtual void check_settings(const Json& settings) const {
    check_against_schema(name(), settings_schema(), settings);
  }

  // Whether inspecting under `settings` needs a taught state: a run of a product whose module
  // needs one and has none gives nothing but ERROR results. The default: no.
  virtual bool needs_teaching(const Json& settings) const {
    (void)settings;
    return false;
  }

  // inspect() with the module's settings as the product definition holds them now, for modules
  // that read their settings at every frame (an edited setting counts at once). The default
  // ignores `settings`.
  virtual InspectionResult inspect_with(const cv::Mat& image, const ModelState* state, const Json& settings,
                                        bool with_overlay = true) {
    (void)settings;
    return inspect(image, state, with_overlay);
  }

  // inspect_with() with the overlay wanted by verdict. The default asks inspect_with() for one
  // unless `wanted` is none (the caller drops an OK result's); a module whose overlay costs real
  // time next to its verdict overrides it and renders only what is wanted.
  virtual InspectionResult inspect_wanting(const cv::Mat& image, const ModelState* state, const Json& settings,
                                           OverlayWanted wanted) {
    return inspect_with(image, state, settings, wanted != OverlayWanted::none);
  }

  // Sets the threshold from good and defect samples; updates `state` and returns it.
  virtual ModelState& calibrate_threshold(ModelState& state, const std::vector<cv::Mat>& good,
                                          const std::vector<cv::Mat>& defects) = 0;

  // teach() over pictures decoded as they are visited, as the inspection service teaches from
  // stored images. The default holds every picture at once (TeachingImages::all); a module
  // that learns picture by picture overrides it and keeps one picture at a time.
  virtual ModelState teach_from(const TeachingImages& good, const Json& config) {
    const TeachingImages::Held held = good.all();
    return teach(held.images, config);
  }

  // calibrate_threshold() over pictures decoded as they are visited; the default, like
  // teach_from's, holds every picture of both sets at once.
  virtual ModelState& calibrate_from(ModelState& state, const TeachingImages& good, const TeachingImages& defects) {
    const TeachingImages::Held g = good.all();
    const TeachingImages::Held d = defects.all();
    return calibrate_threshold(state, g.images, d.images);
  }
};

}  // namespace ostra
