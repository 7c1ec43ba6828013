// The HTTP server's limits and deadlines, each with its reason. A client that breaks one is
// answered (431, 413, 503) or its connection is closed; the server and the line go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostra::api::limits {

// Request line and headers together: the dashboard sends well under 2 KiB; a bound on the
// total keeps a header flood from growing memory (431 beyond).
inline constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
// Header lines of one request: a browser sends about 20 (431 beyond).
inline constexpr std::size_t MAX_HEADER_COUNT = 100;

// The whole head must arrive within this of the accept (or of the previous reply on a kept-alive
// connection): a client sending it a line at a time holds a connection no longer.
inline constexpr std::chrono::seconds HEAD_DEADLINE{10};
// A kept-alive connection with no new request for this long is closed: browsers reconnect at
// once, and idle connections hold descriptors the line may need.
inline constexpr std::chrono::seconds IDLE_KEEP_ALIVE{5};
// A body must keep coming at this rate, averaged over BODY_RATE_WINDOW, else the connection is
// closed: a trickled upload would hold a worker and a connection for hours.
inline constexpr std::size_t BODY_MIN_BYTES_PER_SECOND = 1024;
inline constexpr std::chrono::seconds BODY_RATE_WINDOW{10};
// A reply must be taken by the client at the same pace: a reader that stops holds no connection
// longer than this per piece.
inline constexpr std::chrono::seconds WRITE_DEADLINE{30};

// Open HTTP connections at most (lower when the descriptor budget allows fewer): at the cap a
// new connection evicts the oldest one that has no request being handled.
inline constexpr std::size_t MAX_CONNECTIONS = 256;

// Threads that accept, read and write (all asynchronous): a few keep a slow parse or a large
// write of one connection from delaying the others.
inline constexpr int IO_THREADS = 2;
// Threads for route handlers that may wait on disks, devices or long computations (teach,
// import, export, captures, history): each holds one thread while it runs.
inline constexpr int WORKER_THREADS = 8;
// Requests waiting for a worker at most; beyond, 503 with Retry-After instead of an ever
// longer wait for every client.
inline constexpr std::size_t WORKER_QUEUE = 64;
// What Retry-After tells a client refused for a full queue, in seconds.
inline constexpr int RETRY_AFTER_SECONDS = 1;

// Descriptors kept for the line before HTTP may take any: the camera (a GenTL producer opens
// several), the PLC and other sinks, the history files, ONNX Runtime's and the models' files,
// the worker pool's open files (an export or import each holds one or two), the log.
inline constexpr std::size_t LINE_DESCRIPTOR_RESERVE = 256;
// Never fewer connections than this, whatever the budget: the dashboard and `ostra` commands
// must still get through.
inline constexpr std::size_t MIN_CONNECTIONS = 16;

}  // namespace ostra::api::limits
