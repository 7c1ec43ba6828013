// The preview routes on a real server on 127.0.0.1, with the stand-in child as the preview
// program (OSTRA_PYTHON=/bin/sh runs it).
#include <httplib.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <thread>

#include "engine/line_fixture.h"
#include "ostra/api/server.h"
#include "ostra/app_services.h"
#include "ostra/inspection/modules/vazud/preview_tasks.h"
#include "ostra/utils/base64.h"

namespace ostra::api {
namespace {

namespace fs = std::filesystem;
namespace preview = vazud::preview_tasks;

// Sends HTTP requests to a server in the same process while a shell script plays the preview
// program, with STAND_IN_SCENARIO choosing how it behaves. A test sets the scenario first and then
// calls serve(), which initialises the context, binds a port and runs the server on its own
// thread; call() makes the requests. The previews, the program folder and the grace time are
// process-wide, so TearDown ends the server before the previews and then puts the settings back.
// Refused requests are checked by what they leave behind: no preview for the product and an empty
// temporary folder.
class PreviewRoutes : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the paths and variables below point into its folders.
  test::Line line;
  fs::path site_file = line.dir / "site.yaml";
  test::ScopedEnv config_env{"OSTRA_CONFIG", site_file.string()};
  test::ScopedEnv artifacts_env{"OSTRA_ARTIFACTS_DIR", line.root.string()};
  test::ScopedEnv python{"OSTRA_PYTHON", "/bin/sh"};
  // A temporary folder of its own lets the tests prove that a refused request wrote nothing there.
  test::ScopedEnv tmpdir{"TMPDIR", (line.dir / "tmp").string()};
  // Optional because each test chooses its own scenario after the fixture has been built.
  std::optional<test::ScopedEnv> scenario;
  std::optional<fs::path> old_logic;
  // The server refers to ctx and the thread uses the server, so they are declared in that order
  // and destroyed in reverse.
  AppContext ctx;
  std::unique_ptr<Server> server;
  std::thread serving;
  int port = 0;

  void SetUp() override {
    fs::create_directories(line.dir / "tmp");
    fs::create_directories(line.dir / "logic");
    // The script is copied under the file name that is looked for in the program folder.
    fs::copy_file(fs::path(OSTRA_SOURCE_DIR) / "tools/stand_in_child.sh",
                  line.dir / "logic/preview_segmentation");
    // The call returns the folder set before, which TearDown hands back.
    old_logic = preview::detail::set_logic_dir_override(line.dir / "logic");
    // A short grace time keeps the cancelling tests quick; TearDown sets it to two seconds again.
    preview::detail::set_grace(std::chrono::milliseconds(300));
    line.add_product("widget", Json{{"modules", {"test_bright"}}});
    fs::create_directories(line.root / "products/widget/good");
    for (int i = 0; i < 3; ++i)
      cv::imwrite((line.root / "products/widget/good" / ("g" + std::to_string(i) + ".png")).string(),
                  cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(40 * i)));
    test::write_file(site_file, "io: " + line.site_io().dump() + "\n");
  }

  void serve(const std::string& token = "") {
    ctx.init();
    // Port 0 lets the system choose a free one, so tests do not collide over a fixed number.
    server = std::make_unique<Server>(ctx, ServerOptions{"127.0.0.1", 0, token, false});
    // Binding comes before the thread starts, so the real port is known by the time a test makes
    // its first call.
    port = server->bind();
    serving = std::thread([this] { server->serve(); });
  }

  void TearDown() override {
    // Stopping makes serve() return; without it the join would wait forever. Both checks allow for
    // a test that did not get as far as serve().
    if (server) server->stop();
    if (serving.joinable()) serving.join();
    ctx.shutdown();
    // The previews are ended before the folder override is put back, so none is still at work when
    // it changes.
    preview::shutdown(std::chrono::seconds(20));
    preview::detail::set_logic_dir_override(old_logic);
    preview::detail::set_grace(std::chrono::seconds(2));
  }

  std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& body = "",
                            const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(20);
    httplib::Result r = method == "GET" ? c.Get(path, headers) : c.Post(path, headers, body, "application/json");
    // A status of -1 means that no HTTP answer came at all, which no real status can be mistaken
    // for.
    if (!r) return {-1, Json()};
    // With exceptions turned off, a body that is no JSON gives a discarded value and the test can
    // still report the status.
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
};

TEST_F(PreviewRoutes, APreviewRunsToItsSamples) {
  scenario.emplace("STAND_IN_SCENARIO", "preview");
  serve();
  EXPECT_EQ(call("GET", "/api/products/widget/vazud/preview").first, 404) << "no preview yet";
  const auto [st, started] = call("POST", "/api/products/widget/vazud/preview", R"({"prompt": "scratch", "n": 2})");
  ASSERT_EQ(st, 200) << started.dump();
  EXPECT_EQ(started["total"], 2);
  Json done;
  ASSERT_TRUE(test::wait_until(
      [&] {
        // Each poll overwrites done, so the last answer is at hand after the wait. An answer
        // without a status also ends the wait, and the check that follows prints it.
        done = call("GET", "/products/widget/vazud/preview").second;
        return done.value("status", "") != "running";
      },
      std::chrono::seconds(30)));
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["job_id"], started["job_id"]);
  ASSERT_EQ(done["samples"].size(), 2u);
  for (const auto& sample : done["samples"]) {
    for (const auto& [key, url] : sample.items()) {
      // Each value of a sample is a data URL. The prefix is checked before it is cut off, and the
      // rest is decoded to PNG bytes and then to an image; bytes that are no image would give an
      // empty size instead of 1 x 1.
      const std::string prefix = "data:image/png;base64,";
      ASSERT_EQ(url.get<std::string>().rfind(prefix, 0), 0u);
      const auto png = utils::base64_decode(url.get<std::string>().substr(prefix.size()));
      ASSERT_TRUE(png) << key;
      EXPECT_EQ(cv::imdecode(*png, cv::IMREAD_GRAYSCALE).size(), cv::Size(1, 1)) << key;
    }
  }
  // A finished preview can no longer be cancelled, and the route says so with false instead of an
  // error.
  EXPECT_EQ(call("POST", "/api/products/widget/vazud/preview/cancel").second, (Json{{"cancelled", false}}));
}

