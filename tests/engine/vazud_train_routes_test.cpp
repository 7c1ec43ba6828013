// The training routes on a real server on 127.0.0.1: the stand-in child takes the training
// program's place (OSTRA_PYTHON=/bin/sh runs it); the runtime probe's answer and the free disk
// space are injected.
#include <httplib.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <thread>

#include "engine/line_fixture.h"
#include "ostra/api/server.h"
#include "ostra/app_services.h"
#include "ostra/inspection/modules/vazud/jobs.h"
#include "ostra/inspection/service.h"

namespace ostra::api {
namespace {

namespace fs = std::filesystem;
namespace jobs = vazud::jobs;

// Runs the training routes over HTTP with everything costly replaced: a shell script trains, an
// injected function answers for the GPU, and another reports the free disk space. Unlike a fixture
// that lets the test start the server, SetUp brings everything up here, and a test picks the
// script's behaviour just before it posts. The jobs and the injected functions are process-wide,
// so TearDown ends each product's job before it removes them. Several tests cover how training and
// inspection share the GPU: an active run blocks a training, while a training only makes the
// inspection ask a memory guard.
Json gpu_answer(bool cuda = true) {
  // The sizes are in bytes: shifting by 20 turns 20000 and 24000 MiB into bytes, and the ull
  // suffix keeps the product from overflowing an int.
  return Json{{"missing", Json::array()}, {"runtime", "ok"},   {"cuda", cuda},
              {"free", 20000ull << 20},   {"total", 24000ull << 20}, {"name", "stand-in GPU"}};
}

class TrainRoutes : public ::testing::Test {
 protected:
  test::Line line;
  fs::path site_file = line.dir / "site.yaml";
  test::ScopedEnv config_env{"OSTRA_CONFIG", site_file.string()};
  test::ScopedEnv artifacts_env{"OSTRA_ARTIFACTS_DIR", line.root.string()};
  test::ScopedEnv python{"OSTRA_PYTHON", "/bin/sh"};
  test::ScopedEnv tmpdir{"TMPDIR", (line.dir / "tmp").string()};
  test::ScopedEnv sam{"OSTRA_VAZUD_SAM_DIR", (line.dir / "assets").string()};
  test::ScopedEnv teacher{"OSTRA_VAZUD_TEACHER", (line.dir / "assets").string()};
  test::ScopedEnv imagenet{"OSTRA_VAZUD_IMAGENET", (line.dir / "assets").string()};
  test::ScopedEnv ckpt{"OSTRA_VAZUD_CKPT", (line.dir / "assets").string()};
  std::optional<test::ScopedEnv> scenario;
  std::optional<fs::path> old_entry;
  AppContext ctx;
  std::unique_ptr<Server> server;
  std::thread serving;
  int port = 0;

  void SetUp() override {
    fs::create_directories(line.dir / "tmp");
    fs::create_directories(line.dir / "assets");
    // The entry that was set before is kept, so that TearDown can put it back.
    old_entry = jobs::detail::set_train_entry_override(fs::path(OSTRA_SOURCE_DIR) / "tools/stand_in_child.sh");
    jobs::detail::set_probe([] { return gpu_answer(); });
    // Reports 100 GiB free for any path. The 100 is made a wide integer before the shift, since
    // 100 << 30 does not fit in an int.
    jobs::detail::set_free_space([](const fs::path&) { return std::optional<std::uintmax_t>(std::uintmax_t{100} << 30); });
    jobs::detail::set_grace(std::chrono::milliseconds(300));
    test::write_frames(line.frames, {10, 250});
    line.add_product("widget", Json{{"modules", {"test_bright"}}});
    // Sixteen good images are the fewest a training accepts, so the product is just valid.
    images("widget", "good", 16);
    test::write_file(site_file, "io: " + line.site_io().dump() + "\n");
    // The variables, the product and the site file are ready by now; init() reads the
    // configuration from them.
    ctx.init();
    server = std::make_unique<Server>(ctx, ServerOptions{"127.0.0.1", 0, "", false});
    port = server->bind();
    serving = std::thread([this] { server->serve(); });
  }

  void TearDown() override {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
    ctx.shutdown();
    // These are the two products the tests add. A cancelled job may still be ending its child, so
    // each is waited for before the script path and the injected functions change under it.
    for (const char* p : {"widget", "few"}) {
      jobs::cancel(p);
      if (const auto job = jobs::TrainJobManager::instance().get_latest(p))
        EXPECT_TRUE(test::wait_until([&] { return job->finished() || !job->stopping(); }, std::chrono::seconds(60)));
    }
    jobs::detail::set_train_entry_override(old_entry);
    // Passing nullptr takes the injected functions out again, so that they do not reach into later
    // tests.
    jobs::detail::set_probe(nullptr);
    jobs::detail::set_free_space(nullptr);
    jobs::detail::set_grace(std::chrono::seconds(2));
  }

  void images(const std::string& product, const char* folder, int n) {
    const fs::path dir = line.root / "products" / product / folder;
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i)
      cv::imwrite((dir / ("i" + std::to_string(100 + i) + ".png")).string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(i)));
  }

