// Site configuration: which file is read, key order through load and save, the overrides,
// and product paths that must never leave the artifacts root.
#include <gtest/gtest.h>

#include <tuple>

#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/paths.h"
#include "support/support.h"

namespace ostra {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv config{"OSTRA_CONFIG", (dir / "site.yaml").string()};
  ScopedEnv artifacts{"OSTRA_ARTIFACTS_DIR", std::nullopt};
  ScopedEnv weights{"OSTRA_WEIGHTS_DIR", std::nullopt};
};

TEST_F(ConfigTest, MissingFileIsAnEmptyConfiguration) {
  ScopedEnv no_file{"OSTRA_CONFIG", std::nullopt};
  ScopedEnv folder{"OSTRA_CONFIG_DIR", dir.path().string()};
  SiteConfig cfg = load_config();
  EXPECT_EQ(cfg.raw, Json::object());
  EXPECT_EQ(cfg.io, Json::object());
  EXPECT_TRUE(cfg.artifacts_dir.is_absolute());
  EXPECT_EQ(cfg.path, dir / "site.yaml");
}

// A file named on purpose that is not there used to read as an empty site, so every product
// seemed to be missing.
TEST_F(ConfigTest, MissingFileNamedByTheVariableIsAnError) {
  try {
    load_config();
    FAIL() << "a missing OSTRA_CONFIG file must be refused";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "OSTRA_CONFIG names a site file that does not exist: " + (dir / "site.yaml").string());
  }
}

TEST_F(ConfigTest, LoadSaveLoadKeepsOrderAndValues) {
  test::write_file(dir / "site.yaml",
                   "zeta: 1\n"
                   "site:\n  artifacts_dir: arts\n  name: \"line 3\"\n"
                   "io:\n  camera:\n    driver: file\n    params: {folder: /img, loop: true, fps: 2.5}\n"
                   "  trigger: {source: software}\n"
                   "  sinks:\n    - type: plc_tcp\n      params: {host: 127.0.0.1, port: 502}\n"
                   "alpha: \"007\"\n"
                   "beta: '1.0'\n"
                   "empty: ~\n"
                   "whole: 3.0\n");
  SiteConfig a = load_config();
  std::vector<std::string> keys;
  for (auto it = a.raw.begin(); it != a.raw.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "site", "io", "alpha", "beta", "empty", "whole"}));
  EXPECT_EQ(a.raw["alpha"], "007");  // quoted: stays text
  EXPECT_EQ(a.raw["beta"], "1.0");
  EXPECT_TRUE(a.raw["empty"].is_null());
  EXPECT_EQ(a.raw["zeta"], 1);
  EXPECT_TRUE(a.raw["whole"].is_number_float());
  EXPECT_EQ(a.io["camera"]["params"]["fps"], 2.5);
  EXPECT_EQ(a.io["camera"]["params"]["loop"], true);
  EXPECT_EQ(a.artifacts_dir, dir / "arts");  // relative to the site file's folder

  EXPECT_EQ(save_raw(a.raw), dir / "site.yaml");
  SiteConfig b = load_config();
  EXPECT_EQ(b.raw.dump(), a.raw.dump());  // same order, same values, same types
  EXPECT_FALSE(fs::exists(dir / "site.yaml.tmp"));
}

TEST_F(ConfigTest, EnvironmentOverridesTheFile) {
  test::write_file(dir / "site.yaml", "site: {artifacts_dir: /from/file}\nvazud: {teacher_weights: /f/t.pth}\n");
  EXPECT_EQ(load_config().artifacts_dir, fs::path("/from/file"));
  ScopedEnv a("OSTRA_ARTIFACTS_DIR", (dir / "x" / ".." / "env").string());
  EXPECT_EQ(load_config().artifacts_dir, dir / "env");
  ScopedEnv w("OSTRA_WEIGHTS_DIR", "/w");
  EXPECT_EQ(weights_root(), fs::path("/w"));
  ScopedEnv c("OSTRA_VAZUD_CKPT", "/ckpt");
  ScopedEnv t("OSTRA_VAZUD_TEACHER", std::nullopt);
  Json assets = vazud_train_assets();
  EXPECT_EQ(assets["logic_ckpt_dir"], "/ckpt");
  EXPECT_EQ(assets["teacher_weights"], "/f/t.pth");
  EXPECT_TRUE(assets["imagenet_path"].is_null());
}

TEST_F(ConfigTest, RelativeAssetPathsAreAnchored) {
  test::write_file(dir / "site.yaml", "vazud: {teacher_weights: w/t.pth, pretrained_dir: ../sam, imagenet_path: /abs/in}\n");
  ScopedEnv c("OSTRA_VAZUD_CKPT", "ckpt/./logic");
  ScopedEnv t("OSTRA_VAZUD_TEACHER", std::nullopt), s("OSTRA_VAZUD_SAM_DIR", std::nullopt),
      i("OSTRA_VAZUD_IMAGENET", std::nullopt);
  const Json assets = vazud_train_assets();
  EXPECT_EQ(assets["teacher_weights"], (dir / "w/t.pth").string());
  EXPECT_EQ(assets["pretrained_dir"], (dir.path().parent_path() / "sam").string());
  EXPECT_EQ(assets["imagenet_path"], "/abs/in");
  EXPECT_EQ(assets["logic_ckpt_dir"], (fs::current_path() / "ckpt/logic").string());
}

