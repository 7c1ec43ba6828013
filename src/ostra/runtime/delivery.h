// SinkDelivery: hands a run's results to its sinks off the inspection thread, so that no sink,
// however slow or dead its peer, holds up the line, and no sink holds up another for long.
//
// Each sink has a lane: a bounded queue and one thread that sends the queued results to that
// sink, one after another in the order they were posted.
//
// A PLC lane gives the PLC current verdicts, never a queue seconds long. A result that waited
// in it longer than the PLC's `timeout_s` is not sent ("not sent - it waited N s behind the
// PLC"); and when the queue holds more than the PLC can send within that time at the pace of
// its recent sends, the oldest queued result gives way to the new one ("not sent - newer
// results replaced it while the PLC was behind"). So a PLC slower than the line gets a steady
// share of the newest results, each at most about its `timeout_s` old, and misses the rest;
// each missed one is counted and named in its history line. A result already being sent is
// never taken back, and nothing is ever sent again. A due heartbeat goes ahead of the next
// result, and between two register writes of a send in progress, so the register changes at
// least every beat interval plus one write's time while the link is up.
//
// A PLC lane watches its link. After a failed send that was the link's fault (no connection,
// no answer in time), the link counts as down: each result then costs one look at the link
// flag and fails at once, while a reconnect thread of the lane tries the link again in the
// background, one attempt at a time, at most once a second after an attempt that took long (a
// PLC that times out). An attempt that failed at once (the port refused) may be repeated for
// the next result, which waits for it a short while, so a PLC that comes back gets the very
// next result. No beat is written while the link is down.
//
// The history (a record sink's lane) writes a result's line once every other sink's outcome
// for it is known, or at the latest the longest of those sinks' time limits after the result
// was posted (a PLC's `timeout_s`, else OTHER_SINK_WAIT): whatever still waits for a sink then
// is taken out of that sink's queue (not sent, named in the line), and a send still in
// progress is named as "no answer yet after N s - it may or may not have arrived" (its real
// outcome still counts in that sink's status). The history lane holds at most HISTORY_DEPTH
// results and HISTORY_BYTES of pictures: past the bytes, a result's line is written without its
// picture; past either bound (a history write that hangs), the result is not recorded. Both are
// counted, alarmed on the record sink ("sink_failing", naming the history and how many) and
// logged; and a history write that has waited BEHIND_AFTER past the other sinks' limits raises
// "sink_behind" on the history at the next result posted. A result waiting anywhere keeps its frame only when a history lane will store it
// (NG and ERROR results).
//
// Alarms: "sink_failing" for each sink that fails a result, naming its type and address and
// how many it failed since the alarm was raised, until it delivered for CALM_AFTER with no
// failure; "sink_behind" for a sink whose queue has not emptied for BEHIND_AFTER or that had a
// result not sent as too late, saying how long its results wait, until it kept up for
// CALM_AFTER. `done` is called once per result when its history line is settled (written,
// failed or not recorded) - or, in a run without a history, when every sink has had it - in
// posting order, except that a result the history turned away is done as soon as no sink holds
// it.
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
  // Results a lane other than the history holds (queued or being sent) before it turns new
  // ones away (a PLC lane's time bound is usually the tighter one).
  static constexpr std::size_t DEPTH = 100;
  // The history lane's bounds: results held, and bytes of pictures held.
  static constexpr std::size_t HISTORY_DEPTH = 1000;
  static constexpr std::size_t HISTORY_BYTES = std::size_t{256} << 20;
  // How long the history waits for a sink without a time limit of its own.
  static constexpr std::chrono::milliseconds OTHER_SINK_WAIT{1000};
  // A lane whose queue has not emptied for this long is behind the line.
  static constexpr std::chrono::milliseconds BEHIND_AFTER{2000};
  // An alarm of a lane ends once its condition has not been seen for this long.
  static constexpr std::chrono::milliseconds CALM_AFTER{5000};
  // A lane waits this long for a reconnect attempt it asked for before the result fails.
  static constexpr std::chrono::milliseconds SHORT_CHECK{250};
  // Background reconnect attempts that take long start at most this often.
  static constexpr std::chrono::milliseconds RELINK_EVERY{1000};

  // Called once per result when its history line is settled (see above), on the thread that
  // settled it. `image`: the frame, when it was kept for the history, else empty; `receipt`:
  // the camera's receipt posted with it, or null when there was none or the history did not
  // write the result's line (the frame's source then stays where it is).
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
  // the product id and, for a history lane and an NG or ERROR result, the frame.
  void post(InspectionResult result, cv::Mat image, std::shared_ptr<io::FrameReceipt> receipt);

  // Asks every PLC lane with a heartbeat register to write `value` into it (a newer beat
  // replaces one not yet written). Never waits.
  void beat(long long value);

  // Ends delivery: waits up to `drain` for the non-history lanes to send what they hold; what
  // they still hold then is undelivered ("the run stopped ..."), so every history line can be
  // written; waits up to 10 s for the history lanes to write their lines (a history write
  // that hangs longer keeps its thread, and the lines it still holds are lost); closes every
  // sink. A send still
  // waiting for its peer is left to its time limits on its own thread (which closes its sink
  // after it, and is joined later, at the latest when the process exits); `done` is never
  // called after finish returns. Safe to repeat; never throws.
  void finish(std::chrono::milliseconds drain);

  // Results that a sink did not deliver, over every sink.
  std::int64_t failures() const;

  // Results whose history line is settled (done was called for them).
  std::int64_t recorded() const;

  // One entry per sink: {"sink", "address", "queued" (waiting or being sent), "delivered",
  // "failed" (queue_full and too_late included), "queue_full" (turned away by a full lane),
  // "link" ("up" / "down" for a PLC sink on the network, else null),
  // "too_late" (not sent: waited too long or replaced by newer results), "waiting_s" (how long
  // the oldest result it holds has waited, 0 when none), "queued_bytes" (picture bytes it
  // holds), "pictures_dropped" (history lines written without their picture, bytes bound)}.
  Json status() const;

  struct Core;  // what the lane threads share (delivery.cpp)

 private:
  std::shared_ptr<Core> core_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace ostra::runtime
