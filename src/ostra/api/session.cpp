// One HTTP connection on its strand: reading the head and the body, running the handler where
// its route says, writing the reply (streamed or whole), lingering; it reports each step to
// admission and keeps one deadline for the sweep.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>

#include "ostra/api/http_framing.h"
#include "ostra/api/route_helpers.h"
#include "ostra/api/transport_impl.h"
#include "ostra/core/errors.h"
#include "ostra/core/logging.h"

namespace ostra::api::connection {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace framing;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.server");
  return logger;
}

// The most read at a time while a request head is incomplete.
constexpr std::size_t HEAD_READ = 16 * 1024;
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

// Where a session is between its requests, as its strand sees it.
enum class Phase : int {
  idle,       // kept alive, waiting for the first byte of the next request
  head,       // reading a request head: nothing of the request is taken yet
  body,       // reading a body the server keeps, before the handler runs
  handling,   // the request is taken: queued, in its handler, or producing a streamed piece
  writing,    // writing the reply
  lingering,  // the reply is out; waiting a moment for the client's own close
  closed,
};

Level level_of(Standing s) {
  switch (s) {
    case Standing::unknown: return Level::unknown;
    case Standing::known: return Level::known;
    case Standing::line: return Level::line;
  }
  return Level::unknown;
}

// Notes when the socket last moved a byte either way, for admission's choice of whom to evict.
// The stamp outlives the stream (the session holds both).
class ProgressPolicy {
 public:
  explicit ProgressPolicy(Admission::Stamp* stamp) : stamp_(stamp) {}

 private:
  friend class beast::rate_policy_access;
  std::size_t available_read_bytes() const noexcept { return std::numeric_limits<std::size_t>::max(); }
  std::size_t available_write_bytes() const noexcept { return std::numeric_limits<std::size_t>::max(); }
  void transfer_read_bytes(std::size_t n) noexcept {
    if (n > 0) stamp_->store(ticks_now(), std::memory_order_relaxed);
  }
  void transfer_write_bytes(std::size_t n) noexcept {
    if (n > 0) stamp_->store(ticks_now(), std::memory_order_relaxed);
  }
  void on_timer() noexcept {}

  Admission::Stamp* stamp_;
};
using Stream = beast::basic_stream<tcp, asio::any_io_executor, ProgressPolicy>;

using Stream = beast::basic_stream<tcp, asio::any_io_executor, ProgressPolicy>;

}  // namespace

class Session : public Expiring, public std::enable_shared_from_this<Session> {
 public:
  // A session admission listed under `id`; `stamp` is the one admission reads (it moves with
  // the session, which outlives its entry).
  Session(Transport::Impl* t, tcp::socket socket, Admission::Id id, std::unique_ptr<Admission::Stamp> stamp)
      : t_(t), id_(id), stamp_(std::move(stamp)), stream_(ProgressPolicy(stamp_.get()), std::move(socket)) {}

  ~Session() override {
    t_->admission->close(id_);
    t_->deadlines.remove(id_);
    settle_claim();
  }

  std::int64_t deadline() const override { return deadline_.load(); }