  std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    httplib::Result r = method == "GET" ? c.Get(path) : c.Post(path, body, "application/json");
    // As no server sends -1, it marks a request that got no answer, and a comparison with an
    // expected status fails clearly.
    if (!r) return {-1, Json()};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }

  // True as soon as the route shows a status other than "running", so a failed training ends the
  // wait as well; the caller has to check which end it was. False after 60 s.
  bool ends(const std::string& product) {
    return test::wait_until(
        [&] {
          const auto [st, view] = call("GET", "/products/" + product + "/vazud/train");
          return st == 200 && view["status"] != "running";
        },
        std::chrono::seconds(60));
  }
};

TEST_F(TrainRoutes, ATrainingRunsToDoneAndIsPolled) {
  scenario.emplace("STAND_IN_SCENARIO", "train");
  EXPECT_EQ(call("GET", "/api/products/widget/vazud/train").first, 404) << "no training yet";
  // The two images in "ng" are what the view counts as n_defect below; "good" supplies the 16.
  images("widget", "ng", 2);
  auto [st, view] = call("POST", "/products/widget/vazud/train", R"({"salad_steps": 10000, "sigma": 2})");
  ASSERT_EQ(st, 200) << view.dump();
  // The number of keys is fixed, so a field added to or dropped from the view is noticed here.
  EXPECT_EQ(view.size(), 22u);
  EXPECT_EQ(view["product_id"], "widget");
  EXPECT_EQ(view["n_good"], 16);
  EXPECT_EQ(view["n_val"], 0);
  EXPECT_EQ(view["n_defect"], 2);
  EXPECT_EQ(view["salad_steps"], 10000);
  EXPECT_EQ(view["estimated_minutes"], 64);
  ASSERT_TRUE(ends("widget"));
  // Asked under the /api prefix, while ends() polled without it: both paths must show the same
  // job, which the job_id confirms.
  const Json done = call("GET", "/api/products/widget/vazud/train").second;
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["percent"], 100);
  EXPECT_EQ(done["eval_history"].size(), 2u);
  EXPECT_EQ(done["job_id"], view["job_id"]);
  EXPECT_EQ(call("POST", "/products/widget/vazud/train/cancel").second, (Json{{"cancelled", false}}));
}

TEST_F(TrainRoutes, ConflictsAre409AndCancelWorks) {
  // The sleeping child keeps the first training alive while the second is refused.
  scenario.emplace("STAND_IN_SCENARIO", "sleep");
  // An empty body is accepted and starts a training with default settings.
  ASSERT_EQ(call("POST", "/products/widget/vazud/train").first, 200);
  // Comparing the pair checks the status and the whole body in one step.
  EXPECT_EQ(call("POST", "/api/products/widget/vazud/train", "{}"),
            (std::pair<int, Json>{409, {{"detail", "training is already running (product widget)."}}}));
  EXPECT_EQ(call("POST", "/products/widget/vazud/train/cancel").second, (Json{{"cancelled", true}}));
  // The first cancel has already ended the job for the caller, so a second one finds nothing to
  // stop.
  EXPECT_EQ(call("POST", "/api/products/widget/vazud/train/cancel").second, (Json{{"cancelled", false}}));
  const Json view = call("GET", "/products/widget/vazud/train").second;
  // A cancelled training is shown as an error, and the Korean text says that the user stopped it.
  EXPECT_EQ(view["status"], "error");
  EXPECT_EQ(view["error"], "사용자에 의해 중단됨");
  // The view changes at once, but the job may still be stopping. Waiting here keeps that remainder
  // from being mixed up with the run started next.
  ASSERT_TRUE(test::wait_until([] { return !jobs::TrainJobManager::instance().get_latest("widget")->stopping(); },
                               std::chrono::seconds(60)));

  // An inspection run holds the GPU: no training starts meanwhile.
  ASSERT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").first, 200);
  EXPECT_EQ(call("POST", "/products/widget/vazud/train"),
            (std::pair<int, Json>{409, {{"detail", "a run is active - stop it before training. Training needs the GPU "
                                                   "and would slow down the inspection that is running."}}}));
  EXPECT_EQ(call("POST", "/api/runtime/stop").second["status"], "stopped");
}

