// The application context over a real site file (OSTRA_CONFIG) and real artifacts folders.
#include <gtest/gtest.h>

#include "engine/line_fixture.h"
#include "ostra/app_services.h"
#include "ostra/core/errors.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;

// Gives each test its own line folder with one product and a site file that names the artifacts
// root, then drives a separate AppContext against them. A test calls init, changes I/O or the root
// through the context, and checks the live objects as well as the file read back from disk. The
// members depend on their order: the site path comes from the line, the environment points at that
// path, and the context is built last, so it is also destroyed first, while its folders and
// environment still stand. SetUp only writes files; init is left to the tests because some check
// the state before it.
class AppContextTest : public ::testing::Test {
 protected:
  test::Line line;
  fs::path site_file = line.dir / "config/site.yaml";
  test::ScopedEnv config_env{"OSTRA_CONFIG", site_file.string()};
  test::ScopedEnv artifacts_env{"OSTRA_ARTIFACTS_DIR", std::nullopt};
  AppContext ctx;

  void SetUp() override {
    test::write_frames(line.frames, {10});
    line.add_product("widget", Json{{"modules", {"test_bright"}}});
    test::write_file(site_file, "site:\n  artifacts_dir: " + line.root.string() +
                                    "\nio:\n  camera:\n    driver: file\n    params:\n      path: " +
                                    line.frames.string() + "\nvazud:\n  python: /usr/bin/python3\n");
  }

  // Parses the file on disk again instead of asking the context, so a test sees what the next init
  // would load.
  Json saved_site() { return yaml_to_json(test::read_file(site_file)); }

