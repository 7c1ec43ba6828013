// The environments and locations of the VAZUD training and preview children, and the
// interpreter that runs them.
#include <gtest/gtest.h>

#include <optional>

#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/inspection/modules/vazud/jobs.h"
#include "ostra/inspection/modules/vazud/preview_tasks.h"
#include "ostra/paths.h"
#include "ostra/user_paths.h"
#include "subprocess/child_test_support.h"
#include "support/support.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;
namespace jobs = vazud::jobs::detail;
namespace preview = vazud::preview_tasks::detail;
using namespace std::chrono_literals;

// A site file of our own and no VAZUD asset variables, so nothing of the machine leaks in.
class VazudEnvTest : public ::testing::Test {
 protected:
  // Replaces the file that OSTRA_CONFIG names. Tests may call it repeatedly, as the settings are
  // expected to follow the new content.
  void write_site(const std::string& yaml) { test::write_file(dir_ / "site.yaml", yaml); }

  // Must come first, since the paths of the members below are built from it.
  test::TempDir dir_;
  test::ScopedEnv config_{"OSTRA_CONFIG", (dir_ / "site.yaml").string()};
  test::ScopedEnv artifacts_{"OSTRA_ARTIFACTS_DIR", (dir_ / "artifacts").string()};
  // An empty optional removes the variable for the test, which is different from setting it to an
  // empty string.
  test::ScopedEnv ckpt_{"OSTRA_VAZUD_CKPT", std::nullopt};
  test::ScopedEnv sam_{"OSTRA_VAZUD_SAM_DIR", std::nullopt};
  test::ScopedEnv teacher_{"OSTRA_VAZUD_TEACHER", std::nullopt};
  test::ScopedEnv imagenet_{"OSTRA_VAZUD_IMAGENET", std::nullopt};
  test::ScopedEnv python_{"OSTRA_PYTHON", std::nullopt};
  // Set so that its removal from the children's environments can be observed; the variable after
  // it, in contrast, must be passed on.
  test::ScopedEnv token_{"OSTRA_TOKEN", "server-secret"};
  test::ScopedEnv gentl_{"GENICAM_GENTL64_PATH", "/opt/gentl"};
};

// Builds the full expected map for each child from a copy of the parent environment and compares
// whole maps, so a variable that is added or lost unexpectedly fails the test too.
TEST_F(VazudEnvTest, EachChildGetsItsColumnOnTopOfTheInheritedEnvironment) {
  write_site("vazud:\n  logic_ckpt_dir: /models/vazud/logic\n");
  // Both values differ from what the children would be given, which tells replacing from
  // inheriting: 2 threads must become 8 in both children, while the training data folder stays as
  // it is for training and is replaced by the cache for the preview.
  test::ScopedEnv omp("OMP_NUM_THREADS", "2");
  test::ScopedEnv train_data("OSTRA_VAZUD_TRAIN_DATA", "/parent/train-data");
  const std::string cache = train_cache_dir("vazud").string();

  struct Entry {
    const char* name;
    std::optional<std::string> training, preview;  // none: inherited unchanged
  };
  const std::vector<Entry> table = {
      {"OSTRA_VAZUD_CKPT", "/models/vazud/logic", std::nullopt},
      {"OSTRA_VAZUD_TRAIN_DATA", std::nullopt, cache},
      {"PYTHONUTF8", "1", "1"},
      {"PYTHONIOENCODING", "utf-8", "utf-8"},
      {"TQDM_DISABLE", "1", "1"},
      {"OMP_NUM_THREADS", "8", "8"},
      {"MKL_NUM_THREADS", "8", "8"},
      {"OPENBLAS_NUM_THREADS", "8", std::nullopt},
      {"VECLIB_MAXIMUM_THREADS", "8", std::nullopt},
      {"NUMEXPR_MAX_THREADS", "8", std::nullopt},
      {"LOKY_MAX_CPU_COUNT", "8", std::nullopt},
  };
  // Taken after the variables above are set, so that they are part of the expected maps.
  const EnvMap parent = environment_copy();
  EnvMap want_training = parent, want_preview = parent;
  want_training.erase("OSTRA_TOKEN");
  want_preview.erase("OSTRA_TOKEN");
  for (const auto& e : table) {
    if (e.training) want_training[e.name] = *e.training;
    if (e.preview) want_preview[e.name] = *e.preview;
  }
  const EnvMap training = jobs::subprocess_env();
  const EnvMap previewing = preview::env();
  EXPECT_EQ(training, want_training);
  EXPECT_EQ(previewing, want_preview);
  EXPECT_EQ(training.at("OSTRA_VAZUD_TRAIN_DATA"), "/parent/train-data");
  // The preview leaves this variable to inheritance, so zero presumes that the environment running
  // the tests does not set it.
  EXPECT_EQ(previewing.count("OPENBLAS_NUM_THREADS"), 0u);
  EXPECT_EQ(training.count("OSTRA_TOKEN") + previewing.count("OSTRA_TOKEN"), 0u);
  EXPECT_EQ(previewing.at("GENICAM_GENTL64_PATH"), "/opt/gentl");
  EXPECT_EQ(jobs::subprocess_env(), training) << "a second call gives an equal map";
  EXPECT_EQ(preview::env(), previewing);
  EXPECT_EQ(environment_copy(), parent) << "building them changed our own environment";
}

