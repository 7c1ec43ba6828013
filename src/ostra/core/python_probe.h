// Runs a short fixed Python script in a child interpreter and reads its answer: the last
// non-empty line of its output, parsed as JSON. Used by the status endpoint's deep-learning
// runtime probe and by the VAZUD training preflight, which both ask an interpreter what it can
// load without loading any of it into this process.
// Each call owns its child; calls from several threads at once are independent.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "ostra/core/errors.h"
#include "ostra/core/json.h"

namespace ostra {

// Why a probe gave no answer. The three cases matter to callers: a missing interpreter is an
// answer of its own ("nothing installed"), a time-out is reported with the limit, and a bad
// answer is a fault of the probe.
class PythonProbeError : public RuntimeError {
 public:
  enum class Kind { spawn, timeout, bad_answer };
  PythonProbeError(Kind kind, const std::string& message) : RuntimeError(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Starts `interpreter -c script` (an argument vector, never a shell) in its own process group,
// with this process's environment less OSTRA_TOKEN (a probe never needs the server's secret),
// and waits up to `limit` for it to end. Returns the JSON value of the last non-empty line it
// printed (stdout and stderr together), whatever its exit code.
// Throws PythonProbeError: `spawn` when the interpreter cannot be started (its message is the
// system's); `timeout` when it still runs after `limit` (its group is then ended: SIGTERM, then
// SIGKILL after a short grace); `bad_answer` when the last line is missing or not JSON (the
// message carries the exit code and that line).
Json run_python_probe(const std::filesystem::path& interpreter, const std::string& script,
                      std::chrono::milliseconds limit);

}  // namespace ostra