TEST_F(ConfigTest, BrokenFilesAreRefusedClearly) {
  test::write_file(dir / "site.yaml", "io: [unclosed\n");
  EXPECT_THROW(load_config(), ValueError);
  test::write_file(dir / "site.yaml", "- a list\n- at the top\n");
  try {
    load_config();
    FAIL() << "a list at the top level must be refused";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("map at its top level"), std::string::npos);
  }
}

// Hostile or mistaken files end in an error that names the file and the line: a cyclic alias
// used to recurse until the stack overflowed, an alias bomb to expand into gigabytes, a
// complex key to fail with a bare "bad conversion".
TEST_F(ConfigTest, MalformedFilesNameTheFileAndLine) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";  // each level nine of the one before
  for (int i = 1; i <= 8; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 9; ++k) bomb += ", " + prev;
    bomb += "]\n";
  }
  const std::pair<std::string, std::string> cases[] = {
      {"a: &a\n  b: *a\n", ", line 1: an alias refers to a node that contains it (cyclic alias)"},
      {"x: 1\nl: &l [1, *l]\n", ", line 2: an alias refers to a node that contains it (cyclic alias)"},
      {bomb, ": expands to more than 100000 values (aliases repeated inside aliases?)"},
      {"deep: " + std::string(100, '[') + std::string(100, ']') + "\n", "nested more than 64 levels deep"},
      {"io: 1\n? [a, b]\n: 1\n", ", line 2: a key must be a plain value, not a list or a map"},
      {"io: [unclosed\n", " is not valid YAML: line 2, column 1: "},
  };
  const std::string file = "site file " + (dir / "site.yaml").string();
  for (const auto& [text, part] : cases) {
    test::write_file(dir / "site.yaml", text);
    try {
      load_config();
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ValueError& e) {
      const std::string msg = e.what();
      EXPECT_TRUE(msg.starts_with(file)) << msg;
      EXPECT_NE(msg.find(part), std::string::npos) << msg;
    }
  }
  // The same shapes without the fault still load: a shared anchor, a null key.
  test::write_file(dir / "site.yaml", "base: &b {host: plc}\ncopy: *b\n~: 1\n");
  EXPECT_EQ(load_config().raw.dump(), R"({"base":{"host":"plc"},"copy":{"host":"plc"},"null":1})");
}

TEST_F(ConfigTest, TextsThatLookLikeOtherTypesSurviveSave) {
  Json raw = Json::object({{"a", "true"}, {"b", "12"}, {"c", ""}, {"d", "null"}, {"e", "x: y"},
                           {"f", "한국어"}, {"g", 1.5}, {"h", 2.0}, {"i", Json::array({1, "2"})}});
  save_raw(raw);
  EXPECT_EQ(load_config().raw.dump(), raw.dump());
}

// A person's site file: the dashboard saves the io section; everything outside it (comments,
// blank lines, quoting, the order of sections) must come back byte for byte.
TEST_F(ConfigTest, SavingASectionKeepsTheRestOfTheFileAsWritten) {
  const std::string head =
      "# Line 3 - bottle caps. Ask Kim before changing anything here.\n"
      "site:\n"
      "  artifacts_dir: '/data/ostra'   # the big disk\n"
      "\n"
      "# camera and PLC of the line\n";
  const std::string old_io =
      "io:  # edited by the dashboard\n"
      "  camera: {driver: file, params: {path: /old}}\n"
      "  # the record sink only\n"
      "  sinks:\n"
      "  - type: record\n";
  const std::string tail =
      "\n"
      "# foundation assets for VAZUD (see ostra models link)\n"
      "vazud:\n"
      "  python: \"/opt/venv/bin/python3\"\n";
  test::write_file(dir / "site.yaml", head + old_io + tail);
  const Json io = {{"camera", {{"driver", "file"}, {"params", {{"path", "/new frames"}}}}},
                   {"sinks", Json::array({Json{{"type", "record"}}, Json{{"type", "plc_tcp"}, {"params", {{"port", 502}}}}})}};
  EXPECT_EQ(save_section("io", io), dir / "site.yaml");
  const std::string text = test::read_file(dir / "site.yaml");
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_NE(text.find("io:  # edited by the dashboard\n"), std::string::npos) << text;  // its key line's comment
  const SiteConfig cfg = load_config();
  EXPECT_EQ(cfg.io, io);
  EXPECT_EQ(cfg.raw["vazud"]["python"], "/opt/venv/bin/python3");
  EXPECT_EQ(cfg.raw["site"]["artifacts_dir"], "/data/ostra");

  // A section the file does not have yet is added at the end; the rest stays.
  const std::string before = test::read_file(dir / "site.yaml");
  save_section("extra", Json{{"a", 1}});
  EXPECT_EQ(test::read_file(dir / "site.yaml"), before + "extra:\n  a: 1\n");
}

