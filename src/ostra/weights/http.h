// The HTTP transfer facility of the weights downloads, on libcurl: GET of an http or https URL,
// or the local file of a file URL, with request headers, redirects followed (to http and https
// only), a time limit on connecting and on each wait for data (never on the whole transfer),
// the final status known before the body, and the body read in blocks.
// One HttpResponse is used by one thread at a time; responses are independent of each other.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ostra/core/errors.h"
#include "ostra/weights.h"

namespace ostra::weights {

// Failure kind 1: the final answer's status lies outside 200..299.
class HttpStatusError : public RuntimeError {
 public:
  HttpStatusError(std::string url, int status);
  int status() const { return status_; }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  int status_;
};

// Failure kind 2: the request could not be sent or the file could not be opened (name does not
// resolve, connection refused or timed out, TLS handshake or certificate failure, a scheme the
// client does not handle, a redirect to a scheme other than http/https, a missing local file).
// what() is the reason text.
class HttpOpenError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Failure kind 3: after the request was sent: no answer within the time limit, the connection
// dropped while waiting for the answer or while the body was read, a stalled body.
class HttpTransferError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Opens an http, https or file URL for reading: an HttpResponse for http(s), the local file for
// a file URL (percent escapes decoded; host empty or "localhost"). Throws as HttpResponse::open;
// a missing or unreadable local file is an HttpOpenError.
std::unique_ptr<detail::ByteSource> open_url(const std::string& url,
                                             const std::vector<std::string>& headers,
                                             std::chrono::milliseconds timeout);

// An answer to an http or https request.
class HttpResponse final : public detail::ByteSource {
 public:
  // Sends the request and waits for the final answer's status. `headers` are "Name: value"
  // lines. Throws HttpStatusError, HttpOpenError, HttpTransferError as above, and ValueError
  // for a URL without a scheme ("unknown url type").
  static std::unique_ptr<HttpResponse> open(const std::string& url,
                                            const std::vector<std::string>& headers,
                                            std::chrono::milliseconds timeout);
  ~HttpResponse() override;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  // 206 for partial content, the status of any other success (200 for a file URL).
  int status() const { return status_; }

  // Up to `n` body bytes; 0 at the end. Throws HttpTransferError when the connection drops or
  // no data arrives within the time limit.
  std::size_t read(char* buf, std::size_t n) override;

  struct State;

 private:
  explicit HttpResponse(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  int status_ = 0;
};

}  // namespace ostra::weights
