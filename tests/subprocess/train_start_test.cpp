// Starting VAZUD trainings: the estimate, the preconditions on injected probe answers and free
// space (and once on the real interpreter), the command line, and whole starts with the
// stand-in child in the training program's place (run by /bin/sh as OSTRA_PYTHON).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "ostra/core/errors.h"
#include "ostra/inspection/modules/vazud/jobs.h"
#include "ostra/paths.h"
#include "subprocess/child_test_support.h"
#include "support/support.h"

namespace ostra::vazud::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The probe answers count memory in bytes, while refusals and the report show it in units of
// 1048576 bytes, so 20000 * MiB comes back as 20000.
constexpr std::uintmax_t MiB = 1048576;

// The baseline answer of a probe that finds nothing wrong; tests spoil one entry of it or pass
// other sizes. The default 20000 MiB free lies well above the 11800 MiB that preflight asks for.
Json gpu_answer(std::uintmax_t free = 20000 * MiB, std::uintmax_t total = 24000 * MiB) {
  return Json{{"missing", Json::array()}, {"runtime", "ok"}, {"cuda", true}, {"free", free}, {"total", total},
              {"name", "NVIDIA RTX 4090"}};
}

class TrainStartTest : public ::testing::Test {
 protected:
  // Creates the assets that options() names, so that a start passes the asset check by default.
  // The artifacts folder is deliberately left out; the disk test relies on it not existing.
  void SetUp() override {
    test::write_file(dir_ / "site.yaml", "{}\n");
    for (const char* d : {"tmp", "assets/sam", "assets/imagenet", "logic"}) fs::create_directories(dir_ / d);
    test::write_file(dir_ / "assets/teacher.pth", "w");
    // The setter hands back the previous override, which TearDown puts back.
    old_entry_ = detail::set_train_entry_override(test::stand_in_path());
    set_answer(gpu_answer());
    // 100 GiB, far above the disk need. The shift must be done in uintmax_t, since it would
    // overflow a 32-bit int.
    set_free(std::uintmax_t{100} << 30);
    detail::set_grace(300ms);
  }
  // Works in two passes: first every product is cancelled, then every job is awaited, and only
  // after that are the injected functions removed. Products whose start was refused have no job,
  // hence the null checks; a product listed twice is merely cancelled again.
  void TearDown() override {
    for (const auto& p : products_) {
      cancel(p);
      // A job that is not stopping passes here at once; the second loop waits for its real end.
      if (const auto job = TrainJobManager::instance().get_latest(p))
        EXPECT_TRUE(test::wait_until([&] { return job->finished() || !job->stopping(); }, 60s));
    }
    for (const auto& p : products_)
      if (const auto job = TrainJobManager::instance().get_latest(p)) test::wait_until([&] { return job->finished(); }, 60s);
    detail::set_train_entry_override(old_entry_);
    detail::set_probe(nullptr);
    // The injected query captures the fixture's `this`, so it must be gone before the fixture is
    // destroyed.
    detail::set_free_space(nullptr);
    set_run_active_probe(nullptr);
    detail::set_grace(2000ms);
  }
  void set_answer(Json answer) {
    // The answer is captured by value, so each probe call gives the same one until the next
    // set_answer.
    detail::set_probe([answer] { return answer; });
  }
  void set_free(std::optional<std::uintmax_t> bytes) {
    // An empty optional stands for a query that failed. Beside giving the answer, the function
    // records which folder was asked about, and a later query overwrites an earlier one.
    detail::set_free_space([this, bytes](const fs::path& folder) {
      std::lock_guard<std::mutex> lock(measured_mutex_);  // concurrent starts query at once
      measured_ = folder;
      return bytes;
    });
  }
  std::optional<fs::path> measured() {
    std::lock_guard<std::mutex> lock(measured_mutex_);
    return measured_;
  }
  // A valid set of options: all three asset paths exist after SetUp. Tests copy it and spoil a
  // single field, so that a refusal can have only that cause.
  StartOptions options() const {
    StartOptions o;
    o.pretrained_dir = (dir_ / "assets/sam").string();
    o.teacher_weights = (dir_ / "assets/teacher.pth").string();
    o.imagenet_path = (dir_ / "assets/imagenet").string();
    return o;
  }
  // Both output folders must lie inside the product's own folder, or start() refuses them.
  std::string out_dir(const std::string& p) { return (product_dir(p, dir_ / "artifacts") / "vazud").string(); }
  std::string models_dir(const std::string& p) { return (product_dir(p, dir_ / "artifacts") / "models").string(); }
  // Makes n tiny grey images whose level is i % 256, so neighbours differ, and the 300 images of
  // one test repeat levels from index 256 on.
  static std::vector<cv::Mat> images(int n) {
    std::vector<cv::Mat> v;
    for (int i = 0; i < n; ++i) v.emplace_back(4, 4, CV_8UC3, cv::Scalar::all(i % 256));
    return v;
  }
  // The product is noted before start() is called, so TearDown cleans up even if start() throws. A
  // null `o` means the default options(). Not for use from several threads, as products_ has no
  // lock.
  std::shared_ptr<TrainJob> start_product(const std::string& p, int n_good = 16, const StartOptions* o = nullptr) {
    products_.push_back(p);
    return start(p, images(n_good), out_dir(p), models_dir(p), o ? *o : options());
  }
  // Jobs run in the background, so tests wait here before they look at results; false means that
  // 60 seconds passed without an end.
  static bool ends(const std::shared_ptr<TrainJob>& job) {
    return test::wait_until([&] { return job->finished(); }, 60s);
  }
  // TMPDIR points at this folder, so image folders that a start left behind show up here.
  bool tmp_empty() const { return fs::is_empty(dir_ / "tmp"); }

