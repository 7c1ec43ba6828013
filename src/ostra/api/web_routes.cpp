/*
 * Answers requests for the built-in dashboard files and lets browsers revalidate their copies by
 * ETag. The mounted routes all lead to serve_file, which looks the path up in the embedded table,
 * sets the caching headers and then sends either a bare 304 or the body, typed by content_type_of.
 * No state is kept between requests.
 */
#include "ostra/api/web_routes.h"

#include <string>

#include "ostra/api/route_helpers.h"
#include "ostra/api/web_files.h"

namespace ostra::api {

namespace {

// The pointer refers to the static table, so it needs no release; nullptr means no exact match.
const WebFile* find_file(std::string_view url) {
  for (const WebFile& f : web_files())
    if (f.url == url) return &f;
  return nullptr;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether an If-None-Match value ("*", or a list of tags, weak ones included) names `etag`.
bool matches_etag(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view tag = trimmed(header.substr(0, comma));
    // Without a comma the rest becomes empty and the loop ends after this tag.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // W/"abc" therefore matches a stored "abc": the weak mark does not count when revalidating.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

void serve_file(const Request& req, Response& res) {
  const WebFile* file = find_file(req.path);
  if (!file) return reply_error(res, 404, "Not Found");
  // Set before the comparison, so a 304 carries both headers too.
  res.set_header("ETag", std::string(file->etag));
  res.set_header("Cache-Control", "no-cache");
  if (matches_etag(req.get_header_value("If-None-Match"), file->etag)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.set_content(file->body.data(), file->body.size(), std::string(content_type_of(file->url)));
}

}  // namespace

std::string_view content_type_of(std::string_view url) {
  // The first matching ending wins, and case counts: "/assets/a.PNG" falls through to
  // application/octet-stream.
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {"/", "text/html; charset=utf-8"},          {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".ico", "image/x-icon"},                   {".svg", "image/svg+xml"},
      {".png", "image/png"},
  };
  for (const auto& [end, type] : TYPES)
    if (url.ends_with(end)) return type;
  return "application/octet-stream";
}

bool is_static_request(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return false;
  return path == "/" || path == "/favicon.ico" || path.starts_with("/assets/");
}

void mount_web_routes(Router& server) {
  // Constant data: answered on the I/O threads.
  server.get("/", serve_file, Where::io_thread);
  server.get("/favicon.ico", serve_file, Where::io_thread);
  server.get(R"(/assets/.+)", serve_file, Where::io_thread);
}

}  // namespace ostra::api
