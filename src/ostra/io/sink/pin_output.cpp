/*
 * Turns a verdict into two opposite pin levels, which send passes to set_pin one after the other.
 */
#include "ostra/io/sink/pin_output.h"

#include "ostra/core/logging.h"

namespace ostra::io {

void PinOutputSink::send(const InspectionResult& result, const SinkContext&) {
  const long long ok_pin = params.get_int("ok_pin", 0);
  const long long ng_pin = params.get_int("ng_pin", 1);
  const bool ok = result.verdict == Verdict::OK;
  // With both settings on one pin, the second write stands, so an OK result ends LOW.
  set_pin(ok_pin, ok);
  set_pin(ng_pin, !ok);
}

void PinOutputSink::set_pin(long long pin, bool state) {
  static const auto logger = get_logger("ostra.sink.dio");
  logger->debug("DIO pin {} -> {}", pin, state ? "HIGH" : "LOW");
}

}  // namespace ostra::io
