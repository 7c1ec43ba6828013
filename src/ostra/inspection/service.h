// InspectionService: inspects frames of a product with the product's module chain and the
// model states taught for it, and teaches and calibrates products from their image folders.
// Any number of threads may call any method at once (the run loop inspecting while request
// threads teach or inspect): the loaded definitions and model states are immutable snapshots
// swapped whole under one lock, and teaching and calibrating are serialised among themselves.
//
// Model states live in the product's `models` folder: the top-level chain's as
// models/<module>.{json,npz}, a region's as models/regions/<region>/<module>.{json,npz}.
// They are loaded once per product and loaded again when product.json or a model-state file
// changes on disk (or after teach / calibrate / invalidate).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/json.h"
#include "ostra/inspection/base.h"
#include "ostra/inspection/vram_check.h"
#include "ostra/management/product.h"
#include "ostra/schemas/common.h"

namespace ostra {

// The images of one teaching folder (good/ or ng/) in file-name order, decoded to BGR and not
// cut: hidden files and files without an image suffix are skipped, an absent folder holds none.
// Throws ValueError naming the file ("cannot use <kind> image <path>: ... - replace or remove
// the file") for one that cannot be read or decoded. `kind` names the folder in that message.
std::vector<cv::Mat> read_images(const std::filesystem::path& dir, const char* kind);

// Whether a teaching folder's file counts as an image by its suffix (.png, .jpg, .jpeg, .bmp,
// .tif, .tiff, .webp, in any letter case); read_images reads only these.
bool is_image_file(const std::filesystem::path& p);

// Checks the settings of every module of `def` (top-level chain and regions) through each
// registered module's check_settings, the one check of saving, teaching and starting. Throws
// SettingError naming the module and the key (a region's refusal begins "region '<name>': ");
// modules that are not registered are not checked here.
void check_module_settings(const management::ProductDefinition& def);

// The product store's module check (management::ModuleCheck): every module `def` names (chain
// and regions) must be registered, then check_module_settings. Throws ValueError "product
// '<id>': unknown module '<name>' (known: ...)"; SettingError as check_module_settings.
void check_product_modules(const management::ProductDefinition& def);

// Teaching or calibrating failed because a module's weights file is absent: the installation
// lacks it, and no request can mend it (the routes answer 503, not a server fault). The message
// names the module and product, where the file was looked for and the command that provides it.
class WeightsMissing : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class InspectionService {
 public:
  // Creates nothing on disk. `products` is shared with whoever else reads the store; it must
  // not be null.
  InspectionService(std::shared_ptr<management::ProductStore> products, std::filesystem::path root);
  ~InspectionService();
  InspectionService(const InspectionService&) = delete;
  InspectionService& operator=(const InspectionService&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<management::ProductStore>& products() const { return products_; }

  // One combined result for one frame (BGR or grey 8-bit, the whole frame):
  //   - the frame is cut to the product's ROI (result `roi`: the rectangle inspected, in frame
  //     pixels, or null for the whole frame); each module of the top-level chain inspects the
  //     cut, each region's modules inspect the region's rectangle of the cut;
  //   - verdict ERROR when any module gave ERROR, else NG when any gave NG, else OK;
  //   - score, threshold and module come from the first module result with that verdict;
  //   - details: {"modules": [{"module", "region" (regions only), "verdict", "score",
  //     "threshold", "elapsed_ms", "details"}, ...]} in inspection order, plus "zones"
  //     ([{"name", "roi", "verdict"}]) when the product has regions;
  //   - overlay (when `with_overlay`): the zone map drawn over the cut when the product has
  //     regions, else the overlay of the result that gave the score;
  //   - inspected_at (epoch seconds, when inspection ended), frame_id, elapsed_ms (the whole
  //     call) are filled.
  // While a VAZUD training runs (inspection::training_running()), the GPU memory guard is asked
  // first with the module names of the whole chain (regions too); when it refuses, no module
  // runs and the result is ERROR (module "inspection") with the guard's message.
  // Never throws for a failure to inspect: an exception from a module becomes that module's
  // ERROR result and the other modules still run; an unknown or broken product, an empty
  // frame, an ROI that leaves no pixel or a chain without modules give an ERROR result (module
  // "inspection") whose details carry the message.
  InspectionResult inspect(const std::string& product_id, const cv::Mat& frame,
                           const Json& frame_id = nullptr, bool with_overlay = true);
  // The same with the overlay wanted by verdict: with `unless_ok` only an NG or ERROR result
  // carries one (a run's results: the history keeps the overlay of those alone), and modules
  // that can tell render none for an OK frame. Verdict, score and details are the same for any
  // `wanted`.
  InspectionResult inspect(const std::string& product_id, const cv::Mat& frame, const Json& frame_id,
                           OverlayWanted wanted);

  // Teaches every module of the product (top-level chain and regions) from the images of its
  // good folder (cut like inspected frames), saves the model states and drops the cached
  // snapshot. Returns {"product_id", "good_images", "modules": [{"module", "region"?,
  // "threshold"}, ...]}. Throws KeyError for an unknown product, ValueError for an unusable
  // id or definition, a chain without modules, an empty good folder or an image that does not
  // decode (naming the file); a module's teach failure reaches the caller naming the product,
  // the module and the cause, as ValueError when the module threw one (settings or images it
  // cannot use), as WeightsMissing when its weights file is absent, else as RuntimeError.
  // States saved before a failure stay saved.
  // `vazud` modules are not taught here (a training job teaches them): they are listed in
  // "skipped": [{"module", "region"?, "reason"}], a key present only when one was skipped; a
  // chain of nothing else reads no image.
  // The stored pictures are decoded one at a time as each module visits them (a module that
  // learns picture by picture holds one at a time), each within utils::decode_pixel_budget();
  // a picture over utils::kMaxImagePixels is skipped and named in "skipped_images"
  // (["good/<file>", ...], a key present only then) and does not count in "good_images".
  // Throws utils::DecodeBusy when the budget did not come free in time.
  Json teach(const std::string& product_id);

  // Sets each taught module's threshold from the good and defect folders
  // (calibrate_threshold) and saves the states. Returns {"product_id", "good_images",
  // "defect_images", "modules": [{"module", "region"?, "threshold"}, ...]}. Throws like
  // teach, plus ValueError when the defect folder holds no image and KeyError naming the
  // module when a module was never taught. Pictures are decoded and skipped as for teach
  // ("skipped_images" may name "ng/<file>" too).
  Json calibrate(const std::string& product_id);

  // What a run start checks before any device opens: every module's settings
  // (check_module_settings: throws SettingError naming the module and key), and returns the
  // warnings of modules whose weights file is absent (missing_weights_warning) or that need a
  // taught state and have none ("anomaly: not taught - every part will be ERROR"; a region's
  // module is named "<module> (region '<name>')"), in chain order. Throws KeyError for an
  // unknown product, ValueError for a broken definition.
  std::vector<std::string> preflight(const std::string& product_id);

  // What each module of the product (top-level chain, then regions) was taught, read from its
  // model-state file without the arrays: {"product_id", "modules": [{"module", "region"?,
  // "taught", "threshold" (taught only; null when not finite), "good_score_max" (the highest
  // score a good picture got when the module was taught; only from modules that keep those
  // scores), "error" (a state that cannot be read, which counts as not taught)}]}. Throws
  // KeyError for an unknown product, ValueError for a broken definition.
  Json taught(const std::string& product_id);

  // Forgets the cached definition and model states of `product_id` (all products when
  // empty); the next inspect loads them again. Never throws.
  void invalidate(const std::string& product_id = "");

  struct Snapshot;  // a loaded product: definition, states, file stamps (service.cpp)

 private:
  std::shared_ptr<const Snapshot> snapshot(const std::string& product_id);

  // Constant after construction.
  const std::shared_ptr<management::ProductStore> products_;
  const std::filesystem::path root_;

  std::mutex cache_mutex_;
  std::map<std::string, std::shared_ptr<const Snapshot>> cache_;  // guarded by cache_mutex_

  std::mutex teach_mutex_;  // serialises teach and calibrate
};

namespace inspection::detail {
// Answers in place of inspection::check while set (tests: there is no GPU here). An empty
// function restores the real guard. Any thread may call it.
using MemoryGuard = std::function<GuardResult(const std::vector<std::string>&)>;
void set_memory_guard(MemoryGuard guard);
}  // namespace inspection::detail

}  // namespace ostra
