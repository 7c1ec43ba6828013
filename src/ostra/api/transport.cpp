// The HTTP transport's accepting side: new connections offered to admission (or made to wait
// in the slow lane, or turned away with a 503 once their request has come), the sweep that
// holds every live connection to its deadline, the streamed handlers' turns, and the public
// Transport. One connection's I/O is in session.cpp, framing in http_framing, admission in
// admission, the worker pool in worker_pool.
#include "ostra/api/transport.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ostra/api/http_framing.h"
#include "ostra/api/limits.h"
#include "ostra/api/transport_impl.h"
#include "ostra/core/errors.h"
#include "ostra/core/logging.h"

namespace ostra::api {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using connection::reset_and_close;
using connection::ticks_now;
using namespace framing;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.server");
  return logger;
}

// Evicted connections not closed (nor answering) yet at most before accepting waits for the I/O
// threads: each holds a descriptor. Each is under a deadline, so the wait always ends.
constexpr int CLOSING_AT_MOST = 32;
// How long a connection turned away at the accept, before its request head came, may take to
// send it: then it is answered 503 (or, asking for the trigger, looked at again), not reset.
// At most REFUSING_AT_MOST wait; beyond, the oldest is closed.
constexpr auto REFUSE_WAIT = std::chrono::milliseconds(250);
constexpr std::size_t REFUSING_AT_MOST = 64;

std::mutex g_stats_mutex;
Transport::Impl* g_current = nullptr;  // guarded by g_stats_mutex

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The key of a client address for the per-address cap (an IPv4 client seen through an IPv6
// socket counts as its IPv4 address).
std::string address_key(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace

void Transport::Impl::accept() {
  if (closing.load() > CLOSING_AT_MOST) {
    auto timer = std::make_shared<asio::steady_timer>(accept_ioc, std::chrono::milliseconds(2));
    timer->async_wait([this, timer](beast::error_code) {
      if (!stopping) accept();
    });
    return;
  }
  acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec == asio::error::no_descriptors || ec.value() == EMFILE || ec.value() == ENFILE) {
      // Out of descriptors: wait a moment instead of spinning on the same failure.
      auto timer = std::make_shared<asio::steady_timer>(accept_ioc, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](beast::error_code) {
        if (!stopping) accept();
      });
      return;
    }
    if (!ec) admit(std::move(socket));
    accept();
  });
}

// Closes, four times a second, the connections whose deadline has passed: every live one,
// whatever admission thinks of it.
void Transport::Impl::sweep() {
  sweeper->expires_after(std::chrono::milliseconds(250));
  sweeper->async_wait([this](beast::error_code ec) {
    if (ec || stopping) return;
    for (const auto& c : deadlines.overdue(ticks_now())) c->expire();
    sweep();
  });
}

void Transport::Impl::close_evicted(const std::vector<Admission::Id>& ids) {
  for (const Admission::Id id : ids) {
    ++evicted;
    if (auto c = deadlines.find(id)) {
      connection::evict_session(*c);
    }
  }
}

void Transport::Impl::Waiting::look() {
  if (whole) return;
  const int fd = socket.native_handle();
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) return;  // silent: nothing to copy
  char start[2048];  // a trigger's head fits; a longer one waits its turn like any other
  const ssize_t n = ::recv(fd, start, sizeof start, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return;
  const std::string_view got(start, static_cast<std::size_t>(n));
  whole = got.find("\r\n\r\n") != std::string_view::npos;
  trigger = whole && asks_trigger(got);
}

void Transport::Impl::admit(tcp::socket socket) {
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return reset_and_close(socket);  // gone already
  std::string address = address_key(peer.address());
  socket.set_option(tcp::no_delay(true), ec);  // a trigger reply must not wait for a delayed ACK
  socket.set_option(asio::socket_base::send_buffer_size(limits::SEND_BUFFER_BYTES), ec);
  if (admission->slowed(address, Clock::now())) return defer(std::move(socket), std::move(address));
  Waiting w{std::move(socket), std::move(address)};
  w.look();
  take(std::move(w.socket), std::move(w.address), w.whole);
}

void Transport::Impl::take(tcp::socket socket, std::string address, bool whole) {
  auto stamp = std::make_unique<Admission::Stamp>(ticks_now());
  const Admission::Opened opened = admission->open(
      address, *stamp, whole ? Admission::Arrival::whole_head : Admission::Arrival::nothing, Clock::now());
  close_evicted(opened.evicted);
  if (!opened.id) {
    ++refused;
    // A request not here yet may still come within a moment: it is answered then, not reset.
    if (!whole) return refuse_later(std::move(socket), std::move(address), true);
    return turn_away(socket);
  }
  connection::start_session(*this, std::move(socket), *opened.id, std::move(stamp));
}

