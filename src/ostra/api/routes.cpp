#include "ostra/api/routes.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ostra/app_services.h"
#include "ostra/core/errors.h"
#include "ostra/core/json.h"
#include "ostra/core/logging.h"
#include "ostra/inspection/service.h"
#include "ostra/management/product.h"
#include "ostra/management/result_log.h"
#include "ostra/runtime/engine.h"
#include "ostra/version.h"

namespace ostra::api {

namespace {

using httplib::Request;
using httplib::Response;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.server");
  return logger;
}

void reply(Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void reply_error(Response& res, int status, const std::string& detail) {
  reply(res, Json{{"detail", detail}}, status);
}

// Maps the failures of the application's objects to HTTP statuses, so every handler answers
// with {"detail"} instead of dropping the connection.
httplib::Server::Handler guarded(std::function<void(const Request&, Response&)> fn) {
  return [fn = std::move(fn)](const Request& req, Response& res) {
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

// A POST route. Its body is read here, not by the server: `curl -X POST` without data sends no
// Content-Length, and the server would wait for such a body until its read timeout and then
// answer 400. A request without Content-Length or chunked encoding has an empty body.
using PostFn = std::function<void(const Request&, const std::string& body, Response&)>;

void post(httplib::Server& server, const std::string& pattern, PostFn fn) {
  server.Post(pattern, [fn = std::move(fn)](const Request& req, Response& res, const httplib::ContentReader& reader) {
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
    guarded([&](const Request& r, Response& out) { fn(r, body, out); })(req, res);
  });
}

// The request body as JSON; an empty body is `empty`. Throws ValueError for anything else.
Json body_json(const std::string& body, Json empty) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return empty;
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    throw ValueError(std::string("request body is not valid JSON: ") + e.what());
  }
}

std::shared_ptr<runtime::RuntimeEngine> engine_of(AppContext& ctx) {
  auto e = ctx.engine();
  if (!e) throw RuntimeError("the server is not initialised yet - try again in a moment");
  return e;
}

std::shared_ptr<management::ProductStore> products_of(AppContext& ctx) {
  auto p = ctx.products();
  if (!p) throw RuntimeError("the server is not initialised yet - try again in a moment");
  return p;
}

// A product that must exist: KeyError (404) otherwise, ValueError (400) for an unusable id.
void require_product(management::ProductStore& products, const std::string& id) {
  if (!products.exists(id)) throw KeyError("no such product: " + id);
}

std::optional<double> query_number(const Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  const std::string text = req.get_param_value(name);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || std::isnan(v))
    throw ValueError(std::string(name) + " must be a number of epoch seconds, got '" + text + "'");
  return v;
}

int query_limit(const Request& req) {
  if (!req.has_param("limit")) return management::DEFAULT_TAIL_LIMIT;
  const std::string text = req.get_param_value("limit");
  int v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    throw ValueError("limit must be a whole number, got '" + text + "'");
  return v;
}

}  // namespace

bool bearer_matches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view prefix = "Bearer ";
  std::string_view given;
  bool shaped = authorization.size() >= prefix.size();
  if (shaped) {
    for (std::size_t i = 0; i < prefix.size(); ++i)
      shaped = shaped && std::tolower(static_cast<unsigned char>(authorization[i])) ==
                             std::tolower(static_cast<unsigned char>(prefix[i]));
  }
  if (shaped) given = authorization.substr(prefix.size());
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b);
  const bool same = CRYPTO_memcmp(a, b, sizeof a) == 0;
  return shaped && !token.empty() && same;
}

