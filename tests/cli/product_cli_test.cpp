// `ostra product export` and `ostra product import`, run as child processes on a temporary
// artifacts root.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using ostra::test::read_file;
using ostra::test::run_command;
using ostra::test::TempDir;
using ostra::test::write_file;

class ProductCli : public ::testing::Test {
 protected:
  ProductCli() {
    write_file(tmp_ / "art/products/line-a/product.json", R"({"modules": ["patchcore"]})");
    write_file(tmp_ / "art/products/line-a/models/patchcore.json", R"({"threshold": 2.5})");
    write_file(tmp_ / "art/products/line-a/good/a.png", "teaching image");
  }

  // Runs `ostra <args>` in the temporary folder; fills out/err, returns the exit code.
  int ostra(const std::string& args, std::string* out, std::string* err) {
    const std::string cmd = "cd " + tmp_.path().string() + " && OSTRA_ARTIFACTS_DIR=" +
                            (tmp_ / "art").string() + " OSTRA_CONFIG_DIR=" + (tmp_ / "cfg").string() +
                            " " + OSTRA_BINARY_DIR + "/ostra " + args + " 2>" + (tmp_ / "err.txt").string();
    const int rc = run_command(cmd, out);
    *err = read_file(tmp_ / "err.txt");
    return rc;
  }

  TempDir tmp_;
};

TEST_F(ProductCli, ExportThenImportUnderAnotherId) {
  std::string out, err;
  ASSERT_EQ(ostra("product export line-a -o out/line-a.zip", &out, &err), 0) << err;
  EXPECT_EQ(out, "[ok] 2 files -> out/line-a.zip\n");
  EXPECT_EQ(err, "");
  ASSERT_EQ(ostra("product import out/line-a.zip --id line-b", &out, &err), 0) << err;
  const fs::path folder = tmp_ / "art/products/line-b";
  EXPECT_EQ(out, "[ok] line-b -> " + folder.string() + "\n");
  EXPECT_EQ(read_file(folder / "models/patchcore.json"), R"({"threshold": 2.5})");
  EXPECT_FALSE(fs::exists(folder / "good"));
}

TEST_F(ProductCli, RefusalGoesToStandardErrorWithExitCodeOne) {
  std::string out, err;
  ASSERT_EQ(ostra("product export line-a -o line-a.zip --with-images", &out, &err), 0) << err;
  EXPECT_EQ(out, "[ok] 3 files -> line-a.zip\n");
  EXPECT_EQ(ostra("product import line-a.zip", &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "[!!] product 'line-a' already exists here: " + (tmp_ / "art/products/line-a").string() +
                     "\n        replace it, or import it under a different id\n");
  EXPECT_EQ(ostra("product import line-a.zip --force", &out, &err), 0) << err;
  EXPECT_EQ(ostra("product export nope -o x.zip", &out, &err), 1);
  EXPECT_EQ(err, "[!!] no such product: nope\n        looked in " + (tmp_ / "art/products/nope").string() + "\n");
}

TEST_F(ProductCli, HelpTexts) {
  std::string out, err;
  ASSERT_EQ(ostra("--help", &out, &err), 0);
  EXPECT_NE(out.find("move a taught product between machines"), std::string::npos) << out;
  ASSERT_EQ(ostra("product export --help", &out, &err), 0);
  for (const char* text : {"pack a taught product into one file", "the .zip to write",
                           "include the teaching images. They are factory photos - off by default"})
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  ASSERT_EQ(ostra("product import --help", &out, &err), 0);
  for (const char* text : {"load a product package made elsewhere", "store it under a different product id",
                           "replace an existing product"})
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
}

}  // namespace
