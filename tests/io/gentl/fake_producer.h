// The fake GenTL producer (tools/fake_gentl) as a test peer: writes a scenario file, points
// OSTRA_FAKE_GENTL_SCENARIO at it for the life of the object, and reads the producer's counters
// and write log through its control function. The scenario is read at the producer's GCInitLib,
// so make the FakeProducer before the first consumer registers the producer. One at a time per
// process (it sets a process-wide variable).
#pragma once

#include <cstdlib>
#include <string>

#include "ostra/core/errors.h"
#include "ostra/core/json.h"
#include "ostra/core/shared_library.h"
#include "support/support.h"

namespace ostra::test {

// $OSTRA_TEST_TOOLS_DIR/fake_gentl.cti (the test main sets it), else the build's tools folder.
inline std::string fake_cti_path() {
  const char* dir = std::getenv("OSTRA_TEST_TOOLS_DIR");
  return (dir && *dir ? std::string(dir) : std::string(OSTRA_BINARY_DIR) + "/tools") + "/fake_gentl.cti";
}

class FakeProducer {
 public:
  // `scenario`: the producer's scenario (tools/fake_gentl/scenario.md). Counters start at zero.
  explicit FakeProducer(const Json& scenario)
      : env_("OSTRA_FAKE_GENTL_SCENARIO", (dir_ / "scenario.json").string()),
        lib_(SharedLibrary::open(fake_cti_path())),
        control_(lib_.function<Control>("fake_gentl_control")) {
    write_file(dir_ / "scenario.json", scenario.dump());
    call(R"({"op": "reset"})");
  }

  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }

  // {"breaches", "frames_filled", "updates", ..., "breach_log": [...], "writes": [...]}.
  Json counters() { return call(R"({"op": "counters"})"); }
  // `count` line pulses on every device, `interval_ms` apart.
  void pulse(int count, int interval_ms = 0) {
    call(Json{{"op", "pulse"}, {"count", count}, {"interval_ms", interval_ms}}.dump());
  }
  // Takes every device away (a pulled cable): waits answer `code` (GC_ERR_IO by default), or
  // with `silent` just time out. replug() lists the devices again (scenario.md).
  void unplug(int code = -1010, bool silent = false) {
    call(Json{{"op", "unplug"}, {"code", code}, {"silent", silent}}.dump());
  }
  void replug() { call(R"({"op": "replug"})"); }

 private:
  using Control = int (*)(const char*, char*, std::size_t*);
  Json call(const std::string& request) {
    std::string reply(1 << 16, '\0');
    for (;;) {
      std::size_t size = reply.size();
      const int rc = control_(request.c_str(), reply.data(), &size);
      if (rc == -2) {
        reply.assign(size, '\0');
        continue;
      }
      if (rc != 0) throw RuntimeError("fake_gentl_control refused " + request);
      reply.resize(size - 1);
      return Json::parse(reply);
    }
  }

  TempDir dir_;
  ScopedEnv env_;
  std::string path_ = fake_cti_path();
  SharedLibrary lib_;
  Control control_;
};

}  // namespace ostra::test
