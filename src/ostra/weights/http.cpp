/*
 * Opens a URL as a stream of bytes that the caller pulls with read(). open_url hands file URLs to
 * a FileSource and the rest to HttpResponse::open, which returns once a 2xx answer is known.
 * libcurl pushes the body into State's buffer through on_write, but only inside calls that open()
 * and read() make on the caller's thread, so nothing arrives between reads. A request that never
 * got through gives HttpOpenError, a bad status HttpStatusError, and a transfer that breaks or
 * stalls HttpTransferError.
 */
#include "ostra/weights/http.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "ostra/core/pyfmt.h"
#include "ostra/weights/file_io.h"

namespace ostra::weights {

HttpStatusError::HttpStatusError(std::string url, int status)
    : RuntimeError(fmt::format("HTTP Error {}: {}", status, url)),
      url_(std::move(url)),
      status_(status) {}

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes kept between reads; the transfer pauses above it so memory stays bounded.
constexpr std::size_t BUFFER_CAP = 1 << 20;

void global_init() {
  static std::once_flag once;
  // libcurl's global setup must not run twice at the same time, so threads that open their first
  // URL together wait here for one call.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The three libcurl handles, each owned once.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::string lower_scheme(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) {
    throw ValueError("unknown url type: " + py::repr(url));
  }
  std::string scheme = url.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

// The local path a file URL names, percent escapes decoded.
fs::path file_url_path(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) throw RuntimeError("cannot set up the URL parser (libcurl)");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw HttpOpenError("malformed file URL: " + url);
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK) {
    CurlString host(raw);
    const std::string h = host ? host.get() : "";
    if (!h.empty() && h != "localhost") throw HttpOpenError("file URL names another host: " + url);
  }
  if (curl_url_get(u.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) != CURLUE_OK) {
    throw HttpOpenError("malformed file URL: " + url);
  }
  CurlString path(raw);
  return fs::path(path.get());
}

// Results that mean the request never got through (kind 2); all others after sending are kind 3.
bool is_open_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only curl's connect limit is set; our own limit is separate
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
      return true;
    // Other codes, such as CURLE_RECV_ERROR or CURLE_PARTIAL_FILE, count as a break in a transfer
    // already under way.
    default:
      return false;
  }
}

}  // namespace

// Everything one transfer needs. libcurl keeps raw pointers to this object, its errbuf and its
// header list, so it lives on the heap at a fixed address and only the unique_ptr to it is moved.
struct HttpResponse::State {
  std::string url;
  EasyPtr easy;
  MultiPtr multi;
  SlistPtr headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::chrono::milliseconds timeout{60000};

  std::string buffer;    // received, not yet read
  std::size_t pos = 0;   // read position in buffer
  bool got_body = false;
  bool paused = false;
  bool done = false;
  bool is_http = false;
  int bad_status = 0;    // a non-2xx final answer seen in the write callback
  CURLcode result = CURLE_OK;
  Clock::time_point last_activity = Clock::now();
  bool connected = false;

  ~State() {
    // The easy handle has to leave the multi handle before either is cleaned up, and this body
    // runs before the members are destroyed.
    if (multi && easy) curl_multi_remove_handle(multi.get(), easy.get());
  }

  std::size_t pending() const { return buffer.size() - pos; }

  static std::size_t on_write(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* s = static_cast<State*>(user);
    const std::size_t n = size * nmemb;
    if (!s->got_body) {
      s->got_body = true;
      long code = 0;
      // The status is looked at once, with the first piece of body. libcurl does not deliver the
      // bodies of redirects it follows, so this is the status of the last answer.
      curl_easy_getinfo(s->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      if (s->is_http && (code < 200 || code > 299)) {
        s->bad_status = static_cast<int>(code);
        return 0;  // abort: the body of an error answer is not wanted
      }
    }
    // With 1,040,000 bytes unread, a piece of 16,384 would pass the cap of 1,048,576 and pauses
    // the transfer. An empty buffer takes a piece of whatever size, since pausing with nothing to
    // read would leave read() without progress.
    if (s->pending() > 0 && s->pending() + n > BUFFER_CAP) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and delivers them again
    }
    // Space is reclaimed only when all of it has been read, which avoids shifting bytes. read()
    // drives the transfer only with nothing pending, so the consumed part does not pile up.
    if (s->pos > 0 && s->pos == s->buffer.size()) {
      s->buffer.clear();
      s->pos = 0;
    }
    s->buffer.append(data, n);
    s->last_activity = Clock::now();
    return n;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<State*>(user);
    if (!s->connected) {
      curl_off_t t = 0;
      // The pretransfer time stays 0 until name lookup, connection and TLS handshake are over.
      // Until then libcurl's connect timeout is the limit in force.
      if (curl_easy_getinfo(s->easy.get(), CURLINFO_PRETRANSFER_TIME_T, &t) == CURLE_OK && t > 0) {
        s->connected = true;  // the request is on its way: our own idle limit starts here
        s->last_activity = Clock::now();
      }
    }
    // A value other than 0 would abort the transfer.
    return 0;
  }

  std::string reason() const {
    // errbuf usually holds the more detailed text, but libcurl does not fill it for every failure.
    return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  }

