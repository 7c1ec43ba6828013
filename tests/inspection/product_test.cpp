// The product store over real folders: listing, reading and writing product.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/management/product.h"
#include "../support/support.h"

namespace ostra::management {
namespace {

// Runs a real ProductStore on a temporary folder that each test gets afresh, since gtest builds a
// new fixture object per test. Definitions reach the disk in two ways: as raw text through put,
// which passes by the store's own checks, or through save, which applies them. The tests then read
// back through get and list_products, and judge refusals by exception type and by a piece of the
// message.
class ProductStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Takes its root from dir, so dir has to stay declared above it: members are initialised in
  // declaration order.
  ProductStore store{dir.path()};

  // Writes the file directly, so a test can plant what save would refuse: hidden folders, broken
  // JSON, ids over the length bound.
  void put(const std::string& folder, const std::string& text) {
    test::write_file(dir / ("products/" + folder + "/product.json"), text);
  }
};

TEST_F(ProductStoreTest, ListsFoldersWithDefinitionSkippingHiddenAndBare) {
  EXPECT_TRUE(store.list_products().empty());  // no products folder yet
  put("b-line", "{}");
  put("a-line", R"({"modules": ["anomaly"]})");
  put(".hidden", "{}");
  std::filesystem::create_directories(dir / "products/no-definition/models");
  test::write_file(dir / "products/stray-file", "x");
  // b-line was planted first, so the equality pins the sorted order as well as the three entries
  // left out.
  EXPECT_EQ(store.list_products(), (std::vector<std::string>{"a-line", "b-line"}));
}

TEST_F(ProductStoreTest, ReadsChainRegionsRoiAndIo) {
  put("cap", R"({
    "modules": ["anomaly", {"type": "patchcore", "coreset_ratio": 0.1}],
    "regions": [{"name": "left", "roi": {"x": 0, "y": 0, "w": 10, "h": 10}, "modules": ["anomaly"]},
                {"modules": [{"type": "count"}]}],
    "roi": {"x": 5, "y": 6},
    "io": {"camera": {"driver": "file"}}
  })");
  const ProductDefinition d = store.get("cap");
  ASSERT_EQ(d.modules.size(), 2u);
  EXPECT_EQ(d.modules[0].type, "anomaly");
  // A module given as a bare name gets an empty map as its settings, not null.
  EXPECT_EQ(d.modules[0].config, Json::object());
  EXPECT_EQ(d.modules[1].type, "patchcore");
  EXPECT_EQ(d.modules[1].config, (Json{{"coreset_ratio", 0.1}}));  // "type" is not a setting
  ASSERT_EQ(d.regions.size(), 2u);
  EXPECT_EQ(d.regions[0].name, "left");
  EXPECT_EQ(d.regions[0].roi["w"], 10);
  EXPECT_EQ(d.regions[1].name, "region2");  // unnamed: by position
  // A region without a roi reads as null, which stays distinct from a map.
  EXPECT_TRUE(d.regions[1].roi.is_null());
  EXPECT_EQ(d.regions[1].modules.at(0).type, "count");
  // The roi comes back as written; the absent w and h are not filled in here.
  EXPECT_EQ(d.roi, (Json{{"x", 5}, {"y", 6}}));
  EXPECT_EQ(d.io["camera"]["driver"], "file");
}

TEST_F(ProductStoreTest, EmptyDefinitionHasNoChainAndEmptyIo) {
  // An explicit null is accepted for each key, but the results differ: the lists become empty, roi
  // stays null and io turns into an empty map.
  put("bare", R"({"modules": null, "regions": null, "roi": null, "io": null})");
  const ProductDefinition d = store.get("bare");
  EXPECT_TRUE(d.modules.empty());
  EXPECT_TRUE(d.regions.empty());
  EXPECT_TRUE(d.roi.is_null());
  EXPECT_EQ(d.io, Json::object());
}

TEST_F(ProductStoreTest, BadIdsAreRefusedBeforeAnyDiskAccess) {
  // Covers the empty id, the two relative names, a hidden name, both kinds of path separator and a
  // control character.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", ".hidden", "a/b", "a\\b", "a\nb"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(store.get(id), ValueError);
    EXPECT_THROW(store.save(id, Json::object()), ValueError);
    EXPECT_THROW(store.good_dir(id), ValueError);
  }
  // If save checked the id only after making its folders, products would exist by now.
  EXPECT_FALSE(std::filesystem::exists(dir / "products"));
}

TEST_F(ProductStoreTest, MissingProductIsKeyErrorNamingIt) {
  try {
    store.get("ghost");
    FAIL();
  } catch (const KeyError& e) {
    // Searching for a part of the text leaves room for whatever else what() may carry.
    EXPECT_NE(std::string(e.what()).find("no such product: ghost"), std::string::npos) << e.what();
  }
}

