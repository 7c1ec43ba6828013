// Atomic whole-file replacement over a real temporary folder.
#include "ostra/core/files.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostra/core/errors.h"
#include "support/support.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;

// Names are sorted because directory_iterator gives no fixed order. Comparing the whole list
// exposes a stray file, such as a temporary one left behind, without knowing its name.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomically, CreatesThenReplacesLeavingNoTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir.path() / "a.json";
  // The length 11 counts the NUL in the middle (5 + 1 + 5). Without it the string would end after
  // "first".
  write_file_atomically(target, std::string("first\0bytes", 11));
  EXPECT_EQ(test::read_file(target), std::string("first\0bytes", 11));
  write_file_atomically(target, "second");
  EXPECT_EQ(test::read_file(target), "second");
  // Empty content must still replace "second". The listing below shows that the target remains as
  // a file rather than being removed.
  write_file_atomically(target, "");
  EXPECT_EQ(test::read_file(target), "");
  EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"a.json"});
}

TEST(WriteFileAtomically, FailuresNameTheTargetAndLeaveTheFolderAsItWas) {
  test::TempDir dir;
  // The target is a non-empty folder: the temporary file is written but cannot replace it.
  const fs::path busy = dir.path() / "busy";
  // The inner folder makes busy non-empty and lets the last check show that its content survived
  // the failed replacement.
  fs::create_directories(busy / "inside");
  try {
    write_file_atomically(busy, "x");
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot replace " + busy.string() + ": "), std::string::npos)
        << e.what();
  }
  // The target's folder is missing: nothing can be written.
  const fs::path orphan = dir.path() / "missing" / "a.json";
  try {
    write_file_atomically(orphan, "x");
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write " + orphan.string() + ": "), std::string::npos)
        << e.what();
  }
  // One listing covers both failures: no temporary file is left beside busy, and the folder
  // "missing" was not created.
  EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"busy"});
  EXPECT_EQ(entries(busy), std::vector<fs::path>{"inside"});
}

}  // namespace
}  // namespace ostra