TEST_F(VazudEnvTest, CheckpointVariableOfTheServerReachesThePreviewUnchanged) {
  // The file and the variable name different folders, so the result shows which of them was used.
  write_site("vazud:\n  logic_ckpt_dir: /from/site\n");
  test::ScopedEnv ckpt("OSTRA_VAZUD_CKPT", "/from/env");
  // The variable also names the folder to the configuration, so training resolves to it too.
  EXPECT_EQ(jobs::subprocess_env().at("OSTRA_VAZUD_CKPT"),
            vazud_train_assets()["logic_ckpt_dir"].get<std::string>());
  EXPECT_EQ(preview::env().at("OSTRA_VAZUD_CKPT"), "/from/env");
}

TEST_F(VazudEnvTest, TrainingWithoutCheckpointFolderFailsAndPreviewDoesNot) {
  // The section exists but lacks logic_ckpt_dir, and the fixture has removed the variable, so
  // neither source names a folder. Training needs one and reports how to set it; the preview
  // environment is built without it.
  write_site("vazud:\n  pretrained_dir: /models/sam\n");
  try {
    jobs::subprocess_env();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "VAZUD training: no logic-stage checkpoint folder is configured (logic_ckpt_dir is "
              "empty)\n        set OSTRA_VAZUD_CKPT or vazud.logic_ckpt_dir in site.yaml");
  }
  EXPECT_NO_THROW(preview::env());
}

TEST_F(VazudEnvTest, BrokenSiteFileFailsBothCalls) {
  write_site("vazud: [unclosed\n");
  EXPECT_THROW(jobs::subprocess_env(), ValueError);
  // With this variable gone the artifacts folder has to come from the site file, so building the
  // preview environment, which contains the cache path, runs into the broken file as well.
  test::ScopedEnv no_artifacts("OSTRA_ARTIFACTS_DIR", std::nullopt);
  EXPECT_THROW(preview::env(), ValueError);
}

// The order of choice is the variable, then the site key, then /usr/bin/python3, and an empty
// string at either of the first two steps falls through to the next. In the last case the variable
// decides, so the broken site file does no harm.
TEST_F(VazudEnvTest, InterpreterChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string site;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"variable beats site", "/opt/py/bin/python3", "vazud:\n  python: /site/python\n", "/opt/py/bin/python3"},
      {"site key", std::nullopt, "vazud:\n  python: /site/python\n", "/site/python"},
      {"empty variable counts as unset", "", "vazud:\n  python: /site/python\n", "/site/python"},
      {"nothing set", std::nullopt, "site: {}\n", "/usr/bin/python3"},
      {"empty site key", std::nullopt, "vazud:\n  python: ''\n", "/usr/bin/python3"},
      {"variable with a broken site file", "/opt/py", "vazud: [unclosed\n", "/opt/py"},
  };
  for (const auto& c : cases) {
    write_site(c.site);
    // Lives for one round of the loop, so no case inherits the variable of the one before.
    test::ScopedEnv var("OSTRA_PYTHON", c.variable);
    EXPECT_EQ(python_interpreter(), fs::path(c.want)) << c.name;
  }
}

