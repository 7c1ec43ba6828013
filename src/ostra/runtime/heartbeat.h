// Heartbeat: the periodic alive signal. A background thread stamps the wall-clock time at once on
// start and then after every pause of the interval, and calls the owner's beat function with
// each stamp; is_alive tells from the last stamp whether beats still come.
// last_beat and is_alive may be called from any thread; start and stop from one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace ostra::runtime {

class Heartbeat {
 public:
  // `interval_s` is the pause after each beat: max(interval_s, 0.2), NaN giving 0.2.
  // `beat_fn` gets each beat's epoch time on the beat thread, never concurrently with itself;
  // an exception from it is logged ("하트비트 콜백 오류" on "ostra.heartbeat") and beats go on.
  // Starts nothing.
  explicit Heartbeat(double interval_s = 2.0, std::function<void(double)> beat_fn = {});

  // Stops and waits up to 2 s; a thread still inside the beat function is then left to end on
  // its own (it owns everything it uses). Never throws.
  ~Heartbeat();

  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Starts the beat thread, whose first beat is immediate. Does nothing at all while a beat
  // thread exists that has not ended (running, or still finishing after stop gave up).
  void start();

  // Asks the thread to end and waits for it at most 2.0 s; returns either way. A beat function
  // in progress is not interrupted, and no beat follows it. Before any start: only sets the flag.
  void stop();

  // False before the first beat; else whether now - last_beat() <= limit, where the limit is
  // `max_age_s` when given (0 included), else 3 x the interval. A negative age counts as alive.
  bool is_alive(std::optional<double> max_age_s = std::nullopt) const;

  // Epoch seconds of the last beat; 0.0 before the first.
  double last_beat() const;

 private:
  struct Shared;  // what the beat thread uses; it holds its own reference

  std::shared_ptr<Shared> shared_;
  // Owned by the thread calling start/stop (they take no lock).
  std::thread thread_;
};

}  // namespace ostra::runtime
