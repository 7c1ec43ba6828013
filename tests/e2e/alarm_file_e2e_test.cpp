// A real `ostra serve` whose kept alarm board is not a small regular file - a FIFO, a symlink
// to /dev/zero, a 40 MB file - starts about as promptly as one without a board, says why it
// started with an empty board, and ends on SIGTERM.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "e2e/served.h"

namespace ostra::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Site {
  test::TempDir dir;
  fs::path root = dir / "artifacts";
  fs::path site_file = dir / "config/site.yaml";
  Site() {
    fs::create_directories(root);
    write_site(site_file, root, Json{{"trigger", {{"source", "software"}}}});
  }
};

// How long `ostra serve` takes to listen on `site`; fails the test when it does not.
Clock::duration start_of(const Site& site, std::string* output = nullptr) {
  const auto t0 = Clock::now();
  Served s({"--port", "0"}, server_env(site.site_file, site.dir.path()));
  const auto took = Clock::now() - t0;
  EXPECT_GT(s.port(), 0) << s.output();
  EXPECT_EQ(s.call("GET", "/api/runtime/status").first, 200);
  EXPECT_EQ(s.stop(), 0) << s.output();
  if (output) *output = s.output();
  return took;
}

TEST(AlarmFileEndToEnd, AServerStartsPromptlyWhateverStandsAtItsAlarmFile) {
  const auto clean = start_of(Site());
  const struct {
    const char* name;
    void (*make)(const fs::path&);
  } cases[] = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }},
      {"a symlink to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"a 40 MB file",
       [](const fs::path& f) {
         std::ofstream out(f, std::ios::binary);
         const std::string block(1 << 20, ' ');
         for (int i = 0; i < 40; ++i) out << block;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    c.make(site.root / "alarms.json");
    std::string output;
    const auto took = start_of(site, &output);
    EXPECT_LT(took, clean + 3s) << "a clean start took " << std::chrono::duration<double>(clean).count() << " s, this "
                                << std::chrono::duration<double>(took).count() << " s";
    EXPECT_NE(output.find("could not be read"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace ostra::e2e
