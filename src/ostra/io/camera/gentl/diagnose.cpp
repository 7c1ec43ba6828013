/*
 * Checks a camera connection in stages and returns a JSON report made of step records. diagnose()
 * first sends the "harvester" driver through checks for the plug-in, the producer libraries and
 * the listed devices; if one fails, the camera is not opened. Otherwise, and directly for other
 * drivers, the camera is opened, its node map is examined where it has one, one frame is grabbed
 * and the camera is closed. A failed check is the last record of its stage, and finish() turns the
 * first failed record into the overall verdict. Failures become records where they are foreseen;
 * other exceptions reach the caller after the camera has been closed.
 */
#include "ostra/io/camera/gentl/diagnose.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <opencv2/core.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
#include "ostra/io/camera/gentl/facets.h"
#include "ostra/io/camera/gentl/gentl_camera.h"
#include "ostra/io/camera/gentl/plugin.h"
#include "ostra/io/camera/gentl/producer_scan.h"

namespace ostra::io::gentl {

namespace {

// The logger is created on the first call, not during static initialisation, and C++ makes that
// first call safe from several threads.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.camera.diagnose");
  return logger;
}

constexpr const char* PRODUCER_HINT =
    "Install the camera vendor SDK (runtime). If it is still not found, add the folder holding the .cti to "
    "GENICAM_GENTL64_PATH, or point cti_path at it.";
constexpr const char* ENUMERATION_HINT =
    "(1) power and cabling (GigE: link LED, PoE supply) (2) same subnet (3) firewall (4) **a vendor GenTL "
    "producer often opens only that vendor's cameras** - install the SDK of the camera you actually have.";
constexpr const char* OPEN_HINT =
    "Follow the message above. If a vendor viewer or another program is holding the camera, close it first.";
constexpr const char* FILE_OPEN_HINT =
    "Follow the message above: params.path must name a folder on this PC that holds images (PNG, JPEG, BMP, "
    "TIFF) and that the server may read.";
constexpr const char* DROP_FOLDER_OPEN_HINT =
    "Follow the message above: params.path must name a folder on this PC that the server may read and move "
    "files out of.";
constexpr const char* STREAM_OPEN_HINT =
    "Follow the message above: params.source must be a camera number, a video file or a stream address this PC "
    "can open; a USB camera must be plugged in and not in use by another program.";
constexpr const char* UNEXPECTED_HINT = "Unexpected error - check the log.";
constexpr const char* ACCESS_HINT =
    "Exclusive access was denied - a vendor viewer (SpinView, pylon Viewer, ...) or another program is holding "
    "the camera. **Close it.** As it is, exposure, frame rate and trigger settings do not take effect, so both "
    "performance and verdicts come out wrong.";
constexpr const char* UNMAPPED_HINT =
    "Unmapped entries mean this camera has no such node - name the real node in params.features.";
constexpr const char* NO_FRAME_HINT =
    "Connected, but no frame arrives. Check whether trigger mode is on, and whether exposure and lighting are "
    "sufficient.";
// Serves as the detail text when grab() returns no image or an empty one; a thrown CameraError
// brings its own message instead.
constexpr const char* NO_FRAME_DETAIL = "no frame arrived within the camera's wait (timeout_s)";
constexpr const char* COLOUR_HINT =
    "Colour camera - **check the channel order with your own eyes**. If red and blue are swapped, correct it with "
    "params.bayer_cv_code.";
constexpr const char* BLACK_HINT = "The image is almost black - check the lens cap, aperture and exposure.";

// Gives nullopt when "params" is absent or not a map, or when "cti_path" is absent or null. A
// value that is not a string is passed on as its JSON text, so the number 5 becomes "5", and a
// wrong type does not throw here.
std::optional<std::string> cti_path_of(const Json& cam_cfg) {
  const auto params = cam_cfg.find("params");
  if (params == cam_cfg.end() || !params->is_object()) return std::nullopt;
  const auto cti = params->find("cti_path");
  if (cti == params->end() || cti->is_null()) return std::nullopt;
  return cti->is_string() ? cti->get<std::string>() : cti->dump();
}

// What to do when `driver` failed to open: a folder is checked, a GenICam camera may be held by
// another program.
const char* open_hint(const std::string& driver) {
  if (driver == "file") return FILE_OPEN_HINT;
  if (driver == "drop_folder") return DROP_FOLDER_OPEN_HINT;
  if (driver == "opencv") return STREAM_OPEN_HINT;
  // "harvester" ends up here, as does any driver name not listed above.
  return OPEN_HINT;
}

// One decimal, as its text ("35.0").
std::string one_decimal(double x) { return py::float_repr(py::round_to(x, 1)); }

}  // namespace

