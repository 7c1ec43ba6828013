// The shared result records: Verdict, InspectionResult and TriggerEvent.
// Plain values: copy them freely; not synchronised (one thread owns each copy).
#pragma once

#include <optional>
#include <string>

#include "ostra/core/json.h"

namespace ostra {

enum class Verdict { OK, NG, ERROR };

// "OK", "NG" or "ERROR": the text used in history lines, image names, zone maps and overlays.
const char* to_string(Verdict v);
// The verdict named by `text` (exact, upper case). Throws ValueError for any other text.
Verdict verdict_from_string(const std::string& text);

// The record of one inspection. The inspector sets verdict, score, threshold, module, details
// and overlay; the caller of `inspect` fills inspected_at, frame_id, elapsed_ms and roi.
struct InspectionResult {
  Verdict verdict = Verdict::OK;
  double score = 0.0;  // a number in every result; for anomaly modules larger = more anomalous
  double threshold = 0.0;
  std::string module;
  Json details = Json::object();        // JSON-safe values only
  std::optional<std::string> overlay;   // base64 PNG without a data-URL prefix
  std::optional<double> inspected_at;   // epoch seconds
  Json frame_id;                        // null, an integer or a text
  Json elapsed_ms;                      // null, an integer or a real (kept as given)
  Json roi;                             // null or {"x", "y", "w", "h"} in pixels

  // The result of an inspection that could not run: verdict ERROR, score 0.0, threshold 0.0,
  // the module name, and details {"error": message}.
  static InspectionResult error(const std::string& module, const std::string& message);
};

// What a trigger hands the run loop: the metadata map of its trigger (a JSON object).
struct TriggerEvent {
  Json metadata = Json::object();
  double ts = 0.0;  // epoch seconds when the event was made
};

}  // namespace ostra