TEST_F(PreviewRoutes, CancelThroughTheRoute) {
  // The sleeping child keeps the preview running, so the cancel has something to stop. The status
  // is read once, without polling: it must have changed by the time the cancel is answered.
  scenario.emplace("STAND_IN_SCENARIO", "sleep");
  serve();
  ASSERT_EQ(call("POST", "/products/widget/vazud/preview", R"({"prompt": "scratch"})").first, 200);
  EXPECT_EQ(call("POST", "/products/widget/vazud/preview/cancel").second, (Json{{"cancelled", true}}));
  EXPECT_EQ(call("GET", "/products/widget/vazud/preview").second["status"], "cancelled");
}

TEST_F(PreviewRoutes, BadRequestsStartNothing) {
  // A preview started by mistake would still be sleeping at the end, where the checks would find
  // it.
  scenario.emplace("STAND_IN_SCENARIO", "sleep");
  serve();
  struct Case {
    const char* path;
    const char* body;
    int status;
  };
  // A prompt that begins with a dash is refused, also behind spaces. Numbers must have the right
  // type and range, so 2.5, 0 and "3" all fail. A setting such as good_dir is refused too, and
  // only the unknown product gives 404.
  const Case cases[] = {
      {"/products/widget/vazud/preview", R"({"prompt": "-x"})", 400},
      {"/products/widget/vazud/preview", R"({"prompt": "ok", "background_prompt": "  --rm"})", 400},
      {"/products/widget/vazud/preview", R"({})", 400},
      {"/products/widget/vazud/preview", R"({"prompt": 3})", 400},
      {"/products/widget/vazud/preview", R"({"prompt": "ok", "n": 0})", 400},
      {"/products/widget/vazud/preview", R"({"prompt": "ok", "n": 2.5})", 400},
      {"/products/widget/vazud/preview", R"({"prompt": "ok", "max_hyper": "3"})", 400},
      {"/products/widget/vazud/preview", R"({"prompt": "ok", "no_sam": 1})", 400},
      {"/products/widget/vazud/preview", R"({"prompt": "ok", "good_dir": "/etc"})", 400},
      {"/products/widget/vazud/preview", R"(["prompt"])", 400},
      {"/products/nobody/vazud/preview", R"({"prompt": "ok"})", 404},
  };
  for (const auto& c : cases) {
    const auto [st, body] = call("POST", c.path, c.body);
    EXPECT_EQ(st, c.status) << c.body << " -> " << body.dump();
    EXPECT_TRUE(body.contains("detail")) << c.body;
  }
  EXPECT_EQ(preview::get("widget"), nullptr) << "a refused request started a preview";
  EXPECT_TRUE(fs::is_empty(line.dir / "tmp"));
}

// Without the preview program the route says so as the training route does, before anything is
// read or started: 503, never a bare 500 from the failed start.
TEST_F(PreviewRoutes, AMissingProgramIs503) {
  serve();
  // The folder is changed while the server is running, so the program must be looked for at each
  // request.
  preview::detail::set_logic_dir_override(line.dir / "nowhere");
  // Read after the override, so that the expected message holds the new path.
  const std::string where = preview::detail::script().string();
  // The empty object would be a 400 if the program were there; getting 503 for it shows that the
  // program is checked first.
  for (const char* body : {R"({"prompt": "ok"})", R"({})"}) {
    const auto [st, answer] = call("POST", "/products/widget/vazud/preview", body);
    EXPECT_EQ(st, 503) << answer.dump();
    EXPECT_EQ(answer["detail"], "preview program not found: " + where);
  }
  EXPECT_EQ(preview::get("widget"), nullptr);
  EXPECT_TRUE(fs::is_empty(line.dir / "tmp"));
}

TEST_F(PreviewRoutes, AWrongTokenIsRefused) {
  scenario.emplace("STAND_IN_SCENARIO", "sleep");
  serve("sesame");
  const httplib::Headers wrong{{"Authorization", "Bearer nope"}};
  // Starting, reading and cancelling must all be refused, and the last check shows that the
  // refused start left no preview.
  EXPECT_EQ(call("POST", "/products/widget/vazud/preview", R"({"prompt": "x"})", wrong).first, 401);
  EXPECT_EQ(call("GET", "/products/widget/vazud/preview", "", wrong).first, 401);
  EXPECT_EQ(call("POST", "/products/widget/vazud/preview/cancel", "", wrong).first, 401);
  EXPECT_EQ(preview::get("widget"), nullptr);
}

}  // namespace
}  // namespace ostra::api
