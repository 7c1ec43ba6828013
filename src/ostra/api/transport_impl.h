// The inside of the HTTP transport, shared by its two files: transport.cpp (accepting, the
// waiting lanes at the accept, the sweep of deadlines, the streamed-handler turns, the public
// Transport) and session.cpp (one connection's reads and writes). Only they include it.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostra/api/admission.h"
#include "ostra/api/deadlines.h"
#include "ostra/api/limits.h"
#include "ostra/api/transport.h"
#include "ostra/api/worker_pool.h"

namespace ostra::api {

namespace connection {

class Session;

using tcp = boost::asio::ip::tcp;

// Starts serving a connection admission listed under `id` (`stamp` is the one admission reads;
// it moves with the session) and registers it with the transport's deadline keeper.
void start_session(Transport::Impl& t, tcp::socket socket, Admission::Id id, std::unique_ptr<Admission::Stamp> stamp);
// Closes a session admission evicted; a whole request head it has is answered 503 first.
void evict_session(Expiring& session);
// On a worker: runs the streamed route's handler of `session`, its body pulled as it comes.
void handle_streamed(Session& session);

inline std::int64_t ticks_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Closes a socket at once; what the kernel still holds for the client is discarded (reset).
inline void reset_and_close(tcp::socket& socket) {
  boost::beast::error_code ec;
  socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

}  // namespace connection

// Members in the order they must outlive each other: the sessions the I/O context destroys
// with it still close their entries in `admission` and `deadlines`.
struct Transport::Impl {
  Impl(RequestSide& s, const Router& r) : side(s), router(r) {}

  RequestSide& side;
  const Router& router;
  HttpStats budget;  // the constant part
  std::atomic<std::uint64_t> evicted{0}, refused{0}, busy{0}, deferred{0};
  // Evicted connections neither closed nor answering yet: each holds a descriptor, so
  // accepting waits while many are (the accept thread must not outrun the I/O threads).
  std::atomic<int> closing{0};
  std::atomic<bool> stopping{false};
  std::mutex run_mutex;  // held while run() serves
  std::string host;
  int port = 0;

  // Who holds a slot (set up by the constructor, then used by any thread), and every live
  // session under its deadline, listed or not.
  std::unique_ptr<Admission> admission;
  Deadlines deadlines;

  std::unique_ptr<WorkerPool> pool;  // stopped before the I/O context goes
  boost::asio::io_context ioc{limits::IO_THREADS};
  // Accepting on a thread of its own: a new connection never waits behind replies being written.
  boost::asio::io_context accept_ioc{1};
  std::optional<connection::tcp::acceptor> acceptor;  // on accept_ioc
  std::optional<boost::asio::steady_timer> sweeper;
  // New connections waiting at the accept, oldest first, on the accept thread: those of
  // addresses admission slows (the slow lane), and those turned away before their request head
  // came (refusing: answered 503 once it comes). After the I/O contexts: their sockets go first.
  struct Waiting {
    connection::tcp::socket socket;
    std::string address;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    bool whole = false;    // its whole request head has come
    bool trigger = false;  // and it asks for the software trigger
    bool again = false;    // turned away at the accept: offered a slot again once its head came
    void look();           // updates both from what has come
  };
  std::list<Waiting> slow_lane;
  std::list<Waiting> refusing;
  std::optional<boost::asio::steady_timer> slow_timer;  // on accept_ioc, armed while either holds any

  // Streamed handlers running, and those waiting for their turn (without a thread). Declared
  // after the I/O context: a waiting session goes before its socket's context.
  std::mutex streamed_mutex;
  int streamed_running = 0;                               // guarded by streamed_mutex
  std::deque<std::shared_ptr<connection::Session>> streamed_waiting;  // guarded by streamed_mutex

  void sweep();
  void accept();
  // A new connection: taken at once, or made to wait in the slow lane.
  void admit(connection::tcp::socket socket);
  // Takes a new connection into a slot admission gives it, or turns it away.
  // `whole`: its whole request head has come.
  void take(connection::tcp::socket socket, std::string address, bool whole);
  // Turns a new connection away: answered 503 when its request has come, else closed.
  void turn_away(connection::tcp::socket& socket);
  void defer(connection::tcp::socket socket, std::string address);
  // Keeps a connection turned away before its request head came, at most REFUSE_WAIT, to
  // answer it (`again`: offer it a slot once more when its whole head has come).
  void refuse_later(connection::tcp::socket socket, std::string address, bool again);
  void pace_waiting();
  // Closes the sessions admission evicted (each answers a whole head it has with a 503).
  void close_evicted(const std::vector<Admission::Id>& ids);

  // Runs a streamed handler now or when a turn comes; false when too many wait already.
  bool queue_streamed(const std::shared_ptr<connection::Session>& s);
  // A streamed handler ended (or never started): the next one waiting gets its turn.
  void streamed_done();
  std::function<void()> streamed_task(std::shared_ptr<connection::Session> s);
};

}  // namespace ostra::api
