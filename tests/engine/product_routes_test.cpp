// The dashboard's product routes on a real server on 127.0.0.1: products, teaching images,
// history images, bundles, and the guards in front of each.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "engine/routes_fixture.h"
#include "ostra/api/route_helpers.h"
#include "ostra/api/routes.h"
#include "ostra/api/uploads.h"
#include "ostra/core/logging.h"
#include "ostra/portability.h"

namespace ostra::api {
namespace {

namespace fs = std::filesystem;

std::string png(int level) {
  std::vector<unsigned char> out;
  cv::imencode(".png", cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(level)), out);
  return std::string(out.begin(), out.end());
}

const std::string BOUNDARY = "----dashb0ard";
const std::string FORM_TYPE = "multipart/form-data; boundary=" + BOUNDARY;

// A browser's form with one file part per (file name, bytes).
std::string form(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string body;
  for (const auto& [name, data] : files)
    body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
            "\"\r\nContent-Type: image/png\r\n\r\n" + data + "\r\n";
  return body + "--" + BOUNDARY + "--\r\n";
}

class ProductRoutesTest : public test::RoutesFixture {
 protected:
  std::pair<int, Json> upload(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
    httplib::Result r = send("POST", path, form(files), {}, FORM_TYPE);
    if (!r) return {-1, Json()};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }

  Json listing(const std::string& kind) { return call("GET", "/api/products/widget/images/" + kind).second["images"]; }