namespace detail {

// typeid on a reference to a polymorphic type gives the type actually thrown, even though callers
// catch std::exception. The namespace is cut at the last "::", so "cv::Exception" is reported as
// "Exception".
std::string type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the pointer must be released with
  // std::free, not delete. The text is copied into a std::string before that happens.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Null or empty `data` is stored as an empty object, so the record has a "data" map even when a
// step has nothing to add.
Json step(const std::string& name, bool ok, const std::string& detail, const std::string& hint, const Json& data) {
  return Json{{"step", name},
              {"ok", ok},
              {"detail", detail},
              {"hint", hint},
              {"data", data.is_null() || data.empty() ? Json::object() : data}};
}

// Takes the verdict from the first record whose "ok" is false. With "dependency" ok and "producer"
// failed, the report gets ok false, blocked_at "producer" and that record's hint. With no failure,
// blocked_at is null and the top hint is empty; advice attached to successful steps stays in their
// own records.
Json finish(const std::string& driver, const Json& steps) {
  Json blocked = nullptr;
  std::string hint;
  for (const auto& s : steps) {
    if (!s["ok"].get<bool>()) {
      blocked = s["step"];
      hint = s["hint"].get<std::string>();
      break;
    }
  }
  return Json{{"driver", driver}, {"ok", blocked.is_null()}, {"steps", steps}, {"blocked_at", blocked}, {"hint", hint}};
}

// Runs the checks in order of dependence and returns at the first failure. Each return follows a
// push_back, so the result is never empty; diagnose() relies on this when it reads back().
Json diagnose_gentl(const Json& cam_cfg) {
  const auto cti_path = cti_path_of(cam_cfg);
  Json records = Json::array();
  const std::string plugin = std::string("the GenICam plug-in ") + GENICAM_PLUGIN_FILE;
  if (!genicam_plugin_installed()) {
    records.push_back(step("dependency", false, plugin + " is not installed",
                           "Run scripts/setup: it installs Aravis and builds the camera plug-in."));
    return records;
  }
  records.push_back(step("dependency", true, plugin + " is installed"));

  // The summary only supplies extra data for the failure record; the list from discover_producers
  // decides whether the step passes.
  const Json summary = producer_summary(cti_path);
  const auto producers = discover_producers(cti_path);
  if (producers.empty()) {
    records.push_back(step("producer", false, "no GenTL producer (.cti) found", PRODUCER_HINT,
                           Json{{"known_vendors", summary.value("known_vendors", Json::array())},
                                {"env", summary.value("genicam_env", Json::object())}}));
    return records;
  }
  Json found = Json::array();
  for (const auto& p : producers) found.push_back(to_json(p));
  records.push_back(step("producer", true, std::to_string(producers.size()) + " found", "", Json{{"producers", found}}));

  const Json listing = enumerate_devices(cti_path);
  // A listing without a "devices" array counts as no devices, which leads to the failure record
  // below, with the listing's own reason when it gives one as text.
  Json devices = listing.contains("devices") && listing["devices"].is_array() ? listing["devices"] : Json::array();
  if (devices.empty()) {
    const std::string reason = listing.contains("reason") && listing["reason"].is_string()
                                   ? listing["reason"].get<std::string>()
                                   : std::string();
    records.push_back(step("enumeration", false, reason.empty() ? "no camera found" : reason, ENUMERATION_HINT));
    return records;
  }
  records.push_back(step("enumeration", true, std::to_string(devices.size()) + " detected", "",
                         Json{{"devices", devices}}));
  return records;
}

Json device_data(CameraDriver& camera) {
  const auto* facets = dynamic_cast<const GentlFacets*>(&camera);
  if (!facets) return Json::object();
  Json info = facets->device_info();
  return info.is_object() ? info : Json::object();
}

// Gives nullopt, and so no record, when the driver has no GentlFacets or its node map is missing
// or cannot be obtained. Otherwise the record is ok even with unmapped parameters: they only add a
// hint and do not block the diagnosis.
std::optional<Json> node_step(CameraDriver& camera) {
  const auto* facets = dynamic_cast<const GentlFacets*>(&camera);
  if (!facets) return std::nullopt;
  std::shared_ptr<NodeMap> nodes;
  try {
    nodes = facets->node_map();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!nodes) return std::nullopt;
  Json mapping = Json::object(), missing = Json::array();
  int mapped = 0;
  for (const auto& row : CONVENIENCE_NODES) {
    Json found = nullptr;
    // Candidates are tried in the row's order and the first one the node map knows wins, so their
    // order is their priority.
    for (const auto& candidate : row) {
      if (nodes->kind(candidate)) {
        found = std::string(candidate);
        break;
      }
    }
    if (found.is_null()) {
      missing.push_back(std::string(row.key));
    } else {
      ++mapped;
    }
    // An unmapped key is still entered, with null, besides being listed in `missing`.
    mapping[std::string(row.key)] = found;
  }
  Json choices = Json::array();
  try {
    if (nodes->kind("TriggerSelector"))
      for (const auto& e : nodes->entries("TriggerSelector")) choices.push_back(e);
  } catch (const std::exception&) {
    // The trigger choices are extra information, so a failed read leaves an empty list instead of
    // failing the step.
    choices = Json::array();
  }
  Json candidates = Json::array();
  for (const auto& s : TRIGGER_SELECTORS) candidates.push_back(std::string(s));
  const std::string detail =
      std::to_string(mapped) + "/" + std::to_string(CONVENIENCE_NODES.size()) + " convenience parameters mapped";
  return step("features", true, detail, missing.empty() ? "" : UNMAPPED_HINT,
              Json{{"mapping", mapping},
                   {"missing", missing},
                   {"trigger_selector_choices", choices},
                   {"trigger_selector_candidates", candidates}});
}

// Turns both a throwing grab() and a missing image into a failed record, so the caller still gets
// the connection and feature records collected before it.
Json grab_step(CameraDriver& camera) {
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<cv::Mat> image;
  try {
    image = camera.grab();
  } catch (const CameraError& e) {
    return step("capture", false, e.what(), NO_FRAME_HINT);
  } catch (const std::exception& e) {
    return step("capture", false, type_name(e) + ": " + e.what(), "Check the log.");
  }
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!image || image->empty()) return step("capture", false, NO_FRAME_DETAIL, NO_FRAME_HINT);

