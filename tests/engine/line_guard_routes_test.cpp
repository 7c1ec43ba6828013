// Requests that must never stop, starve or corrupt the line, on a real server on 127.0.0.1:
// triggers beyond the backlog, imports and deletes against a run, deletes racing teaching,
// bundles larger than the disk, over-long ids and malformed bundles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <zip.h>

#include "engine/routes_fixture.h"
#include "ostra/api/routes.h"
#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
#include "ostra/io/trigger/software.h"
#include "ostra/paths.h"
#include "ostra/portability.h"
#include "ostra/weights/sha256.h"

namespace ostra::api {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string png(int level) {
  std::vector<unsigned char> out;
  cv::imencode(".png", cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(level)), out);
  return std::string(out.begin(), out.end());
}

std::string sha_hex(const std::string& bytes) {
  weights::detail::Sha256 d;
  d.update(bytes.data(), bytes.size());
  return d.hex_digest();
}

// A bundle of `files` (name, bytes) with a manifest listing them, `sizes` overriding the
// manifest's size of a name; entries in `unlisted` are added without a manifest line.
std::string bundle(const std::string& product_id, const std::vector<std::pair<std::string, std::string>>& files,
                   const std::map<std::string, std::uint64_t>& sizes = {},
                   const std::vector<std::pair<std::string, std::string>>& unlisted = {}) {
  Json m{{"format", 1}, {"ostra", "0.1.0"}, {"product_id", product_id}, {"with_images", false}, {"files", Json::object()}};
  for (const auto& [name, bytes] : files) {
    const auto size = sizes.count(name) ? sizes.at(name) : bytes.size();
    m["files"][name] = Json{{"sha256", sha_hex(bytes)}, {"size", size}};
  }
  const std::string manifest = py::json_dumps(m);
  test::TempDir dir;
  const fs::path path = dir / "b.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  auto add = [&](const std::string& name, const std::string& bytes) {
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(z);
  };
  for (const auto& [name, bytes] : files) add(name, bytes);
  for (const auto& [name, bytes] : unlisted) add(name, bytes);
  add(portability::MANIFEST_NAME, manifest);
  EXPECT_EQ(zip_close(z), 0);
  return test::read_file(path);
}

class LineGuardTest : public test::RoutesFixture {
 protected:
  fs::path product(const std::string& id) { return line.root / "products" / id; }

  Json status() { return call("GET", "/runtime/status").second; }

  // Fires `n` triggers, each once the one before was inspected (back to back they could
  // outrun the inspection and a frame be dropped, as on a line triggered too fast), and waits
  // (bounded) until the run has inspected `total` frames.
  void fire_and_wait(int n, long long total) {
    const long long before = total - n;
    for (int i = 1; i <= n; ++i) {
      ASSERT_EQ(call("POST", "/runtime/trigger", "{}").first, 200);
      ASSERT_TRUE(test::wait_until(
                      [&] {
                        const Json st = status();
                        return st["inspected"].get<long long>() >= before + i &&
                               st["recorded"].get<long long>() >= before + i;
                      },
                      std::chrono::seconds(20)))
          << status().dump();
    }
  }
};