void mount_routes(httplib::Server& server, AppContext& ctx) {
  AppContext* c = &ctx;
  for (const std::string prefix : {"", "/api"}) {
    server.Get(prefix + "/health", guarded([c](const Request&, Response& res) {
      auto e = c->engine();
      reply(res, Json{{"status", "ok"}, {"version", version()}, {"running", e && e->is_running()}});
    }));

    server.Get(prefix + "/products", guarded([c](const Request&, Response& res) {
      Json ids = Json::array();
      for (const auto& id : products_of(*c)->list_products()) ids.push_back(id);
      reply(res, Json{{"products", ids}});
    }));

    post(server, prefix + R"(/products/([^/]+)/teach)", [c](const Request& req, const std::string&, Response& res) {
      const std::string id = req.matches[1];
      auto service = c->inspection();
      if (!service) throw RuntimeError("the server is not initialised yet - try again in a moment");
      require_product(*service->products(), id);
      Json summary = service->teach(id);
      Json out{{"status", "taught"}};
      for (const auto& [k, v] : summary.items()) out[k] = v;
      reply(res, out);
    });

    server.Get(prefix + R"(/products/([^/]+)/logs)", guarded([c](const Request& req, Response& res) {
      const std::string id = req.matches[1];
      const int limit = query_limit(req);
      const auto since = query_number(req, "since");
      const auto until = query_number(req, "until");
      require_product(*products_of(*c), id);
      auto log = c->result_log();
      if (!log) throw RuntimeError("the server is not initialised yet - try again in a moment");
      Json records = Json::array();
      for (auto& r : log->tail(id, limit, since, until)) records.push_back(std::move(r));
      reply(res, records);
    }));

    post(server, prefix + "/runtime/start", [c](const Request&, const std::string& text, Response& res) {
      const Json body = body_json(text, Json::object());
      if (!body.is_object() || !body.contains("product_id") || !body["product_id"].is_string())
        throw ValueError("send {\"product_id\": \"<product id>\"} to start a run");
      const std::string id = body["product_id"].get<std::string>();
      c->start_run(id);
      reply(res, Json{{"status", "started"}, {"product_id", id}});
    });

    post(server, prefix + "/runtime/stop", [c](const Request&, const std::string&, Response& res) {
      const bool was = engine_of(*c)->stop();
      reply(res, Json{{"status", was ? "stopped" : "not running"}});
    });

    server.Get(prefix + "/runtime/status", guarded([c](const Request&, Response& res) {
      reply(res, engine_of(*c)->status());
    }));

    post(server, prefix + "/runtime/trigger", [c](const Request&, const std::string& text, Response& res) {
      const Json metadata = body_json(text, Json::object());
      if (!metadata.is_object())
        throw ValueError("trigger metadata must be a JSON object, got " + metadata.dump());
      engine_of(*c)->fire(metadata);
      reply(res, Json{{"status", "triggered"}});
    });
  }
}

void install_guards(httplib::Server& server, const GuardOptions& options) {
  server.set_payload_max_length(MAX_BODY_BYTES);

  if (!options.token.empty()) {
    server.set_pre_routing_handler([token = options.token](const Request& req, Response& res) {
      // Runs before the body is read, so an unauthenticated request costs no body.
      if (bearer_matches(req.get_header_value("Authorization"), token))
        return httplib::Server::HandlerResponse::Unhandled;
      res.set_header("WWW-Authenticate", "Bearer");
      reply_error(res, 401, "missing or wrong token - send the header 'Authorization: Bearer <token>'");
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string detail;
    switch (res.status) {
      case 400: detail = "Bad Request"; break;
      case 404: detail = "Not Found"; break;
      case 405: detail = "Method Not Allowed"; break;
      case 413: detail = "request body too large (at most " + std::to_string(MAX_BODY_BYTES) + " bytes)"; break;
      case 414: detail = "URI Too Long"; break;
      default: detail = "HTTP error " + std::to_string(res.status); break;
    }
    reply_error(res, res.status, detail);
    return httplib::Server::HandlerResponse::Handled;
  }));

  server.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
    std::string msg = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      msg = describe(e);
    } catch (...) {
    }
    log()->error("{} {} failed: {}", req.method, req.path, msg);
    reply_error(res, 500, msg);
  });

  server.set_logger([log_polling = options.log_polling](const Request& req, const Response& res) {
    if (req.method == "GET" && res.status < 500 && !log_polling) return;
    log()->info("{} {} {}", req.method, req.path, res.status);
  });
}

}  // namespace ostra::api