TEST_F(VazudEnvTest, ChildProgramLocations) {
  // A build's programs read the checkout's data folder, wherever the build folder lies.
  const fs::path tree = fs::weakly_canonical(OSTRA_SOURCE_DIR);
  // The preview folder is expected with symbolic links resolved, whereas the training entry keeps
  // its path as composed; the two would differ if _train were a link. weakly_canonical also
  // accepts paths that do not exist.
  const fs::path programs = fs::weakly_canonical(tree / "data" / "vazud" / "_train");
  EXPECT_EQ(jobs::train_entry(), tree / "data" / "vazud" / "_train" / "vazud_train_entry");
  EXPECT_EQ(preview::logic_dir(), programs / "logic");
  EXPECT_EQ(preview::script(), programs / "logic" / "preview_segmentation");

  // The setters return the previous override. This fixture has no TearDown to restore it, so the
  // test does so itself below.
  auto before_entry = jobs::set_train_entry_override(dir_ / "entry");
  auto before_logic = preview::set_logic_dir_override(dir_.path());
  EXPECT_EQ(jobs::train_entry(), dir_ / "entry");
  // The script is looked up directly in the overriding folder, without a further "logic" level.
  EXPECT_EQ(preview::script(), dir_ / "preview_segmentation");
  jobs::set_train_entry_override(before_entry);
  preview::set_logic_dir_override(before_logic);
  EXPECT_EQ(jobs::train_entry(), tree / "data" / "vazud" / "_train" / "vazud_train_entry");
}

TEST_F(VazudEnvTest, TrainingChildStartsWithTheseSettings) {
  // The pieces as the training job puts them together, with the stand-in as the program.
  write_site("vazud:\n  logic_ckpt_dir: /models/vazud/logic\n");
  test::ScopedEnv interpreter("OSTRA_PYTHON", "/bin/sh");
  test::ScopedEnv scenario("STAND_IN_SCENARIO", "dump");
  test::ScopedEnv dump("STAND_IN_DUMP", dir_.path().string());
  // The override is needed only while the command line is put together, and is put back before the
  // child starts.
  auto before = jobs::set_train_entry_override(test::stand_in_path());
  ChildOptions o;
  o.argv = {python_interpreter().string(), jobs::train_entry().string(), "--product", "p1"};
  // Copies the environment as it is now, so the scenario and dump variables above must already be
  // set to reach the child.
  o.env = jobs::subprocess_env();
  jobs::set_train_entry_override(before);
  ChildProcess child(o);
  test::HangGuard guard(child);
  // Reads the output to its end before waiting, so the child cannot get stuck on a full pipe.
  test::read_all(child);
  // The files below are read only after the child has exited with 0, when they are complete.
  ASSERT_EQ(child.wait_for(30s), 0);
  const std::string environ = test::read_file(dir_ / "environ");
  // Entries are separated by NUL bytes. Including the closing one pins the whole value: a folder
  // such as /models/vazud/logic2 would not match.
  EXPECT_NE(environ.find(std::string("OSTRA_VAZUD_CKPT=/models/vazud/logic") + '\0'), std::string::npos);
  EXPECT_EQ(environ.find("OSTRA_TOKEN="), std::string::npos);
  // The shell itself is not listed, so the program comes first; each argument ends with a NUL
  // byte.
  EXPECT_EQ(test::read_file(dir_ / "args"),
            test::stand_in_path() + '\0' + "--product" + '\0' + "p1" + '\0');
}

}  // namespace
}  // namespace ostra
