// The pieces every route file builds its handlers from: JSON replies, the mapping of the
// application's errors to HTTP statuses, POST routes that read their own body, and the checks
// routes share. Stateless; handlers built here run on the server's worker threads, any number
// at once.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "ostra/api/request_checks.h"  // body_json and the per-route body checks
#include "ostra/core/json.h"

namespace ostra::management {
class ProductStore;
}

namespace ostra::api {

// Writes `body` as the JSON reply with `status`.
void reply(httplib::Response& res, const Json& body, int status = 200);

// Writes the error reply {"detail": detail} with `status`.
void reply_error(httplib::Response& res, int status, const std::string& detail);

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
// body that cannot be read is answered 400 (413 when the server refused it for its size)
// without calling `fn`.
void post(httplib::Server& server, const std::string& pattern, PostFn fn);

// A product that must exist: throws KeyError "no such product: <id>" (404) when it does not,
// ValueError (400) for an id no product can have.
void require_product(management::ProductStore& products, const std::string& id);

}  // namespace ostra::api
