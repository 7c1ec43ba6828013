// The status endpoint's pieces: the ONNX device choice over the runner probes, the PyTorch
// probe through stand-in interpreters, and the configuration-derived entries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <list>

#include "engine/line_fixture.h"
#include "ostra/api/system.h"
#include "ostra/app_services.h"
#include "ostra/config/config.h"
#include "ostra/inspection/modules/patchcore/backbone.h"
#include "ostra/inspection/registry.h"
#include "ostra/weights.h"

namespace ostra::api {
namespace {

namespace fs = std::filesystem;
using inspection::ProviderProbe;
using Probes = std::array<ProviderProbe, inspection::PROBE_SLOTS>;

// Builds the pieces of the status answer under controlled conditions and compares them with exact
// JSON. The ONNX block is fed probe functions directly, while the PyTorch row comes from a shell
// script that OSTRA_PYTHON names as the interpreter. The camera, sink, model and running entries
// are read through an AppContext, so the environment variables and the site file have to be in
// place before ctx.init(). The PyTorch row is stored process-wide between calls, which is why both
// fixtures reset it before and after each test; without that, one test would read another's row.
ProviderProbe answers(std::vector<std::string> providers) {
  // The list is captured by copy, so the probe stays usable after the parameter has gone out of
  // scope.
  return [providers] { return providers; };
}

TEST(OnnxDevice, FirstProviderOfTheFirstProbeThatHasOneDecides) {
  // The return type has to be written out: a lambda that only throws would deduce void and would
  // not convert to a probe.
  const ProviderProbe throwing = []() -> std::vector<std::string> { throw RuntimeError("cache gone"); };
  struct Case {
    const char* name;
    Probes probes;
    const char* device;
    const char* provider;
  };
  // A default-made probe stands for a slot with nothing open. In the "empty cache" row the first
  // probe gives no names and the second only an empty one, so the third slot decides and the
  // answer is gpu. In the last row only the case of the first letters differs from the CUDA name:
  // the device falls to cpu, but the name is reported unchanged.
  const Case cases[] = {
      {"nothing open", Probes{}, "unknown", ""},
      {"backbone CPU wins over detector CUDA",
       Probes{answers({"CPUExecutionProvider"}), answers({"CUDAExecutionProvider"}), {}}, "cpu", "CPUExecutionProvider"},
      {"detector only, TensorRT", Probes{ProviderProbe{}, answers({"TensorrtExecutionProvider"}), {}}, "gpu", "TensorrtExecutionProvider"},
      {"empty provider passed over", Probes{answers({"", "CUDAExecutionProvider"}), {}, {}}, "gpu", "CUDAExecutionProvider"},
      {"empty cache passed over", Probes{answers({}), answers({""}), answers({"DmlExecutionProvider"})}, "gpu",
       "DmlExecutionProvider"},
      {"throwing probe passed over", Probes{throwing, answers({"ROCMExecutionProvider"}), {}}, "gpu", "ROCMExecutionProvider"},
      {"prefix compared with its case", Probes{answers({"cudaExecutionProvider"}), {}, {}}, "cpu", "cudaExecutionProvider"},
  };
  for (const auto& c : cases) {
    const Json block = detail::onnx_device_from(c.probes);
    EXPECT_EQ(block["device"], c.device) << c.name;
    EXPECT_EQ(block["provider"], c.provider) << c.name;
    // The keys are compared as a list, so their order counts as well as their presence. Json must
    // keep insertion order for this: sorted by name, "build" would come first.
    std::vector<std::string> keys;
    for (const auto& [k, v] : block.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"device", "provider", "version", "build"})) << c.name;
  }
}

TEST(OnnxDevice, BuildListsEachProviderOnceInOrder) {
  const Json build = detail::onnx_device_from({})["build"];
  ASSERT_FALSE(build.empty());
  auto names = build.get<std::vector<std::string>>();
  // Sorted order is checked before the duplicates because adjacent_find sees only neighbours; in a
  // sorted list equal names must stand side by side.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "CPUExecutionProvider"), names.end());
}

