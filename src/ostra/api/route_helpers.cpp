#include "ostra/api/route_helpers.h"

#include <memory>

#include "ostra/app_services.h"
#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/printable.h"
#include "ostra/management/product.h"
#include "ostra/runtime/engine.h"

namespace ostra::api {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.server");
  return logger;
}

std::string reply_text(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

void reply(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(reply_text(body), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& detail) {
  reply(res, Json{{"detail", detail}}, status);
}

void reply_error_and_close(httplib::Response& res, int status, const std::string& detail) {
  auto text = std::make_shared<const std::string>(reply_text(Json{{"detail", detail}}));
  res.status = status;
  res.set_header("Connection", "close");
  // cpp-httplib keeps a connection open after a reply, and would then read what is left of the
  // body as the next request. A content provider that declines to go on once the whole reply
  // is written is its one way to drop the connection instead.
  res.set_content_provider(text->size(), "application/json",
                           [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             sink.write(text->data() + offset, length);
                             return false;
                           });
}

std::string body_too_large_detail() {
  return "request body too large (at most " + std::to_string(MAX_BODY_BYTES) + " bytes)";
}

httplib::Server::Handler guarded(std::function<void(const httplib::Request&, httplib::Response&)> fn) {
  return [fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
    try {
      fn(req, res);
    } catch (const runtime::RunStateError& e) {
      reply_error(res, 409, describe(e));
    } catch (const KeyError& e) {
      reply_error(res, 404, describe(e));
    } catch (const ValueError& e) {
      reply_error(res, 400, describe(e));
    } catch (const TypeError& e) {
      reply_error(res, 400, describe(e));
    } catch (const std::exception& e) {
      log()->error("{} {} failed: {}", req.method, printable(req.path), describe(e));
      reply_error(res, 500, describe(e));
    }
  };
}

void post(httplib::Server& server, const std::string& pattern, PostFn fn) {
  server.Post(pattern, [fn = std::move(fn)](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
    const bool has_body = req.has_header("Content-Length") ||
                          req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    std::string body;
    bool too_large = false;
    if (has_body && !reader([&](const char* data, std::size_t n) {
          // Counted before it is kept: a chunked body declares no length up front, and the
          // server checks only a declared one.
          too_large = n > MAX_BODY_BYTES - body.size();
          if (too_large) return false;
          body.append(data, n);
          return true;
        })) {
      if (too_large) {
        reply_error_and_close(res, 413, body_too_large_detail());
      } else if (res.status == 413) {
        // A declared length over the limit: the server skipped the body unread, so the
        // connection is still in step and the client reads this reply before sending more.
        reply_error(res, 413, body_too_large_detail());
      } else {
        reply_error_and_close(res, 400, "the request body could not be read");
      }
      return;
    }
    guarded([&](const httplib::Request& r, httplib::Response& out) { fn(r, body, out); })(req, res);
  });
}

void require_product(management::ProductStore& products, const std::string& id) {
  if (!products.exists(id)) throw KeyError("no such product: " + id);
}

std::shared_ptr<management::ProductStore> products_of(AppContext& ctx) {
  auto p = ctx.products();
  if (!p) throw RuntimeError("the server is not initialised yet - try again in a moment");
  return p;
}

}  // namespace ostra::api
