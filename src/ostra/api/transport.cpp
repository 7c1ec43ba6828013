// The only file that sees Boost.Beast and Asio.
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
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostra/api/limits.h"
#include "ostra/api/route_helpers.h"
#include "ostra/core/errors.h"
#include "ostra/core/logging.h"

namespace ostra::api {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.server");
  return logger;
}

// The size of one piece of a body read or written at a time.
constexpr std::size_t PIECE = 64 * 1024;
// The most read at a time while a request head is incomplete.
constexpr std::size_t HEAD_READ = 16 * 1024;
// How long a connection that has just read bytes of a request head is not evicted: they may be
// completing the head on its strand at that moment (a head that completes after the eviction is
// still answered, with a 503).
constexpr auto HEAD_SETTLE = std::chrono::milliseconds(50);
// How long a connection waiting in the slow lane may take to send its request head before it
// is the first to go when the lane is full (a client sends its request as soon as it is
// connected, a flood's silent connections never do).
constexpr auto SLOW_LANE_GRACE = std::chrono::milliseconds(20);
// Evicted connections not closed yet at most before accepting waits for the I/O threads.
constexpr int CLOSING_AT_MOST = 32;

std::mutex g_stats_mutex;
Transport::Impl* g_current = nullptr;  // guarded by g_stats_mutex

// Runs tasks on a fixed number of threads. try_post keeps the queue bounded; post (a reply
// already under way, which must finish) does not.
class WorkerPool {
 public:
  WorkerPool(int threads, std::size_t bound) : bound_(bound) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() { stop(); }

  bool try_post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || queue_.size() >= bound_) return false;
    queue_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }
  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    cv_.notify_one();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A piece of a body handed from the I/O side to a handler reading it on a worker.
struct BodyChannel {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;   // a piece (or the end, or a failure) is there
  bool failed = false;
  bool done = false;    // the body is complete after this piece
  const char* data = nullptr;
  std::size_t size = 0;
};

using HeadParser = http::request_parser<http::empty_body>;
using BodyParser = http::request_parser<http::buffer_body>;

// A fresh parser for a request head, with the head's limit.
void configure(HeadParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(limits::MAX_HEAD_BYTES));
  parser.body_limit(boost::none);  // each route judges a declared length against its own limit
}

// Fills `req` from a parsed head; the status of the refusal when it has too many fields, else 0.
int fill_request(const http::request<http::empty_body>& msg, Request& req, std::string& detail) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  split_target(req.target, req.path, req.params);
  std::size_t count = 0;
  for (const auto& field : msg) {
    if (++count > limits::MAX_HEADER_COUNT) {
      detail = "too many header fields (at most " + std::to_string(limits::MAX_HEADER_COUNT) + ")";
      return 431;
    }
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  return 0;
}

std::string head_too_large() {
  return "request head too large (at most " + std::to_string(limits::MAX_HEAD_BYTES) + " bytes)";
}

// Whether a read failed on the request's bytes (answered 400), not on the socket, a deadline or
// a client that went away (nobody to answer).
bool is_parse_error(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Whether `text` from `from` on holds a line ended by a bare LF. Beast looks for a head's blank
// line before it parses the rest, so a head with bare LFs that comes in pieces would wait for
// the head deadline; the same head sent whole is refused at once. Both are refused at once.
bool bare_lf(std::string_view text, std::size_t from) {
  for (std::size_t i = text.find('\n', from); i != std::string_view::npos; i = text.find('\n', i + 1))
    if (i == 0 || text[i - 1] != '\r') return true;
  return false;
}

// Writes a reply's status line and header fields into `out`: the fields in their order and the
// fixed ones (Response::fixed_fields), then the body's framing (Content-Length: `length`, or chunked), then "Connection: close" when
// `close`; the reply's own Connection, Content-Length and Transfer-Encoding fields are the
// transport's to write and left out. One string per reply, written with the body.
void format_head(std::string& out, int status, const Headers& headers, std::string_view fixed_fields,
                 std::optional<std::uint64_t> length, bool chunked, bool close) {
  out.clear();
  out.append("HTTP/1.1 ");
  char number[24];
  out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
  out.push_back(' ');
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
        beast::iequals(name, "Transfer-Encoding"))
      continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append(fixed_fields);
  if (length) {
    out.append("Content-Length: ");
    out.append(number, std::to_chars(number, number + sizeof number, *length).ptr);
    out.append("\r\n");
  } else if (chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n");
}

class Session;

}  // namespace

namespace detail {

ParsedRequest parse_request(std::string_view bytes, const Router& router) {
  ParsedRequest out;
  HeadParser head;
  configure(head);
  head.eager(false);
  beast::error_code ec;
  std::size_t used = 0;
  while (!head.is_header_done()) {
    const std::size_t n = head.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      // The parser takes a head only whole: all of it was given, so it is incomplete - unless
      // it is already beyond the head limit, which a connection would answer 431, or holds a
      // bare LF, answered 400.
      if (bytes.size() > limits::MAX_HEAD_BYTES) out.status = 431;
      else if (bare_lf(bytes.substr(used), 0)) out.status = 400;
      return out;
    }
    if (ec == http::error::header_limit) {
      out.status = 431;
      return out;
    }
    if (ec) {
      out.status = is_parse_error(ec) ? 400 : 0;
      return out;
    }
    if (n == 0) return out;
  }
  out.head_complete = true;
  std::string detail;
  if ((out.status = fill_request(head.get(), out.request, detail)) != 0) return out;
  out.route = router.match(out.request.method, out.request.path, out.request.matches);
  if (!out.route || head.is_done()) {
    out.body_complete = head.is_done();
    return out;
  }
  const std::size_t limit = out.route->streamed ? std::size_t{1} << 20 : out.route->body_limit;
  BodyParser body(std::move(head));
  body.body_limit(boost::none);
  std::vector<char> piece(PIECE);
  std::size_t total = 0;
  while (!body.is_done() && used < bytes.size()) {
    body.get().body().data = piece.data();
    body.get().body().size = piece.size();
    const std::size_t n = body.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::need_more) break;
    if (ec) {
      out.status = 400;
      return out;
    }
    const std::size_t got = piece.size() - body.get().body().size;
    if (got > limit - total) {
      out.status = 413;
      return out;
    }
    total += got;
    out.request.body.append(piece.data(), got);
    if (n == 0 && got == 0) break;
  }
  out.body_complete = body.is_done();
  return out;
}

}  // namespace detail