// A stand-in interpreter: a shell script that ignores "-c <script>" and prints what a probe
// would, counting its runs in a file beside it.
class TorchProbe : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Members are initialised in the order they are declared, so dir has to come before the two
  // paths and python before the variable that holds its name.
  fs::path python = dir / "python";
  fs::path runs = dir / "runs";
  test::ScopedEnv env{"OSTRA_PYTHON", python.string()};

  // The one-second limit keeps the hanging-probe test short. The reset also drops any row stored
  // earlier.
  void SetUp() override { detail::reset_torch_probe(std::chrono::seconds(1)); }
  void TearDown() override { detail::reset_torch_probe(); }

  void script(const std::string& body) {
    // The run is recorded before the body, so a script that hangs or exits with an error is still
    // counted. Rewriting the script leaves the runs file alone, and the count goes on across
    // several scripts in one test.
    test::write_file(python, "#!/bin/sh\necho run >> '" + runs.string() + "'\n" + body + "\n");
    // Without the execute bit the file could not be started as a program.
    chmod(python.c_str(), 0755);
  }
  int run_count() {
    // No file means that no script has run yet, which is a count of zero and not an error.
    if (!fs::exists(runs)) return 0;
    const std::string s = test::read_file(runs);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
};

TEST_F(TorchProbe, RowsFromTheInterpretersAnswer) {
  const std::string long_error(300, 'e');
  struct Case {
    const char* name;
    std::string answer;
    Json row;
  };
  // Each answer is JSON as the probe would print it, beside the row expected from it. An "error"
  // key appears only in the broken row, and a missing "gpu_name" becomes an empty string.
  const Case cases[] = {
      {"not installed", R"({"installed": false})",
       {{"available", false}, {"device", "none"}, {"version", ""}, {"gpu_name", ""}}},
      {"broken, message cut to 200 characters",
       R"({"installed": true, "loads": false, "error": ")" + long_error + R"("})",
       {{"available", false}, {"device", "broken"}, {"version", ""}, {"gpu_name", ""}, {"error", std::string(200, 'e')}}},
      {"gpu", R"({"installed": true, "loads": true, "version": "2.3.1", "cuda": true, "gpu_name": "RTX A2000"})",
       {{"available", true}, {"device", "gpu"}, {"version", "2.3.1"}, {"gpu_name", "RTX A2000"}}},
      {"cpu", R"({"installed": true, "loads": true, "version": "2.3.1", "cuda": false})",
       {{"available", true}, {"device", "cpu"}, {"version", "2.3.1"}, {"gpu_name", ""}}},
  };
  for (const auto& c : cases) {
    // Without a reset for each case the first row would be stored and returned for all the others.
    // The limit is raised to five seconds, as no case here is meant to run into it.
    detail::reset_torch_probe(std::chrono::seconds(5));
    // The warning line comes first on purpose: the answer must be found behind other output. The
    // answer is in single quotes for the shell, so it must not contain an apostrophe.
    script("echo 'some warning'\necho '" + c.answer + "'");
    EXPECT_EQ(torch_runtime(), c.row) << c.name;
  }
}

TEST_F(TorchProbe, ErrorIsCutByCharactersNotBytes) {
  std::string error;
  // Each character takes three bytes in UTF-8, 750 bytes in all. A cut at 200 bytes would split
  // the 67th character, as 66 * 3 = 198; 200 whole characters are the 600 bytes expected below.
  for (int i = 0; i < 250; ++i) error += "\xea\xb0\x80";  // 가
  script("echo '{\"installed\": true, \"loads\": false, \"error\": \"" + error + "\"}'");
  EXPECT_EQ(torch_runtime()["error"], error.substr(0, 600));
}

TEST_F(TorchProbe, MissingInterpreterIsNotInstalled) {
  // Overrides the fixture's variable for this test, so that the start of the interpreter itself
  // fails.
  test::ScopedEnv missing{"OSTRA_PYTHON", (dir / "no-such-python").string()};
  EXPECT_EQ(torch_runtime()["device"], "none");
}