void Transport::Impl::turn_away(tcp::socket& socket) {
  // Its request, when it has come, is answered; one still on its way meets a closed connection.
  thread_local std::vector<char> peeked;
  const int fd = socket.native_handle();
  if (!whole_head_waiting(fd, peeked)) return reset_and_close(socket);
  // What came is taken off (a close over unread bytes would reset the answer away).
  while (::recv(fd, peeked.data(), peeked.size(), MSG_DONTWAIT) > 0) {
  }
  Request req;
  Response res = side.error(503, "the server is busy - try again in a moment");
  res.set_header("Retry-After", std::to_string(limits::RETRY_AFTER_SECONDS));
  side.finish(req, res);
  std::string text;
  format_head(text, res.status, res.headers, res.fixed_fields, res.body.size(), false, true);
  text += res.body;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);  // fits an empty send buffer
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

void Transport::Impl::refuse_later(tcp::socket socket, std::string address, bool again) {
  if (refusing.size() >= REFUSING_AT_MOST) {
    reset_and_close(refusing.front().socket);
    refusing.pop_front();
  }
  Waiting w{std::move(socket), std::move(address)};
  w.again = again;
  refusing.push_back(std::move(w));
  if (refusing.size() == 1 && slow_lane.empty()) pace_waiting();
}

void Transport::Impl::defer(tcp::socket socket, std::string address) {
  Waiting d{std::move(socket), std::move(address)};
  d.look();
  if (d.trigger) return take(std::move(d.socket), std::move(d.address), true);
  ++deferred;
  if (slow_lane.size() >= limits::SLOW_LANE) {
    // As last looked at by the pace (every limits::SLOW_LANE_PACE): a flood's every new
    // connection must not cost a look at each one waiting.
    std::vector<Admission::Waiting> lane;
    lane.reserve(slow_lane.size());
    for (const auto& w : slow_lane) lane.push_back({w.since, w.whole, w.trigger});
    auto out = std::next(slow_lane.begin(), static_cast<long>(Admission::lane_overflow(lane, Clock::now())));
    Waiting gone = std::move(*out);
    slow_lane.erase(out);
    if (gone.trigger) {
      take(std::move(gone.socket), std::move(gone.address), true);
    } else {
      ++refused;
      // One whose request has not come yet is answered once it does, like any turned away.
      if (gone.whole) turn_away(gone.socket);
      else refuse_later(std::move(gone.socket), std::move(gone.address), false);
    }
  }
  slow_lane.push_back(std::move(d));
  if (slow_lane.size() == 1 && refusing.empty()) pace_waiting();
}

// Every limits::SLOW_LANE_PACE: takes from the slow lane each trigger at once and one other
// connection (admission's choice), and offers the connections turned away at the accept whose
// whole request head has come a slot once more (a whole head may take more than a newcomer
// without one), answering 503 those it finds none for, and those pushed out of the slow lane.
void Transport::Impl::pace_waiting() {
  slow_timer->expires_after(limits::SLOW_LANE_PACE);
  slow_timer->async_wait([this](beast::error_code ec) {
    if (ec || stopping) return;
    std::vector<Waiting> now;
    if (!slow_lane.empty()) {
      std::vector<Admission::Waiting> lane;
      for (auto it = slow_lane.begin(); it != slow_lane.end();) {
        it->look();
        if (it->trigger) {
          now.push_back(std::move(*it));
          it = slow_lane.erase(it);
          continue;
        }
        lane.push_back({it->since, it->whole, it->trigger});
        ++it;
      }
      if (!lane.empty()) {
        auto next = std::next(slow_lane.begin(), static_cast<long>(Admission::lane_next(lane)));
        now.push_back(std::move(*next));
        slow_lane.erase(next);
      }
    }
    const auto at = Clock::now();
    for (auto it = refusing.begin(); it != refusing.end();) {
      it->look();
      if (it->trigger || (it->whole && it->again)) {
        now.push_back(std::move(*it));  // what its head shows may take a slot now
      } else if (it->whole) {
        turn_away(it->socket);
      } else if (at - it->since < REFUSE_WAIT) {
        ++it;
        continue;
      } else {
        reset_and_close(it->socket);  // silent: nothing to answer
      }
      it = refusing.erase(it);
    }
    for (auto& d : now) take(std::move(d.socket), std::move(d.address), d.whole);
    if (!slow_lane.empty() || !refusing.empty()) pace_waiting();
  });
}

bool Transport::Impl::queue_streamed(const std::shared_ptr<connection::Session>& s) {
  {
    std::lock_guard<std::mutex> lock(streamed_mutex);
    if (streamed_running >= limits::STREAMED_AT_ONCE) {
      if (streamed_waiting.size() >= limits::WORKER_QUEUE) return false;
      streamed_waiting.push_back(s);
      return true;
    }
    ++streamed_running;
  }
  if (pool->try_post(streamed_task(s))) return true;
  streamed_done();  // its turn goes to the next one waiting
  return false;
}

void Transport::Impl::streamed_done() {
  std::shared_ptr<connection::Session> next;
  {
    std::lock_guard<std::mutex> lock(streamed_mutex);
    if (streamed_waiting.empty()) {
      --streamed_running;
      return;
    }
    next = std::move(streamed_waiting.front());
    streamed_waiting.pop_front();
  }
  // Its turn came: it waits for a thread like a reply under way, beyond the queue's bound.
  pool->post(streamed_task(std::move(next)));
}

