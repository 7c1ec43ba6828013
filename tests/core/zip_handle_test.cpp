// The libzip owner: an archive opened from bytes in memory reads like one opened from a file,
// and bytes that are no zip fail as bad input naming where they came from.
#include "ostra/core/zip_handle.h"

#include <gtest/gtest.h>

#include "ostra/core/errors.h"
#include "support/support.h"

namespace ostra {
namespace {

// A real archive with one deflated member, written by libzip itself.
std::string zip_with(const std::string& member, const std::string& content) {
  test::TempDir dir;
  const auto path = dir / "a.zip";
  ZipArchive out = ZipArchive::open(path, ZIP_CREATE | ZIP_TRUNCATE);
  zip_source_t* src = zip_source_buffer(out.get(), content.data(), content.size(), 0);
  if (src == nullptr) out.fail("buffer");  // content outlives close()
  if (zip_file_add(out.get(), member.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
    zip_source_free(src);
    out.fail("add");
  }
  out.close();
  return test::read_file(path);
}

TEST(ZipArchiveMemory, ReadsAMemberOfBytesHeldByTheArchive) {
  const std::string text(5000, 'x');
  std::string bytes = zip_with("map.xml", text);
  ZipArchive zip = ZipArchive::open_memory(std::move(bytes), "device port");
  ASSERT_EQ(zip_get_num_entries(zip.get(), 0), 1);
  // Moved into another owner, the archive still reads: the bytes travel with it.
  ZipArchive moved = std::move(zip);
  EXPECT_EQ(moved.read_entry(0, text.size()), text);
  EXPECT_THROW(moved.read_entry(0, text.size() - 1), ValueError);  // one byte over the limit
}

TEST(ZipArchiveMemory, BytesThatAreNoZipAreBadInputNamingTheirSource) {
  try {
    ZipArchive::open_memory("<RegisterDescription/> and more text than a zip end record", "device port");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("device port"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ostra
