/*
 * Turns verdicts into their fixed texts and back, and builds the result record for an inspection
 * that could not run.
 */
#include "ostra/schemas/common.h"

#include "ostra/core/errors.h"

namespace ostra {

const char* to_string(Verdict v) {
  switch (v) {
    case Verdict::OK: return "OK";
    case Verdict::NG: return "NG";
    case Verdict::ERROR: return "ERROR";
  }
  // Reached only by a value outside the enum, which then reads as ERROR and not as a pass.
  return "ERROR";
}

Verdict verdict_from_string(const std::string& text) {
  if (text == "OK") return Verdict::OK;
  if (text == "NG") return Verdict::NG;
  if (text == "ERROR") return Verdict::ERROR;
  throw ValueError("'" + text + "' is not a valid Verdict");
}

InspectionResult InspectionResult::error(const std::string& module, const std::string& message) {
  InspectionResult r;
  r.verdict = Verdict::ERROR;
  r.score = 0.0;
  r.threshold = 0.0;
  r.module = module;
  r.details = Json::object({{"error", message}});
  return r;
}

}  // namespace ostra