namespace {

// Where a connection is between its requests; the eviction at the cap and the deadlines go by it.
enum class Phase : int {
  idle,       // kept alive, waiting for the first byte of the next request
  head,       // reading a request head: nothing of the request is taken yet
  body,       // reading a body the server keeps, before the handler runs
  handling,   // the request is taken: queued, in its handler, or producing a streamed piece
  writing,    // writing the reply
  lingering,  // the reply is out; waiting a moment for the client's own close
  closed,
};

std::int64_t ticks_now() { return Clock::now().time_since_epoch().count(); }
std::int64_t ticks_of(Clock::duration d) { return d.count(); }

// Notes when the socket last moved a byte either way: the connection at the cap that has made no
// progress for the longest is the one evicted. The stamp outlives the stream (it is the
// session's).
class ProgressPolicy {
 public:
  ProgressPolicy(std::atomic<std::int64_t>* stamp, std::atomic<std::int64_t>* read) : stamp_(stamp), read_(read) {}

 private:
  friend class beast::rate_policy_access;
  std::size_t available_read_bytes() const noexcept { return std::numeric_limits<std::size_t>::max(); }
  std::size_t available_write_bytes() const noexcept { return std::numeric_limits<std::size_t>::max(); }
  void transfer_read_bytes(std::size_t n) noexcept {
    if (n == 0) return;
    const std::int64_t now = ticks_now();
    stamp_->store(now, std::memory_order_relaxed);
    read_->store(now, std::memory_order_relaxed);
  }
  void transfer_write_bytes(std::size_t n) noexcept {
    if (n > 0) stamp_->store(ticks_now(), std::memory_order_relaxed);
  }
  void on_timer() noexcept {}

  std::atomic<std::int64_t>* stamp_;
  std::atomic<std::int64_t>* read_;  // when a byte last came from the client
};
using Stream = beast::basic_stream<tcp, asio::any_io_executor, ProgressPolicy>;

// The body-rate floor over a sliding window: a body must bring BODY_MIN_BYTES_PER_SECOND times
// the window's length within every window after the first, not merely on average since it began
// (a burst must not buy minutes of trickle).
class BodyRate {
 public:
  void start(Clock::time_point now) {
    start_ = now;
    slices_.clear();
  }
  // Counts `n` bytes come at `now`; returns when the body is too slow if nothing more comes.
  Clock::time_point add(Clock::time_point now, std::size_t n) {
    if (n > 0) {
      if (!slices_.empty() && now - slices_.back().first < SLICE) {
        slices_.back().second += n;
      } else {
        slices_.emplace_back(now, n);
      }
    }
    while (!slices_.empty() && slices_.front().first <= now - limits::BODY_RATE_WINDOW) slices_.pop_front();
    constexpr std::size_t needed = limits::BODY_MIN_BYTES_PER_SECOND * limits::BODY_RATE_WINDOW.count();
    std::size_t sum = 0;
    // Once the newest slices that make up the floor leave the window, it falls short.
    for (auto it = slices_.rbegin(); it != slices_.rend(); ++it) {
      sum += it->second;
      if (sum >= needed) return it->first + limits::BODY_RATE_WINDOW;
    }
    return start_ + limits::BODY_RATE_WINDOW;
  }

