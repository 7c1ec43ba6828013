#include "ostra/api/route_helpers.h"

#include <cassert>
#include <charconv>
#include <condition_variable>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "ostra/app_services.h"
#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/printable.h"
#include "ostra/inspection/service.h"
#include "ostra/management/product.h"
#include "ostra/runtime/engine.h"
#include "ostra/schemas/settings_schema.h"
#include "ostra/utils/pixel_budget.h"

namespace ostra::api {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.server");
  return logger;
}

}  // namespace

std::string reply_text(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

void reply(Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(reply_text(body), JSON_CONTENT_TYPE);
}

void reply_error(Response& res, int status, const std::string& detail) {
  reply(res, Json{{"detail", detail}}, status);
}

void reply_error_and_close(Response& res, int status, const std::string& detail) {
  res.status = status;
  res.set_content(reply_text(Json{{"detail", detail}}), "application/json");
  res.set_header("Connection", "close");
}

std::string body_too_large_detail(std::size_t limit) {
  // In the unit the limit was set in: "64 MiB" reads at a glance, 67108864 bytes does not.
  constexpr std::size_t KIB = 1024, MIB = KIB * KIB;
  std::string size = std::to_string(limit) + " bytes";
  if (limit >= MIB && limit % MIB == 0) size = std::to_string(limit / MIB) + " MiB";
  else if (limit >= KIB && limit % KIB == 0) size = std::to_string(limit / KIB) + " KiB";
  return "request body too large (at most " + size + ")";
}

std::optional<std::uint64_t> declared_length(const Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t n = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    throw ValueError("Content-Length must be a whole number, got '" + text + "'");
  return n;
}

bool has_body(const Request& req) {
  return req.has_header("Content-Length") ||
         req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

Handler guarded(std::function<void(const Request&, Response&)> fn) {
  return [fn = std::move(fn)](const Request& req, Response& res) {
    try {
      fn(req, res);
    } catch (const runtime::RunStateError& e) {
      reply_error(res, 409, describe(e));
    } catch (const KeyError& e) {
      reply_error(res, 404, describe(e));
    } catch (const SettingError& e) {
      // The page marks the setting's field: the module and the key beside the message.
      reply(res, Json{{"detail", describe(e)}, {"module", e.module}, {"key", e.key}}, 400);
    } catch (const ValueError& e) {
      reply_error(res, 400, describe(e));
    } catch (const TypeError& e) {
      reply_error(res, 400, describe(e));
    } catch (const WeightsMissing& e) {
      // The installation lacks a model file: the answer says which and how to add it.
      reply_error(res, 503, describe(e));
    } catch (const utils::DecodeBusy& e) {
      // Pictures other requests decode hold the budget: a passing condition, not a fault.
      res.set_header("Retry-After", "5");
      reply_error(res, 503, describe(e));
    } catch (const std::exception& e) {
      log()->error("{} {} failed: {}", req.method, printable(req.path), describe(e));
      reply_error(res, 500, describe(e));
    }
  };
}

void refuse_declared_body(const Request& req, Response& res, const ContentReader& reader, std::uint64_t declared,
                          const std::string& detail) {
  // The route does not read this body; the server takes no limit of its own. Reading it would
  // first tell a client that waits for it to send the body.
  std::string expect = req.get_header_value("Expect");
  for (char& ch : expect) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (declared > DISCARD_AT_MOST || expect == "100-continue")
    return reply_error_and_close(res, 413, detail);
  if (!reader([](const char*, std::size_t) { return true; })) return reply_error_and_close(res, 413, detail);
  reply_error(res, 413, detail);
}

namespace {

// The body is read whole by the server (with the route's limit) before the handler runs.
Handler whole_body(PostFn fn) {
  return guarded([fn = std::move(fn)](const Request& req, Response& res) { fn(req, req.body, res); });
}

}  // namespace

void post(Router& router, const std::string& pattern, PostFn fn, std::size_t limit, Where where) {
  router.add("POST", pattern, whole_body(std::move(fn)), limit, where);
}

void put(Router& router, const std::string& pattern, PostFn fn, std::size_t limit, Where where) {
  router.add("PUT", pattern, whole_body(std::move(fn)), limit, where);
}

void del(Router& router, const std::string& pattern, PostFn fn, std::size_t limit, Where where) {
  router.add("DELETE", pattern, whole_body(std::move(fn)), limit, where);
}

void require_product(management::ProductStore& products, const std::string& id) {
  if (!products.exists(id)) throw KeyError("no such product: " + id);
}

// A flag under a plain mutex with a condition variable rather than a timed mutex: the timed
// wait then goes through pthread_cond_*wait, which the thread sanitizer follows, where
// timed_mutex::try_lock_for uses pthread_mutex_clocklock, which GCC 12's does not (every
// holder would look unsynchronised). Waiters sleep until a release wakes them.
struct ProductLock::Entry {
  std::mutex mutex;
  std::condition_variable freed;
  bool held = false;  // guarded by mutex
  int users = 0;      // holders and waiters; the entry goes with the last of them (table_mutex)
};

namespace {

// One entry per product id that a request holds or waits for.
std::mutex table_mutex;
std::map<std::string, std::shared_ptr<ProductLock::Entry>>& lock_table() {
  static std::map<std::string, std::shared_ptr<ProductLock::Entry>> table;
  return table;
}

void leave(const std::string& id) {
  std::lock_guard<std::mutex> lock(table_mutex);
  auto& table = lock_table();
  const auto it = table.find(id);
  if (it != table.end() && --it->second->users == 0) table.erase(it);
}

}  // namespace

ProductLock::ProductLock(std::string id, std::shared_ptr<Entry> entry) : id_(std::move(id)), entry_(std::move(entry)) {}

ProductLock::~ProductLock() {
  if (!entry_) return;
  {
    std::lock_guard<std::mutex> lock(entry_->mutex);
    assert(entry_->held);
    entry_->held = false;
  }
  entry_->freed.notify_one();
  leave(id_);
}

ProductLock lock_product(const std::string& id) {
  std::shared_ptr<ProductLock::Entry> entry;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto& slot = lock_table()[id];
    if (!slot) slot = std::make_shared<ProductLock::Entry>();
    ++slot->users;
    entry = slot;
  }
  bool taken = false;
  {
    std::unique_lock<std::mutex> lock(entry->mutex);
    taken = entry->freed.wait_for(lock, std::chrono::duration<double>(PRODUCT_LOCK_WAIT_S),
                                  [&] { return !entry->held; });
    if (taken) entry->held = true;
  }
  if (!taken) {
    leave(id);
    throw ProductBusy("product '" + id + "' is busy: another request (a teach, calibration, image upload, import "
                      "or delete of it) is still working on it - try again when it is done");
  }
  return ProductLock(id, std::move(entry));
}

std::shared_ptr<management::ProductStore> products_of(AppContext& ctx) {
  auto p = ctx.products();
  if (!p) throw RuntimeError("the server is not initialised yet - try again in a moment");
  return p;
}

}  // namespace ostra::api
