// `ostra product export` and `ostra product import`, run as child processes on a temporary
// artifacts root.
#include <gtest/gtest.h>

#include <filesystem>

#include "ostra/portability.h"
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

  // Runs `ostra <args>` in the temporary folder on the artifacts root <tmp>/<art>; fills
  // out/err, returns the exit code.
  int ostra(const std::string& args, std::string* out, std::string* err, const std::string& art = "art") {
    const std::string cmd = "cd " + tmp_.path().string() + " && OSTRA_ARTIFACTS_DIR=" +
                            (tmp_ / art).string() + " OSTRA_CONFIG_DIR=" + (tmp_ / "cfg").string() +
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
                     "\n        replace it with --force, or import it under another id with --id <id>\n");
  EXPECT_EQ(ostra("product import line-a.zip --force", &out, &err), 0) << err;
  EXPECT_EQ(ostra("product export nope -o x.zip", &out, &err), 1);
  EXPECT_EQ(err, "[!!] no such product: nope\n        looked in " + (tmp_ / "art/products/nope").string() + "\n");
}

// A definition stored before settings were checked (a misspelt key): export refuses it as
// import does, naming the key; a bundle of it made without that check is refused by import;
// fixed, it travels to a second artifacts root.
TEST_F(ProductCli, ExportAndImportJudgeAStoredDefinitionAlike) {
  write_file(tmp_ / "art/products/typo/product.json", R"({"modules": [{"type": "count", "tolerancee": 1}]})");
  std::string out, err;
  EXPECT_EQ(ostra("product export typo -o typo.zip", &out, &err), 1);
  EXPECT_EQ(err.rfind("[!!] product 'typo' cannot be exported: its product.json is refused: ", 0), 0u) << err;
  EXPECT_NE(err.find("unknown setting 'tolerancee'"), std::string::npos) << err;
  EXPECT_NE(err.find("then export again"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(tmp_ / "typo.zip"));

  ostra::portability::export_product("typo", tmp_ / "old.zip", false, tmp_ / "art");  // as exports used to
  EXPECT_EQ(ostra("product import old.zip", &out, &err, "second"), 1);
  EXPECT_NE(err.find("unknown setting 'tolerancee'"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(tmp_ / "second/products/typo"));

  write_file(tmp_ / "art/products/typo/product.json", R"({"modules": [{"type": "count", "tolerance": 1}]})");
  ASSERT_EQ(ostra("product export typo -o typo.zip", &out, &err), 0) << err;
  ASSERT_EQ(ostra("product import typo.zip", &out, &err, "second"), 0) << err;
  EXPECT_EQ(read_file(tmp_ / "second/products/typo/product.json"), R"({"modules": [{"type": "count", "tolerance": 1}]})");
}

// A product an earlier version stored under a long id (70 Hangul syllables: 210 bytes) is
// exported and imported under the same id on a second artifacts root; under a new id of that
// length it is refused, naming the bound.
TEST_F(ProductCli, ALongStoredIdTravelsUnderItsOwnName) {
  std::string id;
  for (int i = 0; i < 70; ++i) id += "제";
  write_file(tmp_ / "art/products" / id / "product.json", R"({"modules": ["patchcore"]})");
  write_file(tmp_ / "art/products" / id / "models/patchcore.json", R"({"threshold": 2.5})");
  std::string out, err;
  ASSERT_EQ(ostra("product export " + id + " -o long.zip", &out, &err), 0) << err;
  ASSERT_EQ(ostra("product import long.zip", &out, &err, "second"), 0) << err;
  EXPECT_EQ(read_file(tmp_ / "second/products" / id / "models/patchcore.json"), R"({"threshold": 2.5})");
  EXPECT_EQ(ostra("product import long.zip --id " + id + "2", &out, &err, "second"), 1);
  EXPECT_NE(err.find("it takes 211 bytes as UTF-8; a new product id takes at most 200"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(tmp_ / "second/products" / (id + "2")));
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