// A definition read while the product is deleted (its folder moved aside) finds it whole or
// missing, never an unreadable file.
TEST_F(ProductStoreTest, AReadRacingADeleteFindsTheProductOrNone) {
  // The writer raises done and the reader raises failed. Both loops watch failed, so the first
  // unexpected error ends the test early.
  std::atomic<bool> done{false}, failed{false};
  // Plain ints are enough: only the reader thread changes them, and the test looks at them after
  // join.
  int read = 0, missing = 0;
  std::string failure;  // the reader's until it is joined
  std::thread reader([&] {
    while (!done && !failed) {
      try {
        store.get("racer");
        ++read;
      } catch (const KeyError&) {
        // A miss is a legal outcome of the race. This handler must stand before the one for
        // std::exception, which would otherwise count it as a failure.
        ++missing;
      } catch (const std::exception& e) {
        // The text is stored before the flag goes up.
        failure = e.what();
        failed = true;
      }
    }
  });
  for (int round = 0; round < 500 && !failed; ++round) {
    // Written whole before it appears, as save writes it (without its flush to the disk).
    put("racer/.new", "{}");
    // The rename puts a finished file in place in one step, so a half-written definition cannot
    // come from this side of the race; an unreadable one would point to remove.
    std::filesystem::rename(dir / "products/racer/.new/product.json", dir / "products/racer/product.json");
    store.remove("racer");
  }
  // Must precede the join, or a reader that met no error would loop forever.
  done = true;
  reader.join();
  EXPECT_EQ(failure, "") << "after " << read << " reads and " << missing << " misses";
  // Shows that the reader did run while the product was absent. The number of successful reads is
  // only reported, not required.
  EXPECT_GT(missing, 0);
}

TEST_F(ProductStoreTest, MalformedDefinitionsAreValueErrorsSayingWhat) {
  // Pairs a definition with a piece of the expected message. Positions count from one: the 3 in
  // [3] is "entry 1", and the first unnamed region is 'region1'. The bare name "anomaly" and the
  // map with that type count as the same module, hence "appears twice".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json {", "not valid JSON"},
      {"[1, 2]", "must be a JSON map"},
      {R"({"modules": "anomaly"})", "\"modules\" must be a list"},
      {R"({"modules": [3]})", "entry 1 must be a module name"},
      {R"({"modules": [{"threshold": 1}]})", "needs a \"type\""},
      {R"({"modules": [""]})", "empty module name"},
      {R"({"modules": ["anomaly", {"type": "anomaly"}]})", "appears twice"},
      {R"({"roi": [0, 0, 1, 1]})", "\"roi\" must be a map"},
      {R"({"io": "none"})", "\"io\" must be a map"},
      {R"({"regions": {}})", "\"regions\" must be a list"},
      {R"({"regions": ["left"]})", "region 1 must be a map"},
      {R"({"regions": [{"name": "../up"}]})", "cannot name a folder"},
      {R"({"regions": [{"name": 4}]})", "\"name\" must be a text"},
      {R"({"regions": [{"name": "a"}, {"name": "a"}]})", "used twice"},
      {R"({"regions": [{"roi": 5}]})", "\"roi\" of region 'region1' must be a map"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // The same product is rewritten each round, so get has to read the file again for each message
    // to match.
    put("bad", text);
    try {
      store.get("bad");
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("product 'bad'"), std::string::npos) << e.what();
    }
  }
}

TEST_F(ProductStoreTest, SaveWritesWhatGetReadsAndRefusesInvalid) {
  // The inner braces around a single string make a JSON array, so modules is a list of one name.
  const Json def = {{"modules", {"anomaly"}}, {"name_ko", "뚜껑"}};
  const auto path = store.save("line-1", def);
  EXPECT_EQ(path, dir / "products/line-1/product.json");
  EXPECT_TRUE(store.exists("line-1"));
  // raw holds the whole definition, including name_ko, which none of the parsed fields checked
  // above carries.
  EXPECT_EQ(store.get("line-1").raw, def);
  EXPECT_NE(test::read_file(path).find("뚜껑"), std::string::npos);  // stored as UTF-8 text

  EXPECT_THROW(store.save("line-1", Json{{"modules", 5}}), ValueError);
  EXPECT_EQ(store.get("line-1").raw, def);  // the refused write left the file alone
  EXPECT_EQ(store.list_products(), (std::vector<std::string>{"line-1"}));
}

