// A product's folder and the run against a real `ostra serve`: a teach from huge stored
// pictures, a teaching upload killed half-way, and a stop while the camera delivers nothing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "e2e/served.h"
#include "support/test_models.h"

namespace ostra::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A product "bottle" (the anomaly module, ten good images) with a software trigger and the
// history as the only sink; `camera` is the site's camera entry.
struct Site {
  test::TempDir dir;
  fs::path root = dir / "artifacts";
  fs::path good = root / "products/bottle/good";
  fs::path site_file = dir / "config/site.yaml";

  explicit Site(const Json& camera) {
    write_bottle(root);
    const Json io{{"camera", camera},
                  {"trigger", {{"source", "software"}}},
                  {"sinks", Json::array({Json{{"type", "record"}}})}};
    write_site(site_file, root, io);
  }
  EnvMap env() const { return server_env(site_file, dir.path()); }

  // Every entry under good/ (hidden ones and those in sub-folders too) but the ten of the start.
  std::set<std::string> added() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(good, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(good).string();
      if (rel.rfind("good", 0) != 0 || rel.find('/') != std::string::npos) out.insert(rel);
    }
    return out;
  }
};

// A /proc/<pid>/status field in KiB ("VmRSS", "VmHWM"); 0 when absent.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

// A grey PNG of `side` x `side` black pixels: a few hundred kilobytes that decode to side^2
// pixels. Written row by row, so making it costs no more than one row.
std::string black_png(int side) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string c = type + data;
    const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(c.data()),
                                                        static_cast<uInt>(c.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + c + be32(crc);
  };
  const std::string ihdr = be32(side) + be32(side) + std::string("\x08\x00\x00\x00\x00", 5);
  z_stream z{};
  deflateInit(&z, 9);
  const std::vector<unsigned char> row(static_cast<std::size_t>(side) + 1, 0);
  std::string idat;
  std::vector<unsigned char> out(1 << 16);
  for (int y = 0; y < side; ++y) {
    z.next_in = const_cast<unsigned char*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      idat.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// Six stored pictures of 16384 x 16384 (the most pixels an image may have; 768 MiB each as
// decoded) and one whose header claims more: the teach decodes one picture at a time, takes
// the backbone's features of it and lets it go, so the server stays under 1 GiB; the
// oversized one is skipped and named.
TEST(ProductStoreE2E, ATeachOfHugeStoredPicturesStaysUnderOneGiB) {
  Site site(Json{{"driver", "file"}, {"params", {{"path", fs::temp_directory_path().string()}}}});
  test::TempDir weights;
  fs::create_directories(weights / "patchcore");
  ASSERT_TRUE(test::generate_models(weights / "patchcore"));
  test::write_file(site.root / "products/bottle/product.json", R"({"modules": [{"type": "patchcore"}]})");
  const std::string huge = black_png(16384);
  for (int i = 0; i < 6; ++i) test::write_file(site.good / ("huge" + std::to_string(i) + ".png"), huge);
  std::string vast = black_png(8);
  vast.replace(16, 8, std::string("\x00\x00\x4e\x20\x00\x00\x4e\x20", 8));  // 20000 x 20000
  test::write_file(site.good / "vast.png", vast);

  EnvMap env = site.env();
  env["OSTRA_WEIGHTS_DIR"] = weights.path().string();
  Served s({"--port", "0"}, env);
  ASSERT_GT(s.port(), 0) << s.output();
  const long before = status_kib(s.pid(), "VmRSS");
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), status_kib(s.pid(), "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto [status, body] = s.call("POST", "/api/products/bottle/teach", "", {}, 600);
  done = true;
  sampler.join();
  const long hwm = status_kib(s.pid(), "VmHWM");
  std::printf("teach of 6 stored pictures of 16384 x 16384: server RSS peak %ld KiB, high-water mark %ld KiB (%ld "
              "KiB before)\n", peak.load(), hwm, before);
  ASSERT_EQ(status, 200) << body.dump() << s.output();
  EXPECT_EQ(body["good_images"], 16);
  EXPECT_EQ(body["skipped_images"], (Json{"good/vast.png"}));
  // A sanitizer maps its shadow beside every page the server touches (about six times its
  // size here): the bound grows with it and still lies far below six pictures held at once.
  const long bound_kib = (test::kSanitized ? 8l : 1l) << 20;
  EXPECT_LT(hwm, bound_kib) << "the teach took the server to " << hwm << " KiB";
}

// An upload of twenty large (but small to send) pictures is killed with the server once some
// of them are stored: none of the batch is among the teaching images, and what the killed
// upload left is gone after the next start.
TEST(ProductStoreE2E, AKilledUploadLeavesNothingOfItsBatch) {
  const fs::path frames = fs::temp_directory_path();
  Site site(Json{{"driver", "file"}, {"params", {{"path", frames.string()}}}});
  std::vector<unsigned char> picture;
  cv::imencode(".png", cv::Mat(4096, 4096, CV_8UC1, cv::Scalar(0)), picture);
  const std::string boundary = "----batch";
  std::string body;
  for (int i = 0; i < 20; ++i)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big" +
            std::to_string(i) + ".png\"\r\n\r\n" + std::string(picture.begin(), picture.end()) + "\r\n";
  body += "--" + boundary + "--\r\n";
  {
    Served s({"--port", "0"}, site.env());
    ASSERT_GT(s.port(), 0) << s.output();
    std::thread uploader([&] {
      httplib::Client c("127.0.0.1", s.port());
      c.set_read_timeout(60);
      c.Post("/api/products/bottle/images/good", body, "multipart/form-data; boundary=" + boundary);
    });
    // Killed once at least two pictures of the batch are on the disk.
    const bool caught = test::wait_until(
        [&] {
          std::size_t files = 0;
          for (const auto& name : site.added()) files += name.size() > 4 && name.ends_with(".png");
          return files >= 2;
        },
        std::chrono::seconds(30));
    s.stop(SIGKILL);
    uploader.join();
    ASSERT_TRUE(caught) << "the upload stored nothing in 30 s";
  }
  for (const auto& name : site.added())
    EXPECT_EQ(name.front(), '.') << "the killed upload left " << name << " among the teaching images";

  Served next({"--port", "0"}, site.env());
  ASSERT_GT(next.port(), 0) << next.output();
  EXPECT_EQ(next.call("GET", "/api/products/bottle/images/good").second["images"].size(), 10u);
  EXPECT_TRUE(site.added().empty()) << "left after the next start: " << *site.added().begin();
}

// A drop folder that receives nothing, with a 30 s grab wait: a stop while a trigger waits
// for its frame answers within 2 s instead of after the camera's wait.
TEST(ProductStoreE2E, AStopIsPromptWhileTheCameraDeliversNothing) {
  test::TempDir drop;
  Site site(Json{{"driver", "drop_folder"}, {"params", {{"path", drop.path().string()}, {"timeout_s", 30}}}});
  Served s({"--port", "0"}, site.env());
  ASSERT_GT(s.port(), 0) << s.output();
  ASSERT_EQ(s.call("POST", "/api/runtime/start", R"({"product_id": "bottle"})").first, 200) << s.output();
  ASSERT_EQ(s.call("POST", "/api/runtime/trigger", "{}").first, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the grab is waiting now
  const auto t0 = Clock::now();
  const auto [status, body] = s.call("POST", "/api/runtime/stop", "", {}, 40);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["status"], "stopped");
  EXPECT_LT(took, 2.0) << "the stop took " << took << " s";
  EXPECT_FALSE(s.call("GET", "/api/runtime/status").second["running"].get<bool>());
}

}  // namespace
}  // namespace ostra::e2e
