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

// Open HTTP connections at most (lower when the descriptor budget allows fewer). When they run
// out, a new connection evicts one by what it has shown (api::Standing): first one that has shown
// nothing (no request read yet, only the dashboard's public files, or refused), then one that
// carried the token; the line's trigger never makes way for a lower standing. Within that, the one
// that has made no progress for the longest goes (see STALLED_FOR_EVICTION). A new connection
// that finds every slot at work is turned away: answered 503 with Retry-After when its request
// has come, so a trigger client knows to send again.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// Slots that only connections whose first request head is not read yet may take: on one PC any
// local client can take every 127.x address, so a newcomer is read before it is judged, and its
// head must find room whatever the others hold (a sixteenth of the cap, at least 4).
inline constexpr std::size_t NEWCOMER_SLOTS_DIVISOR = 16;
inline constexpr std::size_t NEWCOMER_SLOTS_AT_LEAST = 4;
// Open connections of one standing from one client address at most (loopback too: any local
// process would otherwise take every slot), a connection counted from its accept, as a newcomer
// until its first request head is read. A browser opens at most 6 per server, so many tabs
// and browsers, the command line and a trigger client fit, and three quarters of the slots stay
// for other addresses. At this cap a connection of that standing evicts only one of its own
// address and standing, or is answered 503.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 64;
// Slots go to clients that make progress. A kept-alive connection waiting between requests can
// be evicted at once (longest idle first: its last reply is whole, nothing is in flight); one
// still sending its request head in the order of its last progress; one with a reply or body
// under way, when the client has taken none of the reply, nor sent any of the body, for this
// long (a client that pipelines requests and never reads the replies keeps no slot from the
// others). A request being handled is never evicted: its reply is always written; nor is one
// whose whole head has come and waits to be read: it is taken, or answered 503.
inline constexpr std::chrono::seconds STALLED_FOR_EVICTION{2};
// A request head is protected from eviction (but by a newcomer whose whole head has come) for
// this long from its first byte, or from the accept while none has come: long enough for any
// client to send a head, short enough that a head trickled a byte at a time holds no slot for
// its whole HEAD_DEADLINE. Past it the head counts as stalled, however recent its last byte.
inline constexpr std::chrono::milliseconds HEAD_PROTECTION{1000};
// Line standing (a software trigger that fired) protects a kept-alive connection between its
// triggers for this long; an idle line connection past it goes like one with the token. At most
// LINE_PER_ADDRESS connections of one address hold it: a newer one takes the place of the one
// idle the longest (a trigger client that reconnects must not pile up protected slots).
inline constexpr std::chrono::seconds LINE_IDLE_HOLD{3};
inline constexpr std::size_t LINE_PER_ADDRESS = 4;
// An address whose connections keep being evicted without reading or sending (about this many a
// second, counted with a one-second half-life) has its new connections wait at the accept,
// SLOW_LANE_PACE apart, behind everyone else's: a reconnecting flood cannot keep the I/O threads
// busy. A trigger is let through at once. At most SLOW_LANE wait (beyond, the oldest is closed),
// and at most SLOWED_ADDRESSES addresses are remembered.
inline constexpr double SLOW_AFTER_EVICTIONS = 16.0;
inline constexpr std::chrono::milliseconds SLOW_LANE_PACE{5};
inline constexpr std::size_t SLOW_LANE = 64;
inline constexpr std::size_t SLOWED_ADDRESSES = 1024;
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