  // Must stay the first member: the initialisers below build their paths from it, and members are
  // initialised in the order of declaration.
  test::TempDir dir_;
  test::ScopedEnv config_{"OSTRA_CONFIG", (dir_ / "site.yaml").string()};
  test::ScopedEnv artifacts_{"OSTRA_ARTIFACTS_DIR", (dir_ / "artifacts").string()};
  test::ScopedEnv ckpt_{"OSTRA_VAZUD_CKPT", (dir_ / "ckpt").string()};
  test::ScopedEnv python_{"OSTRA_PYTHON", "/bin/sh"};
  test::ScopedEnv tmpdir_{"TMPDIR", (dir_ / "tmp").string()};
  test::ScopedEnv scenario_{"STAND_IN_SCENARIO", "silent"};
  std::optional<fs::path> old_entry_;
  std::mutex measured_mutex_;
  std::optional<fs::path> measured_;  // guarded by measured_mutex_
  std::vector<std::string> products_;
};

// The figures fit 14 + steps / 200 + images / 150, rounded to the nearest minute with ties going
// to the even number. For 20000 steps, 75 images give 114.5 and so 114, 225 give 115.5 and so 116,
// and 375 give 116.5 and again 116. Rounding halves up would break the first and the last of
// these.
TEST(TrainEstimate, MinutesFromImagesAndSteps) {
  const struct {
    long long images, steps, minutes;
  } cases[] = {{0, 20000, 114}, {300, 20000, 116}, {1000, 20000, 121}, {300, 10000, 66}, {0, 30000, 164},
               {75, 20000, 114}, {225, 20000, 116}, {375, 20000, 116}};
  for (const auto& c : cases) EXPECT_EQ(estimate_minutes(c.images, c.steps), c.minutes) << c.images << " " << c.steps;
  // Without a step count the estimate assumes 20000 steps.
  EXPECT_EQ(estimate_minutes(300), 116);
}