  // Compares the whole message, not a part of it. An exception that is not an E passes through the
  // catch and fails the test as an uncaught one.
  template <typename E>
  void expect_error(const std::function<void()>& f, const std::string& message) {
    try {
      f();
      ADD_FAILURE() << "expected: " << message;
    } catch (const E& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
};

TEST_F(AppContextTest, TheProcessContextIsOneObjectEmptyBeforeInit) {
  AppContext& a = get_context();
  EXPECT_EQ(&a, &get_context());
  EXPECT_EQ(ctx.config(), nullptr);
  EXPECT_EQ(ctx.products(), nullptr);
  EXPECT_EQ(ctx.result_log(), nullptr);
  EXPECT_EQ(ctx.inspection(), nullptr);
  EXPECT_EQ(ctx.engine(), nullptr);
  ctx.shutdown();  // nothing to stop: no error
}

TEST_F(AppContextTest, UpdatesBeforeInitAreRefusedAndWriteNothing) {
  const std::string before = test::read_file(site_file);
  // The site file is already in place here, so the refusal comes from the missing init and not
  // from a missing file.
  expect_error<RuntimeError>([&] { ctx.update_io(Json::object()); }, "configuration is not initialised");
  expect_error<RuntimeError>([&] { ctx.update_artifacts_dir("/tmp/x"); }, "configuration is not initialised");
  expect_error<RuntimeError>([&] { ctx.start_run("widget"); }, "configuration is not initialised");
  EXPECT_EQ(test::read_file(site_file), before);
}

TEST_F(AppContextTest, InitBindsEverythingToTheOneRoot) {
  ctx.init();
  ASSERT_NE(ctx.config(), nullptr);
  EXPECT_EQ(ctx.config()->artifacts_dir, line.root);
  EXPECT_EQ(ctx.products()->root(), line.root);
  EXPECT_EQ(ctx.result_log()->root(), line.root);
  EXPECT_EQ(ctx.inspection()->root(), line.root);
  EXPECT_EQ(ctx.inspection()->products(), ctx.products());  // the service reads the same store
  EXPECT_EQ(ctx.engine()->config(), ctx.config());
  EXPECT_TRUE(is_registered("anomaly"));  // built-in modules registered by init
  EXPECT_EQ(ctx.products()->list_products(), std::vector<std::string>{"widget"});
}

TEST_F(AppContextTest, NewIoDuringARunReachesTheEngineForTheNextStart) {
  ctx.init();
  ctx.start_run("widget");
  // Kept in a local so that the run can still be asked about after ctx.shutdown().
  const auto engine = ctx.engine();
  // Nothing in this test creates /elsewhere: new I/O is saved without its camera being opened,
  // since only the next start uses it.
  Json io{{"camera", {{"driver", "file"}, {"params", {{"path", "/elsewhere"}}}}}, {"sinks", Json::array()}};
  EXPECT_EQ(ctx.update_io(io), site_file);
  EXPECT_TRUE(engine->is_running());  // the running cycle keeps its I/O
  EXPECT_EQ(ctx.engine(), engine);    // same engine, new configuration
  EXPECT_EQ(engine->config(), ctx.config());
  EXPECT_EQ(ctx.config()->io, io);
  const Json saved = saved_site();
  EXPECT_EQ(saved["io"], io);
  EXPECT_EQ(saved["vazud"]["python"], "/usr/bin/python3");  // other sections written back unchanged
  EXPECT_EQ(saved["site"]["artifacts_dir"], line.root.string());
  ctx.shutdown();
  EXPECT_FALSE(engine->is_running());
}

TEST_F(AppContextTest, ArtifactsRootCannotMoveDuringARun) {
  ctx.init();
  ctx.start_run("widget");
  const fs::path target = line.dir / "new-root";
  expect_error<ValueError>([&] { ctx.update_artifacts_dir(target.string()); },
                           "cannot change the artifacts path while a run is active; stop the run first");
  // The refusal must come before any side effect: a folder left behind would show that the path
  // was created before the run was checked.
  EXPECT_FALSE(fs::exists(target));
  ctx.shutdown();
}

TEST_F(AppContextTest, ArtifactsRootMustBeAbsolute) {
  ctx.init();
  expect_error<ValueError>([&] { ctx.update_artifacts_dir("data/artifacts"); },
                           "artifacts path must be absolute: data/artifacts");
}

TEST_F(AppContextTest, NewArtifactsRootRebindsStoresAndEngine) {
  ctx.init();
  const auto old_engine = ctx.engine();
  const fs::path target = line.dir / "new-root";
  EXPECT_EQ(ctx.update_artifacts_dir(target.string()), site_file);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(saved_site()["site"]["artifacts_dir"], target.string());
  EXPECT_EQ(ctx.config()->artifacts_dir, target);
  EXPECT_EQ(ctx.products()->root(), target);
  EXPECT_EQ(ctx.result_log()->root(), target);
  EXPECT_EQ(ctx.inspection()->root(), target);
  EXPECT_NE(ctx.engine(), old_engine);
  // Alarms nobody acknowledged yet are not lost with the engine they were raised on.
  EXPECT_EQ(ctx.engine()->alarms(), old_engine->alarms());
  // The new root has no product folders yet, and listing it gives an empty list, not an error.
  EXPECT_TRUE(ctx.products()->list_products().empty());
  EXPECT_TRUE(fs::exists(line.root / "products/widget/product.json"));  // the old root is untouched
  // The new engine runs on the new stores: the old product is unknown there.
  EXPECT_THROW(ctx.start_run("widget"), KeyError);
}

TEST_F(AppContextTest, TildeExpandsToHomeAndAMissingSiteSectionIsAdded) {
  // Replaces the file from SetUp with one that has no site section, so the update has to add that
  // section and leave io alone.
  test::write_file(site_file, "io:\n  sinks: []\n");
  // Moves the home folder into the test's own tree, so the folder made for "~/line-data" never
  // lands in the real one.
  test::ScopedEnv home("HOME", (line.dir / "home").string());
  {
    test::ScopedEnv artifacts("OSTRA_ARTIFACTS_DIR", line.root.string());  // init needs a root
    ctx.init();
  }
  ctx.update_artifacts_dir("~/line-data");
  const fs::path expected = line.dir / "home/line-data";
  EXPECT_TRUE(fs::is_directory(expected));
  const Json saved = saved_site();
  // The expanded path is what gets saved, not the tilde, so the root does not depend on HOME at
  // the next load.
  EXPECT_EQ(saved["site"], (Json{{"artifacts_dir", expected.string()}}));
  EXPECT_EQ(saved["io"], (Json{{"sinks", Json::array()}}));
  EXPECT_EQ(ctx.products()->root(), expected);
}

TEST(ExpandUser, ExpandsOnlyALeadingTilde) {
  test::ScopedEnv home("HOME", "/home/op");
  // A tilde counts only as the first character: "~/a/b" becomes "/home/op/a/b", while "/x/~/y"
  // stays. "~root" names an account and takes that account's home, not HOME; an account that does
  // not exist leaves the text unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/home/op"},          {"~/a/b", "/home/op/a/b"}, {"/x/~/y", "/x/~/y"},
      {"rel/~", "rel/~"},         {"~no-such-user-xyz/a", "~no-such-user-xyz/a"},
      {"~root/a", "/root/a"},     {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::expand_user(in), out) << in;
}

}  // namespace
}  // namespace ostra
