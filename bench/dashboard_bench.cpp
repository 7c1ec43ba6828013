// The dashboard's cost to the server, on a real `ostra serve` (the ostra binary beside this
// program) replaying a folder through a taught anomaly product:
//   server CPU time during a paced run (default 60 s at 5 triggers/s) with the Run screen open
//   in headless Chromium, over the same run without a browser (the mean of one run before and
//   one after, so a drift of machine load hits both sides): <= 1.05
//   bytes the browser's first load of the page transfers (document, scripts, styles): <= 300 KB
//   server CPU while idle (no run) with the dashboard open in 5 tabs, each reading the run
//   status once a second, as a share of one core, beside the same idle time without a page:
//   <= 1 % of a core. The server keeps alarms meanwhile (a run of an untaught product raised a
//   row of ERRORs), so every status read carries them and every tab shows them.
// Usage: bench_dashboard_bench [seconds] [triggers per second]
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ostra/core/json.h"
#include "ostra/core/subprocess.h"

namespace fs = std::filesystem;
using namespace ostra;
using Clock = std::chrono::steady_clock;

namespace {

// A child whose output lines are gathered by a thread of its own.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    ChildOptions o;
    o.argv = std::move(argv);
    child_ = std::make_unique<ChildProcess>(o);
    reader_ = std::thread([this] {
      while (auto line = child_->read_line()) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(*line);
      }
    });
  }
  ~Child() {
    child_->terminate();
    child_->wait_for(std::chrono::seconds(10));
    reader_.join();
  }
  // The first match of `pattern` in the output, waiting at most `limit`; empty when none came.
  std::string wait_for(const std::regex& pattern, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_) {
          std::smatch m;
          if (std::regex_search(l, m, pattern)) return m[1];
        }
      }
      if (child_->poll()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  pid_t pid() const { return child_->pid(); }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// User plus system CPU seconds of process `pid` so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

cv::Mat part(int light, bool defect) {
  cv::Mat img(128, 128, CV_8UC3);
  for (int x = 0; x < 128; ++x) img.col(x).setTo(cv::Scalar::all(60 + x + light));
  if (defect) cv::rectangle(img, cv::Rect(40, 50, 30, 30), cv::Scalar::all(250), cv::FILLED);
  return img;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

bool post(httplib::Client& c, const std::string& path, const std::string& body) {
  auto r = c.Post(path, body, "application/json");
  if (!r || r->status != 200) {
    std::fprintf(stderr, "POST %s failed: %s\n", path.c_str(), r ? r->body.c_str() : "no answer");
    return false;
  }
  return true;
}

// Server CPU seconds over `seconds` of triggers at `rate` per second during a run.
double paced_run(httplib::Client& c, pid_t server, int seconds, double rate) {
  const double before = cpu_seconds(server);
  const auto start = Clock::now();
  const auto period = std::chrono::duration<double>(1.0 / rate);
  for (int n = 0; Clock::now() - start < std::chrono::seconds(seconds); ++n) {
    post(c, "/runtime/trigger", "{}");
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * (n + 1)));
  }
  return cpu_seconds(server) - before;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const double rate = argc > 2 ? std::atof(argv[2]) : 5.0;
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path dir = fs::temp_directory_path() / ("dashboard_bench_" + std::to_string(getpid()));
  const fs::path product = dir / "artifacts/products/bottle";
  for (int i = 0; i < 10; ++i) {
    fs::create_directories(product / "good");
    cv::imwrite((product / "good" / ("good" + std::to_string(i) + ".png")).string(), part(i - 4, false));
  }
  fs::create_directories(dir / "frames");
  for (int f = 1; f <= 8; ++f)
    cv::imwrite((dir / "frames" / ("frame" + std::to_string(f) + ".png")).string(), part(f % 4 - 2, f == 3 || f == 6));
  write(product / "product.json", R"({"modules": ["anomaly"]})");
  write(dir / "artifacts/products/untaught/product.json", R"({"modules": ["anomaly"]})");
  write(dir / "site.yaml", "site:\n  artifacts_dir: " + (dir / "artifacts").string() +
                               "\nio:\n  camera: {driver: file, params: {path: " + (dir / "frames").string() +
                               "}}\n  trigger: {source: software}\n  sinks: [{type: record}]\n");
  setenv("OSTRA_CONFIG", (dir / "site.yaml").c_str(), 1);
  setenv("OSTRA_CONFIG_DIR", (dir / "config").c_str(), 1);
  setenv("OSTRA_CACHE_DIR", (dir / "cache").c_str(), 1);
  unsetenv("OSTRA_TOKEN");

  int code = 1;
  {
    Child server({(here / "ostra").string(), "serve", "--port", "0"});
    const std::string port = server.wait_for(std::regex(R"(ostra serving on http://[^:]+:(\d+))"), std::chrono::seconds(60));
    if (port.empty()) {
      std::fprintf(stderr, "the server did not start:\n%s", server.output().c_str());
      return 1;
    }
    httplib::Client c("127.0.0.1", std::stoi(port));
    c.set_read_timeout(120);
    if (!post(c, "/products/bottle/teach", "")) return 1;
    const std::string start = R"({"product_id": "bottle"})";

    std::printf("paced runs of %d s at %.1f triggers/s\n", seconds, rate);
    if (!post(c, "/runtime/start", start)) return 1;
    const double alone_before = paced_run(c, server.pid(), seconds, rate);
    post(c, "/runtime/stop", "");

    double watched = 0;
    std::string loaded;
    {
      // The run is active before the page opens, so the Run screen polls from its first moment.
      if (!post(c, "/runtime/start", start)) return 1;
      Child browser({"/usr/bin/python3", std::string(OSTRA_SOURCE_DIR) + "/tests/e2e/dashboard_browser.py", "watch",
                     "http://127.0.0.1:" + port + "/#run", (dir / "shots").string(), std::to_string(seconds + 120)});
      loaded = browser.wait_for(std::regex(R"(LOADED (\d+))"), std::chrono::seconds(120));
      if (loaded.empty()) {
        std::fprintf(stderr, "the browser did not open the page:\n%s", browser.output().c_str());
        return 1;
      }
      watched = paced_run(c, server.pid(), seconds, rate);
      post(c, "/runtime/stop", "");
    }

    if (!post(c, "/runtime/start", start)) return 1;
    const double alone_after = paced_run(c, server.pid(), seconds, rate);
    post(c, "/runtime/stop", "");

    // Alarms the server keeps until acknowledged: a row of ERRORs from a product never taught.
    if (!post(c, "/runtime/start", R"({"product_id": "untaught"})")) return 1;
    for (int i = 0; i < 8; ++i) post(c, "/runtime/trigger", "{}");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    post(c, "/runtime/stop", "");
    std::size_t alarms = 0;
    if (auto r = c.Get("/runtime/status"); r && r->status == 200) {
      const Json status = Json::parse(r->body, nullptr, false);
      if (status.is_object() && status.contains("alarms") && status["alarms"].is_array()) alarms = status["alarms"].size();
    }
    std::printf("alarms kept by the server while idle: %zu\n", alarms);

    // Idle: no run, the page open in 5 tabs, against the same time with no page open.
    const auto idle_cpu = [&](int tabs) {
      std::unique_ptr<Child> browser;
      if (tabs > 0) {
        browser = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/python3", std::string(OSTRA_SOURCE_DIR) + "/tests/e2e/dashboard_browser.py", "watch",
            "http://127.0.0.1:" + port + "/#run", (dir / "shots").string(), std::to_string(seconds + 120),
            std::to_string(tabs)});
        if (browser->wait_for(std::regex(R"(LOADED (\d+))"), std::chrono::seconds(180)).empty()) {
          std::fprintf(stderr, "the browser did not open the tabs:\n%s", browser->output().c_str());
          return -1.0;
        }
      }
      const double before = cpu_seconds(server.pid());
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      return 100.0 * (cpu_seconds(server.pid()) - before) / seconds;
    };
    const double idle_alone = idle_cpu(0);
    const double idle_tabs = idle_cpu(5);
    if (idle_tabs < 0) return 1;

    const double alone = (alone_before + alone_after) / 2;
    const double ratio = watched / alone;
    const double kb = std::stod(loaded) / 1024.0;
    std::printf("server CPU without the page: %.2f s and %.2f s (mean %.2f s)\n", alone_before, alone_after, alone);
    std::printf("server CPU with the Run screen open: %.2f s\n", watched);
    std::printf("ratio with / without: %.3f (target <= 1.05)  %s\n", ratio, ratio <= 1.05 ? "PASS" : "FAIL");
    std::printf("first page load: %.1f KB (target <= 300 KB)  %s\n", kb, kb <= 300 ? "PASS" : "FAIL");
    std::printf("idle server CPU over %d s: %.3f %% of a core without the page, %.3f %% with 5 tabs open "
                "(target <= 1 %%)  %s\n",
                seconds, idle_alone, idle_tabs, idle_tabs <= 1.0 ? "PASS" : "FAIL");
    code = ratio <= 1.05 && kb <= 300 && idle_tabs <= 1.0 ? 0 : 2;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}