// The interpreter path set here need not exist, because the probe is injected; it only has to turn
// up in the install hint.
TEST_F(TrainStartTest, PreflightRefusesInTheOrderOfItsChecks) {
  test::ScopedEnv python("OSTRA_PYTHON", "/opt/vazud/bin/python3");
  const std::string hint = "\n        install the VAZUD training components into /opt/vazud/bin/python3 (see: ostra vazud help)";
  const std::string vram_tail =
      "MB needed.\n        Measured on a 24GB card: the logical stage holds ~11.5GB for 14 minutes.\n"
      "        Close whatever else is using the GPU and try again.";
  Json two_missing = gpu_answer();
  // The probe lists scipy before timm while the expected refusal names timm first, so the message
  // follows an order of its own and not that of the answer.
  two_missing["missing"] = Json::array({"scipy", "timm"});
  Json no_torch = Json{{"missing", Json::array()}, {"runtime", "missing"}, {"error", "No module named 'torch'"}};
  Json broken_torch = Json{{"missing", Json::array()}, {"runtime", "error"}, {"error", "OSError: libcudart.so.12"}};
  Json no_cuda = Json{{"missing", Json::array()}, {"runtime", "ok"}, {"cuda", false}};
  struct Case {
    const char* name;
    Json answer;
    std::string refusal;  // empty: passes
  };
  // The VRAM limit is inclusive: exactly 11800 MiB passes, and one byte less is refused and shown
  // as 11799MB because the division rounds down. An answer that lacks a field or holds the wrong
  // type is refused with its JSON quoted, never read as "nothing missing".
  const std::vector<Case> cases = {
      {"two components missing", two_missing, "vazud training needs the following packages: timm, scipy" + hint},
      {"no PyTorch", no_torch,
       "the deep-learning runtime (PyTorch) is not installed: install a CUDA build of PyTorch from pytorch.org, then "
       "the VAZUD training components (see: ostra vazud help)\n        cause: No module named 'torch'"},
      {"PyTorch fails to load", broken_torch, "OSError: libcudart.so.12"},
      {"no CUDA GPU", no_cuda,
       "no usable GPU. vazud training needs one - on the CPU this would take days instead of about two hours. "
       "Inspection still works without a GPU."},
      {"exactly 11800 MiB free", gpu_answer(11800 * MiB), ""},
      {"one byte less", gpu_answer(11800 * MiB - 1), "not enough free VRAM: 11799MB free of 24000MB, about 11800" + vram_tail},
      {"an answer without the component list", Json{{"runtime", "ok"}},
       "the check of the VAZUD training runtime gave an answer that cannot be read: {\"runtime\":\"ok\"}"},
      {"free memory as text", Json{{"missing", Json::array()}, {"runtime", "ok"}, {"cuda", true}, {"free", "lots"}, {"total", 1}},
       "the check of the VAZUD training runtime gave an answer that cannot be read: "
       "{\"missing\":[],\"runtime\":\"ok\",\"cuda\":true,\"free\":\"lots\",\"total\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_answer(c.answer);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(preflight());
      continue;
    }
    try {
      preflight();
      ADD_FAILURE() << "not refused";
    } catch (const TrainingUnavailable& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }

  // An active run is refused first, whatever else is missing; a probe that throws lets it pass.
  set_answer(no_cuda);
  set_run_active_probe([] { return true; });
  try {
    preflight();
    ADD_FAILURE() << "a run was active";
  } catch (const JobConflict& e) {
    EXPECT_STREQ(e.what(),
                 "a run is active - stop it before training. Training needs the GPU and would slow down the inspection "
                 "that is running.");
  }
  set_answer(gpu_answer());
  // The probe still reports an active run here, so this passes only because the argument false
  // skips that check.
  EXPECT_NO_THROW(preflight(false)) << "without the run check";
  set_run_active_probe([]() -> bool { throw RuntimeError("no context"); });
  EXPECT_NO_THROW(preflight());
  // Only the addresses of these two variables matter: they identify who installed the probe.
  // Dropping it with a different address must leave it in place, so that one owner cannot remove
  // the probe of another.
  int owner = 0, other = 0;
  set_run_active_probe([] { return true; }, &owner);
  drop_run_active_probe(&other);
  EXPECT_THROW(preflight(), JobConflict) << "another owner dropped the probe";
  drop_run_active_probe(&owner);
  EXPECT_NO_THROW(preflight());
}

TEST_F(TrainStartTest, PreflightMeasuresTheDiskOfTheTrainingCache) {
  // The cache does not exist yet: its nearest existing parent is measured.
  set_free(DISK_NEED_BYTES);
  Json report = preflight();
  std::vector<std::string> keys;
  // The order of the keys is pinned as well, and it is not alphabetical.
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"gpu", "vram_free_mb", "vram_total_mb", "disk_free"}));
  EXPECT_EQ(report, (Json{{"gpu", "NVIDIA RTX 4090"}, {"vram_free_mb", 20000}, {"vram_total_mb", 24000},
                          {"disk_free", DISK_NEED_BYTES}}));
  // Nothing below the temporary directory leads to the cache yet, so the search for an existing
  // parent ends at the directory itself.
  EXPECT_EQ(measured(), dir_.path());

  // The limit is inclusive: exactly DISK_NEED_BYTES passed above, and one byte less is refused
  // although the message, being rounded, still says 3.0GB free.
  set_free(DISK_NEED_BYTES - 1);
  try {
    preflight();
    ADD_FAILURE() << "too little disk";
  } catch (const TrainingUnavailable& e) {
    EXPECT_EQ(std::string(e.what()), "not enough disk space at " + dir_.path().string() +
                                         ": 3.0GB free, about 3GB needed (training cache ~1.1GB plus the bundle, "
                                         "with room to work).");
  }
  fs::create_directories(train_cache_dir("vazud"));
  // With no figure for the free space, training is not refused; the report just loses its
  // disk_free entry and keeps the other three.
  set_free(std::nullopt);
  report = preflight();
  EXPECT_EQ(measured(), train_cache_dir("vazud"));
  EXPECT_EQ(report.size(), 3u) << "a failed query skips the disk check";
}