std::function<void()> Transport::Impl::streamed_task(std::shared_ptr<connection::Session> s) {
  return [this, s = std::move(s)] {
    connection::handle_streamed(*s);
    streamed_done();
  };
}

// The budget with the live counters of one transport; any thread.
HttpStats http_stats_of(Transport::Impl& impl) {
  HttpStats s = impl.budget;
  s.open_connections = impl.admission->listed();
  s.evicted = impl.evicted;
  s.refused = impl.refused;
  s.deferred = impl.deferred;
  s.busy = impl.busy;
  return s;
}

std::optional<HttpStats> current_http_stats() {
  std::lock_guard<std::mutex> lock(g_stats_mutex);
  if (!g_current) return std::nullopt;
  return http_stats_of(*g_current);
}

Transport::Transport(RequestSide& side, const Router& router) : impl_(std::make_unique<Impl>(side, router)) {
  // The line and HTTP share one descriptor table: raise the soft limit as far as allowed, keep
  // the line's share back, and let HTTP have what is left, up to its own cap.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  auto& b = impl_->budget;
  b.descriptor_limit = rl.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : rl.rlim_cur;
  b.descriptors_at_start = open_descriptors();
  b.line_reserve = limits::LINE_DESCRIPTOR_RESERVE;
  const std::uint64_t used = b.descriptors_at_start + b.line_reserve + 8;  // + the server's own (listener, epoll)
  const std::uint64_t left = b.descriptor_limit > used ? b.descriptor_limit - used : 0;
  b.max_connections = std::clamp<std::uint64_t>(left, limits::MIN_CONNECTIONS, limits::MAX_CONNECTIONS);
  impl_->admission = std::make_unique<Admission>(b.max_connections);
}

Transport::~Transport() {
  stop();
  std::lock_guard<std::mutex> run(impl_->run_mutex);  // run() has returned
  {
    std::lock_guard<std::mutex> lock(g_stats_mutex);
    if (g_current == impl_.get()) g_current = nullptr;
  }
  if (impl_->pool) impl_->pool->stop();
}

int Transport::bind(const std::string& host, int port) {
  auto& i = *impl_;
  const std::string fail = "cannot listen on " + host + ":" + std::to_string(port) +
                           " - the port is taken or the address is not one of this PC's; choose another --port or "
                           "--host";
  beast::error_code ec;
  tcp::resolver resolver(i.ioc);
  const std::string h = host.size() >= 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  auto results = resolver.resolve(h, std::to_string(port), tcp::resolver::passive, ec);
  if (ec || results.empty()) throw RuntimeError(fail);
  const tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor acc(i.accept_ioc);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) {
    // Inherited by every accepted connection (it is agreed in the handshake). Where the
    // system refuses it, long replies on loopback are slow, nothing else.
    const int segment = limits::MAX_SEGMENT_BYTES;
    if (::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) != 0)
      log()->warn("the segment size cannot be bounded ({}): long replies to local clients may be slow",
                  std::strerror(errno));
  }
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw RuntimeError(fail);
  i.port = acc.local_endpoint().port();
  i.host = host;
  i.acceptor.emplace(std::move(acc));
  log()->info("HTTP connections at most {} (descriptor limit {}, {} open at start, {} kept for the line)",
              i.budget.max_connections, i.budget.descriptor_limit, i.budget.descriptors_at_start, i.budget.line_reserve);
  return i.port;
}

bool Transport::run() {
  auto& i = *impl_;
  std::lock_guard<std::mutex> run(i.run_mutex);
  if (i.stopping) return true;
  if (!i.acceptor) return false;
  {
    std::lock_guard<std::mutex> lock(g_stats_mutex);
    g_current = impl_.get();
  }
  if (!i.pool) i.pool = std::make_unique<WorkerPool>(limits::WORKER_THREADS, limits::WORKER_QUEUE);
  auto guard = asio::make_work_guard(i.ioc);
  auto accept_guard = asio::make_work_guard(i.accept_ioc);
  i.sweeper.emplace(i.ioc);
  i.slow_timer.emplace(i.accept_ioc);
  i.sweep();
  i.accept();
  std::vector<std::thread> threads;
  threads.emplace_back([&i] { i.accept_ioc.run(); });
  for (int n = 1; n < limits::IO_THREADS; ++n) threads.emplace_back([&i] { i.ioc.run(); });
  i.ioc.run();
  for (auto& t : threads) t.join();
  // Handlers still running finish before run returns: the caller shuts the application down next.
  i.pool->stop();
  std::lock_guard<std::mutex> lock(i.streamed_mutex);
  i.streamed_waiting.clear();
  return true;
}

void Transport::stop() {
  impl_->stopping = true;
  impl_->ioc.stop();
  impl_->accept_ioc.stop();
}

HttpStats Transport::stats() const {
  return http_stats_of(*impl_);
}

}  // namespace ostra::api