 private:
  static constexpr auto SLICE = std::chrono::milliseconds(100);  // at most 100 slices a window
  Clock::time_point start_;
  std::deque<std::pair<Clock::time_point, std::size_t>> slices_;
};

// The key of a client address for the per-address cap (an IPv4 client seen through an IPv6
// socket counts as its IPv4 address).
std::string address_key(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// Closes a socket at once; what the kernel still holds for the client is discarded (reset).
void reset_and_close(tcp::socket& socket) {
  beast::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

}  // namespace

// Members in the order they must outlive each other: the sessions the I/O context destroys
// with it still unlist themselves from `connections`.
struct Transport::Impl {
  Impl(RequestSide& s, const Router& r) : side(s), router(r) {}

  RequestSide& side;
  const Router& router;
  HttpStats budget;  // the constant part
  std::size_t newcomer_slots = 0;  // of budget.max_connections (limits::NEWCOMER_SLOTS_DIVISOR)
  std::atomic<std::uint64_t> evicted{0}, refused{0}, busy{0}, deferred{0};
  // Evicted connections whose close is still queued on their strand: each holds a descriptor,
  // so accepting waits while many are (the accept thread must not outrun the I/O threads).
  std::atomic<int> closing{0};
  std::atomic<bool> stopping{false};
  std::mutex run_mutex;  // held while run() serves
  std::string host;
  int port = 0;

  // The open connections, oldest first; how many of each standing each client address holds
  // (a newcomer, not read yet, has none); how many of them stand below the line.
  using Connections = std::list<std::weak_ptr<Session>>;
  using Counts = std::array<std::size_t, 3>;  // by Standing
  std::mutex conn_mutex;
  Connections connections;                            // guarded by conn_mutex
  std::unordered_map<std::string, Counts> per_address;  // guarded by conn_mutex
  std::size_t below_line = 0;                         // guarded by conn_mutex

  // Addresses whose connections keep being evicted without reading or sending: the evictions
  // counted with a half-life (limits::SLOW_AFTER_EVICTIONS), at most limits::SLOWED_ADDRESSES.
  struct Penalty {
    double score = 0;
    std::int64_t at = 0;  // steady-clock ticks of the score
  };
  std::unordered_map<std::string, Penalty> penalties;  // guarded by conn_mutex

  std::unique_ptr<WorkerPool> pool;  // stopped before the I/O context goes
  asio::io_context ioc{limits::IO_THREADS};
  // Accepting on a thread of its own: a new connection never waits behind replies being written.
  asio::io_context accept_ioc{1};
  std::optional<tcp::acceptor> acceptor;  // on accept_ioc
  std::optional<asio::steady_timer> sweeper;
  // New connections of such addresses waiting to be taken, oldest first; on the accept
  // thread. After the I/O contexts: their sockets go first.
  struct Deferred {
    tcp::socket socket;
    std::string address;
    std::int64_t since = ticks_now();  // steady-clock ticks
    bool whole = false;    // its whole request head has come
    bool trigger = false;  // and it asks for the software trigger
    void look();           // updates both from what has come
  };
  std::list<Deferred> slow_lane;
  std::optional<asio::steady_timer> slow_timer;  // on accept_ioc, armed while the lane holds any

  // Streamed handlers running, and those waiting for their turn (without a thread). Declared
  // after the I/O context: a waiting session goes before its socket's context.
  std::mutex streamed_mutex;
  int streamed_running = 0;                               // guarded by streamed_mutex
  std::deque<std::shared_ptr<Session>> streamed_waiting;  // guarded by streamed_mutex

  void sweep();
  void accept();
  // A new connection: taken at once, or made to wait in the slow lane.
  void admit(tcp::socket socket);
  // Takes a new connection into a slot (evicting one when they have run out) or turns it away.
  void take(tcp::socket socket, std::string address);
  // Turns a new connection away: answered 503 when its request has come, else closed.
  void turn_away(tcp::socket& socket);
  void defer(tcp::socket socket, std::string address);
  void pace_slow_lane();

  // Which connections may be evicted: of `address` only (when given), of standings from
  // `lowest` to `highest` (-1 a newcomer, else a Standing), never `besides`.
  struct Pick {
    const std::string* address = nullptr;
    int lowest = -1;
    int highest = static_cast<int>(Standing::known);
    const Session* besides = nullptr;
  };
  // The connection to evict, taken and unlisted; null when every one is at work. Lowest
  // standing first (a newcomer counts as unknown), then the readiest, then the one without
  // progress for the longest. Under conn_mutex; the sessions it looked at go into `seen`, to be
  // let go after the lock (the last reference would unlist itself under it).
  std::shared_ptr<Session> claim_victim(std::int64_t now, const Pick& pick, std::vector<std::shared_ptr<Session>>& seen);
  // Raises `s` to `standing` (it keeps the highest it has shown), evicting one connection when
  // its address or the slots below the line are full; false, with nothing changed, when none
  // can be. `victim` is to be closed after the lock.
  bool raise(Session& s, Standing standing, std::shared_ptr<Session>& victim);
  void unlist(Connections::iterator where, const std::string& address, int standing);  // under conn_mutex
  // An eviction without reading or sending, charged to `address`; whether `address` is to be
  // slowed. Under conn_mutex.
  void charge(const std::string& address, std::int64_t now);
  bool slowed(const std::string& address, std::int64_t now);

  // Runs a streamed handler now or when a turn comes; false when too many wait already.
  bool queue_streamed(const std::shared_ptr<Session>& s);
  // A streamed handler ended (or never started): the next one waiting gets its turn.
  void streamed_done();
  std::function<void()> streamed_task(std::shared_ptr<Session> s);
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `whole_head`: a whole request head came with the accept.
  Session(Transport::Impl* t, tcp::socket socket, std::string address, bool whole_head)
      : t_(t),
        address_(std::move(address)),
        progress_(ticks_now()),
        waiting_head_(whole_head),
        fd_(socket.native_handle()),
        stream_(ProgressPolicy(&progress_, &last_read_), std::move(socket)) {}

  ~Session() {
    std::lock_guard<std::mutex> lock(t_->conn_mutex);
    if (listed_) t_->unlist(where_, address_, standing_);
  }

  const std::string& address() const { return address_; }
  // -1 until the first request head is read, then the highest Standing shown; under the
  // transport's conn_mutex.
  int standing() const { return standing_; }
  void set_standing(int s) { standing_ = s; }
  void listed(Transport::Impl::Connections::iterator where) {
    where_ = where;
    listed_ = true;
  }
  void unlisted() { listed_ = false; }  // by the transport, under its lock

  // When the connection last moved a byte (or was accepted), steady-clock ticks.
  std::int64_t progress() const { return progress_.load(std::memory_order_relaxed); }

  // How readily the connection may be evicted at `now`, lowest first; -1 when it may not (a
  // request is being handled, or the client makes progress).
  int victim_rank(std::int64_t now) const { return rank_in(phase_.load(), now); }

  // Takes the connection for eviction: from here on it takes no request. False when it has just
  // taken one. `stalled`: it was evicted without reading or sending (not between requests).
  bool claim(std::int64_t now, bool& stalled) {
    Phase p = phase_.load();
    if (p == Phase::idle || p == Phase::head) {
      // Its next request may be here, not read yet while the I/O threads are busy: then it is
      // not silent, and goes to the back of the line. (Asked of the descriptor taken at the
      // accept: at worst, if the connection has been closed and the number reused meanwhile, one
      // choice of victim is off.)
      int waiting = 0;
      if (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) {
        progress_.store(ticks_now(), std::memory_order_relaxed);
        return false;
      }
      // Bytes it has just read may be completing a head on its strand this moment.
      if (p == Phase::head && now - last_read_.load(std::memory_order_relaxed) < ticks_of(HEAD_SETTLE)) return false;
    }
    while (rank_in(p, now) >= 0) {
      if (phase_.compare_exchange_weak(p, Phase::closed)) {
        ++t_->closing;
        claimed_ = true;
        stalled = p != Phase::idle && p != Phase::lingering && p != Phase::closed;
        return true;
      }
    }
    return false;
  }

  // Whether the deadline of what the connection waits for has passed (checked again on its own
  // strand by expire()).
  bool overdue(Clock::time_point now) const {
    const std::int64_t d = deadline_.load();
    return d != 0 && now.time_since_epoch().count() >= d;
  }

  void start() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->head_deadline_ = Clock::now() + limits::HEAD_DEADLINE;
      self->read_head(false);
    });
  }

  // Closes the connection (claimed for eviction); on the session's strand. One whose whole
  // request head was read meanwhile is answered 503 first.
  void close_now() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->answering_) self->drop();
    });
  }

  // Closes the connection if its deadline has passed; on the session's strand, where nothing
  // moves the deadline meanwhile.
  void expire() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->overdue(Clock::now())) self->drop();
    });
  }

  // On a worker: runs a streamed route's handler, its body pulled as it comes.
  void handle_streamed() {
    auto self = shared_from_this();
    const ContentReader reader = [self](const ContentReceiver& receiver) { return self->pull_body(receiver); };
    t_->side.run(*route_, req_, res_, &reader);
    asio::post(stream_.get_executor(), [self] { self->reply(std::move(self->res_)); });
  }

 private:
  // 0: done with; 1: kept alive between requests (nothing in flight), or stalled; 2: sending a
  // request head (or silent since the accept, for less than STALLED_FOR_EVICTION). A whole head
  // that came with the accept is about to be taken: a crowd churning through the slots must not
  // cut it off.
  int rank_in(Phase p, std::int64_t now) const {
    const bool stalled = now - progress() >= ticks_of(limits::STALLED_FOR_EVICTION);
    switch (p) {
      case Phase::lingering:
      case Phase::closed:
        return 0;
      case Phase::idle:
        return 1;
      case Phase::head:
        if (waiting_head_.load(std::memory_order_relaxed)) return -1;
        return stalled ? 1 : 2;
      case Phase::body:
      case Phase::writing:
        return stalled ? 1 : -1;
      case Phase::handling:
        return -1;
    }
    return -1;
  }

  // Moves to phase `to`; false once the connection was claimed or closed (then nothing more of
  // its request may be taken). On the strand.
  bool enter(Phase to) {
    Phase p = phase_.load();
    do {
      if (p == Phase::closed) return false;
    } while (!phase_.compare_exchange_weak(p, to));
    // A stall is counted from the start of the body or of the reply, not from the request.
    if (to == Phase::body || to == Phase::writing) progress_.store(ticks_now(), std::memory_order_relaxed);
    return true;
  }

  // ---- reading the head

  void read_head(bool kept_alive) {
    head_.emplace();
    configure(*head_);
    body_.reset();
    req_ = Request();
    res_ = Response();
    route_ = nullptr;
    continued_ = false;
    pulled_ = false;
    channel_.reset();
    // Each request's own: a refusal of the next one must not be framed as a reply to a HEAD.
    keep_alive_ = false;
    head_request_ = false;
    head_scanned_ = 0;
    if (kept_alive && buffer_.size() == 0) {
      // Idle until the first byte of the next request comes.
      if (!enter(Phase::idle)) return drop();
      deadline_after(limits::IDLE_KEEP_ALIVE);
      stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (ec) return self->drop();
        self->buffer_.commit(n);
        self->read_head(false);
      });
      return;
    }
    if (!enter(Phase::head)) return drop();
    deadline_at(head_deadline_);
    parse_head();
  }

  // Parses what the buffer holds of the head (a head that came with the bytes that ended the idle
  // wait is taken at once, without another turn through the I/O threads' queue), and reads more
  // while it is incomplete.
  void parse_head() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const std::size_t used = head_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != http::error::need_more && (ec || head_->is_header_done())) return on_head(ec);
      const std::string_view rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const std::size_t from = head_scanned_ > used ? head_scanned_ - used : 0;
      if (bare_lf(rest, from)) return on_head(http::error::bad_line_ending);
      head_scanned_ = rest.size();
      if (rest.size() > limits::MAX_HEAD_BYTES) return on_head(http::error::header_limit);
    }
    stream_.async_read_some(buffer_.prepare(HEAD_READ), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->drop();  // gone, or past its deadline: nobody to answer
      self->buffer_.commit(n);
      self->parse_head();
    });
  }

  void on_head(beast::error_code ec) {
    waiting_head_ = false;
    // Known from the start line on, and a reply to a HEAD carries no body, a refusal's too.
    head_request_ = head_->get().method() == http::verb::head;
    if (phase_.load() == Phase::closed) {
      // Evicted while its head came in: a whole request is answered, never dropped unanswered.
      if (ec || !claimed_) return drop();
      answering_ = true;
      return refuse_busy(nullptr);
    }
    if (ec == http::error::header_limit) return refuse(431, head_too_large());
    if (ec && !is_parse_error(ec)) return drop();
    if (ec) return refuse(400, "Bad Request");
    const auto& msg = head_->get();
    std::string detail;
    if (const int status = fill_request(msg, req_, detail)) return refuse(status, detail);
    keep_alive_ = msg.keep_alive();

    std::optional<Response> refusal = t_->side.screen(req_);
    if (!refusal) {
      route_ = t_->router.match(req_.method, req_.path, req_.matches);
      if (!route_) refusal = t_->side.error(404, "Not Found");
    }
    // What the request shows decides which slot the connection may keep when they run out; one
    // that finds none is answered and closed.
    std::shared_ptr<Session> victim;
    const bool placed = t_->raise(*this, refusal ? Standing::unknown : t_->side.standing(req_, *route_), victim);
    if (victim) victim->close_now();
    if (refusal) {
      if (!placed) refusal->set_header("Connection", "close");
      return reply(std::move(*refusal));
    }
    if (!placed) return refuse_busy(&t_->refused);
    if (route_->streamed) return run_streamed();
    if (head_->is_done()) return run();
    read_whole_body();
  }

  // ---- reading a body

  bool body_pending() const { return body_ ? !body_->is_done() : head_ && !head_->is_done(); }

  void to_body_parser() {
    if (body_) return;
    body_.emplace(std::move(*head_));
    body_->body_limit(boost::none);  // each route counts against its own limit
  }

  // The body's time starts now (after a 100 Continue, or once a handler waited for a worker).
  void start_body_clock() {
    const auto now = Clock::now();
    rate_.start(now);
    deadline_at(rate_.add(now, 0));
  }

  // Whether the client waits for "100 Continue" before it sends its body.
  bool awaits_continue() const {
    return !continued_ && beast::iequals(req_.get_header_value("Expect"), "100-continue");
  }

  // Sends "100 Continue" once when the client waits for it before sending its body; `failed`
  // when that cannot be written.
  void continue_then(std::function<void()> next, std::function<void()> failed) {
    if (!awaits_continue()) return next();
    continued_ = true;
    static const std::string text = "HTTP/1.1 100 Continue\r\n\r\n";
    deadline_after(limits::WRITE_DEADLINE);
    asio::async_write(stream_, asio::buffer(text),
                      [self = shared_from_this(), next = std::move(next), failed = std::move(failed)](
                          beast::error_code ec, std::size_t) {
                        if (ec) return failed();
                        self->start_body_clock();
                        next();
                      });
  }

  // Reads the next piece of the body into piece_; `done(ec, n)` with the bytes in it.
  void read_piece(std::function<void(beast::error_code, std::size_t)> done) {
    piece_.resize(PIECE);
    body_->get().body().data = piece_.data();
    body_->get().body().size = piece_.size();
    http::async_read_some(stream_, buffer_, *body_,
                          [self = shared_from_this(), done = std::move(done)](beast::error_code ec, std::size_t) {
                            if (ec == http::error::need_buffer) ec = {};
                            const std::size_t n = self->piece_.size() - self->body_->get().body().size;
                            // Too slow over the window: the sweep closes the connection.
                            if (!ec) self->deadline_at(self->rate_.add(Clock::now(), n));
                            done(ec, n);
                          });
  }

  void read_whole_body() {
    to_body_parser();
    if (!enter(Phase::body)) return drop();
    start_body_clock();
    const auto declared = body_->content_length();
    const std::size_t limit = route_->body_limit;
    if (declared && *declared > limit) {
      // A client sends its whole body before it reads the answer, and a connection closed
      // under it reads as an error, not as the 413: a body of moderate size is read and
      // dropped first; a larger one is refused at once, and so is one the client would send
      // only after a "100 Continue" (it waits for this answer instead).
      if (*declared > DISCARD_AT_MOST || awaits_continue())
        return reply(t_->side.error(413, body_too_large_detail(limit)));
      return discard_body();
    }
    auto self = shared_from_this();
    continue_then([self] { self->read_body_piece(); }, [self] { self->drop(); });
  }

  void discard_body() {
    read_piece([self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->drop();
      if (!self->body_->is_done()) return self->discard_body();
      self->reply(self->t_->side.error(413, body_too_large_detail(self->route_->body_limit)));
    });
  }

  void read_body_piece() {
    // Body bytes the buffer holds already (a small body comes with its head) are taken at once.
    if (buffer_.size() > 0 && !body_->is_done()) {
      piece_.resize(PIECE);
      std::size_t got = 0;
      while (buffer_.size() > 0 && !body_->is_done()) {
        body_->get().body().data = piece_.data();
        body_->get().body().size = piece_.size();
        beast::error_code ec;
        const std::size_t used = body_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_buffer) ec = {};
        if (ec == http::error::need_more) break;
        if (ec) return reply(t_->side.error(400, "the request body could not be read"));
        const std::size_t n = piece_.size() - body_->get().body().size;
        if (!keep_piece(n)) return;
        got += n;
        if (used == 0 && n == 0) break;
      }
      if (got > 0) deadline_at(rate_.add(Clock::now(), got));
      if (body_->is_done()) return run();
    }
    read_piece([self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == http::error::end_of_stream)
        return self->drop();
      if (ec) return self->reply(self->t_->side.error(400, "the request body could not be read"));
      if (!self->keep_piece(n)) return;
      if (self->body_->is_done()) return self->run();
      self->read_body_piece();
    });
  }

  // Adds the first `n` bytes of piece_ to the request's body; false, with the 413 sent, when
  // they would take it past the route's limit. Counted before it is kept: a chunked body
  // declares no length up front.
  bool keep_piece(std::size_t n) {
    if (n > route_->body_limit - req_.body.size()) {
      reply(t_->side.error(413, body_too_large_detail(route_->body_limit)));
      return false;
    }
    req_.body.append(piece_.data(), n);
    return true;
  }

  // ---- running the handler

  void run() {
    // From here the request is taken: it is run and answered, the connection no longer evicted.
    if (!enter(Phase::handling)) return drop();
    deadline_ = 0;  // the handler takes what it takes; the client waits for nothing of ours
    if (route_->where == Where::io_thread) {
      t_->side.run(*route_, req_, res_, nullptr);
      return reply(std::move(res_));
    }
    auto self = shared_from_this();
    const bool queued = t_->pool->try_post([self] {
      self->t_->side.run(*self->route_, self->req_, self->res_, nullptr);
      asio::post(self->stream_.get_executor(), [self] { self->reply(std::move(self->res_)); });
    });
    if (!queued) refuse_busy(&t_->busy);
  }

  // 503 with Retry-After, counted in `count` (when given): the worker queue is full (busy), or no
  // slot is left for what the request showed, or the connection was evicted as its request came
  // (refused; then it is closed after).
  void refuse_busy(std::atomic<std::uint64_t>* count) {
    if (count) ++*count;
    Response r = t_->side.error(503, "the server is busy - try again in a moment");
    r.set_header("Retry-After", std::to_string(limits::RETRY_AFTER_SECONDS));
    if (count != &t_->busy) r.set_header("Connection", "close");
    reply(std::move(r));
  }

  void run_streamed() {
    if (!head_->is_done()) to_body_parser();
    if (!enter(Phase::handling)) return drop();
    deadline_ = 0;  // until the handler pulls the body
    channel_ = std::make_shared<BodyChannel>();
    if (!t_->queue_streamed(shared_from_this())) refuse_busy(&t_->busy);
  }

  // On the worker: hands the body to `receiver` piece by piece, each read on the I/O side.
  bool pull_body(const ContentReceiver& receiver) {
    if (pulled_) return false;
    pulled_ = true;
    if (!body_) return true;  // no body at all
    auto ch = channel_;
    bool first = true;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(ch->mutex);
        ch->ready = false;
      }
      asio::post(stream_.get_executor(), [self = shared_from_this(), first] {
        auto next = [self] {
          self->read_piece([self](beast::error_code ec, std::size_t n) {
            auto& c = *self->channel_;
            std::lock_guard<std::mutex> lock(c.mutex);
            c.failed = static_cast<bool>(ec);
            c.done = !ec && self->body_->is_done();
            c.data = self->piece_.data();
            c.size = n;
            c.ready = true;
            c.cv.notify_all();
          });
        };
        if (!first) return next();
        // The handler may have waited for a worker: the body's time starts now.
        self->start_body_clock();
        self->continue_then(std::move(next), [self] {
          auto& c = *self->channel_;
          std::lock_guard<std::mutex> lock(c.mutex);
          c.failed = true;
          c.ready = true;
          c.cv.notify_all();
        });
      });
      first = false;
      std::unique_lock<std::mutex> lock(ch->mutex);
      while (!ch->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return ch->ready; })) {
        if (t_->stopping) return false;
      }
      if (ch->failed) return false;
      const bool done = ch->done;
      const char* data = ch->data;
      const std::size_t size = ch->size;
      lock.unlock();
      if (size > 0 && !receiver(data, size)) return false;
      if (done) return true;
    }
  }

  // ---- writing the reply

  // Refuses what the transport itself cannot take (a head too large, unparsable); the
  // connection is closed after.
  void refuse(int status, const std::string& detail) {
    Response r = t_->side.error(status, detail);
    r.set_header("Connection", "close");
    reply(std::move(r));
  }

  void reply(Response res) {
    if (!answering_ && !enter(Phase::writing)) return drop();
    res_ = std::move(res);
    t_->side.finish(req_, res_);
    // A body left unread would be taken for the next request.
    close_after_ = !keep_alive_ || res_.closes() || body_pending() || t_->stopping;
    if (res_.producer && !head_request_) return write_streamed_head();

    const bool no_body = res_.status == 304 || res_.status == 204 || (res_.status >= 100 && res_.status < 200);
    std::optional<std::uint64_t> length;
    if (head_request_) {
      // The length of the body a GET would have had, without the body.
      if (res_.producer && res_.length) length = *res_.length;
      else if (!res_.producer && !no_body) length = res_.body.size();
    } else if (!no_body) {
      length = res_.body.size();
    }
    format_head(head_text_, res_.status, res_.headers, res_.fixed_fields, length, false, close_after_);
    deadline_after(limits::WRITE_DEADLINE);
    const std::array<asio::const_buffer, 2> pieces{
        asio::buffer(head_text_), head_request_ || no_body ? asio::const_buffer() : asio::buffer(res_.body)};
    asio::async_write(stream_, pieces,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->after_reply(ec); });
  }

  // A streamed reply: the producer makes the next piece on the worker pool while the one before
  // is written, so the client never waits for a piece to be made after it took the last one,
  // nor the producer for the client to take it. One piece is made at a time, in order.
  void write_streamed_head() {
    format_head(head_text_, res_.status, res_.headers, res_.fixed_fields, res_.length, !res_.length, close_after_);
    stream_sent_ = 0;
    made_ready_ = ended_ = false;
    produce();
    write_out(asio::buffer(head_text_));
  }

  class StringSink : public ChunkSink {
   public:
    explicit StringSink(std::string& out) : out_(out) {}
    void write(const char* data, std::size_t size) override { out_.append(data, size); }

   private:
    std::string& out_;
  };

  // Calls the producer once on the worker pool, into made_; on_made takes it from there.
  void produce() {
    producing_ = true;
    t_->pool->post([self = shared_from_this()] {
      self->made_.clear();
      bool more = false, failed = false;
      try {
        StringSink sink(self->made_);
        more = self->res_.producer(sink);
      } catch (const std::exception& e) {
        log()->error("{} {}: the streamed reply failed: {}", self->req_.method, self->req_.path, describe(e));
        failed = true;
      }
      asio::post(self->stream_.get_executor(), [self, more, failed] { self->on_made(more, failed); });
    });
  }

  void on_made(bool more, bool failed) {
    producing_ = false;
    if (failed || phase_.load() == Phase::closed) return drop();
    made_ready_ = true;
    ended_ = !more;
    if (!writing_) write_made();
  }

  // Writes the piece made (the next one being made meanwhile).
  void write_made() {
    made_ready_ = false;
    out_.swap(made_);
    if (!ended_) produce();
    stream_sent_ += out_.size();
    if (res_.length && stream_sent_ > *res_.length) return drop();
    if (out_.empty()) return on_written({});
    if (res_.length) return write_out(asio::buffer(out_));
    write_out(http::make_chunk(asio::buffer(out_)));
  }

  template <class Buffers>
  void write_out(const Buffers& buffers) {
    if (!enter(Phase::writing)) return drop();
    writing_ = true;
    deadline_after(limits::WRITE_DEADLINE);
    asio::async_write(stream_, buffers,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(beast::error_code ec) {
    writing_ = false;
    if (ec) return drop();
    if (made_ready_) return write_made();
    if (!producing_) return finish_stream();
    // Waiting for our own producer: neither the client's deadline nor its stall.
    if (!enter(Phase::handling)) return drop();
    deadline_ = 0;
  }

  void finish_stream() {
    res_.producer = nullptr;  // lets go of what it holds
    if (res_.length) {
      if (stream_sent_ != *res_.length) return drop();
      return after_reply({});
    }
    asio::async_write(stream_, http::make_chunk_last(),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->after_reply(ec); });
  }

  void after_reply(beast::error_code ec) {
    res_.producer = nullptr;
    if (ec) return drop();
    if (close_after_) return close_gracefully();
    head_deadline_ = Clock::now() + limits::HEAD_DEADLINE;
    read_head(true);
  }

  // Half-closes, then reads and drops what the client still sends for a moment, so that its
  // unread request does not turn the close into a reset that loses the reply on its side.
  void close_gracefully() {
    if (!answering_ && !enter(Phase::lingering)) return drop();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return drop();
    linger_left_ = 256 * 1024;
    deadline_after(limits::CLOSE_LINGER);
    linger();
  }

  void linger() {
    piece_.resize(PIECE);
    stream_.async_read_some(asio::buffer(piece_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || n >= self->linger_left_) return self->drop();
      self->linger_left_ -= n;
      self->linger();
    });
  }

  // Closes the connection. Reply bytes the client has not taken would otherwise stay in kernel
  // memory long after (a client that never reads pins them): such a connection is reset.
  void drop() {
    phase_ = Phase::closed;
    deadline_ = 0;
    release();
    if (claimed_.exchange(false)) --t_->closing;
  }
  void release() {
    auto& socket = stream_.socket();
    if (!socket.is_open()) return;
    int unsent = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent > 0) return reset_and_close(socket);
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  Transport::Impl* const t_;
  const std::string address_;  // the client's, for the per-address cap

  // Read from any thread, written on the strand (and by claim()).
  std::atomic<Phase> phase_{Phase::head};
  std::atomic<std::int64_t> progress_;  // stamped by the stream on every transfer
  std::atomic<std::int64_t> last_read_{0};  // stamped by the stream when bytes come
  std::atomic<bool> waiting_head_;       // a whole first head came with the accept, not read yet
  std::atomic<bool> claimed_{false};     // evicted, counted in the transport's closing
  int standing_ = -1;                    // guarded by the transport's conn_mutex
  const int fd_;                         // the socket's descriptor as accepted
  // When the pending read or write must have completed (steady clock ticks), 0 for never. The
  // transport's sweep closes a connection past it: one timer for all connections instead of
  // one per read and write.
  std::atomic<std::int64_t> deadline_{0};
  void deadline_at(Clock::time_point t) { deadline_ = t.time_since_epoch().count(); }
  void deadline_after(Clock::duration d) { deadline_at(Clock::now() + d); }

  Stream stream_;
  beast::flat_buffer buffer_;
  Transport::Impl::Connections::iterator where_;
  bool listed_ = false;  // guarded by the transport's conn_mutex

  // On the strand (or on the worker that holds the request while its handler runs).
  Clock::time_point head_deadline_;
  std::optional<HeadParser> head_;
  std::optional<BodyParser> body_;
  std::vector<char> piece_;
  BodyRate rate_;
  std::size_t linger_left_ = 0;
  bool continued_ = false;
  bool pulled_ = false;
  std::shared_ptr<BodyChannel> channel_;

  Request req_;
  Response res_;
  const Route* route_ = nullptr;
  bool keep_alive_ = false;
  bool head_request_ = false;
  bool close_after_ = false;
  bool answering_ = false;  // claimed for eviction, but answering the request it had read
  std::size_t head_scanned_ = 0;  // of buffer_'s head bytes, looked through for a bare LF
  std::string head_text_;  // the reply's status line and header fields
  std::string out_;        // a streamed reply's piece being written
  std::string made_;       // the next piece: the producer's while producing_, else the strand's
  bool producing_ = false;
  bool writing_ = false;
  bool made_ready_ = false;  // made_ holds a piece not written yet
  bool ended_ = false;       // the producer has made its last piece
  std::uint64_t stream_sent_ = 0;
};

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

