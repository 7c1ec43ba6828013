// SinkDelivery: hands a run's results to its sinks off the inspection thread, so that no sink,
// however slow or dead its peer, holds up the line.
//
// Each sink has a lane: a bounded queue and one thread that sends the queued results to that
// sink, one after another in the order they were posted. A lane that is full (its sink is
// DEPTH results behind) takes no more: a result posted then is at once undelivered to that
// sink, counted, and named in its history line. Lanes do not wait for each other, except that
// a record sink (the history) writes a result's line only once every other sink's outcome for
// that result is known, so the line names each sink that did not deliver it ("undelivered");
// a PLC's outcome is known within its time limits, or at once while its link is down.
//
// A PLC sink's lane watches the link. After a failed send that was the link's fault (no
// connection, no answer in time), the link counts as down: each result then costs one look at
// the link flag and fails at once as "... (send deferred)", while a reconnect thread of the
// lane tries the link again in the background, one attempt at a time, at most once a second
// after an attempt that took long (a PLC that times out). An attempt that failed at once (the
// port refused) may be repeated for the next result, which waits for it a short while, so a
// PLC that comes back gets the very next result. The lane also writes the heartbeat register
// (beat): only while the link is up and no result waits, so a beat never holds up a result
// behind it and never shares the connection with a send.
//
// Alarms: "sink_failing" for each sink that fails a result, naming its type and address, until
// it delivers one again. Once every sink has had a result (delivered or not), `done` is called
// with it, in the order the results were posted.
// post, beat and status may be called from any thread; start and finish from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/json.h"
#include "ostra/runtime/alarms.h"
#include "ostra/schemas/common.h"

namespace ostra::io {
class FrameReceipt;
class ResultSink;
}  // namespace ostra::io

namespace ostra::runtime {

// Who a sink is, for the alarms and the history: its type in the I/O section and, for a PLC
// sink, the PLC's host:port.
struct SinkLabel {
  std::string type;
  Json address;  // "host:port", or null for a sink without a peer
  bool record = false;
  std::string title() const { return address.is_string() ? type + " at " + address.get<std::string>() : type; }
};

class SinkDelivery {
 public:
  // Results a lane holds (queued or being sent) before it turns new ones away; a history lane
  // holds four times as many, as it also holds what waits for the other sinks' outcomes.
  static constexpr std::size_t DEPTH = 100;
  // A lane waits this long for a reconnect attempt it asked for before the result fails.
  static constexpr std::chrono::milliseconds SHORT_CHECK{250};
  // Background reconnect attempts that take long start at most this often.
  static constexpr std::chrono::milliseconds RELINK_EVERY{1000};

  // Called once per result when every sink has had it, in posting order, on the thread that
  // settled the result's last sink. `image`: the frame posted with it; `receipt`: the camera's
  // receipt posted with it (may be null).
  using Done = std::function<void(const InspectionResult& result, const cv::Mat& image,
                                  const std::shared_ptr<io::FrameReceipt>& receipt)>;

  // `sinks` must be open; `labels` one per sink. Starts no thread.
  SinkDelivery(std::vector<std::shared_ptr<io::ResultSink>> sinks, std::vector<SinkLabel> labels,
               std::shared_ptr<AlarmBoard> alarms, std::string product_id, Done done, std::size_t depth = DEPTH);
  // finish(0) when it has not run.
  ~SinkDelivery();
  SinkDelivery(const SinkDelivery&) = delete;
  SinkDelivery& operator=(const SinkDelivery&) = delete;

  // Starts the lanes' threads. Throws std::system_error when a thread cannot be made (the
  // lanes already started are finished again).
  void start();

  // Queues the result on every lane (never waits for a sink). The context each sink gets holds
  // the product id and, when not empty, the frame.
  void post(InspectionResult result, cv::Mat image, std::shared_ptr<io::FrameReceipt> receipt);

  // Asks every PLC lane with a heartbeat register to write `value` into it (a newer beat
  // replaces one not yet written). Never waits.
  void beat(long long value);

  // Ends delivery: waits up to `drain` for the non-history lanes to send what they hold; what
  // they still hold then is undelivered ("the run stopped ..."), so every history line can be
  // written; waits for the history lanes to write their lines; closes every sink. A send still
  // waiting for its peer is left to its time limits on its own thread (which closes its sink
  // after it, and is joined later, at the latest when the process exits); `done` is never
  // called after finish returns. Safe to repeat; never throws.
  void finish(std::chrono::milliseconds drain);

  // Results that a sink did not deliver, over every sink.
  std::int64_t failures() const;

  // One entry per sink: {"sink", "address", "queued" (waiting or being sent), "delivered",
  // "failed" (queue_full included), "queue_full" (turned away by a full lane), "link" ("up" /
  // "down" for a PLC sink on the network, else null)}.
  Json status() const;

  struct Core;  // what the lane threads share (delivery.cpp)

 private:
  std::shared_ptr<Core> core_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace ostra::runtime