  fs::path product(const std::string& id) { return line.root / "products" / id; }
};

TEST_F(ProductRoutesTest, AProductIsCreatedReadReplacedAndDeleted) {
  serve();
  const Json modules = call("GET", "/modules").second["modules"];
  EXPECT_NE(std::find(modules.begin(), modules.end(), Json("test_bright")), modules.end()) << modules.dump();
  EXPECT_NE(std::find(modules.begin(), modules.end(), Json("anomaly")), modules.end()) << modules.dump();

  EXPECT_EQ(call("POST", "/api/products", R"({"id": "gadget", "modules": ["test_bright"]})"),
            (std::pair<int, Json>{200, {{"status", "created"}, {"product_id", "gadget"}}}));
  EXPECT_EQ(call("GET", "/products").second["products"], (Json{"gadget", "widget"}));
  EXPECT_EQ(call("GET", "/api/products/gadget").second, (Json{{"modules", {"test_bright"}}}));
  const auto again = call("POST", "/products", R"({"id": "gadget", "modules": []})");
  EXPECT_EQ(again.first, 409);
  EXPECT_NE(again.second["detail"].get<std::string>().find("already exists"), std::string::npos);

  const Json changed{{"modules", {"test_bright"}}, {"roi", {{"x", 1}, {"y", 2}, {"w", 8}, {"h", 8}}}};
  EXPECT_EQ(call("PUT", "/api/products/gadget", changed.dump()).second["status"], "saved");
  EXPECT_EQ(call("GET", "/products/gadget").second, changed);
  Json with_id = changed;
  with_id["id"] = "gadget";  // the page may send what it read, with the id
  EXPECT_EQ(call("PUT", "/products/gadget", with_id.dump()).first, 200);
  with_id["id"] = "other";
  EXPECT_EQ(call("PUT", "/products/gadget", with_id.dump()).first, 400);
  EXPECT_EQ(call("PUT", "/products/ghost", changed.dump()).first, 404);
  EXPECT_FALSE(fs::exists(product("ghost")));

  test::write_file(product("gadget") / "good/a.png", png(10));
  EXPECT_EQ(call("DELETE", "/api/products/gadget"),
            (std::pair<int, Json>{200, {{"status", "deleted"}, {"product_id", "gadget"}}}));
  EXPECT_FALSE(fs::exists(product("gadget")));
  EXPECT_EQ(call("GET", "/products/gadget").first, 404);
  EXPECT_EQ(call("DELETE", "/products/gadget").first, 404);
  EXPECT_EQ(call("GET", "/products").second["products"], (Json{"widget"}));
  // Nothing is left under a hidden name either.
  for (const auto& e : fs::directory_iterator(line.root / "products")) EXPECT_EQ(e.path().filename(), "widget");
}

// Ids and definitions the store refuses are refused before anything is written.
TEST_F(ProductRoutesTest, BadIdsAndDefinitionsAreRefused) {
  serve();
  struct Case {
    std::string body;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {R"({"id": "with space", "modules": ["test_bright"]})", 200, ""},
      {R"({"id": "", "modules": []})", 400, ""},
      {R"({"id": ".hidden", "modules": []})", 400, ""},
      {R"({"id": "../escape", "modules": []})", 400, ""},
      {R"({"id": "a\\b", "modules": []})", 400, ""},
      {R"({"id": "tab\there", "modules": []})", 400, ""},
      {R"({"id": 5, "modules": []})", 400, "to create a product"},
      {R"({"modules": ["test_bright"]})", 400, "to create a product"},
      {R"(["not", "an", "object"])", 400, "JSON object"},
      {"{not json", 400, "not valid JSON"},
      {"", 400, "JSON object"},
      {R"({"id": "p1", "modules": "test_bright"})", 400, "must be a list"},
      {R"({"id": "p2", "modules": [{"threshold": 3}]})", 400, "needs a \"type\""},
      {R"({"id": "p3", "modules": ["test_bright", "test_bright"]})", 400, "appears twice"},
      {R"({"id": "p4", "modules": ["no_such_module"]})", 400, "unknown module 'no_such_module'"},
      {R"({"id": "p5", "regions": [{"name": "r", "modules": ["nope"]}]})", 400, "unknown module 'nope'"},
      {R"({"id": "p6", "roi": [1, 2]})", 400, "\"roi\" must be a map"},
      {R"({"id": "p7", "modules": ["ocr"]})", 400, "unknown module 'ocr'"},  // not provided
      {R"({"id": "p8", "modules": ["presence"]})", 400, "unknown module 'presence'"},
      {R"({"id": "widget", "modules": []})", 409, "already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto [st, body] = call("POST", "/api/products", c.body);
    EXPECT_EQ(st, c.status) << body.dump();
    if (st != 200) EXPECT_NE(body["detail"].get<std::string>().find(c.detail), std::string::npos) << body.dump();
  }
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(line.root / "products")) made.insert(e.path().filename().string());
  EXPECT_EQ(made, (std::set<std::string>{"widget", "with space"}));
  EXPECT_EQ(call("GET", "/products/with%20space").second, (Json{{"modules", {"test_bright"}}}));
  EXPECT_EQ(call("PUT", "/products/widget", R"({"modules": ["nope"]})").first, 400);
  EXPECT_EQ(call("GET", "/products/widget").second, (Json{{"modules", {"test_bright"}}}));  // unchanged
}

// Each module publishes its settings for the page's forms, and a definition is refused with the
// module and key when a setting cannot work; a misspelt key no longer passes unseen.
TEST_F(ProductRoutesTest, ModuleSettingsArePublishedAndCheckedOnSave) {
  serve();
  const Json modules = call("GET", "/modules").second;
  const Json& count = modules["settings"]["count"];
  ASSERT_TRUE(count.is_array()) << modules.dump();
  const auto tolerance = std::find_if(count.begin(), count.end(), [](const Json& s) { return s["name"] == "tolerance"; });
  ASSERT_NE(tolerance, count.end());
  EXPECT_EQ((*tolerance)["type"], "number");
  EXPECT_EQ((*tolerance)["default"], 0.0);
  EXPECT_EQ((*tolerance)["min"], 0.0);
  EXPECT_FALSE((*tolerance)["help"].get<std::string>().empty());
  EXPECT_TRUE(modules["settings"]["test_bright"].is_null());  // publishes none: anything passes

  struct Case {
    std::string entry;
    std::string key;
    const char* detail;
  };
  const Case cases[] = {
      {R"({"type": "count", "tolerance": "lots"})", "tolerance", "count: setting 'tolerance' must be a finite number >= 0"},
      {R"({"type": "count", "tolerance": -5})", "tolerance", "count: setting 'tolerance' must be a finite number >= 0, not -5"},
      {R"({"type": "count", "tolerancee": 1})", "tolerancee", "count: unknown setting 'tolerancee' (known: expected_count"},
      {R"({"type": "count", "polarity": "dim"})", "polarity", "count: setting 'polarity' must be \"auto\", \"light\" or \"dark\""},
      {R"({"type": "count", "min_area_frac": 0.6, "max_area_frac": 0.5})", "min_area_frac", "at most max_area_frac"},
      // Only the maximum typed: it is the one named, not the minimum left at its default.
      {R"({"type": "count", "max_area_frac": 0.0001})", "max_area_frac",
       "count: setting 'max_area_frac' must be at least min_area_frac (0.001, its default), not 0.0001"},
      {R"({"type": "color", "reference_lab": [50, 0]})", "reference_lab", "a list of 3 finite numbers"},
      {R"({"type": "anomaly", "sigma": true})", "sigma", "anomaly: setting 'sigma'"},
      {R"({"type": "object_detect", "conf": 1.5})", "conf", "from 0 to 1"},
      {R"({"type": "barcode", "groups": ["qr", "ean"]})", "groups", "barcode: setting 'groups'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto [st, body] = call("PUT", "/api/products/widget", R"({"modules": [)" + c.entry + "]}");
    EXPECT_EQ(st, 400) << body.dump();
    EXPECT_EQ(body["key"], c.key) << body.dump();
    EXPECT_NE(body["detail"].get<std::string>().find(c.detail), std::string::npos) << body.dump();
  }
  // In a region, named as such; and creating is checked the same way.
  const auto [st, body] = call("POST", "/products",
                               R"({"id": "zoned", "regions": [{"name": "cap", "modules": [{"type": "count", "tolerance": -1}]}]})");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(body["detail"].get<std::string>().rfind("region 'cap': count: setting 'tolerance'", 0), 0u) << body.dump();
  EXPECT_FALSE(fs::exists(product("zoned")));
  EXPECT_EQ(call("GET", "/products/widget").second, (Json{{"modules", {"test_bright"}}}));  // unchanged
  // Good settings pass, option words in any letter case as the module reads them.
  EXPECT_EQ(call("PUT", "/products/widget",
                 R"({"modules": [{"type": "count", "polarity": "Dark", "tolerance": 1, "expected_count": 3}]})").first, 200);
}

// A module whose weights files are absent is published as such with the command that provides
// them (teaching and runs of it would fail); a file placed meanwhile counts at the next listing.
TEST_F(ProductRoutesTest, ModulesSayWhetherTheirWeightsFilesArePresent) {
  test::TempDir weights, cache;
  test::ScopedEnv weights_env("OSTRA_WEIGHTS_DIR", weights.path().string());
  test::ScopedEnv cache_env("OSTRA_CACHE_DIR", cache.path().string());
  serve();
  const Json listed = call("GET", "/modules").second["weights"];
  for (const auto& [module, weights_module] : {std::pair{"patchcore", "patchcore"}, std::pair{"object_detect", "detect"},
                                               std::pair{"crane", "crane"}}) {
    SCOPED_TRACE(module);
    const Json& entry = listed[module];
    EXPECT_EQ(entry["state"], "missing") << listed.dump();
    EXPECT_EQ(entry["weights_module"], weights_module);
    ASSERT_EQ(entry["missing"].size(), 1u) << entry.dump();
    const std::string fix = entry["fix"];
    EXPECT_EQ(fix.rfind("ostra models ", 0), 0u) << fix;
    EXPECT_NE(fix.find(std::string("--module ") + weights_module), std::string::npos) << fix;
  }
  for (const char* none : {"anomaly", "count", "barcode", "test_bright"}) EXPECT_FALSE(listed.contains(none)) << none;
  // The shipped manifest knows no checksum: the fix is the import, naming the folder it fills.
  EXPECT_EQ(listed["object_detect"]["fix"],
            "ostra models import <folder> --module detect (into " + (cache / "models/v1/detect").string() + ")");

  // Teaching a module without its file is refused as the installation's lack, not a server
  // fault, with the way to add it; a run of one starts with a warning saying every part will be
  // ERROR.
  line.add_product("needs-weights", Json{{"modules", {"patchcore"}}});
  test::write_file(product("needs-weights") / "good/g0.png", png(90));
  {
    LogCapture logs;
    const auto [st, body] = call("POST", "/api/products/needs-weights/teach");
    EXPECT_EQ(st, 503) << body.dump();
    const std::string detail = body.value("detail", "");
    EXPECT_NE(detail.find("module 'patchcore' of product 'needs-weights'"), std::string::npos) << detail;
    EXPECT_NE(detail.find("fix: ostra models import <folder> --module patchcore"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("models download"), std::string::npos) << detail;
    EXPECT_TRUE(logs.messages("", spdlog::level::err).empty());
  }
  line.add_product("counts", Json{{"modules", {"object_detect"}}});
  const auto [started, reply] = call("POST", "/api/runtime/start", R"({"product_id": "counts"})");
  ASSERT_EQ(started, 200) << reply.dump();
  EXPECT_EQ(reply["warnings"], Json::array({"object_detect: its weights file dfine_m_coco.onnx is missing - every part "
                                            "will be ERROR; ostra models import <folder> --module detect (into " +
                                            (cache / "models/v1/detect").string() + ")"}))
      << reply.dump();
  EXPECT_EQ(call("POST", "/api/runtime/stop").first, 200);

  const std::string file = listed["patchcore"]["missing"][0];
  test::write_file(weights / "patchcore" / file, "stand-in");
  const Json again = call("GET", "/api/modules").second["weights"];
  EXPECT_EQ(again["patchcore"], (Json{{"state", "ready"}, {"weights_module", "patchcore"}})) << again.dump();
  EXPECT_EQ(again["crane"]["state"], "missing");
}

// What each module was taught: nothing before teaching; then the threshold and the highest score
// a good picture got; a state kept before those scores were (no "good_scores") still reads as
// taught, without the figure.
TEST_F(ProductRoutesTest, TaughtModulesPublishTheirThresholdAndHighestGoodScore) {
  serve();
  const Json left{{"name", "left"}, {"roi", {{"x", 0}, {"y", 0}, {"w", 16}, {"h", 16}}}, {"modules", {"anomaly"}}};
  const Json count{{"type", "count"}, {"expected_count", 1}, {"tolerance", 99}};
  line.add_product("caps", Json{{"modules", {"anomaly", count}}, {"regions", Json::array({left})}});
  for (int i = 0; i < 4; ++i) {
    cv::Mat noise(24, 32, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(60 + 40 * i));
    std::vector<unsigned char> bytes;
    cv::imencode(".png", noise, bytes);
    test::write_file(product("caps") / "good" / ("g" + std::to_string(i) + ".png"), std::string(bytes.begin(), bytes.end()));
  }
  const Json before = call("GET", "/products/caps/taught").second;
  EXPECT_EQ(before, (Json{{"product_id", "caps"},
                          {"modules", {{{"module", "anomaly"}, {"taught", false}},
                                       {{"module", "count"}, {"taught", false}},
                                       {{"module", "anomaly"}, {"region", "left"}, {"taught", false}}}}}))
      << before.dump();

  const auto [taught_status, taught_reply] = call("POST", "/products/caps/teach");
  ASSERT_EQ(taught_status, 200) << taught_reply.dump();
  const Json state = Json::parse(test::read_file(product("caps") / "models/anomaly.json"));
  const std::vector<double> scores = state["params"]["good_scores"];
  ASSERT_EQ(scores.size(), 4u);
  const Json after = call("GET", "/api/products/caps/taught").second["modules"];
  ASSERT_EQ(after.size(), 3u) << after.dump();
  EXPECT_EQ(after[0]["taught"], true);
  EXPECT_EQ(after[0]["threshold"], state["threshold"]);
  EXPECT_EQ(after[0]["good_score_max"], *std::max_element(scores.begin(), scores.end())) << after.dump();
  EXPECT_GT(after[0]["good_score_max"].get<double>(), 0.0);
  EXPECT_EQ(after[1]["taught"], true);  // count learns no scores
  EXPECT_FALSE(after[1].contains("good_score_max")) << after.dump();
  EXPECT_EQ(after[2]["region"], "left");
  EXPECT_TRUE(after[2].contains("good_score_max")) << after.dump();

  Json older = state;
  older["params"].erase("good_scores");
  test::write_file(product("caps") / "models/anomaly.json", older.dump());
  const Json kept = call("GET", "/products/caps/taught").second["modules"][0];
  EXPECT_EQ(kept, (Json{{"module", "anomaly"}, {"taught", true}, {"threshold", state["threshold"]}})) << kept.dump();

  test::write_file(product("caps") / "models/count.json", "{not json");
  const Json broken = call("GET", "/products/caps/taught").second["modules"][1];
  EXPECT_EQ(broken["taught"], false);
  EXPECT_NE(broken.value("error", "").find("damaged model state"), std::string::npos) << broken.dump();
  EXPECT_EQ(call("GET", "/products/ghost/taught").first, 404);
}

// Start refuses settings no module can use before any device opens, and warns of a module that
// needs teaching and has none: the page shows the warning beside the run state.
TEST_F(ProductRoutesTest, StartWarnsOfUntaughtModulesAndRefusesBadSettings) {
  serve();
  line.add_product("fresh", Json{{"modules", {"anomaly", Json{{"type", "count"}, {"expected_count", 2}}}}});
  const auto [st, body] = call("POST", "/api/runtime/start", R"({"product_id": "fresh"})");
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["warnings"], Json::array({"anomaly: not taught - every part will be ERROR"}));
  ASSERT_EQ(call("POST", "/runtime/stop").first, 200);
  for (int i = 0; i < 100 && ctx.engine()->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  EXPECT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").second["warnings"], Json::array());
  ASSERT_EQ(call("POST", "/runtime/stop").first, 200);
  for (int i = 0; i < 100 && ctx.engine()->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // A definition written by hand, past the save check.
  line.add_product("typo", Json{{"modules", Json::array({Json{{"type", "count"}, {"tolerancee", 1}}})}});
  const auto [st2, body2] = call("POST", "/api/runtime/start", R"({"product_id": "typo"})");
  EXPECT_EQ(st2, 400) << body2.dump();
  EXPECT_EQ(body2["key"], "tolerancee");
  EXPECT_FALSE(ctx.engine()->is_running());
}

// Teach, calibrate and clearing the history refuse the running product as deleting it does:
// the run scores with the models they rewrite and writes the history they remove. Nothing of
// either changes, and each works again once the run has stopped.
TEST_F(ProductRoutesTest, TeachCalibrateAndClearingTheHistoryWaitForTheRunToStop) {
  serve();
  test::write_file(product("widget") / "good/a.png", png(20));
  test::write_file(product("widget") / "ng/b.png", png(240));
  ASSERT_EQ(call("POST", "/products/widget/teach").first, 200);
  ASSERT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").first, 200);
  ASSERT_EQ(call("POST", "/runtime/trigger").first, 200);
  ASSERT_TRUE(test::wait_inspected(*ctx.engine(), 1));
  const fs::path history = product("widget") / "logs/results.jsonl";
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(history) && fs::file_size(history) > 0; },
                               std::chrono::seconds(10)));

  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const char* dir : {"models", "logs"})
      for (const auto& e : fs::recursive_directory_iterator(product("widget") / dir))
        if (e.is_regular_file()) out[e.path().lexically_relative(product("widget")).string()] = test::read_file(e.path());
    return out;
  };
  const auto before = files();
  ASSERT_FALSE(before.empty());
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/products/widget/teach"},
           {"POST", "/api/products/widget/calibrate"},
           {"DELETE", "/api/products/widget/logs"}}) {
    SCOPED_TRACE(method + " " + path);
    const auto [st, body] = call(method, path);
    EXPECT_EQ(st, 409) << body.dump();
    EXPECT_EQ(body["detail"], "product 'widget' is running - stop the run first");
  }
  EXPECT_EQ(files(), before);

  ASSERT_EQ(call("POST", "/runtime/stop").first, 200);
  for (int i = 0; i < 100 && ctx.engine()->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(call("POST", "/products/widget/teach").first, 200);
  EXPECT_EQ(call("POST", "/products/widget/calibrate").first, 200);
  EXPECT_EQ(call("DELETE", "/products/widget/logs").second["status"], "cleared");
}

