// How requests are framed on a connection: Beast's parsers with the head's limits, a parsed
// head turned into api::Request, a reply's head written out, the body-rate floor, and looks at a
// socket's waiting bytes for a whole head. No I/O of its own; any thread (each object is used by
// one connection at a time). Shared by the transport and the fuzz target's parse_request.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostra/api/http.h"
#include "ostra/api/limits.h"

namespace ostra::api::framing {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using BodyParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The size of one piece of a body read or written at a time.
inline constexpr std::size_t PIECE = 64 * 1024;

// A fresh parser for a request head, with the head's limit.
void configure(HeadParser& parser);
// Fills `req` from a parsed head; the status of the refusal when it has too many fields (with
// `detail`), else 0.
int fill_request(const boost::beast::http::request<boost::beast::http::empty_body>& msg, Request& req,
                 std::string& detail);
// The detail of a 431 for a head beyond limits::MAX_HEAD_BYTES.
std::string head_too_large();
// Whether a read failed on the request's bytes (answered 400), not on the socket, a deadline or
// a client that went away (nobody to answer).
bool is_parse_error(const boost::beast::error_code& ec);
// Whether `text` from `from` on holds a line ended by a bare LF. Beast looks for a head's blank
// line before it parses the rest, so a head with bare LFs that comes in pieces would wait for
// the head deadline; the same head sent whole is refused at once. Both are refused at once.
bool bare_lf(std::string_view text, std::size_t from);
// Writes a reply's status line and header fields into `out`: the fields in their order and the
// fixed ones (Response::fixed_fields), then the body's framing (Content-Length: `length`, or
// chunked), then "Connection: close" when `close`; the reply's own Connection, Content-Length
// and Transfer-Encoding fields are the transport's to write and left out.
void format_head(std::string& out, int status, const Headers& headers, std::string_view fixed_fields,
                 std::optional<std::uint64_t> length, bool chunked, bool close);
// Whether `head` (the start of a request) asks for the software trigger.
bool asks_trigger(std::string_view head);
// Whether a whole request head has come on socket `fd` and waits to be read, looked at without
// taking it. `peeked` holds what was looked at, up to a head's limit.
bool whole_head_waiting(int fd, std::vector<char>& peeked);

// The body-rate floor over a sliding window: a body must bring BODY_MIN_BYTES_PER_SECOND times
// the window's length within every window after the first, not merely on average since it began
// (a burst must not buy minutes of trickle).
class BodyRate {
 public:
  using Clock = std::chrono::steady_clock;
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

}  // namespace ostra::api::framing