  // Closes the connection if its deadline has passed; on the session's strand, where nothing
  // moves the deadline meanwhile.
  void expire() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      const std::int64_t d = self->deadline_.load();
      if (d != 0 && ticks_now() >= d) self->drop();
    });
  }

  void start() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->head_deadline_ = Clock::now() + limits::HEAD_DEADLINE;
      self->read_head(false);
    });
  }

  // Admission evicted the session: counted among the closing until it is closed or answering.
  void claim() {
    if (!claimed_.exchange(true)) ++t_->closing;
  }

  // Closes the evicted connection on its strand. One waiting for or reading a request head has
  // its read cancelled, and the read's end decides (it may have taken the head's last bytes
  // already): a whole request head that has come is read on and answered 503, then the
  // connection lingers under its deadline like any other; nothing else of it is taken
  // (admission no longer lists it).
  void close_now() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::closed) return;
      if (self->answering_) return self->settle_claim();
      if (self->phase_ == Phase::head || self->phase_ == Phase::idle) {
        self->evicted_ = true;
        const auto by = Clock::now() + limits::CLOSE_LINGER;
        const std::int64_t d = self->deadline_.load();
        if (d == 0 || d > by.time_since_epoch().count()) self->deadline_at(by);
        self->stream_.cancel();
        return;
      }
      self->drop();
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
  // Whether the rest of a whole request head is here: the last bytes of the head come so far
  // with what waits in the kernel (Beast takes the start line as soon as it is whole, and the
  // fields only whole).
  bool whole_head_here() {
    auto& socket = stream_.socket();
    if (!socket.is_open()) return false;
    int waiting = 0;
    if (::ioctl(socket.native_handle(), FIONREAD, &waiting) != 0 || waiting <= 0) return false;
    thread_local std::vector<char> peeked;
    peeked.resize(std::min<std::size_t>(static_cast<std::size_t>(waiting), limits::MAX_HEAD_BYTES));
    const ssize_t n = ::recv(socket.native_handle(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    std::string seam = head_tail_;
    seam.append(peeked.data(), static_cast<std::size_t>(n));
    return seam.find("\r\n\r\n") != std::string::npos;
  }

  // An evicted session no longer counts among the closing: it is closed, or answering (under
  // its deadline).
  void settle_claim() {
    if (claimed_.exchange(false)) --t_->closing;
  }

  // Moves to phase `to` (not handling: take_request()) and tells admission; false once the
  // connection is closed. On the strand.
  bool enter(Phase to) {
    if (phase_ == Phase::closed) return false;
    if (phase_ == to) return true;
    phase_ = to;
    const auto now = Clock::now();
    switch (to) {
      case Phase::idle: t_->admission->phase(id_, Admission::Phase::idle, now); break;
      case Phase::head: t_->admission->phase(id_, Admission::Phase::head, now); break;
      case Phase::body:
        if (!taken_) t_->admission->phase(id_, Admission::Phase::body, now);
        break;
      case Phase::writing: t_->admission->phase(id_, Admission::Phase::writing, now); break;
      case Phase::lingering: t_->admission->phase(id_, Admission::Phase::lingering, now); break;
      case Phase::handling:
      case Phase::closed: break;
    }
    return true;
  }

  // The request is taken: from here it is run and answered, and admission evicts the session
  // no more. False when admission no longer lists it (then it is answered 503).
  bool take_request() {
    if (phase_ == Phase::closed) return false;
    if (!taken_ && !t_->admission->begin(id_, Clock::now())) return false;
    phase_ = Phase::handling;
    deadline_ = 0;  // the server's own work: the client waits for nothing of ours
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
    shown_ = Level::newcomer;
    continued_ = false;
    pulled_ = false;
    channel_.reset();
    // Each request's own: a refusal of the next one must not be framed as a reply to a HEAD.
    keep_alive_ = false;
    head_request_ = false;
    head_scanned_ = 0;
    head_tail_.clear();
    taken_ = false;
    if (kept_alive && buffer_.size() == 0) {
      // Idle until the first byte of the next request comes.
      if (!enter(Phase::idle)) return drop();
      deadline_after(limits::IDLE_KEEP_ALIVE);
      stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (ec && !(ec == asio::error::operation_aborted && self->evicted_)) return self->drop();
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
      if (!head_bytes_told_) {
        head_bytes_told_ = true;
        t_->admission->head_bytes(id_, Clock::now());
      }
      // The head's last bytes so far, for whole_head_here().
      const std::string_view got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      head_tail_.append(got.substr(got.size() - std::min<std::size_t>(got.size(), 3)));
      if (head_tail_.size() > 3) head_tail_.erase(0, head_tail_.size() - 3);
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
    // Evicted: only the rest of a whole head is read, to answer it.
    if (evicted_ && !whole_head_here()) return drop();
    stream_.async_read_some(buffer_.prepare(HEAD_READ), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      // Gone, or past its deadline: nobody to answer. Cancelled by an eviction: parse_head decides.
      if (ec && !(ec == asio::error::operation_aborted && self->evicted_)) return self->drop();
      self->buffer_.commit(n);
      self->parse_head();
    });
  }

  void on_head(beast::error_code ec) {
    head_bytes_told_ = false;
    // Known from the start line on, and a reply to a HEAD carries no body, a refusal's too.
    head_request_ = head_->get().method() == http::verb::head;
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
    // that finds none, or that admission let go of as its head came, is answered and closed.
    shown_ = refusal ? Level::unknown : level_of(t_->side.standing(req_, *route_));
    // A request with nothing more to read is taken at once, under the same lock.
    const bool take_now = !refusal && !route_->streamed && (head_->is_done() || body_here());
    const Admission::Placed placed = take_now ? t_->admission->head_complete_and_begin(id_, shown_, Clock::now())
                                              : t_->admission->head_complete(id_, shown_, Clock::now());
    t_->close_evicted(placed.evicted);
    if (!placed.ok) answering_ = true;
    if (refusal) {
      if (!placed.ok) refusal->set_header("Connection", "close");
      return reply(std::move(*refusal));
    }
    if (!placed.ok) return refuse_busy(&t_->refused);
    if (route_->streamed) return run_streamed();
    taken_ = take_now;
    if (head_->is_done()) return run();
    read_whole_body();
  }

  // ---- reading a body

  // Whether the whole body, of a declared length within the route's limit, came with the head.
  bool body_here() const {
    const auto declared = head_->content_length();
    return declared && *declared <= route_->body_limit && buffer_.size() >= *declared;
  }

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
    if (!take_request()) return not_taken();
    run_taken();
  }

  // Runs the handler of a request admission let be taken.
  void run_taken() {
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

  // A request admission would not let be taken (the session was evicted as it came): answered
  // 503 and closed; nothing for a closed connection.
  void not_taken() {
    if (phase_ == Phase::closed) return drop();
    answering_ = true;
    refuse_busy(&t_->refused);
  }

  void run_streamed() {
    if (!head_->is_done()) to_body_parser();
    if (!take_request()) return not_taken();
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
    shown_ = Level::newcomer;  // closed after: it holds no place to be judged for
    Response r = t_->side.error(status, detail);
    r.set_header("Connection", "close");
    reply(std::move(r));
  }

  void reply(Response res) {
    if (phase_ == Phase::closed) return drop();
    if (answering_) settle_claim();
    res_ = std::move(res);
    t_->side.finish(req_, res_);
    // Line standing is earned here, by a trigger that fired; a connection whose level finds no
    // room is closed after its reply.
    const bool fired = shown_ == Level::line && res_.status == 200;
    const Admission::Placed placed = t_->admission->answered(id_, shown_, fired, Clock::now());
    phase_ = Phase::writing;
    t_->close_evicted(placed.evicted);
    // A body left unread would be taken for the next request.
    close_after_ = !placed.ok || !keep_alive_ || res_.closes() || body_pending() || t_->stopping;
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
    if (failed || phase_ == Phase::closed) return drop();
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
    if (phase_ == Phase::closed) return drop();
    phase_ = Phase::handling;
    t_->admission->begin(id_, Clock::now());  // when no longer listed, it is being closed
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
    if (!enter(Phase::lingering)) return drop();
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
    settle_claim();
    t_->admission->close(id_);  // its slot is free at once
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
  const Admission::Id id_;                       // in admission and in the deadline keeper
  const std::unique_ptr<Admission::Stamp> stamp_;  // stamped by the stream, read by admission
  std::atomic<bool> claimed_{false};  // evicted, counted in the transport's closing
  // When what the connection waits for must have happened (steady-clock ticks); 0 while the
  // server's own work is under way. Written on the strand, read by the sweep: one timer for all
  // connections instead of one per read and write.
  std::atomic<std::int64_t> deadline_{0};
  void deadline_at(Clock::time_point t) { deadline_ = t.time_since_epoch().count(); }
  void deadline_after(Clock::duration d) { deadline_at(Clock::now() + d); }

  Stream stream_;
  beast::flat_buffer buffer_;

  // On the strand (or on the worker that holds the request while its handler runs).
  Phase phase_ = Phase::head;
  Level shown_ = Level::newcomer;  // what the request being served showed
  bool head_bytes_told_ = false;   // admission knows bytes of this head came
  bool taken_ = false;             // admission took the request with its head (all of it is here)
  bool evicted_ = false;           // admission let go of it while it waited for a head
  std::string head_tail_;          // the last 3 bytes of this head come so far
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
  bool answering_ = false;  // let go of by admission, but answering the request it had read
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

void start_session(Transport::Impl& t, tcp::socket socket, Admission::Id id, std::unique_ptr<Admission::Stamp> stamp) {
  auto session = std::make_shared<Session>(&t, std::move(socket), id, std::move(stamp));
  t.deadlines.add(id, session);
  session->start();
}

void evict_session(Expiring& session) {
  auto& s = static_cast<Session&>(session);
  s.claim();
  s.close_now();
}

void handle_streamed(Session& session) { session.handle_streamed(); }

}  // namespace ostra::api::connection