// Closes, four times a second, the connections whose deadline has passed.
void Transport::Impl::sweep() {
  sweeper->expires_after(std::chrono::milliseconds(250));
  sweeper->async_wait([this](beast::error_code ec) {
    if (ec || stopping) return;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard<std::mutex> lock(conn_mutex);
      // Let go after the lock: a session's last reference unlists it under this lock.
      all.reserve(connections.size());
      for (const auto& weak : connections)
        if (auto s = weak.lock()) all.push_back(std::move(s));
    }
    for (const auto& s : all)
      if (s->overdue(now)) s->expire();
    sweep();
  });
}

void Transport::Impl::unlist(Connections::iterator where, const std::string& address, int standing) {
  connections.erase(where);
  if (standing < 0) return;  // a newcomer: counted in no address yet
  if (standing < static_cast<int>(Standing::line)) --below_line;
  const auto it = per_address.find(address);
  assert(it != per_address.end() && it->second[standing] > 0);
  if (--it->second[standing] == 0 && it->second == Counts{}) per_address.erase(it);
}

std::shared_ptr<Session> Transport::Impl::claim_victim(std::int64_t now, const Pick& pick,
                                                       std::vector<std::shared_ptr<Session>>& seen) {
  struct Candidate {
    int level, rank;
    std::int64_t progress;
    Connections::iterator at;
    std::shared_ptr<Session> session;
  };
  std::vector<Candidate> candidates;
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    auto s = it->lock();
    if (!s) continue;
    seen.push_back(s);
    if (s.get() == pick.besides || s->standing() < pick.lowest || s->standing() > pick.highest) continue;
    if (pick.address && s->address() != *pick.address) continue;
    const int rank = s->victim_rank(now);
    if (rank < 0) continue;
    // A newcomer has shown no more than an unknown client.
    candidates.push_back({std::max(s->standing(), 0), rank, s->progress(), it, std::move(s)});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.level, a.rank, a.progress) < std::tie(b.level, b.rank, b.progress);
  });
  // A candidate may take a request (or turn out to be sending one) between the choice and the
  // claim: then the next one.
  for (auto& c : candidates) {
    bool stalled = false;
    if (!c.session->claim(now, stalled)) continue;
    if (stalled) charge(c.session->address(), now);
    unlist(c.at, c.session->address(), c.session->standing());
    c.session->unlisted();
    return c.session;
  }
  return nullptr;
}

