// The result-sink contract: ResultSink (base of every sink), SinkContext (what goes with each
// result) and SinkError. A sink is driven by the run-loop thread (open, send, close); the
// heartbeat of the PLC sink may come from another thread (that sink serialises it itself).
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/json.h"
#include "ostra/io/params.h"
#include "ostra/schemas/common.h"

namespace ostra::io {

// A sink failed to deliver one result (or the PLC sink's strict open found no PLC). The engine
// contains it: the other sinks and the run go on. A wrapped lower-level error is kept as a
// nested exception and shown by ostra::describe().
class SinkError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// What goes with each result to the sinks.
struct SinkContext {
  // The product of the run; nullopt when the key is absent (a present null is Json null).
  std::optional<Json> product_id;
  // The whole frame, before any ROI cut; nullopt when there is none.
  std::optional<cv::Mat> image;
  // The sinks that failed to deliver this result before this one was sent, as the history
  // records them: [{"sink": type, "address": "host:port" or null, "error": text}]; null when
  // none failed. The run sends to record sinks last, so they see every other sink's failure.
  Json undelivered = nullptr;
};

class ResultSink {
 public:
  // `params`: a map or null (an empty map); another kind of value throws TypeError.
  explicit ResultSink(Json params = nullptr);
  virtual ~ResultSink();
  ResultSink(const ResultSink&) = delete;
  ResultSink& operator=(const ResultSink&) = delete;

  // The sink's class name, which begins its messages ("PlcTcpSink").
  virtual std::string name() const = 0;

  // The base's open and close hold nothing; both are safe to repeat.
  virtual void open();
  virtual void close();

  // Delivers one result. Throws SinkError when it was not delivered; see each sink for more.
  virtual void send(const InspectionResult& result, const SinkContext& context) = 0;

  // The sink's read-only link probe (a record whose `ok` is the verdict). Only the PLC sink
  // has one; this default answers {"ok": false, "message": "no connection probe for this sink
  // type"}. Never throws for an unreachable peer: that is a record with `ok` false.
  virtual Json test_connection();

  // The sink's settings, read where they are used.
  ParamMap params;
};

}  // namespace ostra::io
