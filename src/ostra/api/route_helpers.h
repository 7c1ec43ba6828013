// The pieces every route file builds its handlers from: JSON replies, the mapping of the
// application's errors to HTTP statuses, routes with a body and where they run, and the checks
// routes share. Stateless; handlers built here run on the server's I/O threads or its worker
// pool (http.h), any number at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ostra/api/http.h"
#include "ostra/api/request_checks.h"  // body_json and the per-route body checks
#include "ostra/api/routes.h"          // MAX_BODY_BYTES
#include "ostra/core/json.h"
#include "ostra/runtime/engine.h"

namespace ostra {
class AppContext;
}

namespace ostra::management {
class ProductStore;
}

namespace ostra::api {

// Writes `body` as the JSON reply with `status`. Text that is not valid UTF-8 (an id taken
// from the path, a file name) is written with U+FFFD in place of the bad bytes, never refused.
void reply(Response& res, const Json& body, int status = 200);

// The content type of a JSON reply.
inline const std::string JSON_CONTENT_TYPE = "application/json; charset=utf-8";

// The text reply() writes for `body`: for an answer that never changes, made once and reused.
std::string reply_text(const Json& body);

// Writes the error reply {"detail": detail} with `status`.
void reply_error(Response& res, int status, const std::string& detail);

// Writes the error reply and has the server close the connection once it is sent, so the rest
// of a request body it stopped reading is never read (nor taken for the next request).
void reply_error_and_close(Response& res, int status, const std::string& detail);

// The detail of a 413 reply: the body limit in bytes (MAX_BODY_BYTES unless given).
std::string body_too_large_detail(std::size_t limit = MAX_BODY_BYTES);

// Wraps a handler so that every failure becomes a {"detail"} reply instead of a dropped
// connection: RunStateError 409, KeyError 404, ValueError and TypeError 400 (a SettingError's
// reply also carries its "module" and "key"), WeightsMissing 503 (not logged: the reply names
// the file and the fix), utils::DecodeBusy 503 with Retry-After, any
// other std::exception 500 (logged with method and path). The wrapper itself never throws.
Handler guarded(std::function<void(const Request&, Response&)> fn);

// The handler of a route with a body: the request, its whole body, the reply to fill in. Runs
// inside guarded, so it reports failures by throwing.
using PostFn = std::function<void(const Request&, const std::string& body, Response&)>;

// Answers 413 with `detail` to a request whose declared body (`declared` bytes) a streamed
// route will not take. A client sends its whole body before it reads the answer, and a
// connection closed under it reads as an error, not as the 413: a body up to DISCARD_AT_MOST
// bytes is therefore read and dropped first (nothing of it kept); a larger one is refused at
// once and the connection closed, and so is one the client sends only after a "100 Continue"
// (Expect: 100-continue): it gets this answer instead and sends nothing.
inline constexpr std::uint64_t DISCARD_AT_MOST = std::uint64_t{128} << 20;
void refuse_declared_body(const Request& req, Response& res, const ContentReader& reader, std::uint64_t declared,
                          const std::string& detail);

// Adds a POST route whose body (at most `limit` bytes) the server reads before calling `fn`.
// A request without Content-Length or chunked encoding has an empty body. A body longer than
// `limit` is answered 413 without calling `fn` and without being kept: a declared length
// before anything is read (read and dropped up to DISCARD_AT_MOST, else refused at once and
// the connection closed), a chunked body as soon as the count passes the limit (the
// connection is closed after that reply). A body that cannot be read is answered 400 and
// closes the connection. `where`: the worker pool for anything that may wait (the default),
// an I/O thread for quick answers.
void post(Router& router, const std::string& pattern, PostFn fn, std::size_t limit = MAX_BODY_BYTES,
          Where where = Where::worker_pool);
// The same for PUT and DELETE routes.
void put(Router& router, const std::string& pattern, PostFn fn, std::size_t limit = MAX_BODY_BYTES,
         Where where = Where::worker_pool);
void del(Router& router, const std::string& pattern, PostFn fn, std::size_t limit = MAX_BODY_BYTES,
         Where where = Where::worker_pool);

// The length a request declares for its body (Content-Length), none without one. Throws
// ValueError when the header is not a whole number.
std::optional<std::uint64_t> declared_length(const Request& req);

// Whether the request sends a body at all (Content-Length or chunked transfer encoding).
bool has_body(const Request& req);

// A product that must exist: throws KeyError "no such product: <id>" (404) when it does not,
// ValueError (400) for an id no product can have.
void require_product(management::ProductStore& products, const std::string& id);

// The product's folder is being changed by another request (a teach, calibration, upload,
// import or delete) and did not come free in time. The server answers it with 409.
class ProductBusy : public runtime::RunStateError {
 public:
  using runtime::RunStateError::RunStateError;
};

// How long a request waits for another one that changes the same product.
inline constexpr double PRODUCT_LOCK_WAIT_S = 5.0;

// The lock of one product's folder, held by every request that writes into it or removes it
// (teach, calibrate, teaching-image uploads and removals, import, delete), so a delete never
// races a write that would bring the folder back, and a write that comes after a delete finds
// the product gone. Process-wide, one per product id; released when the returned lock goes.
// Waits at most PRODUCT_LOCK_WAIT_S, then throws ProductBusy "product '<id>' is busy ...".
class ProductLock {
 public:
  ProductLock(ProductLock&& other) noexcept = default;
  ProductLock& operator=(ProductLock&&) = delete;
  ~ProductLock();

  struct Entry;

 private:
  friend ProductLock lock_product(const std::string& id);
  ProductLock(std::string id, std::shared_ptr<Entry> entry);
  std::string id_;
  std::shared_ptr<Entry> entry_;  // null once moved from
};
ProductLock lock_product(const std::string& id);

// The context's product store. Throws RuntimeError "the server is not initialised yet - try
// again in a moment" before init.
std::shared_ptr<management::ProductStore> products_of(AppContext& ctx);

}  // namespace ostra::api