TEST_F(ProductRoutesTest, AProductIsNotDeletedWhileItsRunIsActive) {
  serve();
  ASSERT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").first, 200);
  const auto [st, body] = call("DELETE", "/products/widget");
  EXPECT_EQ(st, 409);
  EXPECT_NE(body["detail"].get<std::string>().find("stop the run first"), std::string::npos);
  EXPECT_TRUE(fs::exists(product("widget") / "product.json"));
  ASSERT_EQ(call("POST", "/api/products", R"({"id": "idle", "modules": ["test_bright"]})").first, 200);
  EXPECT_EQ(call("DELETE", "/products/idle").first, 200);  // another product goes during the run
  ASSERT_EQ(call("POST", "/runtime/stop").first, 200);
  EXPECT_EQ(call("DELETE", "/products/widget").first, 200);
}

// Teaching images go up through the form, are listed, served and removed; teach and calibrate
// then use them.
TEST_F(ProductRoutesTest, TeachingImagesAreUploadedListedServedAndRemoved) {
  serve();
  auto [st, body] = upload("/api/products/widget/images/good", {{"../x.png", png(20)}, {"shot 1.png", png(30)}});
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["stored"], (Json{"x_1.png", "shot_1_1.png"}));
  EXPECT_EQ(upload("/products/widget/images/good", {{"x.png", png(40)}}).second["stored"], (Json{"x_2.png"}));
  EXPECT_EQ(listing("good"), (Json{"shot_1_1.png", "x_1.png", "x_2.png"}));
  EXPECT_FALSE(fs::exists(line.root / "products/x_1.png"));
  EXPECT_EQ(listing("ng"), Json::array());

  httplib::Result image = send("GET", "/products/widget/images/good/x_1.png");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
  const cv::Mat served = cv::imdecode(std::vector<unsigned char>(image->body.begin(), image->body.end()), cv::IMREAD_COLOR);
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.at<cv::Vec3b>(0, 0), cv::Vec3b(20, 20, 20));

  EXPECT_EQ(call("DELETE", "/api/products/widget/images/good/x_2.png").second,
            (Json{{"status", "deleted"}, {"name", "x_2.png"}}));
  EXPECT_EQ(call("DELETE", "/api/products/widget/images/good/x_2.png").first, 404);
  EXPECT_EQ(listing("good"), (Json{"shot_1_1.png", "x_1.png"}));

  ASSERT_EQ(upload("/products/widget/images/ng", {{"dent.png", png(250)}}).first, 200);
  EXPECT_EQ(call("POST", "/products/widget/teach").second["good_images"], 2);
  const auto calibrated = call("POST", "/api/products/widget/calibrate");
  ASSERT_EQ(calibrated.first, 200) << calibrated.second.dump();
  EXPECT_EQ(calibrated.second["status"], "calibrated");
  EXPECT_EQ(calibrated.second["good_images"], 2);
  EXPECT_EQ(calibrated.second["defect_images"], 1);
}