// Layouts the in-place edit does not handle are written whole: the values are never wrong.
TEST_F(ConfigTest, SavingASectionOfAnUnusualFileKeepsItsValues) {
  struct Case {
    const char* name;
    const char* text;
    bool in_place;
  };
  const Case cases[] = {
      {"marker at the top", "---\n# top\nio: {}\nsite: {artifacts_dir: /a}\n", true},
      {"flow map", "{io: {}, site: {artifacts_dir: /a}}\n", false},
      {"empty file", "", true},
      {"no line break at the end", "site: {artifacts_dir: /a}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / "site.yaml", c.text);
    EXPECT_EQ(replace_section(c.text, "io", Json{{"sinks", Json::array()}}).has_value(), c.in_place);
    save_section("io", Json{{"sinks", Json::array()}});
    const SiteConfig cfg = load_config();
    EXPECT_EQ(cfg.io, (Json{{"sinks", Json::array()}}));
    if (std::string(c.text).find("/a") != std::string::npos) EXPECT_EQ(cfg.raw["site"]["artifacts_dir"], "/a");
  }
}

TEST(ProductPaths, LayoutUnderTheRoot) {
  EXPECT_EQ(product_dir("P1", "/r"), fs::path("/r/products/P1"));
  EXPECT_EQ(product_logs_dir("P1", "/r"), fs::path("/r/products/P1/logs"));
  EXPECT_EQ(train_cache_dir("vazud", fs::path("/r")), fs::path("/r/_train/vazud"));
  EXPECT_STREQ(PRODUCT_DEF_FILENAME, "product.json");
}

TEST(ProductPaths, UnusableIdsAreRefused) {
  const std::string bad[] = {"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "a\nb",
                             "\x7f", ".hidden", "../x", "/abs"};
  for (const auto& id : bad) {
    EXPECT_THROW(product_dir(id, "/r"), ValueError) << "id: " << id;
    EXPECT_THROW(product_logs_dir(id, "/r"), ValueError) << "id: " << id;
  }
  for (const std::string ok : {"P-1", "a.b", "제품_1", "x..y"})
    EXPECT_EQ(product_dir(ok, "/r").parent_path(), fs::path("/r/products")) << ok;
  // A new id: 100 characters, and 200 bytes once encoded (66 Hangul syllables fit, 67 do not).
  // A stored one: whatever a folder name can hold (255 bytes), as earlier versions allowed.
  std::string hangul;
  for (int i = 0; i < 66; ++i) hangul += "제";
  std::string hangul85;
  for (int i = 0; i < 85; ++i) hangul85 += "제";
  EXPECT_NO_THROW(check_new_product_id(std::string(100, 'a')));
  EXPECT_NO_THROW(check_new_product_id(hangul));
  for (const auto& id : {std::string(101, 'a'), std::string(255, 'a'), hangul + "제", hangul85}) {
    EXPECT_NO_THROW(check_product_id(id)) << id.size();
    EXPECT_EQ(product_dir(id, "/r").filename(), fs::path(id));
  }
  const std::tuple<std::string, bool, std::string> too_long[] = {  // id, a new one?, the refusal
      {std::string(101, 'a'), true, "it is 101 characters long; a new product id has at most 100"},
      {std::string(255, 'a'), true, "it is 255 characters long; a new product id has at most 100"},
      {std::string(256, 'a'), true, "it is 256 characters long; a new product id has at most 100"},
      {hangul + "제", true, "it takes 201 bytes as UTF-8; a new product id takes at most 200"},
      {hangul85 + "a", true, "it takes 256 bytes as UTF-8; a new product id takes at most 200"},
      {std::string(256, 'a'), false, "it takes 256 bytes as UTF-8; a folder name takes at most 255"},
      {hangul85 + "a", false, "it takes 256 bytes as UTF-8; a folder name takes at most 255"},
  };
  for (const auto& [id, new_id, why] : too_long) {
    try {
      new_id ? check_new_product_id(id) : check_product_id(id);
      ADD_FAILURE() << why;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(id), std::string::npos) << "the refusal repeats the id: " << e.what();
    }
  }
  // The refusal shows the id escaped: a NUL used to cut the message, reason and all.
  const std::pair<std::string, std::string> shown[] = {
      {std::string("li\0ne", 5), "invalid product id 'li\\x00ne': it must not contain control characters"},
      {"a\nb", "invalid product id 'a\\nb': it must not contain control characters"},
      {"a/b", "invalid product id 'a/b': it must not contain a path separator"},
  };
  for (const auto& [id, message] : shown) {
    try {
      product_dir(id, "/r");
      ADD_FAILURE() << message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace ostra