TEST_F(TrainRoutes, InspectionAsksTheGuardOnlyWhileATrainingRuns) {
  // Atomic because the guard is called during an inspection, which need not happen on the test's
  // thread.
  std::atomic<int> asked{0};
  // The guard holds a reference to the local counter, so it has to be removed before the test
  // returns.
  inspection::detail::set_memory_guard([&](const std::vector<std::string>&) {
    ++asked;
    inspection::GuardResult g;
    // The guard refuses, and the refusal must show up as an ERROR verdict for that one inspection
    // while the run goes on.
    g.ok = false;
    g.cuda = true;
    g.message = "GPU memory is short (stand-in)";
    return g;
  });
  scenario.emplace("STAND_IN_SCENARIO", "sleep");
  ASSERT_EQ(call("POST", "/products/widget/vazud/train").first, 200);
  // The reverse of the conflict test: a run may start while a training is active.
  ASSERT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").first, 200);
  ASSERT_EQ(call("POST", "/runtime/trigger").first, 200);
  // The trigger's answer does not say that the inspection is over, so the count is awaited before
  // the verdicts are read.
  ASSERT_TRUE(test::wait_inspected(*ctx.engine(), 1));
  EXPECT_EQ(call("GET", "/runtime/status").second["verdicts"]["ERROR"], 1);
  EXPECT_EQ(asked, 1);

  EXPECT_EQ(call("POST", "/products/widget/vazud/train/cancel").second, (Json{{"cancelled", true}}));
  ASSERT_EQ(call("POST", "/runtime/trigger").first, 200);
  ASSERT_TRUE(test::wait_inspected(*ctx.engine(), 2));
  // Two inspections are done by now. Had the guard been asked again, there would be two errors and
  // asked would be 2; both stay at 1.
  EXPECT_EQ(call("GET", "/runtime/status").second["verdicts"]["ERROR"], 1) << "the guard refused with no training";
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(call("POST", "/api/runtime/stop").second["status"], "stopped");
  inspection::detail::set_memory_guard({});
}

TEST_F(TrainRoutes, RefusalsAnswerWithTheirCodes) {
  line.add_product("few", Json{{"modules", {"test_bright"}}});
  // One image below the minimum of 16.
  images("few", "good", 15);
  // The runtime loads but reports no CUDA, so the refusal is 503, a state of the machine, and not
  // 400. The usable answer is put back below, or it would hide the refusals that follow.
  jobs::detail::set_probe([] { return gpu_answer(false); });
  const auto refused = call("POST", "/products/widget/vazud/train");
  EXPECT_EQ(refused.first, 503);
  EXPECT_EQ(refused.second["detail"].get<std::string>().rfind("no usable GPU.", 0), 0u) << refused.second.dump();
  jobs::detail::set_probe([] { return gpu_answer(); });

  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* detail_start;
  };
  // Each row breaks a single rule and names the start of the message expected for it. The last one
  // is no JSON at all and must still be answered with 400.
  const Case cases[] = {
      {"/products/few/vazud/train", "", 400, "vazud training needs at least 16 good samples"},
      {"/products/ghost/vazud/train", "", 404, "no such product: ghost"},
      {"/products/widget/vazud/train", R"({"epochs": 3})", 400, "unknown training setting: epochs"},
      {"/products/widget/vazud/train", R"({"salad_steps": 0})", 400, "training setting salad_steps must be"},
      {"/products/widget/vazud/train", R"({"amp": "yes"})", 400, "training setting amp must be true or false"},
      {"/products/widget/vazud/train", R"({"roi": [1]})", 400, "training setting roi must be"},
      {"/products/widget/vazud/train", R"([])", 400, "the training settings must be a JSON object"},
      {"/products/widget/vazud/train", R"({"prompt_override": "-x"})", 400, "prompt_override must not begin"},
      {"/products/widget/vazud/train", "{oops", 400, "request body is not valid JSON"},
  };
  for (const auto& c : cases) {
    const auto [st, body] = call("POST", c.path, c.body);
    EXPECT_EQ(st, c.status) << c.path << " " << c.body << " " << body.dump();
    EXPECT_EQ(body["detail"].get<std::string>().rfind(c.detail_start, 0), 0u) << body.dump();
  }
  {
    // nullopt removes the variable, and the end of the block brings it back for the checks that
    // follow.
    test::ScopedEnv no_teacher("OSTRA_VAZUD_TEACHER", std::nullopt);
    const auto [st, body] = call("POST", "/products/widget/vazud/train");
    EXPECT_EQ(st, 400);
    EXPECT_EQ(body["detail"], "VAZUD training needs its teacher_weights: set OSTRA_VAZUD_TEACHER or vazud.teacher_weights "
                              "in site.yaml (see: ostra vazud help)");
  }
  // Only the path of the program is wrong from here on; the settings and the assets are still in
  // order.
  jobs::detail::set_train_entry_override(line.dir / "missing-entry");
  const auto missing = call("POST", "/products/widget/vazud/train");
  EXPECT_EQ(missing, (std::pair<int, Json>{503, {{"detail", "training entry point not found: " + (line.dir / "missing-entry").string()}}}));
  {
    // The program before the asset paths and the settings.
    test::ScopedEnv no_teacher("OSTRA_VAZUD_TEACHER", std::nullopt);
    // The missing teacher and the unknown setting would each give 400 on their own. The same 503
    // as before shows that the program is looked for ahead of both.
    EXPECT_EQ(call("POST", "/products/widget/vazud/train", R"({"epochs": 3})"), missing);
  }
  // After all the refusals the product has no job and the temporary folder is empty, so each
  // request was turned down before anything was set up.
  EXPECT_EQ(jobs::TrainJobManager::instance().get_latest("widget"), nullptr);
  EXPECT_TRUE(fs::is_empty(line.dir / "tmp"));
}

}  // namespace
}  // namespace ostra::api