// Needs an interpreter without the training components; where they are installed preflight passes
// and the test fails. Only parts of the message are compared, since the full list of missing
// packages depends on the machine.
TEST_F(TrainStartTest, TheRealProbeOnAPlainInterpreterFindsTheComponentsMissing) {
  test::ScopedEnv python("OSTRA_PYTHON", "/usr/bin/python3");
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 on this machine";
  // Null removes the probe injected by SetUp, so preflight really asks the interpreter.
  detail::set_probe(nullptr);
  try {
    preflight();
    ADD_FAILURE() << "the training components are installed here";
  } catch (const TrainingUnavailable& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("vazud training needs the following packages: ", 0), 0u) << text;
    EXPECT_NE(text.find("segment_anything_hq"), std::string::npos) << text;
    EXPECT_NE(text.find("\n        install the VAZUD training components into /usr/bin/python3 (see: ostra vazud help)"),
              std::string::npos)
        << text;
  }
}

TEST_F(TrainStartTest, CommandLines) {
  // The part that does not depend on optional settings: interpreter, program and 14 flags with
  // their values, 30 entries in all. The tests below split the command line at that index.
  const std::vector<std::string> fixed = {
      "/bin/sh",        test::stand_in_path(), "--category",     "p",        "--good_dir",      "/g",
      "--out_dir",      "/o",                  "--models_dir",   "/m",       "--train_data_dir", "/cache",
      "--pretrained_dir", "/sam",              "--teacher_weights", "/t.pth", "--imagenet_path", "/in",
      "--salad_steps",  "20000",               "--seg_epochs",   "10",       "--logic_epochs",  "40",
      "--sigma",        "1.0",                 "--box_threshold", "0.25",    "--max_hyper",     "3.5"};
  StartOptions base;
  base.pretrained_dir = "/sam";
  base.teacher_weights = "/t.pth";
  base.imagenet_path = "/in";
  auto line = [&](const StartOptions& o, const std::string& val = "", const std::string& defect = "") {
    return detail::command_line("p", "/g", "/o", "/m", o, val, defect, "/cache");
  };
  // Checks the first 30 entries and returns what follows them. The command line must have at least
  // 30 entries, or the iterators run past its end.
  auto tail = [&](const std::vector<std::string>& cmd) {
    EXPECT_EQ(std::vector<std::string>(cmd.begin(), cmd.begin() + 30), fixed);
    return std::vector<std::string>(cmd.begin() + 30, cmd.end());
  };
  const auto defaults = line(base);
  EXPECT_EQ(defaults.size(), 33u);
  EXPECT_EQ(tail(defaults), (std::vector<std::string>{"--no_sam", "true", "--amp"}));

  // --no_sam always carries an explicit true or false, whereas --amp and --skip_existing are bare
  // switches that appear only when set. An empty region object adds no --roi_json.
  StartOptions no_amp = base;
  no_amp.amp = false;
  no_amp.skip_existing = true;
  no_amp.no_sam = false;
  no_amp.roi = Json::object();
  EXPECT_EQ(tail(line(no_amp)), (std::vector<std::string>{"--no_sam", "false", "--skip_existing"}));

  // Sets each optional flag at once to pin their order. The region is written as JSON with a space
  // after colons and commas, and with its Korean name as plain UTF-8 rather than escapes.
  StartOptions all = base;
  all.prompt_override = "screw head";
  all.background_prompt = "tray";
  all.force_stage = "logic";
  all.roi = Json{{"name", "영역"}, {"x", 3}};
  all.skip_existing = true;
  EXPECT_EQ(tail(line(all, "/v", "/d")),
            (std::vector<std::string>{"--no_sam", "true", "--val_dir", "/v", "--defect_dir", "/d", "--prompt_override",
                                      "screw head", "--background_prompt", "tray", "--roi_json",
                                      "{\"name\": \"영역\", \"x\": 3}", "--amp", "--skip_existing", "--force_stage",
                                      "logic"}));

  // Reals are written the way Python prints floats: 2 becomes "2.0" and 1e-5 becomes "1e-05". The
  // indexes below are those of the values, one after their flags.
  StartOptions reals = base;
  reals.sigma = 2;
  reals.box_threshold = 0.1;
  reals.max_hyper = 1e-5;
  reals.salad_steps = 500;
  const auto r = line(reals);
  EXPECT_EQ(r[19], "500");
  EXPECT_EQ(r[25], "2.0");
  EXPECT_EQ(r[27], "0.1");
  EXPECT_EQ(r[29], "1e-05");
}

