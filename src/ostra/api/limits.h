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
// A body must keep coming at this rate, over every BODY_RATE_WINDOW (a sliding window) after the
// first, else the connection is closed: a trickled upload would hold a connection for hours.
inline constexpr std::size_t BODY_MIN_BYTES_PER_SECOND = 1024;
inline constexpr std::chrono::seconds BODY_RATE_WINDOW{10};
// A reply must be taken by the client at the same pace: a reader that stops holds no connection
// longer than this per piece.
inline constexpr std::chrono::seconds WRITE_DEADLINE{30};

// Open HTTP connections at most (lower when the descriptor budget allows fewer): at the cap a
// new connection evicts the one that has made no progress for the longest (see evictable below),
// or is closed at once when every connection is at work.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// Open connections from one client address at most (loopback too: any local process would
// otherwise take every slot). A browser opens at most 6 per server, so many tabs and browsers,
// the command line and a trigger client fit, and three quarters of the slots stay for other
// addresses. At this cap a new connection evicts only one of its own address's.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 64;
// Slots go to clients that make progress. A connection that has sent nothing can be evicted at
// once (and one still sending its first request when no such one is left); one that has had a
// reply, when it has sent nothing more for this long; one with a reply or body under way, when
// the client has taken none of the reply, nor sent any of the body, for this long (a client
// that pipelines requests and never reads the replies keeps no slot from the others). A
// request being handled is never evicted: its reply is always written.
inline constexpr std::chrono::seconds STALLED_FOR_EVICTION{2};
// The send buffer of every connection (the kernel doubles it): what an unread reply can pin in
// kernel memory is the connection cap times this, not the 4 MiB per connection that the
// kernel's autotuning would allow. Enough for a LAN at full speed (a 0.2 ms round trip).
inline constexpr int SEND_BUFFER_BYTES = 32 * 1024;
// The largest TCP segment of a connection, either way. On loopback a segment may be 64 KiB, and
// the send buffer above would hold just one: the client's kernel acknowledges a lone segment
// only when its delayed-ACK timer fires (40 ms), so a long reply (a whole history) would crawl
// at one segment per 40 ms. Several of these fit, and every second one is acknowledged at once.
// A network's own segments are smaller (1460 bytes on Ethernet), so only loopback is bounded.
inline constexpr int MAX_SEGMENT_BYTES = SEND_BUFFER_BYTES / 4;
// How long a closed connection may still take the end of its reply: after it, unsent bytes are
// discarded (the connection is reset) instead of held in kernel memory for minutes.
inline constexpr std::chrono::seconds CLOSE_LINGER{2};

// Threads that read and write (all asynchronous): a few keep a slow parse or a large write of
// one connection from delaying the others. Accepting has a thread of its own, so a new
// connection never waits behind replies being written.
inline constexpr int IO_THREADS = 2;
// Threads for route handlers that may wait on disks, devices or long computations (teach,
// import, export, captures, history): each holds one thread while it runs.
inline constexpr int WORKER_THREADS = 8;
// Requests waiting for a worker at most; beyond, 503 with Retry-After instead of an ever
// longer wait for every client.
inline constexpr std::size_t WORKER_QUEUE = 64;
// Routes that read their own body as it arrives (imports) run on this many workers at most:
// a body may come slowly for minutes, and the others must keep workers for everything else.
// The rest wait for their turn without a thread (and without reading their body), at most
// WORKER_QUEUE of them.
inline constexpr int STREAMED_AT_ONCE = 2;
// The software trigger is part of the line, not of the web side: its route runs on the I/O
// threads (it only parses a small body and queues the trigger, never waiting on a lock held by
// slow work), so no queue of teaching, imports or history reads can delay or refuse it. Its
// own bound is the trigger's backlog (answered 503 when full).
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