bool Transport::Impl::raise(Session& s, Standing standing, std::shared_ptr<Session>& victim) {
  const int was = s.standing();
  const int to = std::max(was, static_cast<int>(standing));
  if (to == was) return true;
  constexpr int line = static_cast<int>(Standing::line);
  std::vector<std::shared_ptr<Session>> seen;  // let go after the lock
  std::lock_guard<std::mutex> lock(conn_mutex);
  const std::int64_t now = ticks_now();
  const auto mine = per_address.find(s.address());
  if (mine != per_address.end() && mine->second[to] >= limits::MAX_CONNECTIONS_PER_ADDRESS) {
    // Its address holds all it may of this standing: one of them makes way, or none.
    victim = claim_victim(now, Pick{&s.address(), to, to, &s}, seen);
    if (!victim) return false;
    ++evicted;
  } else if (to < line && was < 0 && below_line + newcomer_slots >= budget.max_connections) {
    // The slots below the line are full (the rest are kept for newcomers): a lower or equal
    // standing makes way.
    victim = claim_victim(now, Pick{nullptr, 0, to, &s}, seen);
    if (!victim) return false;
    ++evicted;
  }
  if (was >= 0) {
    --per_address[s.address()][was];
    if (was < line) --below_line;
  }
  ++per_address[s.address()][to];
  if (to < line) ++below_line;
  s.set_standing(to);
  return true;
}