TEST_F(TrainStartTest, AStartRunsTheProgramWithItsImagesAndEndsDone) {
  fs::create_directories(dir_ / "dump");
  test::ScopedEnv scenario("STAND_IN_SCENARIO", "dump");
  test::ScopedEnv dump("STAND_IN_DUMP", (dir_ / "dump").string());
  StartOptions o = options();
  o.val_images = images(3);
  // An empty list of defect images counts as none given and adds no flag; an empty list of
  // validation images, by contrast, is refused.
  o.defect_images = std::vector<cv::Mat>{};
  auto job = start_product("run1", 16, &o);
  EXPECT_TRUE(std::regex_match(job->job_id, std::regex("[0-9a-f]{12}"))) << job->job_id;
  EXPECT_EQ(job->thread_name(), "vazud-train-" + job->job_id);
  EXPECT_EQ(TrainJobManager::instance().get_latest("run1"), job);
  ASSERT_TRUE(ends(job));
  const auto f = job->snapshot();
  EXPECT_EQ(f.status, "done");
  EXPECT_EQ(f.n_good, 16);
  EXPECT_EQ(f.n_val, 3);
  EXPECT_EQ(f.n_defect, 0);
  // So few images add less than half a minute to the 114 minutes of 20000 steps.
  EXPECT_EQ(f.estimated_minutes, 114);
  const auto args = test::dumped_args(dir_ / "dump/args");
  // The shell takes the interpreter's place and does not appear in its script's arguments, so
  // indexes here are one lower than in the CommandLines test: the 33 default entries plus
  // --val_dir and its folder make 35, less /bin/sh 34.
  ASSERT_EQ(args.size(), 34u) << "the program and 33 arguments: --val_dir added, no --defect_dir";
  EXPECT_EQ(args[0], test::stand_in_path());
  EXPECT_EQ(args[2], "run1");
  EXPECT_EQ(args[6], out_dir("run1"));
  EXPECT_EQ(args[10], train_cache_dir("vazud").string());
  EXPECT_EQ(args[31], "--val_dir");
  EXPECT_EQ(args[33], "--amp");
  // Just the beginning of the name is fixed.
  EXPECT_EQ(fs::path(args[4]).filename().string().rfind("vazud_good_", 0), 0u);
  EXPECT_TRUE(tmp_empty()) << "the image folders outlived the run";
}