  const cv::Scalar means = cv::mean(*image);
  double mean = 0.0;
  // cv::Scalar has four slots, and those beyond the image's channels are zero. Averaging only the
  // real channels keeps 30, 30, 30 at 30; dividing by four would give 22.5.
  for (int c = 0; c < image->channels(); ++c) mean += means[c];
  mean /= image->channels();  // every channel has as many samples
  const double rounded_ms = py::round_to(elapsed, 1), rounded_mean = py::round_to(mean, 1);
  Json data{{"width", image->cols},
            {"height", image->rows},
            {"channels", image->channels()},
            {"elapsed_ms", rounded_ms},
            {"mean", rounded_mean}};
  std::string hint;
  if (const auto* facets = dynamic_cast<const GentlFacets*>(&camera)) {
    const auto format = facets->node_pixel_format();
    if (format && !format->empty()) {
      data["pixel_format"] = *format;
      // rfind with position 0 tests for a prefix only: "BayerRG8" matches, "Mono8" does not.
      if (format->rfind("Bayer", 0) == 0) hint = COLOUR_HINT;
    }
  }
  // The test uses the rounded mean: 2.94 becomes 2.9 and counts as black, 2.96 becomes 3.0 and
  // does not. When the colour hint is already set, this one is appended after a space.
  if (rounded_mean < 3) hint += (hint.empty() ? "" : " ") + std::string(BLACK_HINT);
  const std::string detail = std::to_string(image->cols) + "x" + std::to_string(image->rows) + " \u00b7 " +
                             one_decimal(elapsed) + "ms";
  return step("capture", true, detail, hint, data);
}

Json diagnose_open_and_grab(CameraDriver& camera, const std::string& driver) {
  try {
    camera.open();
  } catch (const CameraError& e) {
    // When open() throws, close() is not called here; the cleanup below covers only a camera that
    // opened.
    return Json::array({step("connection", false, e.what(), open_hint(driver))});
  } catch (const std::exception& e) {
    return Json::array({step("connection", false, type_name(e) + ": " + e.what(), UNEXPECTED_HINT)});
  }
  // Logs a std::exception from close() instead of passing it on, so a cleanup failure replaces
  // neither the finished report nor the exception being rethrown.
  const auto close = [&] {
    try {
      camera.close();
    } catch (const std::exception& e) {
      log()->debug("camera cleanup after diagnosis failed: {}", describe(e));
    }
  };
  Json records = Json::array();
  try {
    std::optional<std::string> privilege;
    if (const auto* facets = dynamic_cast<const GentlFacets*>(&camera)) privilege = facets->privilege();
    std::string detail = driver + " opened", hint;
    // A privilege other than "exclusive" leaves the step ok and only adds a warning, for example
    // "harvester opened (access privilege 'control')". An unknown or empty privilege adds nothing.
    if (privilege && !privilege->empty() && *privilege != "exclusive") {
      detail += " (access privilege '" + *privilege + "')";
      hint = ACCESS_HINT;
    }
    records.push_back(step("connection", true, detail, hint, device_data(camera)));
    if (auto features = node_step(camera)) records.push_back(std::move(*features));
    records.push_back(grab_step(camera));
  } catch (...) {
    // Closes before rethrowing, so the camera is not left open when a step throws something it
    // does not handle itself.
    close();
    throw;
  }
  close();
  return records;
}

}  // namespace detail

// The configured driver name selects the checks and the hints, while the camera that is opened is
// the one passed in; the two must belong together.
Json diagnose(CameraDriver& camera, const Json& cam_cfg) {
  if (!cam_cfg.is_object()) throw TypeError("the camera configuration must be a map, got " + cam_cfg.dump());
  const auto d = cam_cfg.find("driver");
  // A missing or null driver means "file". A value that is not a string is used as its JSON text.
  const std::string driver = d == cam_cfg.end() || d->is_null() ? "file" : d->is_string() ? d->get<std::string>() : d->dump();
  Json steps = Json::array();
  if (driver == "harvester") {
    steps = detail::diagnose_gentl(cam_cfg);
    if (!steps.back()["ok"].get<bool>()) return detail::finish(driver, steps);
  }
  for (auto& s : detail::diagnose_open_and_grab(camera, driver)) steps.push_back(std::move(s));
  return detail::finish(driver, steps);
}

}  // namespace ostra::io::gentl
