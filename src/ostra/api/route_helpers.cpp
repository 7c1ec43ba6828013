#include "ostra/api/route_helpers.h"

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/management/product.h"
#include "ostra/runtime/engine.h"

namespace ostra::api {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.server");
  return logger;
}

}  // namespace

void reply(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& detail) {
  reply(res, Json{{"detail", detail}}, status);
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
      log()->error("{} {} failed: {}", req.method, req.path, describe(e));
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
    if (has_body && !reader([&](const char* data, std::size_t n) {
          body.append(data, n);
          return true;
        })) {
      if (res.status < 400) res.status = 400;  // the server set 413 for a body over the limit
      return;
    }
    guarded([&](const httplib::Request& r, httplib::Response& out) { fn(r, body, out); })(req, res);
  });
}

void require_product(management::ProductStore& products, const std::string& id) {
  if (!products.exists(id)) throw KeyError("no such product: " + id);
}

}  // namespace ostra::api
