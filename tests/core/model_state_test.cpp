// Model state files: what save_model_state writes comes back equal, and the documented errors.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"
#include "ostra/inspection/base.h"
#include "support/support.h"

namespace ostra {
namespace {

using test::TempDir;

// Saves model states into a temporary folder, loads them back and compares the two, then checks
// which error type a bad module name, an untaught module or damaged JSON raises. Every test but
// the last starts from one sample state whose values are easy to lose in storage. Arrays are
// compared by their bytes, because NaN never equals itself and an element-wise test would report a
// false difference. The last test keeps a thread saving while this process and a forked one load,
// and counts the loads that don't fit together.
bool bit_identical(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() != b.type() || a.dims != b.dims) return false;
  for (int d = 0; d < a.dims; ++d)
    if (a.size[d] != b.size[d]) return false;
  // memcmp walks each buffer as one block, so both Mats must be continuous; the sample's arrays
  // are, since none is cut out of a larger Mat.
  return std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

ModelState sample_state() {
  ModelState s;
  s.module = "crane";
  s.product_id = "b\xc3\xa4r-01";  // non-ASCII: stored as is
  // The sum is 0.30000000000000004 as a double. Written with 16 digits it would read back as 0.3,
  // which is a different double.
  s.threshold = 0.1 + 0.2;         // needs all 17 digits to come back equal
  // The keys are out of alphabetical order, so a sorting writer would be noticed.
  // 18446744073709551615 is 2^64 - 1, which overflows int64 and would be rounded to 2^64 as a
  // double.
  s.params = py::json_loads(
      R"({"zeta": 1, "alpha": [0.5, NaN, -Infinity], "mid": {"z": null, "a": "x"}, "big": 18446744073709551615})");
  cv::Mat bank(5, 3, CV_32F);
  cv::randu(bank, -1, 1);
  bank.at<float>(0, 0) = std::numeric_limits<float>::quiet_NaN();
  // 700 is above OpenCV's limit of 512 channels, so this array can't become a 2-D Mat with
  // channels and has to survive as 3-D.
  const int grid[] = {2, 2, 700};
  cv::Mat feats(3, grid, CV_32F);
  cv::randn(feats, 0, 1);
  s.arrays = {{"memory_0", bank}, {"memory_1", feats}, {"cls_bank", cv::Mat(4, 1, CV_64F, 2.5)}};
  return s;
}

class ModelStateFiles : public ::testing::Test {
 protected:
  std::filesystem::path models() const { return dir_ / "product" / "models"; }
  TempDir dir_;
};

TEST_F(ModelStateFiles, SavedStateLoadsBackEqual) {
  const ModelState saved = sample_state();
  save_model_state(saved, models());
  const ModelState loaded = load_model_state(models(), "crane");

  EXPECT_EQ(loaded.module, saved.module);
  EXPECT_EQ(loaded.product_id, saved.product_id);
  EXPECT_EQ(loaded.threshold, saved.threshold);
  // Same keys in the same order, NaN included (compared through the stored text).
  EXPECT_EQ(py::json_dumps(loaded.params), py::json_dumps(saved.params));
  // The text comparison above would also pass if both sides were reordered alike, so the expected
  // order is spelled out here.
  std::vector<std::string> keys;
  for (const auto& item : loaded.params.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "big"}));
  ASSERT_EQ(loaded.arrays.size(), saved.arrays.size());
  for (const auto& [name, m] : saved.arrays)
    EXPECT_TRUE(bit_identical(loaded.arrays.at(name), m)) << name;

  // The raw file shows what a round trip can't: the name is kept as UTF-8 bytes, not as an escape,
  // and NaN is a bare word, which strict JSON doesn't allow.
  const std::string text = test::read_file(models() / "crane.json");
  EXPECT_NE(text.find("\"product_id\": \"b\xc3\xa4r-01\""), std::string::npos) << text;
  EXPECT_NE(text.find("NaN"), std::string::npos) << text;
}

TEST_F(ModelStateFiles, ResavingReplacesBothFilesAndLeavesNothingElse) {
  ModelState s = sample_state();
  save_model_state(s, models());
  // The second state has no arrays, so a crane.npz left over from the first save would show up as
  // three arrays after loading.
  s.arrays.clear();
  s.params = Json::object();
  s.threshold = 2.0;
  save_model_state(s, models());
  const ModelState loaded = load_model_state(models(), "crane");
  EXPECT_TRUE(loaded.arrays.empty());
  EXPECT_TRUE(loaded.params.empty());
  EXPECT_EQ(loaded.threshold, 2.0);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(models()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"crane.json", "crane.npz"}));
}

