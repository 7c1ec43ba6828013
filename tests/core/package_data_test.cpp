// Where the program finds its package data: beside an installed program first, then the
// checkout it was built from; and where a missing folder is reported.
#include "ostra/package_data.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace ostra {
namespace {

using ostra::test::TempDir;

class PackageDataPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(dir.path());
    exe = base / "prefix" / "bin" / "ostra";
    installed = base / "prefix" / "share" / "ostra" / "data";
    checkout = base / "checkout";
    fs::create_directories(exe.parent_path());
    fs::create_directories(checkout / "data");
  }
  void marker(const std::string& text) { test::write_file(checkout / "CMakeLists.txt", text); }

  TempDir dir;
  fs::path base, exe, installed, checkout;
};

TEST_F(PackageDataPlace, InstalledDataBesideTheProgramWinsOverTheCheckout) {
  marker("project(ostra VERSION 0.1.0)\n");
  fs::create_directories(installed);
  const PackageData d = detail::package_data_for(exe, checkout);
  EXPECT_EQ(d.dir, installed);
  EXPECT_EQ(d.source, PackageDataSource::installed);
}

TEST_F(PackageDataPlace, WithoutInstalledDataTheCheckoutServes) {
  marker("project(ostra VERSION 0.1.0)\n");
  const PackageData d = detail::package_data_for(exe, checkout);
  EXPECT_EQ(d.dir, checkout / "data");
  EXPECT_EQ(d.source, PackageDataSource::checkout);
}

// A folder that is not this project's checkout (gone, moved, another project) is never read;
// the answer names the installed place, where the operator should find the data.
TEST_F(PackageDataPlace, NoCheckoutMeansMissingAtTheInstalledPlace) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
  };
  for (const Case& c : {Case{"no marker", std::nullopt}, Case{"another project", "project(other)\n"}}) {
    fs::remove(checkout / "CMakeLists.txt");
    if (c.marker) marker(*c.marker);
    const PackageData d = detail::package_data_for(exe, checkout);
    EXPECT_EQ(d.dir, installed) << c.name;
    EXPECT_EQ(d.source, PackageDataSource::missing) << c.name;
    EXPECT_EQ(to_string(d.source), "missing") << c.name;
  }
  EXPECT_EQ(detail::package_data_for(exe, "").source, PackageDataSource::missing);
}

// A build folder names its checkout in a file beside its programs; nothing else points there.
TEST_F(PackageDataPlace, ABuildFolderNamesItsCheckoutInAFileBesideTheProgram) {
  const fs::path file = exe.parent_path() / detail::CHECKOUT_FILE;
  EXPECT_EQ(detail::checkout_of_build(exe), fs::path()) << "no file";
  const std::pair<std::string, fs::path> cases[] = {
      {checkout.string() + "\n", checkout},
      {checkout.string(), checkout},
      {"relative/checkout\n", fs::path()},
      {"", fs::path()},
  };
  for (const auto& [text, want] : cases) {
    test::write_file(file, text);
    EXPECT_EQ(detail::checkout_of_build(exe), want) << text;
  }
  EXPECT_EQ(detail::checkout_of_build(fs::path()), fs::path());
}

TEST(PackageData, ThisBuildReadsItsCheckout) {
  const PackageData d = package_data();
  EXPECT_EQ(d.source, PackageDataSource::checkout);
  EXPECT_EQ(d.dir, fs::weakly_canonical(OSTRA_SOURCE_DIR) / "data");
  EXPECT_TRUE(fs::is_regular_file(d.dir / "weights_manifest.json"));
}

}  // namespace
}  // namespace ostra