// Folders an earlier version made under any name up to the file system's 255 bytes stay
// reachable; only a new folder takes the tighter bound. A folder the listing skips is logged,
// once, with the reason.
TEST_F(ProductStoreTest, StoredLongIdsStayReachableAndNewOnesAreBounded) {
  std::string hangul70, hangul85;
  // The syllable takes three bytes in UTF-8. The first 70 rounds fill hangul70 (210 bytes), the
  // other 15 fill hangul85 (45 bytes); joined on the next line they give 85 characters and 255
  // bytes.
  for (int i = 0; i < 85; ++i) (i < 70 ? hangul70 : hangul85) += "제";
  hangul85 = hangul70 + hangul85;  // 255 bytes: the longest folder name
  // 5 + 115 = 120 characters, over the 100 allowed for a new id.
  const std::string ascii120 = "line-" + std::string(115, 'x');
  for (const auto& id : {ascii120, hangul70, hangul85}) put(id, R"({"modules": ["anomaly"]})");
  // This folder does hold a definition, so its name is the sole reason to skip it.
  put(std::string("bad\x01name"), "{}");
  std::filesystem::create_directories(dir / "products/no-definition/models");

  LogCapture capture;
  std::vector<std::string> want{ascii120, hangul70, hangul85};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(store.list_products(), want);
  // The second listing gives the warning count below its meaning: a store that logged on every
  // call would produce four.
  EXPECT_EQ(store.list_products(), want);
  const auto warnings = capture.messages("ostra.product", spdlog::level::warn);
  // An ASSERT, because the next line indexes both entries.
  ASSERT_EQ(warnings.size(), 2u) << "each skipped folder once";
  // Joined so that the order of the two warnings does not matter.
  const std::string joined = warnings[0] + "\n" + warnings[1];
  // The doubled backslash means the log shows the control byte as the four characters \x01, not
  // raw.
  EXPECT_NE(joined.find("bad\\x01name is not listed as a product: invalid product id"), std::string::npos) << joined;
  EXPECT_NE(joined.find("no-definition is not listed as a product: it holds no product.json"), std::string::npos)
      << joined;

  for (const auto& id : {ascii120, hangul70, hangul85}) {
    SCOPED_TRACE(id.size());
    EXPECT_EQ(store.get(id).modules.at(0).type, "anomaly");
    EXPECT_NO_THROW(store.save(id, Json{{"modules", {"count"}}}));  // a stored folder is replaced
    EXPECT_EQ(store.get(id).modules.at(0).type, "count");
  }
  // Each id breaks one bound. The first has 120 + 4 = 124 characters. The second has only 71
  // characters, well under 100, but 210 + 1 = 211 bytes, over 200.
  const std::pair<std::string, const char*> refused[] = {
      {ascii120 + "-new", "it is 124 characters long; a new product id has at most 100"},
      {hangul70 + "2", "it takes 211 bytes as UTF-8; a new product id takes at most 200"},
  };
  for (const auto& [id, why] : refused) {
    EXPECT_NE(test::error_text([&] { store.save(id, Json::object()); }).find(why), std::string::npos) << why;
    // A refused save must not leave an empty folder behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "products" / id));
  }

  // Removed whole, also where the hidden name beside it could not hold the id.
  for (const auto& id : {ascii120, hangul85}) EXPECT_TRUE(store.remove(id));
  std::vector<std::string> left;
  // directory_iterator also returns dot names, so a remnant that remove had moved aside under a
  // hidden name would show up here.
  for (const auto& e : std::filesystem::directory_iterator(dir / "products")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bad\x01name", "no-definition", hangul70}));
}

// The store judges modules only through the check it was made with (the layer that knows the
// modules hands it over).
TEST_F(ProductStoreTest, DefinitionsAreJudgedByTheModuleCheckItWasGiven) {
  std::vector<std::string> seen;
  ProductStore judged(dir.path(), [&](const ProductDefinition& def) {
    // Recorded before the size test, so seen also grows on the calls that throw; it is compared
    // after the first call only.
    for (const auto& m : def.modules) seen.push_back(m.type);
    if (def.modules.size() > 1) throw ValueError("product '" + def.product_id + "': too many");
  });
  EXPECT_NO_THROW(judged.check_definition("p", Json{{"modules", {"anything"}}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"anything"}));
  // Compares the whole text: the check's own message has to come through with nothing added.
  EXPECT_EQ(test::error_text([&] { judged.check_definition("p", Json{{"modules", {"a", "b"}}}); }),
            "product 'p': too many");
  EXPECT_NE(test::error_text([&] { judged.check_definition("p", Json{{"modules", 5}}); }).find("must be a list"),
            std::string::npos);  // the form first, before the modules are asked
  EXPECT_NO_THROW(store.check_definition("p", Json{{"modules", {"no_such_module"}}}));  // none given: form only
}

TEST_F(ProductStoreTest, FoldersLieUnderTheProduct) {
  // No product was saved here, so the three paths are given without the folder having to exist.
  EXPECT_EQ(store.good_dir("p"), dir / "products/p/good");
  EXPECT_EQ(store.defect_dir("p"), dir / "products/p/ng");
  EXPECT_EQ(store.models_dir("p"), dir / "products/p/models");
}

}  // namespace
}  // namespace ostra::management
