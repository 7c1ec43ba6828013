// `ostra io trigger` against HTTP servers in this process: what it sends, and how it reports
// each kind of answer.
#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>
#include <thread>

#include "cli/io_run.h"

namespace ostra {
namespace {

using test::Outcome;

// Runs the trigger command as a child process and checks its exit code, its output streams and the
// request that reached a server in this process. TriggerServer handles the POST on another thread:
// it stores and counts the request under a mutex, then lets the test's callback fill in the
// answer. Because storing comes before answering, last() and count() already reflect a run once
// its reply is back. The last test uses a port without a listener instead.
test::Outcome trigger(const std::string& args, const std::string& env = "") {
  return test::run_ostra("io trigger " + args, env);
}

// A server on a free loopback port answering the trigger route as `answer` says, keeping the
// last request it got.
class TriggerServer {
 public:
  explicit TriggerServer(std::function<void(const httplib::Request&, httplib::Response&)> answer) {
    // The leading .* accepts a prefix, so /api/runtime/trigger lands here too and the test can
    // look at the path that was sent.
    server_.Post(R"(.*/runtime/trigger)", [this, answer](const httplib::Request& req, httplib::Response& res) {
      {
        // The inner block ends the lock before answer runs, so the callback does not hold up
        // last() or count().
        std::lock_guard lock(mutex_);
        last_ = req;
        ++count_;
      }
      answer(req, res);
    });
    // Binding comes before the thread starts, so the port is known by the time url() is called and
    // listen_after_bind has a socket to serve.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    test::wait_until([this] { return server_.is_running(); }, std::chrono::seconds(10));
  }
  ~TriggerServer() {
    // stop() makes listen_after_bind return, which lets join() finish. The join must come before
    // the members go: destroying a thread that is still joinable ends the process.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Request last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  httplib::Request last_;  // guarded by mutex_
  int count_ = 0;          // guarded by mutex_
};

TEST(IoTrigger, SendsTheMetadataAsPythonWritesIt) {
  TriggerServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status": "triggered"})", "application/json");
  });
  Outcome r = trigger("--url " + server.url() + " --meta batch=A7 --meta count=3 --meta ok=true");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[ok] triggered  " + server.url() + "/runtime/trigger\n");
  const httplib::Request got = server.last();
  // Compared as text, so member order and the spaces after colons and commas count, and 3 and true
  // must arrive without quotes.
  EXPECT_EQ(got.body, R"({"batch": "A7", "count": 3, "ok": true})");
  EXPECT_EQ(got.get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(got.has_header("Authorization"));

  // Trailing slashes go, a path stays in front of the route, no metadata is {}; non-ASCII
  // and reals as Python's json writes them.
  Outcome prefixed = trigger("--url " + server.url() + "/api/// --meta 'name=é' --meta r=1e3");
  EXPECT_EQ(prefixed.out, "[ok] triggered  " + server.url() + "/api/runtime/trigger\n");
  EXPECT_EQ(server.last().path, "/api/runtime/trigger");
  EXPECT_EQ(server.last().body, R"({"name": "\u00e9", "r": 1000.0})");
  EXPECT_EQ(trigger("--url " + server.url()).code, 0);
  EXPECT_EQ(server.last().body, "{}");
}

TEST(IoTrigger, NonFiniteMetadataIsRefusedBeforeSending) {
  TriggerServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  for (const char* value : {"nan", "-Infinity", "inf"}) {
    Outcome r = trigger("--url " + server.url() + " --meta x=" + value);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[!!] --meta x: not a finite number\n");
  }
  // Zero requests shows the refusal came before sending; the run below reaches the same server, so
  // the zero is not due to a dead one.
  EXPECT_EQ(server.count(), 0);
  Outcome fired = trigger("--url " + server.url());
  EXPECT_EQ(fired.out, "[ok] fired  " + server.url() + "/runtime/trigger\n");  // no status member
}

TEST(IoTrigger, TokenOnlyWhenGivenAndNeverPrinted) {
  TriggerServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer s3cret") {
      res.status = 401;
      res.set_content(R"({"detail": "missing or wrong token"})", "application/json");
      return;
    }
    res.set_content(R"({"status": "triggered"})", "application/json");
  });
  Outcome without = trigger("--url " + server.url());
  EXPECT_EQ(without.code, 1);
  EXPECT_EQ(without.err, "[!!] 401: missing or wrong token\n");
  // The variable is set after run_ostra's unset, so the child does have it, and the 401 shows that
  // it went unused.
  Outcome from_env = trigger("--url " + server.url(), "OSTRA_TOKEN=s3cret");
  EXPECT_EQ(from_env.err, "[!!] 401: missing or wrong token\n");  // the environment is not read
  Outcome with = trigger("--url " + server.url() + " --token s3cret");
  EXPECT_EQ(with.code, 0) << with.err;
  EXPECT_EQ((with.out + with.err).find("s3cret"), std::string::npos);
}

TEST(IoTrigger, ErrorAnswersShowTheirDetail) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {409, R"({"detail": {"message": "m"}})", "[!!] 409: m\n"},
      {409, R"({"detail": "no run is active"})", "[!!] 409: no run is active\n"},
      {400, R"({"detail": {"code": 7}})", "[!!] 400: {'code': 7}\n"},
      {502, "<html><body>Bad gateway</body></html>", "[!!] 502: <html><body>Bad gateway</body></html>\n"},
      {500, "", "[!!] 500: \n"},
      {500, "caf\xff", "[!!] 500: caf\xef\xbf\xbd\n"},  // an invalid byte becomes U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // c is captured by reference, which holds because the server is destroyed at the end of the
    // same loop turn. All rows go out as text/plain, so the detail has to be found from the body
    // and not from the content type.
    TriggerServer server([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    Outcome r = trigger("--url " + server.url());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want);
  }
}

TEST(IoTrigger, NoServerGivesTheTwoCannotReachLines) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::free_port());
  Outcome r = trigger("--url " + url + " --timeout 0.5");
  EXPECT_EQ(r.code, 1);
  // rfind from position 0 can match only at the start, so this is a prefix test; the reason that
  // follows the colon is left unchecked.
  EXPECT_EQ(r.err.rfind("[!!] cannot reach " + url + "/runtime/trigger: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\n        is `ostra serve` running there?\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace ostra