// The trigger's metadata has a size bound, the waiting triggers a count bound; a stop is quick
// however many wait, and what waited is dropped.
TEST_F(LineGuardTest, TriggersAreBoundedAndAStopDropsTheBacklog) {
  serve();
  // A camera that keeps the run loop waiting: a drop folder into which nothing is dropped.
  fs::create_directories(line.dir / "drop");
  line.add_product("slowcam", Json{{"modules", {"test_bright"}},
                                   {"io", {{"camera", {{"driver", "drop_folder"},
                                                       {"params", {{"path", (line.dir / "drop").string()},
                                                                   {"timeout_s", 0.3}}}}}}}});
  ASSERT_EQ(call("POST", "/runtime/start", R"({"product_id": "slowcam"})").first, 200);

  const std::string big = Json{{"pad", std::string(MAX_TRIGGER_BODY_BYTES, 'x')}}.dump();
  EXPECT_EQ(call("POST", "/runtime/trigger", big).first, 413);
  const std::string fits = Json{{"pad", std::string(MAX_TRIGGER_BODY_BYTES - 100, 'x')}}.dump();
  EXPECT_EQ(call("POST", "/runtime/trigger", fits).first, 200);

  LogCapture logged;
  int taken = 1, refused = 0;
  for (int i = 0; i < 200; ++i) {
    httplib::Result r = send("POST", "/runtime/trigger", Json{{"n", i}}.dump());
    ASSERT_TRUE(r);
    if (r->status == 200) {
      ++taken;
      continue;
    }
    ASSERT_EQ(r->status, 503) << r->body;
    EXPECT_EQ(r->get_header_value("Retry-After"), "1");
    // Clients match on this text: it stays as it is.
    EXPECT_EQ(r->body, R"({"detail":"trigger backlog full: 64 triggers are already waiting for the camera - )"
                       R"(trigger more slowly"})");
    ++refused;
  }
  // Each trigger holds the loop 0.3 s: at most a few were taken out while the rest arrived.
  EXPECT_LE(taken, static_cast<int>(io::SoftwareTrigger::MAX_PENDING) + 10);
  EXPECT_EQ(taken + refused, 201);
  EXPECT_EQ(status()["triggers_refused"], refused);

  const auto t0 = Clock::now();
  ASSERT_EQ(call("POST", "/runtime/stop").second["status"], "stopped");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1)) << "the stop waited for the backlog";
  EXPECT_LT(status()["frames"].get<int>(), taken) << "triggers waiting at the stop were taken after it";

  // Refusals are not a line each: the first at once, then counts (here: the rest, at the
  // stop), all warnings, adding up to what the status counted.
  ASSERT_GT(refused, 2);
  long long in_lines = 0;
  int lines = 0;
  for (const LogRecord& r : logged.records()) {
    EXPECT_EQ(r.message.find("/runtime/trigger 503"), std::string::npos) << r.message;
    if (r.message.find("refused") == std::string::npos || r.message.find("trigger") == std::string::npos) continue;
    ++lines;
    EXPECT_EQ(r.level, spdlog::level::warn) << r.message;
    std::smatch more;
    if (std::regex_search(r.message, more, std::regex(R"((\d+) more software trigger)"))) {
      in_lines += std::stoll(more[1]);
    } else {
      EXPECT_NE(r.message.find("trigger backlog full"), std::string::npos) << r.message;
      in_lines += 1;
    }
  }
  EXPECT_LE(lines, 4);
  EXPECT_EQ(in_lines, refused);
}

// An import over the product that is running would replace its models and history under the
// line: refused, and every NG image of the history is still there. Others import as before.
TEST_F(LineGuardTest, AnImportOverTheRunningProductIsRefused) {
  serve();
  test::write_frames(line.frames, {250, 250});  // every frame NG: each leaves its image
  httplib::Result exported = send("POST", "/products/widget/export", "");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200);
  ASSERT_EQ(call("POST", "/runtime/start", R"({"product_id": "widget"})").first, 200);
  fire_and_wait(6, 6);

  for (const char* path : {"/products/import?force=1", "/products/import?id=widget&force=1", "/products/import"}) {
    SCOPED_TRACE(path);
    const auto [st, body] = call("POST", path, exported->body);
    EXPECT_EQ(st, 409) << body.dump();
    EXPECT_EQ(body["detail"], "product 'widget' is running - stop the run first");
  }
  const auto replaced = call("PUT", "/products/widget", R"({"modules": ["test_bright"], "roi": null})");
  EXPECT_EQ(replaced.first, 409) << replaced.second.dump();

  const auto copy = call("POST", "/products/import?id=copy", exported->body);
  EXPECT_EQ(copy.first, 200) << copy.second.dump();
  fire_and_wait(2, 8);
  ASSERT_EQ(call("POST", "/runtime/stop").first, 200);

  const auto records = line.log->tail("widget", 1000);
  ASSERT_EQ(records.size(), 8u);
  for (const auto& r : records) {
    ASSERT_TRUE(r.contains("image")) << r.dump();
    EXPECT_TRUE(fs::exists(product("widget") / "logs" / r["image"].get<std::string>())) << r.dump();
  }
  // Once stopped, the product may be replaced again.
  EXPECT_EQ(call("POST", "/products/import?force=1", exported->body).first, 200);
}