TEST_F(TorchProbe, AHangingProbeIsBrokenWithItsLimitAndStored) {
  script("sleep 30");
  // The call runs on another thread so that the wait can have its own limit. The script sleeps for
  // 30 s, longer than the 20 s wait, so a ready result means that the one-second limit ended the
  // probe.
  std::future<Json> row = std::async(std::launch::async, [] { return torch_runtime(); });
  ASSERT_EQ(row.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "probe not ended at its limit";
  const Json first = row.get();
  EXPECT_EQ(first["device"], "broken");
  EXPECT_EQ(first["error"], "runtime probe timed out after 1 s");
  // A second probe would now give "none", so getting the first row back shows that it was stored.
  // The single counted run is the one that hung.
  script("echo '{\"installed\": false}'");
  EXPECT_EQ(torch_runtime(), first);  // stored: not probed again
  EXPECT_EQ(run_count(), 1);
}

TEST_F(TorchProbe, ACrashOutsideTheNamedStepsIsNotStored) {
  // Output that is no JSON, together with a failing exit, raises an error instead of giving a row.
  // Unlike the timeout above, it leaves nothing behind, so the next call probes again.
  script("echo 'Traceback: boom' ; exit 3");
  EXPECT_THROW(torch_runtime(), RuntimeError);
  script("echo '{\"installed\": true, \"loads\": true, \"version\": \"2.1\", \"cuda\": false}'");
  EXPECT_EQ(torch_runtime()["device"], "cpu");
  EXPECT_EQ(torch_runtime()["device"], "cpu");
  EXPECT_EQ(run_count(), 2);  // the failure and one good probe, then the stored row
}

TEST(AboutBlock, TenKeysInOrder) {
  const Json a = about();
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"product", "version", "vendor", "contact", "homepage", "package_index",
                                            "tagline", "licence", "runtime", "platform"}));
  EXPECT_EQ(a["product"], "ostra");
  EXPECT_EQ(a["tagline"], "Machine vision inspection for production lines.");
  // With a start position of 0, rfind can match only at the beginning, which makes this a test for
  // a prefix.
  EXPECT_EQ(a["runtime"].get<std::string>().rfind("C++ ", 0), 0u);
  EXPECT_EQ(a["platform"].get<std::string>().rfind("Linux ", 0), 0u);
}

// The configuration-derived entries over a real site file.
class SystemStatus : public ::testing::Test {
 protected:
  // The line is declared first because the paths and variables below are built from it, and ctx
  // comes last so that they are set before it exists.
  test::Line line;
  fs::path site_file = line.dir / "site.yaml";
  test::ScopedEnv config_env{"OSTRA_CONFIG", site_file.string()};
  test::ScopedEnv artifacts_env{"OSTRA_ARTIFACTS_DIR", line.root.string()};
  // An interpreter that does not exist gives the torch device "none" on every machine, whatever is
  // installed there.
  test::ScopedEnv python_env{"OSTRA_PYTHON", "/nonexistent/python"};
  AppContext ctx;

  void SetUp() override { detail::reset_torch_probe(); }
  void TearDown() override {
    ctx.shutdown();
    detail::reset_torch_probe();
  }
  Json with_io(const std::string& io_yaml) {
    // The file is written before init(), which reads the configuration through OSTRA_CONFIG.
    test::write_file(site_file, io_yaml);
    ctx.init();
    return system_status(ctx);
  }
};

TEST_F(SystemStatus, NoConfigurationYet) {
  // Neither the site file nor init() has come before this call: the status must answer from an
  // untouched context, with "file" as the camera driver and nulls for its state.
  const Json s = system_status(ctx);
  EXPECT_EQ(s["camera"], (Json{{"driver", "file"}, {"configured", false},
                         {"state", nullptr}, {"since", nullptr}, {"attempts", nullptr}, {"last_error", nullptr}}));
  EXPECT_EQ(s["sinks"], Json::array());
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["onnx"]["device"], "unknown");
  EXPECT_EQ(s["torch"]["device"], "none");
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"onnx", "torch", "camera", "sinks", "models", "barcode", "running", "about"}));
}