// Uploads that are no images, too large, of an unknown kind or to an unknown product store
// nothing; names from the path that are not one plain name are refused.
TEST_F(ProductRoutesTest, BadUploadsAndNamesAreRefusedAndStoreNothing) {
  serve();
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::pair<std::string, std::string>> files;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"one file is no image", "/products/widget/images/good", {{"a.png", png(1)}, {"notes.txt", "hello"}}, 400,
       "'notes.txt' is not an image"},
      {"an empty file", "/products/widget/images/good", {{"empty.png", ""}}, 400, "'empty.png' is not an image"},
      {"no file", "/products/widget/images/good", {}, 400, "holds no file"},
      {"unknown kind", "/products/widget/images/bad", {{"a.png", png(1)}}, 400, "'good' or 'ng'"},
      {"kind in capitals", "/products/widget/images/GOOD", {{"a.png", png(1)}}, 400, "'good' or 'ng'"},
      {"unknown product", "/products/ghost/images/good", {{"a.png", png(1)}}, 404, "no such product: ghost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [st, body] = upload(c.path, c.files);
    EXPECT_EQ(st, c.status) << body.dump();
    EXPECT_NE(body["detail"].get<std::string>().find(c.detail), std::string::npos) << body.dump();
  }
  EXPECT_EQ(call("POST", "/products/widget/images/good", "{}").first, 400);  // not a form
  // A form sent to a JSON route is judged as that route's body, not a fault of the server (the
  // server's own multipart parser used to fail there: 500).
  httplib::Result form_to_json = send("POST", "/api/products", form({{"a.png", png(1)}}), {}, FORM_TYPE);
  ASSERT_TRUE(form_to_json);
  EXPECT_EQ(form_to_json->status, 400) << form_to_json->body;
  EXPECT_FALSE(fs::exists(product("widget") / "good"));
  EXPECT_FALSE(fs::exists(product("ghost")));

  // Over the request limit: a client sending it all still reads the 413; a far larger declared
  // body is refused at once, before it is sent.
  std::string big = form({{"big.png", std::string(MAX_UPLOAD_BYTES, 'x')}});
  httplib::Result refused = send("POST", "/products/widget/images/good", big, {}, FORM_TYPE);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_NE(refused->body.find("at most 64 MiB)"), std::string::npos) << refused->body;
  big.clear();
  const std::string answer = exchange("POST /products/widget/images/good HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                                      FORM_TYPE + "\r\nContent-Length: " + std::to_string(DISCARD_AT_MOST + 1) +
                                      "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 300);

  test::write_file(product("widget") / "good/.hidden.png", png(1));
  test::write_file(product("widget") / "product.json.png", png(1));
  for (const char* path : {"/products/widget/images/good/.hidden.png", "/products/widget/images/good/..",
                           "/products/widget/images/good/a%5Cb.png", "/products/widget/images/good/%2E%2E%2Fproduct.json.png"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call("GET", path).first == 200, false);
    EXPECT_NE(call("DELETE", path).first, 200);
  }
  EXPECT_TRUE(fs::exists(product("widget") / "product.json.png"));
  EXPECT_EQ(listing("good"), Json::array());  // hidden files are not listed
}