TEST_F(TrainStartTest, RefusalsComeInOrderAndLeaveNothingBehind) {
  const std::string p = "order";
  // start() is called directly in this test, so the product is noted by hand; should a refusal
  // fail to come, TearDown still cancels the job.
  products_.push_back(p);
  // Turns the outcome into text for comparison. Exceptions of any standard type are accepted here,
  // so these checks pin the message and not the type.
  auto refusal = [&](const StartOptions& o, int n_good, const std::string& out, const std::string& models) -> std::string {
    try {
      start(p, images(n_good), out, models, o);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(started)";
  };
  StartOptions missing_asset = options();
  missing_asset.teacher_weights = (dir_ / "nope.pth").string();
  StartOptions dash = options();
  dash.background_prompt = "--force_stage";
  StartOptions control = options();
  control.imagenet_path += "\n";
  StartOptions empty_val = options();
  empty_val.val_images = std::vector<cv::Mat>{};
  StartOptions two_val = options();
  two_val.val_images = images(2);
  const std::string ok_out = out_dir(p), ok_models = models_dir(p);

  EXPECT_EQ(refusal(options(), 16, "../x", ok_models).rfind("out_dir must lie inside the product's folder", 0), 0u);
  EXPECT_EQ(refusal(options(), 16, ok_out, (dir_ / "artifacts/products/other/models").string())
                .rfind("models_dir must lie inside the product's folder", 0),
            0u);
  EXPECT_EQ(refusal(options(), 16, "", ok_models), "out_dir is empty");
  EXPECT_EQ(refusal(control, 16, ok_out, ok_models), "imagenet_path holds a control character");
  EXPECT_EQ(refusal(dash, 16, ok_out, ok_models), "background_prompt must not begin with \"-\"");
  EXPECT_THROW(start("../evil", images(16), ok_out, ok_models, options()), ValueError);

  // Program, then assets, then preflight, then the image counts.
  detail::set_train_entry_override(dir_ / "no-entry");
  // Later defects stay in place while earlier ones are tested: here the asset is missing too and
  // there are no images. The message that comes back therefore proves which check ran first.
  EXPECT_EQ(refusal(missing_asset, 0, ok_out, ok_models), "training entry point not found: " + (dir_ / "no-entry").string());
  detail::set_train_entry_override(test::stand_in_path());
  set_answer(Json{{"missing", Json::array()}, {"runtime", "ok"}, {"cuda", false}});
  EXPECT_EQ(refusal(missing_asset, 0, ok_out, ok_models), "teacher weights path does not exist: " + missing_asset.teacher_weights);
  EXPECT_EQ(refusal(options(), 0, ok_out, ok_models).rfind("no usable GPU.", 0), 0u);
  set_answer(gpu_answer());
  // 15 is the largest count that is still refused; other tests start with 16.
  for (int n : {0, 15})
    EXPECT_EQ(refusal(options(), n, ok_out, ok_models), "vazud training needs at least 16 good samples (50+ recommended).");
  // Leaving validation images out is allowed, but a list that is given must hold at least 3, so an
  // empty one is refused just like one of 2.
  for (const auto* o : {&empty_val, &two_val})
    EXPECT_EQ(refusal(*o, 16, ok_out, ok_models), "at least 3 validation samples are required (10+ recommended).");
  EXPECT_EQ(TrainJobManager::instance().get_latest(p), nullptr) << "a refused start registered a job";
  EXPECT_TRUE(tmp_empty());
}

TEST_F(TrainStartTest, OneRunningJobPerProductAndAnActiveRunRefused) {
  // The sleeping child keeps the first job running until it is cancelled, which leaves time for
  // the conflicting starts.
  test::ScopedEnv scenario("STAND_IN_SCENARIO", "sleep");
  auto first = start_product("busy");
  try {
    start_product("busy");
    ADD_FAILURE() << "two trainings of one product";
  } catch (const JobConflict& e) {
    EXPECT_STREQ(e.what(), "training is already running (product busy).");
  }
  // The refused start must not have replaced the running job in the manager.
  EXPECT_EQ(TrainJobManager::instance().get_latest("busy"), first);
  set_run_active_probe([] { return true; });
  // A different product, so the conflict can come only from the active run.
  EXPECT_THROW(start_product("other-busy"), JobConflict);
  set_run_active_probe(nullptr);
  EXPECT_TRUE(cancel("busy"));
  // The next start of this product would be refused as long as the first job is still running.
  ASSERT_TRUE(ends(first));
  test::ScopedEnv silent("STAND_IN_SCENARIO", "silent");
  auto second = start_product("busy", 300);
  // 300 images add 2 minutes to the base of 114.
  EXPECT_EQ(second->snapshot().estimated_minutes, 116);
  ASSERT_TRUE(ends(second));
  EXPECT_EQ(second->status(), "done");
  EXPECT_EQ(TrainJobManager::instance().get_latest("busy"), second);
  EXPECT_TRUE(tmp_empty());
}

// Six threads race to start one product. They call start() themselves because start_product()
// would change products_ without a lock; the name is therefore noted once beforehand.
TEST_F(TrainStartTest, ConcurrentStartsOfOneProductMakeOneJob) {
  test::ScopedEnv scenario("STAND_IN_SCENARIO", "sleep");
  products_.push_back("race");
  std::atomic<int> started{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      // An exception other than JobConflict would leave the thread function and end the whole test
      // program.
      try {
        start("race", images(16), out_dir("race"), models_dir("race"), options());
        ++started;
      } catch (const JobConflict&) {
        ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, 5);
  // The winner is still asleep and holds one folder, for its good images, as neither validation
  // nor defect images were given. More entries would come from the five refused starts.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "tmp"), fs::directory_iterator()), 1)
      << "the refused starts left their image folders";
  EXPECT_TRUE(cancel("race"));
}

}  // namespace
}  // namespace ostra::vazud::jobs