TEST_F(SystemStatus, CameraAndSinkEntriesAsConfigured) {
  // The camera block names no driver, so "file" is filled in, yet it counts as configured because
  // the block is there. Three sink entries go in and two come out: the type of the first, and one
  // null.
  const Json s = with_io(
      "io:\n  camera: {params: {path: /x}}\n  sinks:\n    - {type: plc_tcp}\n    - text\n    - {params: {}}\n");
  EXPECT_EQ(s["camera"], (Json{{"driver", "file"}, {"configured", true},
                         {"state", nullptr}, {"since", nullptr}, {"attempts", nullptr}, {"last_error", nullptr}}));
  EXPECT_EQ(s["sinks"], (Json{"plc_tcp", nullptr}));
}

TEST_F(SystemStatus, ABrokenWeightsManifestCountsNothing) {
  test::TempDir manifest_dir;
  test::write_file(manifest_dir / "weights_manifest.json", "{not json");
  // The manifest path is process-wide, so it is put back on both ways out, also when with_io()
  // throws. The result is declared outside the try block so that the checks can follow the
  // restoring.
  weights::detail::set_manifest_path_for_tests(manifest_dir / "weights_manifest.json");
  Json s;
  try {
    s = with_io("io: {}\n");
  } catch (...) {
    weights::detail::set_manifest_path_for_tests(std::nullopt);
    throw;
  }
  weights::detail::set_manifest_path_for_tests(std::nullopt);
  EXPECT_EQ(s["models"], (Json{{"ready", 0}, {"total", 0}}));
  EXPECT_EQ(s["camera"]["configured"], false);
}

// vazud lists no weight files: with none of its linked assets it is not counted as ready.
TEST_F(SystemStatus, VazudCountsAsReadyOnlyWithItsAssets) {
  test::TempDir weights_dir;
  test::ScopedEnv weights_env{"OSTRA_WEIGHTS_DIR", weights_dir.path().string()};
  test::ScopedEnv cache_env{"OSTRA_CACHE_DIR", (weights_dir / "cache").string()};
  // A list builds each guard in place and does not move it when more are added; all of them last
  // until the test ends.
  std::list<test::ScopedEnv> vars;
  for (const VazudAssetVariable& slot : VAZUD_ASSET_VARIABLES)
    vars.emplace_back(slot.variable, (weights_dir / slot.key).string());
  EXPECT_EQ(with_io("io: {}\n")["models"], (Json{{"ready", 0}, {"total", 4}}));
  // A folder under each slot's path is enough to turn 0 ready into 1. There is no second init(),
  // so the assets are looked up again for each status call.
  for (const VazudAssetVariable& slot : VAZUD_ASSET_VARIABLES) fs::create_directories(weights_dir / slot.key);
  EXPECT_EQ(system_status(ctx)["models"], (Json{{"ready", 1}, {"total", 4}}));
}

TEST_F(SystemStatus, RunningDuringARun) {
  test::write_frames(line.frames, {10, 250});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  test::write_file(site_file, "io: " + line.site_io().dump() + "\n");
  ctx.init();
  ctx.start_run("widget");
  // The engine is stopped directly, not through the context, and the next status must already
  // follow it.
  EXPECT_TRUE(system_status(ctx)["running"].get<bool>());
  ctx.engine()->stop();
  EXPECT_FALSE(system_status(ctx)["running"].get<bool>());
}

TEST(SystemStatusSeam, SnapshotDoesNotWaitForAModelLoad) {
  load_builtin_modules();
  // The lock stays with this thread, so the read has to run on another one to show whether it
  // waits for it.
  auto held = patchcore::detail::hold_load_lock();
  std::future<Json> block = std::async(std::launch::async, [] { return onnx_device(); });
  // Waiting while the lock is held: the read finishes without it.
  ASSERT_EQ(block.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(block.get()["device"], "unknown");
}

}  // namespace
}  // namespace ostra::api