// The stored NG image of the history is served as JPEG; the history is cleared in one call.
TEST_F(ProductRoutesTest, HistoryImagesAreServedAndTheHistoryIsCleared) {
  serve();
  ASSERT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").first, 200);
  ASSERT_EQ(call("POST", "/runtime/trigger").first, 200);
  ASSERT_EQ(call("POST", "/runtime/trigger").first, 200);
  ASSERT_TRUE(test::wait_inspected(*ctx.engine(), 2));
  ASSERT_EQ(call("POST", "/runtime/stop").first, 200);
  const Json logs = call("GET", "/products/widget/logs").second;
  ASSERT_EQ(logs.size(), 2u);
  ASSERT_TRUE(logs[0].contains("image")) << logs.dump();
  const std::string name = logs[0]["image"];

  httplib::Result image = send("GET", "/api/products/widget/logs/" + name);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_FALSE(cv::imdecode(std::vector<unsigned char>(image->body.begin(), image->body.end()), cv::IMREAD_COLOR).empty());
  for (const char* missing : {"/products/widget/logs/results.jsonl", "/products/widget/logs/none.jpg",
                              "/products/widget/logs/..", "/products/ghost/logs/x.jpg"})
    EXPECT_EQ(call("GET", missing).first, 404) << missing;

  EXPECT_EQ(call("DELETE", "/api/products/widget/logs"), (std::pair<int, Json>{200, {{"status", "cleared"}, {"images", 1}}}));
  EXPECT_EQ(call("GET", "/products/widget/logs").second, Json::array());
  EXPECT_EQ(call("GET", "/api/products/widget/logs/" + name).first, 404);
  EXPECT_EQ(call("DELETE", "/products/widget/logs").second["images"], 0);
  EXPECT_EQ(call("DELETE", "/products/ghost/logs").first, 404);
}

