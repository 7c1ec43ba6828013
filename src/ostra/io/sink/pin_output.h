// PinOutputSink: the OK/NG contact output on two digital output pins. The pins are simulated:
// every pin write is one debug line on "ostra.sink.dio" ("DIO pin 0 -> HIGH"). set_pin is the
// one place where a real output device would be attached.
// Holds no state of its own; send may run on any thread.
#pragma once

#include <string>

#include "ostra/io/sink/base.h"

namespace ostra::io {

// Settings, read at every send: `ok_pin` (integer, default 0), `ng_pin` (integer, default 1),
// `pulse_ms` (accepted, not read: outputs are levels).
class PinOutputSink : public ResultSink {
 public:
  using ResultSink::ResultSink;

  std::string name() const override { return "PinOutputSink"; }

  // OK: the OK pin HIGH, then the NG pin LOW; any other verdict: the OK pin LOW, then the NG
  // pin HIGH. Both pins are written on every result. Throws ValueError / TypeError for a pin
  // number that does not convert, before any pin is written; never SinkError.
  void send(const InspectionResult& result, const SinkContext& context) override;

 protected:
  // Writes one pin level (here: the debug line).
  virtual void set_pin(long long pin, bool state);
};

}  // namespace ostra::io
