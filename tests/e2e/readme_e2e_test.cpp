// The README's walk-through as a new user meets it: its shell blocks, pasted in order into two
// terminals in a fresh home folder, against the built server on loopback. The test plays both
// terminals: the first runs the blocks up to the server and, after Ctrl-C, the ones after it;
// the second runs the blocks that begin with "# second terminal".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "e2e/served.h"

namespace ostra::e2e {
namespace {

const fs::path kSourceDir = fs::path(OSTRA_TOOLS_SOURCE_DIR).parent_path();

// The ```sh blocks of the README section headed `title`, in order.
std::vector<std::string> shell_blocks(const std::string& title) {
  std::ifstream in(kSourceDir / "README.md");
  std::vector<std::string> blocks;
  std::string line, block;
  bool in_section = false, in_block = false;
  while (std::getline(in, line)) {
    if (!in_block && line.rfind("## ", 0) == 0) in_section = line == "## " + title;
    if (!in_section) continue;
    if (!in_block && line == "```sh") {
      in_block = true;
      block.clear();
    } else if (in_block && line == "```") {
      in_block = false;
      blocks.push_back(block);
    } else if (in_block) {
      block += line + "\n";
    }
  }
  return blocks;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A port nobody listens on right now (the walk-through's 8000 may be taken on this machine).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A terminal: bash running `script` (stopping at the first failing command) in `cwd`, its
// output collected line by line.
class Terminal {
 public:
  Terminal(const std::string& script, const fs::path& cwd, EnvMap env) {
    ChildOptions o;
    o.argv = {"/bin/bash", "-e", "-c", script};
    o.cwd = cwd;
    o.env = std::move(env);
    child_ = std::make_unique<ChildProcess>(o);
    reader_ = std::thread([this] {
      while (auto line = child_->read_line()) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(*line);
      }
    });
  }
  ~Terminal() {
    child_->terminate();
    child_->wait_for(std::chrono::seconds(10));
    if (reader_.joinable()) reader_.join();
  }

  std::optional<int> finished(std::chrono::seconds limit) {
    auto code = child_->wait_for(limit);
    if (code && reader_.joinable()) reader_.join();  // the output is whole once the child is gone
    return code;
  }
  // Ctrl-C: SIGINT to the terminal's foreground group.
  void interrupt() { ::kill(-child_->pid(), SIGINT); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::string output() {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

TEST(Readme, TheWalkThroughRunsAsWritten) {
  const std::vector<std::string> blocks = shell_blocks("Walk-through");
  ASSERT_GE(blocks.size(), 4u) << "no walk-through blocks in " << (kSourceDir / "README.md");
  test::TempDir home;
  // A checkout whose scripts/ostra finds the server already built (nothing is set up or built).
  const fs::path checkout = home / "checkout";
  fs::create_directories(checkout / "scripts");
  fs::copy_file(kSourceDir / "scripts/ostra", checkout / "scripts/ostra");
  EnvMap env = environment_copy();
  for (auto it = env.begin(); it != env.end();)
    it = it->first.rfind("OSTRA_", 0) == 0 || it->first.rfind("XDG_", 0) == 0 ? env.erase(it) : std::next(it);
  env["HOME"] = home.path().string();
  env["OSTRA_BUILD_DIR"] = OSTRA_BINARY_DIR;

  const std::string port = std::to_string(free_port());
  std::string first, serve_line;
  std::vector<std::string> second;
  for (const auto& b : blocks) {
    const std::string block = replace_all(b, "8000", port);
    if (block.rfind("# second terminal", 0) == 0) second.push_back(block);
    else first += block;
    if (block.find(" serve ") != std::string::npos) serve_line = block;
  }
  ASSERT_FALSE(serve_line.empty()) << "no block starts the server";

  Terminal one(first, checkout, env);
  httplib::Client http("127.0.0.1", std::stoi(port));
  http.set_connection_timeout(2);
  ASSERT_TRUE(test::wait_until([&] { return one.output().find("ostra serving on") != std::string::npos ||
                                            one.finished(std::chrono::seconds(0)).has_value(); },
                               std::chrono::seconds(60)))
      << one.output();
  ASSERT_NE(one.output().find("ostra serving on http://127.0.0.1:" + port), std::string::npos) << one.output();

  std::vector<std::string> replies;
  int triggered = 0;
  for (const auto& block : second) {
    Terminal two(block, home.path(), env);
    ASSERT_EQ(two.finished(std::chrono::seconds(60)), 0) << block << two.output();
    for (const auto& line : two.lines()) {
      replies.push_back(line);
      if (line == R"({"status":"triggered"})") ++triggered;
    }
    // The reader of the README takes a moment before the next block: the frames fired so far
    // are inspected by then.
    test::wait_until([&] {
      auto r = http.Get("/api/runtime/status");
      return r && Json::parse(r->body, nullptr, false).value("inspected", -1) >= triggered;
    }, std::chrono::seconds(20));
  }
  std::string all;
  for (const auto& r : replies) all += r + "\n";
  // One reply per line, each a whole JSON document.
  for (const auto& r : replies) EXPECT_FALSE(Json::parse(r, nullptr, false).is_discarded()) << all;
  EXPECT_EQ(triggered, 8) << all;
  int ng = 0, records = 0;
  for (const auto& r : replies) {
    const Json j = Json::parse(r, nullptr, false);
    if (!j.is_array()) continue;
    for (const auto& rec : j) {
      ++records;
      ng += rec.value("verdict", "") == "NG";
    }
  }
  EXPECT_EQ(records, 8) << all;
  EXPECT_EQ(ng, 2) << all;  // frames 3 and 6

  one.interrupt();
  EXPECT_EQ(one.finished(std::chrono::seconds(60)), 0) << one.output();
  EXPECT_TRUE(fs::exists(home / "ostra-demo/artifacts/products/bottle-copy/product.json")) << one.output();
}

}  // namespace
}  // namespace ostra::e2e
