/*
 * Turns bytes into requests and replies into head text, on top of Beast's parsers. A head parser
 * is configured, fed until the head is done and copied into a Request by fill_request; only then
 * is the route known, and with it the body's limit. parse_request runs that whole sequence over
 * bytes in memory, including the body. The remaining functions look at raw bytes without consuming
 * them.
 */
#include "ostra/api/http_framing.h"

#include <sys/socket.h>

#include <boost/asio.hpp>

#include <charconv>

#include "ostra/api/limits.h"
#include "ostra/api/route_helpers.h"
#include "ostra/api/transport.h"

namespace ostra::api {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace framing {

void configure(HeadParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(limits::MAX_HEAD_BYTES));
  parser.body_limit(boost::none);  // each route judges a declared length against its own limit
}

// On a refusal `req` is left partly filled: method, target, path and parameters are set, and the
// headers stop at the limit. Fields with the same name are kept as separate entries and each
// counts.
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

bool is_parse_error(const beast::error_code& ec) {
  // Error categories are compared by address, and bad_method serves only to reach the HTTP one.
  // The two excluded codes belong to that category but mean that the peer closed, between messages
  // or in the middle of one.
  return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The character before `from` is still looked at, so a CRLF split across that position is not
// taken for a bare LF. An LF at the very start of the text counts as bare.
bool bare_lf(std::string_view text, std::size_t from) {
  for (std::size_t i = text.find('\n', from); i != std::string_view::npos; i = text.find('\n', i + 1))
    if (i == 0 || text[i - 1] != '\r') return true;
  return false;
}

void format_head(std::string& out, int status, const Headers& headers, std::string_view fixed_fields,
                 std::optional<std::uint64_t> length, bool chunked, bool close) {
  out.clear();
  out.append("HTTP/1.1 ");
  // Large enough for both numbers written below: a 64-bit length has at most 20 digits.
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
  // A known length wins over `chunked`; with neither, no framing field is written.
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

// The character after the path must be a space or "?", so "/runtime/triggers" does not pass and
// neither does a head cut off right after the path. The bytes are compared as sent, without
// decoding.
bool asks_trigger(std::string_view head) {
  static constexpr std::string_view paths[] = {"POST /runtime/trigger", "POST /api/runtime/trigger"};
  for (const auto path : paths)
    if (head.size() > path.size() && head.compare(0, path.size(), path) == 0 &&
        (head[path.size()] == ' ' || head[path.size()] == '?'))
      return true;
  return false;
}

// MSG_PEEK leaves the bytes for the real read and MSG_DONTWAIT keeps the call from blocking. An
// error, an empty socket and a closed peer all give false, as does a head whose blank line lies
// beyond the limit.
bool whole_head_waiting(int fd, std::vector<char>& peeked) {
  peeked.resize(limits::MAX_HEAD_BYTES);
  const ssize_t n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && std::string_view(peeked.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace framing

namespace detail {

using framing::BodyParser;
using framing::HeadParser;
using framing::PIECE;
using framing::bare_lf;
using framing::configure;
using framing::fill_request;
using framing::is_parse_error;

ParsedRequest parse_request(std::string_view bytes, const Router& router) {
  ParsedRequest out;
  HeadParser head;
  configure(head);
  // The parser must stop at the end of the head, because the body goes to another parser once the
  // route is known.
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
  // Without a route the body is not read, and body_complete is then true only for a request that
  // has none.
  if (!out.route || head.is_done()) {
    out.body_complete = head.is_done();
    return out;
  }
  // A streamed route carries no limit of its own, so 1 MiB bounds what is collected for it here.
  const std::size_t limit = out.route->streamed ? std::size_t{1} << 20 : out.route->body_limit;
  // Takes over the parsing state, so `head` is no longer usable; the request was already copied
  // out of it.
  BodyParser body(std::move(head));
  body.body_limit(boost::none);
  std::vector<char> piece(PIECE);
  std::size_t total = 0;
  while (!body.is_done() && used < bytes.size()) {
    // The parser lowers `size` by what it writes, so the buffer is set anew before each put.
    body.get().body().data = piece.data();
    body.get().body().size = piece.size();
    const std::size_t n = body.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    // need_buffer only says that the piece is full, and the loop goes on with an empty one.
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::need_more) break;
    if (ec) {
      out.status = 400;
      return out;
    }
    const std::size_t got = piece.size() - body.get().body().size;
    // `total` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 100000 and a
    // body of 102400 bytes, the first piece of 65536 leaves 34464; the next 36864 are more than
    // that and give 413 without being appended.
    if (got > limit - total) {
      out.status = 413;
      return out;
    }
    total += got;
    out.request.body.append(piece.data(), got);
    // Chunk framing can use up input without yielding body bytes, so only a round that did neither
    // ends the loop.
    if (n == 0 && got == 0) break;
  }
  out.body_complete = body.is_done();
  return out;
}

}  // namespace detail

}  // namespace ostra::api