TEST_F(ModelStateFiles, BadModuleNamesAreValueErrors) {
  // The last name is built with its length, since a plain literal would end at the NUL and become
  // the valid name "a".
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
    ModelState s = sample_state();
    s.module = bad;
    EXPECT_THROW(save_model_state(s, models()), ValueError) << bad;
    EXPECT_THROW(load_model_state(models(), bad), ValueError) << bad;
  }
  // From product/models the name "../x" would lead to product/x.json.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "product" / "x.json"));
}

TEST_F(ModelStateFiles, UntaughtModuleIsAKeyError) {
  save_model_state(sample_state(), models());
  try {
    load_model_state(models(), "patchcore");
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("'patchcore'"), std::string::npos) << e.what();
  }
  EXPECT_THROW(load_model_state(dir_ / "nowhere", "crane"), KeyError);
}

TEST_F(ModelStateFiles, DamagedJsonIsAValueErrorNamingTheFile) {
  save_model_state(sample_state(), models());
  // crane.npz stays intact throughout, so only the JSON can be the cause of the error.
  const std::vector<std::string> damaged = {
      "{\"module\": \"crane\", ",                                                // cut short
      R"({"module": "crane", "product_id": "p", "threshold": "high", "params": {}})",  // bad kind
      R"({"module": "crane", "product_id": "p", "threshold": 1})",                   // no params
      "[]",
  };
  for (const auto& text : damaged) {
    test::write_file(models() / "crane.json", text);
    try {
      load_model_state(models(), "crane");
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find((models() / "crane.json").string()), std::string::npos)
          << e.what();
    }
  }
}

// A re-teach while frames are inspected: every reader, a thread of this process and another
// process, must load the old pair or the new one, never the JSON of one save with the arrays of
// another. Generation g has threshold g, params {"gen": g} and arrays filled with g.
TEST_F(ModelStateFiles, ReadersSeeTheOldPairOrTheNewNeverAMix) {
  auto generation = [](int g) {
    ModelState s;
    s.module = "crane";
    s.product_id = "p";
    s.threshold = g;
    s.params = Json{{"gen", g}};
    s.arrays = {{"memory_0", cv::Mat(64, 64, CV_32S, cv::Scalar(g))}};
    return s;
  };
  // The number of loads that did not match themselves (a load that fails counts too).
  auto mixed_in = [&](int loads, const std::function<bool()>& stop) {
    int mixed = 0;
    for (int i = 0; i < loads && !stop(); ++i) {
      try {
        const ModelState s = load_model_state(models(), "crane");
        const int g = s.params.at("gen").get<int>();
        const cv::Mat& m = s.arrays.at("memory_0");
        // The first and last elements are both checked, so an array whose end belongs to another
        // generation is noticed.
        if (s.threshold != g || m.at<int>(0, 0) != g || m.at<int>(63, 63) != g) ++mixed;
      } catch (const std::exception&) {
        ++mixed;
      }
    }
    return mixed;
  };
  // Generation 0 must exist before reading starts, because a failed load counts as a mix.
  save_model_state(generation(0), models());
  const auto stop_file = dir_ / "stop";

  // The other process is forked before any thread starts; it reads until told to stop.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports by exit code, as its memory is its own after the fork. _exit skips
  // destructors and exit handlers, so cleaning up the fixture stays with the parent.
  if (child == 0) {
    const int mixed = mixed_in(20000, [&] { return std::filesystem::exists(stop_file); });
    ::_exit(mixed == 0 ? 0 : 1);
  }
  std::atomic<bool> taught{false};
  std::thread teacher([&] {
    for (int g = 1; g <= 300; ++g) save_model_state(generation(g), models());
    taught = true;
  });
  const int mixed = mixed_in(20000, [&] { return taught.load(); });
  teacher.join();
  // Written only after the teacher is done, so the child can read while the saves go on. It is a
  // file because the flag taught isn't shared with another process.
  test::write_file(stop_file, "");
  EXPECT_EQ(mixed, 0);

  int status = 0;
  const bool ended = test::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                      std::chrono::seconds(60));
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the reading process did not finish";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process saw a mix";
  EXPECT_EQ(load_model_state(models(), "crane").threshold, 300);
}

}  // namespace
}  // namespace ostra
