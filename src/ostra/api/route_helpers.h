// The pieces every route file builds its handlers from: JSON replies, the mapping of the
// application's errors to HTTP statuses, POST routes that read their own body, and the checks
// routes share. Stateless; handlers built here run on the server's worker threads, any number
// at once.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

#include "ostra/api/request_checks.h"  // body_json and the per-route body checks
#include "ostra/api/routes.h"          // MAX_BODY_BYTES
#include "ostra/core/json.h"

namespace ostra {
class AppContext;
}

namespace ostra::management {
class ProductStore;
}

namespace ostra::api {

// Writes `body` as the JSON reply with `status`. Text that is not valid UTF-8 (an id taken
// from the path, a file name) is written with U+FFFD in place of the bad bytes, never refused.
void reply(httplib::Response& res, const Json& body, int status = 200);

// Writes the error reply {"detail": detail} with `status`.
void reply_error(httplib::Response& res, int status, const std::string& detail);

// Writes the error reply and has the server close the connection once it is sent, so the rest
// of a request body it stopped reading is never read (nor taken for the next request).
void reply_error_and_close(httplib::Response& res, int status, const std::string& detail);

// The detail of a 413 reply: the body limit in bytes.
std::string body_too_large_detail();

// Wraps a handler so that every failure becomes a {"detail"} reply instead of a dropped
// connection: RunStateError 409, KeyError 404, ValueError and TypeError 400, any other
// std::exception 500 (logged with method and path). The wrapper itself never throws.
httplib::Server::Handler guarded(std::function<void(const httplib::Request&, httplib::Response&)> fn);

// The handler of a POST route: the request, its whole body, the reply to fill in. Runs inside
// guarded, so it reports failures by throwing.
using PostFn = std::function<void(const httplib::Request&, const std::string& body, httplib::Response&)>;

// Mounts a POST route whose body is read here, not by the server: `curl -X POST` without data
// sends no Content-Length, and the server would wait for such a body until its read timeout and
// then answer 400. A request without Content-Length or chunked encoding has an empty body. A
// body longer than MAX_BODY_BYTES is answered 413 without calling `fn`: a declared length
// before the body is read (the server skips it), a chunked body as soon as the count passes
// the limit (the connection is closed after the reply). A body that cannot be read is
// answered 400 and closes the connection.
// Every POST route goes through here: a handler mounted with a plain Server::Post is never
// reached once Server::bind has mounted the fallback that refuses unknown POST paths.
void post(httplib::Server& server, const std::string& pattern, PostFn fn);

// A product that must exist: throws KeyError "no such product: <id>" (404) when it does not,
// ValueError (400) for an id no product can have.
void require_product(management::ProductStore& products, const std::string& id);

// The context's product store. Throws RuntimeError "the server is not initialised yet - try
// again in a moment" before init.
std::shared_ptr<management::ProductStore> products_of(AppContext& ctx);

}  // namespace ostra::api