void Transport::Impl::charge(const std::string& address, std::int64_t now) {
  auto it = penalties.find(address);
  if (it == penalties.end()) {
    if (penalties.size() >= limits::SLOWED_ADDRESSES) {
      // Forget the addresses that have settled down; when none has, this one goes uncounted.
      for (auto p = penalties.begin(); p != penalties.end();) p = slowed(p->first, now) ? std::next(p) : penalties.erase(p);
      if (penalties.size() >= limits::SLOWED_ADDRESSES) return;
    }
    it = penalties.emplace(address, Penalty{0, now}).first;
  }
  slowed(address, now);  // decays the score to now
  it->second.score += 1;
}

bool Transport::Impl::slowed(const std::string& address, std::int64_t now) {
  const auto it = penalties.find(address);
  if (it == penalties.end()) return false;
  Penalty& p = it->second;
  const double seconds = std::chrono::duration<double>(Clock::duration(now - p.at)).count();
  p.score *= std::exp2(-seconds);  // a half-life of one second
  p.at = now;
  return p.score >= limits::SLOW_AFTER_EVICTIONS;
}

namespace {

// Whether `head` (the start of a request) asks for the software trigger.
bool asks_trigger(std::string_view head) {
  static constexpr std::string_view paths[] = {"POST /runtime/trigger", "POST /api/runtime/trigger"};
  for (const auto path : paths)
    if (head.size() > path.size() && head.compare(0, path.size(), path) == 0 &&
        (head[path.size()] == ' ' || head[path.size()] == '?'))
      return true;
  return false;
}

// Whether a whole request head has come on `fd` and waits to be read, looked at without taking
// it. `peeked` holds what was looked at, up to a head's limit.
bool whole_head_waiting(int fd, std::vector<char>& peeked) {
  peeked.resize(limits::MAX_HEAD_BYTES);
  const ssize_t n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && std::string_view(peeked.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

void Transport::Impl::Deferred::look() {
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
  bool slow = false;
  {
    std::lock_guard<std::mutex> lock(conn_mutex);
    slow = slowed(address, ticks_now());
  }
  if (slow) return defer(std::move(socket), std::move(address));
  take(std::move(socket), std::move(address));
}

void Transport::Impl::take(tcp::socket socket, std::string address) {
  const std::int64_t now = ticks_now();
  std::shared_ptr<Session> victim;
  std::vector<std::shared_ptr<Session>> seen;  // let go after the lock
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(conn_mutex);
    if (connections.size() >= budget.max_connections) {
      // A newcomer has shown nothing yet: it may take the slot of one that has shown no more
      // than the token, never the line's.
      full = true;
      victim = claim_victim(now, Pick{}, seen);
      ++(victim ? evicted : refused);
    }
  }
  if (full && !victim) return turn_away(socket);
  // A whole head here already will be taken in a moment: a crowd of newcomers goes first.
  thread_local std::vector<char> peeked;
  const bool whole_head = whole_head_waiting(socket.native_handle(), peeked);
  auto session = std::make_shared<Session>(this, std::move(socket), address, whole_head);
  {
    std::lock_guard<std::mutex> lock(conn_mutex);
    connections.push_back(session);
    session->listed(std::prev(connections.end()));
  }
  if (victim) victim->close_now();
  session->start();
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

void Transport::Impl::defer(tcp::socket socket, std::string address) {
  Deferred d{std::move(socket), std::move(address)};
  d.look();
  if (d.trigger) return take(std::move(d.socket), std::move(d.address));
  ++deferred;
  if (slow_lane.size() >= limits::SLOW_LANE) {
    // Which one goes: the oldest that has sent no whole head within the grace; else, when most
    // have sent none (a silent flood), the oldest of those; else the oldest with a whole head,
    // answered 503. A young one without its head may be a trigger on its way.
    const std::int64_t grace = ticks_now() - ticks_of(SLOW_LANE_GRACE);
    auto old_silent = slow_lane.end(), silent = slow_lane.end(), whole = slow_lane.end();
    std::size_t silent_count = 0;
    // As last looked at by the pace (every limits::SLOW_LANE_PACE): a flood's every new
    // connection must not cost a look at each one waiting.
    for (auto it = slow_lane.begin(); it != slow_lane.end(); ++it) {
      if (it->whole) {
        if (whole == slow_lane.end()) whole = it;
        continue;
      }
      ++silent_count;
      if (silent == slow_lane.end()) silent = it;
      if (old_silent == slow_lane.end() && it->since <= grace) old_silent = it;
    }
    auto out = old_silent != slow_lane.end()                               ? old_silent
               : silent != slow_lane.end() && 2 * silent_count >= slow_lane.size() ? silent
               : whole != slow_lane.end()                                  ? whole
                                                                           : slow_lane.begin();
    Deferred gone = std::move(*out);
    slow_lane.erase(out);
    if (gone.trigger) {
      take(std::move(gone.socket), std::move(gone.address));
    } else {
      ++refused;
      turn_away(gone.socket);
    }
  }
  slow_lane.push_back(std::move(d));
  if (slow_lane.size() == 1) pace_slow_lane();
}

// Takes from the slow lane, every limits::SLOW_LANE_PACE, each trigger at once and one other
// connection: the oldest whose request has come, else the oldest.
void Transport::Impl::pace_slow_lane() {
  slow_timer->expires_after(limits::SLOW_LANE_PACE);
  slow_timer->async_wait([this](beast::error_code ec) {
    if (ec || stopping) return;
    std::vector<Deferred> now;
    auto next = slow_lane.end();
    for (auto it = slow_lane.begin(); it != slow_lane.end();) {
      it->look();
      if (it->trigger) {
        now.push_back(std::move(*it));
        it = slow_lane.erase(it);
        continue;
      }
      if (next == slow_lane.end() || (it->whole && !next->whole)) next = it;
      ++it;
    }
    if (next != slow_lane.end()) {
      now.push_back(std::move(*next));
      slow_lane.erase(next);
    }
    for (auto& d : now) take(std::move(d.socket), std::move(d.address));
    if (!slow_lane.empty()) pace_slow_lane();
  });
}

bool Transport::Impl::queue_streamed(const std::shared_ptr<Session>& s) {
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
  std::shared_ptr<Session> next;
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

std::function<void()> Transport::Impl::streamed_task(std::shared_ptr<Session> s) {
  return [this, s = std::move(s)] {
    s->handle_streamed();
    streamed_done();
  };
}

// The budget with the live counters of one transport; any thread.
HttpStats http_stats_of(Transport::Impl& impl) {
  HttpStats s = impl.budget;
  {
    std::lock_guard<std::mutex> conn(impl.conn_mutex);
    s.open_connections = impl.connections.size();
  }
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
  impl_->newcomer_slots = std::max<std::size_t>(b.max_connections / limits::NEWCOMER_SLOTS_DIVISOR,
                                                limits::NEWCOMER_SLOTS_AT_LEAST);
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