// Every new route that reads data answers 401 to a wrong token before reading the body, and
// the guards for cross-site requests and foreign hosts stand in front of them.
TEST_F(ProductRoutesTest, GuardsStandInFrontOfEveryProductRoute) {
  serve("s3cret");
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/modules"},
      {"POST", "/products"},
      {"GET", "/api/products/widget"},
      {"GET", "/products/widget/taught"},
      {"PUT", "/products/widget"},
      {"DELETE", "/products/widget"},
      {"POST", "/products/widget/calibrate"},
      {"GET", "/products/widget/images/good"},
      {"POST", "/api/products/widget/images/good"},
      {"GET", "/products/widget/images/good/a.png"},
      {"DELETE", "/products/widget/images/good/a.png"},
      {"GET", "/products/widget/logs/a.jpg"},
      {"DELETE", "/api/products/widget/logs"},
      {"POST", "/products/widget/export"},
      {"POST", "/api/products/import"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    // A body of 1 GiB is announced and never sent: only an answer before reading it can come.
    const std::string answer = exchange(std::string(method) + " " + path +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n"
                                        "Content-Type: application/octet-stream\r\nContent-Length: 1073741824\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer.substr(0, 300);
  }
  const httplib::Headers token{{"Authorization", "Bearer s3cret"}};
  // Bodies no route takes are never read either: unknown paths, and HTTP/2's preface.
  for (const char* head : {"PUT /no/such/route", "DELETE /products/widget/nothing/here", "PATCH /products/widget",
                           "PRI /products"}) {
    SCOPED_TRACE(head);
    const std::string answer = exchange(std::string(head) +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n"
                                        "Content-Length: 1073741824\r\n\r\n");
    EXPECT_TRUE(answer.rfind("HTTP/1.1 404", 0) == 0 || answer.rfind("HTTP/1.1 405", 0) == 0) << answer.substr(0, 300);
  }
  const std::string self = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* method;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  auto with = [&](httplib::Headers h) {
    h.insert(token.begin(), token.end());
    return h;
  };
  const Case cases[] = {
      {"POST", "/products", with({{"Origin", "http://evil.example"}}), 403},
      {"PUT", "/products/widget", with({{"Sec-Fetch-Site", "cross-site"}}), 403},
      {"DELETE", "/products/widget/logs", with({{"Origin", "null"}}), 403},
      {"POST", "/api/products/import", with({{"Origin", "http://evil.example"}}), 403},
      {"GET", "/products/widget", with({{"Host", "evil.example:" + std::to_string(port)}}), 403},
      {"DELETE", "/products/widget/logs", with({{"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}}), 200},
      {"DELETE", "/products/widget/logs", token, 200},
      {"GET", "/products/widget", token, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto [st, body] = call(c.method, c.path, "", c.headers);
    EXPECT_EQ(st, c.status) << body.dump();
  }
  EXPECT_TRUE(fs::exists(product("widget") / "product.json"));
}

// Export streams a bundle; import takes it back as the body, under another id, refusing to
// overwrite without force and refusing bundles larger than the disk before reading them.
TEST_F(ProductRoutesTest, AProductIsExportedAndImportedUnderAnotherId) {
  serve();
  test::write_file(product("widget") / "good/a.png", png(5));
  httplib::Result bundle = send("POST", "/api/products/widget/export", R"({"with_images": true})");
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->status, 200) << bundle->body.substr(0, 300);
  EXPECT_EQ(bundle->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(bundle->get_header_value("Content-Disposition"), "attachment; filename=\"widget.zip\"");
  EXPECT_EQ(bundle->body.rfind("PK", 0), 0u);

  const auto imported = call("POST", "/api/products/import?id=copy", bundle->body);
  ASSERT_EQ(imported.first, 200) << imported.second.dump();
  EXPECT_EQ(imported.second["status"], "imported");
  EXPECT_EQ(imported.second["product_id"], "copy");
  EXPECT_EQ(call("GET", "/products/copy").second, (Json{{"modules", {"test_bright"}}}));
  EXPECT_EQ(test::read_file(product("copy") / "good/a.png"), png(5));

  const auto exists = call("POST", "/products/import?id=copy", bundle->body);
  EXPECT_EQ(exists.first, 409);
  EXPECT_EQ(exists.second["detail"], "product 'copy' already exists - to replace it, import again with \"Replace an "
                                     "existing product\" ticked (force=1), or import it under a different id");
  EXPECT_EQ(call("POST", "/products/import?id=copy&force=1", bundle->body).first, 200);
  EXPECT_EQ(call("POST", "/products/import?id=copy&force=maybe", bundle->body).first, 400);
  EXPECT_EQ(call("POST", "/products/import?id=..", bundle->body).first, 400);
  const auto garbage = call("POST", "/products/import", "not a zip");
  EXPECT_EQ(garbage.first, 400);
  EXPECT_NE(garbage.second["detail"].get<std::string>().find("not a readable zip"), std::string::npos);
  // Named as the operator's file, not by the server's temporary copy of it.
  EXPECT_NE(garbage.second["detail"].get<std::string>().find("the uploaded bundle"), std::string::npos) << garbage.second;
  EXPECT_EQ(garbage.second["detail"].get<std::string>().find(".transfer"), std::string::npos) << garbage.second;
  EXPECT_EQ(call("POST", "/products/import").first, 400);  // no body

  // Without images the teaching images stay home; an unknown product has nothing to export.
  httplib::Result lean = send("POST", "/products/widget/export", "");
  ASSERT_TRUE(lean);
  EXPECT_EQ(lean->status, 200);
  EXPECT_LT(lean->body.size(), bundle->body.size());
  EXPECT_EQ(call("POST", "/products/ghost/export").first, 404);
  EXPECT_EQ(call("POST", "/products/widget/export", R"({"with_images": "yes"})").first, 400);

  // No disk holds an exabyte: refused on the declared length, before a byte is read.
  const std::string answer = exchange("POST /products/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                      std::to_string(1ull << 60) + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 300);
  EXPECT_NE(answer.find("does not fit the free disk space"), std::string::npos) << answer.substr(0, 300);
  // Nothing of the transfers is left behind.
  EXPECT_TRUE(fs::is_empty(line.root / ".transfer"));
}

// An export reads the product's folder under the product lock: while a teach or an upload holds
// it (here: the test), the export waits, so what the holder writes for a moment (a temporary
// model file) never lands in the bundle and a file that vanishes never fails the walk.
TEST_F(ProductRoutesTest, AnExportWaitsForTheProductLock) {
  serve();
  std::optional<httplib::Result> bundle;
  std::atomic<bool> answered{false};
  std::thread exporter;
  {
    const ProductLock held = lock_product("widget");
    test::write_file(product("widget") / "models/.state.json.tmp-1", "half-written");
    exporter = std::thread([&] {
      bundle = send("POST", "/api/products/widget/export", R"({"with_images": true})");
      answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(answered.load()) << "the export did not wait for the lock";
    fs::remove(product("widget") / "models/.state.json.tmp-1");
  }
  exporter.join();
  ASSERT_TRUE(bundle && *bundle);
  ASSERT_EQ((*bundle)->status, 200) << (*bundle)->body.substr(0, 300);
  EXPECT_EQ((*bundle)->body.find(".state.json.tmp-1"), std::string::npos) << "the bundle holds the temporary file";
}

// Products stored under ids longer than a new id may be (any name the file system holds, as
// earlier versions allowed) are listed, opened, taught, exported, deleted and imported back
// under the same id; a new product, or an import under a new id, of such a length is refused
// naming the bound.
TEST_F(ProductRoutesTest, ProductsOfLongStoredIdsStayReachable) {
  serve();
  std::string hangul;
  for (int i = 0; i < 70; ++i) hangul += "제";  // 210 bytes
  const std::string ascii = "line-" + std::string(115, 'x');
  auto enc = [](const std::string& id) {
    std::string out;
    for (const unsigned char c : id) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
  };
  for (const auto& id : {ascii, hangul}) {
    line.add_product(id, Json{{"modules", {"test_bright"}}});
    test::write_file(product(id) / "good/a.png", png(20));
  }
  EXPECT_EQ(call("GET", "/products").second["products"], (Json{ascii, "widget", hangul}));
  for (const auto& id : {ascii, hangul}) {
    SCOPED_TRACE(id.size());
    const std::string path = "/api/products/" + enc(id);
    EXPECT_EQ(call("GET", path).second, (Json{{"modules", {"test_bright"}}}));
    const auto taught = call("POST", path + "/teach");
    ASSERT_EQ(taught.first, 200) << taught.second.dump();
    const std::string model = test::read_file(product(id) / "models/test_bright.json");
    httplib::Result bundle = send("POST", path + "/export", R"({"with_images": true})");
    ASSERT_TRUE(bundle);
    ASSERT_EQ(bundle->status, 200) << bundle->body.substr(0, 300);
    EXPECT_EQ(call("DELETE", path).second["status"], "deleted");
    EXPECT_FALSE(fs::exists(product(id)));
    EXPECT_EQ(call("GET", path).first, 404);

    const auto imported = call("POST", "/api/products/import", bundle->body);
    ASSERT_EQ(imported.first, 200) << imported.second.dump();
    EXPECT_EQ(imported.second["product_id"], id);
    EXPECT_EQ(test::read_file(product(id) / "models/test_bright.json"), model);
    EXPECT_EQ(call("GET", path).first, 200);

    const auto renamed = call("POST", "/api/products/import?id=" + enc(id + "2"), bundle->body);
    EXPECT_EQ(renamed.first, 400) << renamed.second.dump();
    const auto created = call("POST", "/api/products", Json{{"id", id + "2"}, {"modules", {"test_bright"}}}.dump());
    EXPECT_EQ(created.first, 400) << created.second.dump();
    for (const auto& refusal : {renamed.second, created.second})
      EXPECT_NE(refusal["detail"].get<std::string>().find(id.size() > 200 ? "a new product id takes at most 200"
                                                                           : "a new product id has at most 100"),
                std::string::npos)
          << refusal.dump();
    EXPECT_FALSE(fs::exists(product(id + "2")));
  }
  // Nothing is left under a hidden name beside them.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(line.root / "products")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{ascii, hangul, "widget"}));
}

// A definition stored before settings were checked, with a key no module knows: export
// refuses it as an import would (naming the key and the fix), the same bundle made by an
// older export is refused by import, and once fixed the product travels both ways.
TEST_F(ProductRoutesTest, ExportAndImportJudgeAStoredDefinitionAlike) {
  serve();
  const Json typo{{"modules", Json::array({Json{{"type", "count"}, {"tolerancee", 1}}})}};
  line.add_product("typo", typo);
  const auto refused = call("POST", "/api/products/typo/export");
  EXPECT_EQ(refused.first, 400) << refused.second.dump();
  const std::string why = refused.second["detail"];
  for (const char* part : {"product 'typo' cannot be exported", "unknown setting 'tolerancee'", "then export again"})
    EXPECT_NE(why.find(part), std::string::npos) << part << "\n" << why;
  EXPECT_TRUE(fs::is_empty(line.root / ".transfer"));

  // What an export without the check wrote.
  const fs::path old_bundle = line.dir / "old.zip";
  portability::export_product("typo", old_bundle, false, line.root);
  const auto import_refused = call("POST", "/api/products/import?id=typo2", test::read_file(old_bundle));
  EXPECT_EQ(import_refused.first, 400) << import_refused.second.dump();
  EXPECT_NE(import_refused.second["detail"].get<std::string>().find("unknown setting 'tolerancee'"), std::string::npos)
      << import_refused.second.dump();
  EXPECT_FALSE(fs::exists(product("typo2")));

  ASSERT_EQ(call("PUT", "/products/typo", R"({"modules": [{"type": "count", "tolerance": 1}]})").first, 200);
  httplib::Result bundle = send("POST", "/products/typo/export");
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->status, 200) << bundle->body.substr(0, 300);
  ASSERT_EQ(call("DELETE", "/products/typo").first, 200);
  const auto imported = call("POST", "/products/import", bundle->body);
  EXPECT_EQ(imported.first, 200) << imported.second.dump();
  EXPECT_EQ(call("GET", "/products/typo").second["modules"][0]["tolerance"], 1);
}

// A chunked bundle declares no length: it is counted against the free disk as it arrives and
// refused once it would not fit, with nothing of it left on the disk.
TEST_F(ProductRoutesTest, AChunkedBundleIsBoundedByTheFreeDisk) {
  if (const auto disk = test::small_tmpfs()) {
    test::ScopedEnv small_root("OSTRA_ARTIFACTS_DIR", (*disk / "art").string());
    serve();
    char size[32];
    std::snprintf(size, sizeof size, "%x\r\n", 200 * 1024);
    const std::string answer = exchange("POST /api/products/import HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                                        std::string(200 * 1024, 'z') + "\r\n0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("larger than the free disk space"), std::string::npos) << answer.substr(0, 300);
    EXPECT_TRUE(fs::is_empty(*disk / "art/.transfer"));
    EXPECT_FALSE(fs::exists(*disk / "art/products"));
    return;
  }
  test::TempDir dir;
  std::string output;
  const auto rc = test::rerun_in_small_tmpfs(dir / "small", 1024, &output);
  if (!rc) GTEST_SKIP() << "unshare -rm with a tmpfs mount is not allowed here: a small disk not tried";
  EXPECT_EQ(*rc, 0) << output;
}

}  // namespace
}  // namespace ostra::api
