#include "ostra/core/python_probe.h"

#include <optional>
#include <thread>

#include "ostra/core/pyfmt.h"
#include "ostra/core/subprocess.h"

namespace ostra {

Json run_python_probe(const std::filesystem::path& interpreter, const std::string& script,
                      std::chrono::milliseconds limit) {
  ChildOptions options;
  options.argv = {interpreter.string(), "-c", script};
  EnvMap env = environment_copy();
  env.erase("OSTRA_TOKEN");
  options.env = std::move(env);
  options.grace = std::chrono::milliseconds(1000);

  std::optional<ChildProcess> child;
  try {
    child.emplace(options);
  } catch (const SpawnError& e) {
    throw PythonProbeError(PythonProbeError::Kind::spawn, e.what());
  }

  // The reader ends when every writer has closed the pipe: at the child's exit, or once
  // terminate() has ended its group.
  std::string last;
  std::thread reader([&] {
    try {
      while (auto line = child->read_line()) {
        if (line->find_first_not_of(" \t\r\n") != std::string::npos) last = std::move(*line);
      }
    } catch (const std::exception&) {
      // A failed pipe read leaves `last` as it is: the answer check below reports it.
    }
  });
  std::optional<int> code = child->wait_for(limit);
  if (!code) {
    child->terminate();
    child->wait();
  }
  reader.join();
  if (!code) {
    throw PythonProbeError(PythonProbeError::Kind::timeout,
                           "probe did not end within " + py::float_repr(limit.count() / 1000.0) + " s");
  }
  try {
    Json answer = py::json_loads(last);
    return answer;
  } catch (const std::exception&) {
    throw PythonProbeError(PythonProbeError::Kind::bad_answer,
                           "probe answered no JSON (exit code " + std::to_string(*code) + "): " + last);
  }
}

}  // namespace ostra