// A delete racing a teach or an image upload never brings the product's folder back: either
// the write came first and went with the folder, or it found the product gone (404).
TEST_F(LineGuardTest, ADeleteRacingTeachOrUploadIsFinal) {
  serve();
  const std::string BOUNDARY = "----race";
  const std::string form = "--" + BOUNDARY +
                           "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.png\"\r\n\r\n" +
                           png(30) + "\r\n--" + BOUNDARY + "--\r\n";
  int deleted = 0, writes_refused = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(call("POST", "/products", R"({"id": "racer", "modules": ["test_bright"]})").first, 200);
    test::write_file(product("racer") / "good/seed.png", png(20));
    std::atomic<int> write_status{0};
    std::thread writer([&] {
      httplib::Result r = round % 2 == 0 ? send("POST", "/products/racer/teach")
                                         : send("POST", "/products/racer/images/good", form, {},
                                                "multipart/form-data; boundary=" + BOUNDARY);
      write_status = r ? r->status : -1;
    });
    if (round % 4 >= 2) std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    const auto del = call("DELETE", "/products/racer");
    writer.join();
    ASSERT_EQ(del.first, 200) << del.second.dump();
    ++deleted;
    EXPECT_TRUE(write_status == 200 || write_status == 404) << write_status;
    if (write_status == 404) ++writes_refused;
    EXPECT_FALSE(fs::exists(product("racer"))) << "the deleted product's folder came back";
  }
  EXPECT_EQ(deleted, 40);
  // A product created again with that id starts with nothing of the old one.
  ASSERT_EQ(call("POST", "/products", R"({"id": "racer", "modules": ["test_bright"]})").first, 200);
  EXPECT_FALSE(fs::exists(product("racer") / "models"));
  EXPECT_FALSE(fs::exists(product("racer") / "good"));
  // After a delete, a teach or an upload finds the product gone and creates nothing.
  ASSERT_EQ(call("DELETE", "/products/racer").first, 200);
  EXPECT_EQ(call("POST", "/products/racer/teach").first, 404);
  EXPECT_EQ(send("POST", "/products/racer/images/good", form, {}, "multipart/form-data; boundary=" + BOUNDARY)->status,
            404);
  EXPECT_FALSE(fs::exists(product("racer")));
}

// A start racing a delete of its product either starts it (the delete is then refused while it
// runs) or finds it gone or going (404, 409): never a failure of the server. Most rounds race
// a product whose camera cannot open: its start reads the definition as any start does, then
// answers 503, so a start that wins costs no run to stop; every 15th starts for real.
TEST_F(LineGuardTest, AStartRacingADeleteOfItsProductIsRefusedNotFailed) {
  serve();
  const Json camera_gone{{"driver", "file"}, {"params", {{"path", (line.dir / "no-frames").string()}}}};
  std::map<int, int> starts, deletes;  // by status
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool real = round % 15 == 0;
    Json definition{{"id", "racer"}, {"modules", {"test_bright"}}};
    if (!real) definition["io"] = Json{{"camera", camera_gone}};
    ASSERT_EQ(call("POST", "/products", definition.dump()).first, 200);
    std::pair<int, Json> start;
    std::thread starter([&] { start = call("POST", "/runtime/start", R"({"product_id": "racer"})"); });
    // Spread over the start's steps: before its check, while it reads the definition, after.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 10 * 150));
    const auto del = call("DELETE", "/products/racer");
    starter.join();
    ++starts[start.first];
    ++deletes[del.first];
    const bool refused = start.first == 404 || start.first == 409 || (!real && start.first == 503);
    ASSERT_TRUE(start.first == 200 || refused) << start.first << " " << start.second;
    ASSERT_TRUE(del.first == 200 || del.first == 409) << del.first << " " << del.second;
    // Exactly one of them won: a run of the product refuses its delete, a deleted product
    // cannot start.
    ASSERT_EQ(start.first == 200, del.first == 409) << start.second << " " << del.second;
    if (start.first == 200) {
      ASSERT_EQ(call("POST", "/runtime/stop").first, 200);
      ASSERT_EQ(call("DELETE", "/products/racer").first, 200);
    }
    EXPECT_FALSE(fs::exists(product("racer")));
  }
  std::string tally;
  for (const auto& [st, n] : starts) tally += " start " + std::to_string(st) + ": " + std::to_string(n);
  for (const auto& [st, n] : deletes) tally += " delete " + std::to_string(st) + ": " + std::to_string(n);
  std::printf("%s\n", tally.c_str());
}