  // Drives the transfer until `ready()` holds, the transfer ends, or no byte arrived for the
  // time limit after the request was sent (then throws HttpTransferError with `stalled`).
  template <typename Ready>
  void pump(Ready ready, const char* stalled) {
    while (!ready() && !done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) throw HttpTransferError(fmt::format("{}: {}", url, curl_multi_strerror(mc)));
      int left = 0;
      // The end of a transfer, good or bad, is reported only through this queue; the return value
      // of curl_multi_perform does not carry it.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Tested again before the time limit, so data that came in during this round wins over a
      // stall and the caller does not wait in the poll below.
      if (ready() || done) break;
      const auto now = Clock::now();
      if (connected && now - last_activity >= timeout) {
        throw HttpTransferError(fmt::format("{}: {} (no data for {:.1f} s)", url, stalled,
                                            std::chrono::duration<double>(timeout).count()));
      }
      int numfds = 0;
      // Waits for socket activity, but at most 50 ms, so the time limit above is still checked
      // when the server sends nothing.
      curl_multi_poll(multi.get(), nullptr, 0, 50, &numfds);
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpResponse::~HttpResponse() = default;

std::unique_ptr<HttpResponse> HttpResponse::open(const std::string& url,
                                                 const std::vector<std::string>& headers,
                                                 std::chrono::milliseconds timeout) {
  const std::string scheme = lower_scheme(url);
  global_init();
  auto s = std::make_unique<State>();
  s->url = url;
  s->timeout = timeout;
  s->is_http = scheme == "http" || scheme == "https";
  s->easy.reset(curl_easy_init());
  s->multi.reset(curl_multi_init());
  if (!s->easy || !s->multi) throw RuntimeError("cannot set up the HTTP client (libcurl)");
  CURL* h = s->easy.get();
  for (const auto& line : headers) {
    // Append returns the head of the list, which is the same pointer from the second line on. The
    // old owner must therefore release it before reset, or reset would free the list still in use.
    // On failure the old list is still owned and gets freed.
    curl_slist* next = curl_slist_append(s->headers.get(), line.c_str());
    if (next == nullptr) throw RuntimeError("cannot set up the HTTP client (libcurl)");
    (void)s->headers.release();
    s->headers.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect must never turn a download into a read of a local file.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s->headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &State::on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &State::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, s.get());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (curl_multi_add_handle(s->multi.get(), h) != CURLM_OK) {
    throw RuntimeError("cannot set up the HTTP client (libcurl)");
  }

  State& st = *s;
  // Returns at the first piece of body, or at the end of the transfer when there is no body. Bytes
  // received by then stay in the buffer for the first read().
  st.pump([&] { return st.got_body; }, "no answer within the time limit");
  // Checked before the result: on_write aborts the transfer on a bad status, and libcurl reports
  // that as a write error, which would hide the real cause.
  if (st.bad_status != 0) throw HttpStatusError(url, st.bad_status);
  if (st.done && st.result != CURLE_OK) {
    if (is_open_failure(st.result)) throw HttpOpenError(st.reason());
    throw HttpTransferError(fmt::format("{}: {}", url, st.reason()));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // An error answer without a body, such as an empty 404, never reaches on_write and is caught
  // here.
  if (code < 200 || code > 299) throw HttpStatusError(url, static_cast<int>(code));
  auto resp = std::unique_ptr<HttpResponse>(new HttpResponse(std::move(s)));
  resp->status_ = static_cast<int>(code);
  return resp;
}

std::unique_ptr<detail::ByteSource> open_url(const std::string& url,
                                             const std::vector<std::string>& headers,
                                             std::chrono::milliseconds timeout) {
  if (lower_scheme(url) != "file") return HttpResponse::open(url, headers, timeout);
  const fs::path path = file_url_path(url);
  std::error_code ec;
  // Also turns away directories, which can be opened for reading but not read. With ec, a failed
  // lookup gives false instead of a filesystem exception.
  if (!fs::is_regular_file(path, ec)) {
    throw HttpOpenError(fmt::format("no such file: {}", path.string()));
  }
  try {
    return std::make_unique<detail::FileSource>(path);
  } catch (const RuntimeError& e) {
    // Rethrown so that callers see an unreadable local file as the same kind of failure as an
    // unreachable server.
    throw HttpOpenError(e.what());
  }
}

// Hands out buffered bytes first and drives the transfer only when none are left. It may return
// less than n: with 100 bytes pending and n = 60, two calls give 60 and then 40. For n above 0, a
// result of 0 means the body ended without error.
std::size_t HttpResponse::read(char* buf, std::size_t n) {
  State& s = *state_;
  if (s.pending() == 0 && !s.done) {
    if (s.paused) {
      s.paused = false;
      // The time the caller took while the transfer was paused must not count as a stall. The
      // clock is reset before resuming, because curl_easy_pause may call on_write right away and
      // set paused again.
      s.last_activity = Clock::now();
      curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
    }
    s.pump([&] { return s.pending() > 0 || s.paused; }, "the transfer stalled");
  }
  // A failure is raised only after the bytes received before it have been handed out.
  if (s.pending() == 0 && s.done && s.result != CURLE_OK) {
    throw HttpTransferError(fmt::format("{}: {}", s.url, s.reason()));
  }
  const std::size_t take = std::min(n, s.pending());
  std::memcpy(buf, s.buffer.data() + s.pos, take);
  s.pos += take;
  return take;
}

}  // namespace ostra::weights
