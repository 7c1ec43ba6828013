/*
 * Looks up fields of requests and replies, decodes request targets and picks the route for a
 * request. The path that split_target decodes is what Router::match compares, first with the
 * plain-text routes through a hash lookup, then with the regular expressions one by one. All
 * routes live in one vector and the text index stores positions in it, so the index stays valid
 * when the vector grows.
 */
#include "ostra/api/http.h"

#include <algorithm>

namespace ostra::api {

namespace {

// ASCII only: header names and the tokens compared here are ASCII, and std::tolower asks the
// locale for every character.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a pattern has regular-expression syntax; one without matches as plain text.
bool is_plain(const std::string& pattern) {
  // A dot counts as syntax too, so a pattern such as "/a.txt" becomes a regular expression in
  // which the dot matches any character.
  return pattern.find_first_of("()[]{}*+?.\\|^$") == std::string::npos;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  // The map takes two names as equal when neither sorts before the other, so "Content-Type" and
  // "content-type" share one key.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

bool Request::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Request::get_header_value(std::string_view name, const std::string& fallback) const {
  const auto it = headers.find(name);
  return it == headers.end() ? fallback : it->second;
}

// Params uses the default comparison, which takes only a std::string, hence the copy; Headers can
// be searched with the view itself.
bool Request::has_param(std::string_view name) const { return params.find(std::string(name)) != params.end(); }

std::string Request::get_param_value(std::string_view name) const {
  const auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

void Response::set_header(const std::string& name, const std::string& value) {
  headers.erase(name);
  headers.emplace(name, value);
}

bool Response::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Response::get_header_value(std::string_view name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Drops any producer and length set before, so the last call of set_content or set_stream decides
// what the body is.
void Response::set_content(std::string text, const std::string& content_type) {
  body = std::move(text);
  producer = nullptr;
  length.reset();
  set_header("Content-Type", content_type);
}

void Response::set_content(const char* data, std::size_t size, const std::string& content_type) {
  set_content(std::string(data, size), content_type);
}

void Response::set_stream(const std::string& content_type, Producer p, std::optional<std::uint64_t> n) {
  body.clear();
  producer = std::move(p);
  length = n;
  set_header("Content-Type", content_type);
}

// Compares the whole value: "Close" counts, a list such as "close, x" does not.
bool Response::closes() const {
  const std::string v = get_header_value("Connection");
  return v.size() == 5 && lower(v[0]) == 'c' && lower(v[1]) == 'l' && lower(v[2]) == 'o' && lower(v[3]) == 's' &&
         lower(v[4]) == 'e';
}

void Router::get(const std::string& pattern, Handler handler, Where where) {
  Route r;
  r.method = "GET";
  r.pattern = pattern;
  r.where = where;
  r.handler = std::move(handler);
  insert(std::move(r));
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler, std::size_t body_limit,
                 Where where) {
  Route r;
  r.method = method;
  r.pattern = pattern;
  r.where = where;
  r.body_limit = body_limit;
  r.handler = std::move(handler);
  insert(std::move(r));
}

void Router::add_streamed(const std::string& method, const std::string& pattern, StreamedHandler handler) {
  Route r;
  r.method = method;
  r.pattern = pattern;
  r.where = Where::worker_pool;
  r.streamed = std::move(handler);
  insert(std::move(r));
}

// The index is the vector's size before the push, which is where the route lands. emplace keeps an
// existing key, so of two plain routes with the same method and path the first one added answers.
// A malformed pattern throws here, before the route is stored.
void Router::insert(Route route) {
  if (is_plain(route.pattern)) {
    exact_.emplace(route.method + " " + route.pattern, routes_.size());
  } else {
    route.regex.emplace(route.pattern);
  }
  routes_.push_back(std::move(route));
}

// The returned pointer refers into routes_, so it holds only while no route is added.
const Route* Router::match(std::string_view method, const std::string& path, std::vector<std::string>& matches) const {
  const std::string_view m = method == "HEAD" ? std::string_view("GET") : method;
  matches.clear();
  std::string key;
  key.reserve(m.size() + 1 + path.size());
  key.append(m).append(" ").append(path);
  // A plain route wins even over a regular expression that was added before it.
  if (const auto it = exact_.find(key); it != exact_.end()) {
    matches.push_back(path);
    return &routes_[it->second];
  }
  for (const Route& r : routes_) {
    if (!r.regex || r.method != m) continue;
    std::smatch sm;
    // The expression must cover the whole path. With "/x/([0-9]+)" the path "/x/17" gives matches
    // {"/x/17", "17"}; a group that took no part gives an empty text, so later groups keep their
    // index.
    if (std::regex_match(path, sm, *r.regex)) {
      for (const auto& g : sm) matches.push_back(g.str());
      return &r;
    }
  }
  return nullptr;
}

std::string decode_url(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so a trailing "%4" is copied unchanged. "%41" gives 4
    // * 16 + 1 = 65, "A". A decoded character skips the plus rule below, which keeps "%2B" a plus
    // sign in a query.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

void split_target(std::string_view target, std::string& path, Params& params) {
  // The split comes before the decoding, so an escaped "%3F" stays part of the path. In the same
  // way "%26" and "%3D" end up inside a key or value.
  const auto q = target.find('?');
  path = decode_url(target.substr(0, q), false);
  params.clear();
  if (q == std::string_view::npos) return;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates: "a=b=c" gives "a" the value "b=c", and a bare "a" gets an
    // empty value. Repeated keys are all kept.
    const auto eq = pair.find('=');
    const std::string key = decode_url(pair.substr(0, eq), true);
    const std::string value = eq == std::string_view::npos ? std::string() : decode_url(pair.substr(eq + 1), true);
    params.emplace(key, value);
  }
}

}  // namespace ostra::api