// Bundles are judged like the products they carry, and their own faults are the caller's (400
// with the cause), never the server's.
TEST_F(LineGuardTest, ImportedDefinitionsAndIdsAreCheckedAsNewProductsAre) {
  serve();
  const std::string long_id(300, 'i');
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    const char* detail;
  };
  const Case cases[] = {
      {"unknown module", "/products/import",
       bundle("alien", {{"product.json", R"({"modules": ["no_such_module"]})"}}),
       "unknown module 'no_such_module'"},
      {"not JSON", "/products/import", bundle("alien", {{"product.json", "modules: [x]"}}), "is not valid JSON"},
      {"a bad definition", "/products/import", bundle("alien", {{"product.json", R"({"modules": "test_bright"})"}}),
       "must be a list"},
      {"long id in the manifest", "/products/import",
       bundle(long_id, {{"product.json", R"({"modules": ["test_bright"]})"}}), "a folder name takes at most 255"},
      {"long id in the query", "/products/import?id=" + long_id,
       bundle("alien", {{"product.json", R"({"modules": ["test_bright"]})"}}), "a folder name takes at most 255"},
      {"new id in the query", "/products/import?id=" + std::string(101, 'n'),
       bundle("alien", {{"product.json", R"({"modules": ["test_bright"]})"}}), "a new product id has at most 100"},
      {"a file used as a folder", "/products/import",
       bundle("alien", {{"product.json", R"({"modules": ["test_bright"]})"}, {"link", "models"},
                        {"link/state.json", "{}"}}),
       "needs it as a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [st, body] = call("POST", c.path, c.body);
    EXPECT_EQ(st, 400) << body.dump();
    EXPECT_NE(body["detail"].get<std::string>().find(c.detail), std::string::npos) << body.dump();
  }
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(line.root / "products")) made.insert(e.path().filename().string());
  EXPECT_EQ(made, (std::set<std::string>{"widget"})) << "a refused bundle wrote something";

  for (const std::string& id : {std::string(101, 'a'), std::string(256, 'b')}) {
    const auto [st, body] = call("POST", "/api/products", Json{{"id", id}, {"modules", {"test_bright"}}}.dump());
    EXPECT_EQ(st, 400) << body.dump();
    EXPECT_NE(body["detail"].get<std::string>().find("a new product id has at most 100"), std::string::npos)
        << body.dump();
  }
  // Korean ids are counted in characters: 66 of them fit (198 bytes), 67 take too many bytes.
  std::string korean;
  for (int i = 0; i < 66; ++i) korean += "\xea\xb2\x80";
  EXPECT_EQ(call("POST", "/api/products", Json{{"id", korean}, {"modules", {"test_bright"}}}.dump()).first, 200);
  const auto over = call("POST", "/api/products", Json{{"id", korean + "\xea\xb2\x80"}, {"modules", {"test_bright"}}}.dump());
  EXPECT_EQ(over.first, 400);
  EXPECT_NE(over.second["detail"].get<std::string>().find("at most 200"), std::string::npos) << over.second.dump();
  EXPECT_EQ(call("POST", "/api/products", Json{{"id", std::string(100, 'd')}, {"modules", {"test_bright"}}}.dump()).first,
            200);
  EXPECT_EQ(call("GET", "/products/" + std::string(300, 'e')).first, 400);
}

// A bundle that declares more than the disk holds is refused before a byte of it is unpacked,
// while the line goes on writing its history on the same disk.
TEST_F(LineGuardTest, ABundleLargerThanTheDiskIsRefusedFirst) {
  if (const auto disk = test::small_tmpfs()) {
    test::ScopedEnv small_root("OSTRA_ARTIFACTS_DIR", (*disk / "art").string());
    line.root = *disk / "art";
    test::write_frames(line.frames, {250, 250});
    line.add_product("widget", Json{{"modules", {"test_bright"}}});
    test::write_file(site_file, "io: " + line.site_io().dump() + "\n");
    ctx.init();
    server = std::make_unique<Server>(ctx, ServerOptions{"127.0.0.1", 0, "", false});
    port = server->bind();
    serving = std::thread([this] { server->serve(); });

    ASSERT_EQ(call("POST", "/runtime/start", R"({"product_id": "widget"})").first, 200);
    fire_and_wait(3, 3);
    // A 2 GiB entry that deflates to a few kilobytes.
    const std::string payload(4 << 20, '\0');
    const std::string declared = bundle("big", {{"product.json", R"({"modules": ["test_bright"]})"}, {"data.bin", payload}},
                                        {{"data.bin", std::uint64_t{2} << 30}});
    ASSERT_LT(declared.size(), 64u << 10);
    const auto [st, body] = call("POST", "/products/import", declared);
    EXPECT_EQ(st, 507) << body.dump();
    const std::string detail = body.value("detail", "");
    EXPECT_NE(detail.find("the package unpacks to 2147483"), std::string::npos) << detail;
    EXPECT_NE(detail.find("kept for the line's history"), std::string::npos) << detail;
    EXPECT_FALSE(fs::exists(line.root / "products/big"));
    for (const auto& e : fs::directory_iterator(line.root / "products"))
      EXPECT_NE(e.path().filename().string().rfind(".import-", 0), 0u) << e.path();
    fire_and_wait(3, 6);
    ASSERT_EQ(call("POST", "/runtime/stop").first, 200);
    EXPECT_EQ(ctx.result_log()->tail("widget", 100).size(), 6u) << "the history lost a line";
    return;
  }
  test::TempDir dir;
  std::string output;
  // Large enough to receive the bundle beside the reserve its transfer keeps, far too small
  // for what it declares; a tmpfs only takes the memory of what is written to it.
  const auto rc = test::rerun_in_small_tmpfs(dir / "small", 1 << 20, &output);
  if (!rc) GTEST_SKIP() << "unshare -rm with a tmpfs mount is not allowed here: a small disk not tried";
  EXPECT_EQ(*rc, 0) << output;
}

}  // namespace
}  // namespace ostra::api
