#include "ostra/api/product_routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "ostra/api/route_helpers.h"
#include "ostra/api/uploads.h"
#include "ostra/app_services.h"
#include "ostra/core/errors.h"
#include "ostra/core/files.h"
#include "ostra/core/printable.h"
#include "ostra/inspection/module_weights.h"
#include "ostra/inspection/registry.h"
#include "ostra/inspection/service.h"
#include "ostra/management/product.h"
#include "ostra/management/result_log.h"
#include "ostra/paths.h"
#include "ostra/portability.h"
#include "ostra/runtime/engine.h"

namespace ostra::api {

namespace {

namespace fs = std::filesystem;

constexpr const char* NOT_READY = "the server is not initialised yet - try again in a moment";

// Creating, replacing and deleting products: a create must not race another create of the
// same id (both would see no product and the later write would win).
std::mutex& definitions_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<InspectionService> service_of(AppContext& ctx) {
  auto s = ctx.inspection();
  if (!s) throw RuntimeError(NOT_READY);
  return s;
}

std::shared_ptr<management::ResultLog> log_of(AppContext& ctx) {
  auto l = ctx.result_log();
  if (!l) throw RuntimeError(NOT_READY);
  return l;
}

Json json_object_body(const std::string& body, const char* what) {
  Json doc = body_json(body, Json());
  if (!doc.is_object()) throw ValueError(std::string("send ") + what + " as a JSON object");
  return doc;
}

// The folder of an image kind: "good" or "ng".
fs::path kind_dir(management::ProductStore& products, const std::string& id, const std::string& kind) {
  if (kind == management::GOOD_DIRNAME) return products.good_dir(id);
  if (kind == management::DEFECT_DIRNAME) return products.defect_dir(id);
  throw ValueError("image kind must be 'good' or 'ng', got '" + printable(kind) + "'");
}

// A file name taken from the path: one plain, visible name.
void check_file_name(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw ValueError("'" + printable(name) + "' is not a file name");
}

std::string content_type_of(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

// Replies with the regular file `file` (a link is not followed); KeyError `missing` otherwise.
void reply_file(Response& res, const fs::path& file, const std::string& content_type, const std::string& missing) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) throw KeyError(missing);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in && !in.eof()) throw RuntimeError("cannot read " + file.string());
  res.status = 200;
  res.set_content(buf.str(), content_type);
}

// ---- bundles

// Where bundles are written and received, created when missing: a hidden folder under the
// artifacts root, on the same disk as the products (a bundle with images can be far larger
// than a temp folder in RAM).
fs::path transfer_dir(const fs::path& root) {
  const fs::path dir = portability::transfer_dir(root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw RuntimeError("cannot create " + dir.string() + ": " + ec.message());
  return dir;
}

// An open file descriptor, closed with the last copy of its owner.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A name for Content-Disposition: ASCII letters, digits, "-", "_" and "." only.
std::string download_name(const std::string& id) {
  std::string out;
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    out += (std::isalnum(c) && c < 0x80) || ch == '-' || ch == '_' || ch == '.' ? ch : '_';
  }
  return out + ".zip";
}

void export_bundle(AppContext& ctx, const std::string& id, const std::string& body, Response& res) {
  const Json request = body_json(body, Json::object());
  if (!request.is_object() || (request.contains("with_images") && !request["with_images"].is_boolean()))
    throw ValueError("send {\"with_images\": true|false} to export a product");
  const bool with_images = request.value("with_images", false);
  auto products = products_of(ctx);
  check_product_id(id);
  const fs::path dest = temp_path_beside(transfer_dir(products->root()) / "export.zip");
  {
    // Held while the folder is read: a teach, upload or delete would otherwise change it under
    // the walk (a vanished file fails the export, a half-written one lands in the bundle).
    // Not held while the bundle streams: it is a file of its own by then.
    const ProductLock hold = lock_product(id);
    require_product(*products, id);
    try {
      portability::export_product(id, dest, with_images, products->root(),
                                  [&products](const std::string& pid, const Json& doc) {
                                    products->check_definition(pid, doc);
                                  });
    } catch (const portability::PortabilityError& e) {
      throw ValueError(describe(e));
    }
  }
  // Opened, then unlinked at once: the file lives exactly as long as the reply that streams it,
  // also when the client goes away half-way.
  auto file = std::make_shared<Fd>(::open(dest.c_str(), O_RDONLY | O_CLOEXEC));
  const int open_errno = errno;
  std::error_code ec;
  fs::remove(dest, ec);
  if (file->fd < 0) throw RuntimeError("cannot read the bundle " + dest.string() + ": " + std::strerror(open_errno));
  const off_t size = ::lseek(file->fd, 0, SEEK_END);
  if (size < 0) throw RuntimeError("cannot read the bundle " + dest.string() + ": " + std::strerror(errno));
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"" + download_name(id) + "\"");
  res.set_stream("application/zip",
                 [file, size, offset = off_t{0}](ChunkSink& sink) mutable {
                   char buf[64 * 1024];
                   const ssize_t n = ::pread(file->fd, buf, sizeof buf, offset);
                   if (n < 0) throw RuntimeError(std::string("cannot read the bundle: ") + std::strerror(errno));
                   sink.write(buf, static_cast<std::size_t>(n));
                   offset += n;
                   return n > 0 && offset < size;
                 },
                 static_cast<std::uint64_t>(size));
}

// Free bytes kept back when a bundle is received: the import still unpacks it beside the
// product, and the line keeps writing its history meanwhile.
constexpr std::uint64_t DISK_RESERVE = std::uint64_t{64} << 20;

// The import: the body goes to a temporary file as it arrives (never whole into memory), at
// most as many bytes as the disk holds free, then import_product reads that file.
void import_bundle(AppContext& ctx, const Request& req, const ContentReader& reader, Response& res) {
  // Until the body has been read, a refusal must close the connection: its unread rest would
  // otherwise be taken for the next request.
  fs::path temp;
  struct Cleanup {
    fs::path* path;
    ~Cleanup() {
      std::error_code ec;
      if (!path->empty()) fs::remove(*path, ec);
    }
  } cleanup{&temp};
  portability::ImportOptions options;
  std::shared_ptr<management::ProductStore> products;
  std::uint64_t allowed = 0;
  fs::path dir;
  try {
    if (req.has_param("id") && !req.get_param_value("id").empty()) {
      options.product_id = req.get_param_value("id");
      check_product_id(*options.product_id);
    }
    const std::string force = req.get_param_value("force");
    if (!force.empty() && force != "0" && force != "1" && force != "true" && force != "false")
      throw ValueError("force must be 1 or 0, got '" + printable(force) + "'");
    options.force = force == "1" || force == "true";
    products = products_of(ctx);
    options.check_definition = [products](const std::string& id, const Json& doc) {
      products->check_definition(id, doc);
    };
    options.root = products->root();
    // What imports and exports killed with the process left behind would fill the disk for ever.
    portability::remove_leftovers(products->root(), portability::process_started_at());
    dir = transfer_dir(products->root());
    const fs::space_info space = fs::space(dir);
    allowed = space.available > DISK_RESERVE ? space.available - DISK_RESERVE : 0;
    const auto declared = declared_length(req);
    if (!has_body(req) || (declared && *declared == 0))
      throw ValueError("send the bundle file as the request body");
    if (declared && *declared > allowed)
      return refuse_declared_body(req, res, reader, *declared,
                                  "the bundle (" + std::to_string(*declared) + " bytes) does not fit the free disk "
                                  "space at " + dir.string() + " (" + std::to_string(allowed) +
                                  " bytes usable) - free some space, then import again");
  } catch (const ValueError& e) {
    return reply_error_and_close(res, 400, describe(e));
  } catch (const std::exception& e) {
    return reply_error_and_close(res, 500, describe(e));
  }

  temp = temp_path_beside(dir / "import.zip");
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) {
    const std::string why = std::strerror(errno);
    temp.clear();
    return reply_error_and_close(res, 500, "cannot write " + dir.string() + ": " + why);
  }
  std::uint64_t received = 0;
  bool too_large = false;
  std::string write_error;
  const bool read = reader([&](const char* data, std::size_t n) {
    too_large = n > allowed - received;
    if (too_large) return false;
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        write_error = std::strerror(errno);
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    received += n;
    return true;
  });
  if (too_large)
    return reply_error_and_close(res, 413, "the bundle is larger than the free disk space at " + dir.string() + " (" +
                                               std::to_string(allowed) + " bytes usable) - free some space, then "
                                               "import again");
  if (!write_error.empty())
    return reply_error_and_close(res, 500, "cannot write the bundle to " + dir.string() + ": " + write_error);
  if (!read) return reply_error_and_close(res, 400, "the request body could not be read");
  if (::close(out.fd) != 0) {
    out.fd = -1;
    throw RuntimeError("cannot write the bundle to " + dir.string() + ": " + std::strerror(errno));
  }
  out.fd = -1;

  fs::path folder;
  try {
    // The product it lands on: held against teach, uploads and deletes of it, and refused
    // while it runs (the import would replace its models and history under the line).
    std::string id = options.product_id.value_or("");
    if (id.empty()) {
      const Json manifest = portability::peek(temp);
      if (manifest.is_object() && manifest.contains("product_id") && manifest["product_id"].is_string())
        id = manifest["product_id"].get<std::string>();
    }
    std::optional<ProductLock> hold;
    std::shared_ptr<void> change;
    if (!id.empty()) {
      check_product_id(id);
      hold.emplace(lock_product(id));
      change = ctx.begin_product_change(id);
    }
    folder = portability::import_product(temp, options);
  } catch (const portability::InsufficientSpace& e) {
    return reply_error(res, 507, describe(e));
  } catch (const portability::PortabilityError& e) {
    // The operator sent a file, not our temporary copy of it: name it as theirs.
    std::string message = describe(e);
    for (const std::string& name : {temp.string(), temp.filename().string()})
      for (std::size_t at; (at = message.find(name)) != std::string::npos;)
        message.replace(at, name.size(), "the uploaded bundle");
    // The only refusal an operator settles by choice (replace it, or another id). Said without
    // the server's folder, which is no business of a client's.
    if (const auto at = message.find("' already exists here: "); at != std::string::npos)
      return reply_error(res, 409, message.substr(0, at) +
                                       "' already exists - to replace it, import again with \"Replace an existing "
                                       "product\" ticked (force=1), or import it under a different id");
    throw ValueError(message);
  } catch (const KeyError& e) {
    throw ValueError("the bundle's manifest is incomplete: " + describe(e));  // not an unknown route
  }
  const std::string id = folder.filename().string();
  if (auto service = ctx.inspection()) service->invalidate(id);
  reply(res, Json{{"status", "imported"}, {"product_id", id}, {"folder", folder.string()}});
}

// The /modules entry of a module that needs weights files: {"state": "ready" | "missing" |
// "unknown", "weights_module", "missing": [names], "fix": command, "error"?}; none for a module
// that needs none. Looked up at each listing: files placed meanwhile count at once.
std::optional<Json> weights_state(const std::string& module) {
  std::optional<ModuleWeights> needs;
  try {
    needs = module_weights(module);
  } catch (const std::exception& e) {
    return Json{{"state", "unknown"}, {"error", describe(e)}};
  }
  if (!needs) return std::nullopt;
  Json entry{{"state", needs->missing.empty() ? "ready" : "missing"}, {"weights_module", needs->weights_module}};
  if (!needs->missing.empty()) {
    entry["missing"] = needs->missing;
    entry["fix"] = needs->fix;
  }
  return entry;
}

}  // namespace

void mount_product_routes(Router& server, AppContext& ctx) {
  AppContext* c = &ctx;
  for (const std::string prefix : {"", "/api"}) {
    const std::string product = prefix + R"(/products/([^/]+))";

    server.get(prefix + "/modules", guarded([](const Request&, Response& res) {
      Json names = Json::array();
      Json settings = Json::object();
      Json weights = Json::object();
      for (const auto& name : registered_modules()) {
        names.push_back(name);
        settings[name] = create_inspector(name)->settings_schema();
        if (auto entry = weights_state(name)) weights[name] = std::move(*entry);
      }
      reply(res, Json{{"modules", names}, {"settings", settings}, {"weights", weights}});
    }));

    post(server, prefix + "/products", [c](const Request&, const std::string& body, Response& res) {
      Json definition = json_object_body(body, "{\"id\": \"<product id>\", \"modules\": [...]}");
      if (!definition.contains("id") || !definition["id"].is_string())
        throw ValueError("send {\"id\": \"<product id>\", \"modules\": [...]} to create a product");
      const std::string id = definition["id"].get<std::string>();
      definition.erase("id");
      check_new_product_id(id);
      auto products = products_of(*c);
      products->check_definition(id, definition);
      std::lock_guard lock(definitions_mutex());
      if (products->exists(id))
        return reply_error(res, 409, "product '" + id + "' already exists - change it, or choose another id");
      products->save(id, definition);
      reply(res, Json{{"status", "created"}, {"product_id", id}});
    });

    server.get(product, guarded([c](const Request& req, Response& res) {
      reply(res, products_of(*c)->get(req.matches[1]).raw);
    }));

    server.get(product + "/taught", guarded([c](const Request& req, Response& res) {
      const std::string id = req.matches[1];
      check_product_id(id);
      auto service = c->inspection();
      if (!service) throw RuntimeError("the server is not initialised yet - try again in a moment");
      require_product(*service->products(), id);
      reply(res, service->taught(id));
    }));

    put(server, product, [c](const Request& req, const std::string& body, Response& res) {
      const std::string id = req.matches[1];
      Json definition = json_object_body(body, "the product definition");
      if (definition.contains("id")) {
        if (definition["id"] != Json(id))
          throw ValueError("the body's id " + definition["id"].dump() + " is not this product's ('" + id +
                           "') - a product cannot be renamed; export it and import it under the new id");
        definition.erase("id");
      }
      check_product_id(id);
      auto products = products_of(*c);
      products->check_definition(id, definition);
      const ProductLock hold = lock_product(id);
      std::lock_guard lock(definitions_mutex());
      require_product(*products, id);
      // A running product keeps the definition it started with on disk too.
      const auto change = c->begin_product_change(id);
      products->save(id, definition);
      if (auto service = c->inspection()) service->invalidate(id);
      reply(res, Json{{"status", "saved"}, {"product_id", id}});
    });

    del(server, product, [c](const Request& req, const std::string&, Response& res) {
      const std::string id = req.matches[1];
      auto products = products_of(*c);
      check_product_id(id);
      // The lock teach, uploads and imports take: none of them can bring the folder back.
      const ProductLock hold = lock_product(id);
      std::lock_guard lock(definitions_mutex());
      require_product(*products, id);
      // No run of it is active, and none can start while the folder goes.
      const auto change = c->begin_product_change(id);
      products->remove(id);
      if (auto service = c->inspection()) service->invalidate(id);
      reply(res, Json{{"status", "deleted"}, {"product_id", id}});
    });

    post(server, product + "/calibrate", [c](const Request& req, const std::string&, Response& res) {
      const std::string id = req.matches[1];
      auto service = service_of(*c);
      check_product_id(id);
      const ProductLock hold = lock_product(id);
      require_product(*service->products(), id);
      // Not under a run: it scores with the thresholds a calibration rewrites.
      const auto change = c->begin_product_change(id, "calibrated");
      const Json summary = service->calibrate(id);
      Json out{{"status", "calibrated"}};
      for (const auto& [k, v] : summary.items()) out[k] = v;
      reply(res, out);
    });

    // ---- teaching images
    const std::string images = product + R"(/images/([^/]+))";

    server.get(images, guarded([c](const Request& req, Response& res) {
      const std::string id = req.matches[1];
      auto products = products_of(*c);
      const fs::path dir = kind_dir(*products, id, req.matches[2]);
      require_product(*products, id);
      std::vector<std::string> names;
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code fec;
        if (name.front() != '.' && it->is_regular_file(fec) && is_image_file(it->path())) names.push_back(name);
      }
      std::sort(names.begin(), names.end());
      reply(res, Json{{"images", names}});
    }));

    post(
        server, images,
        [c](const Request& req, const std::string& body, Response& res) {
          const std::string id = req.matches[1];
          auto products = products_of(*c);
          const fs::path dir = kind_dir(*products, id, req.matches[2]);
          // Held while the images are stored: an upload after a delete finds the product gone
          // and creates nothing.
          const ProductLock hold = lock_product(id);
          require_product(*products, id);
          const std::string type = req.get_header_value("Content-Type");
          std::vector<std::string> stored;
          try {
            stored = store_uploads(dir, parse_multipart(type, body));
          } catch (const UploadBusy& e) {
            res.set_header("Retry-After", "5");
            return reply_error(res, 503, describe(e));
          }
          reply(res, Json{{"stored", stored}});
        },
        MAX_UPLOAD_BYTES);

    server.get(images + "/([^/]+)", guarded([c](const Request& req, Response& res) {
      const std::string id = req.matches[1], name = req.matches[3];
      auto products = products_of(*c);
      const fs::path dir = kind_dir(*products, id, req.matches[2]);
      check_file_name(name);
      require_product(*products, id);
      reply_file(res, dir / name, content_type_of(name), "no such image: " + name);
    }));

    del(server, images + "/([^/]+)", [c](const Request& req, const std::string&, Response& res) {
      const std::string id = req.matches[1], name = req.matches[3];
      auto products = products_of(*c);
      const fs::path dir = kind_dir(*products, id, req.matches[2]);
      check_file_name(name);
      const ProductLock hold = lock_product(id);
      require_product(*products, id);
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(dir / name, ec))) throw KeyError("no such image: " + name);
      if (!fs::remove(dir / name, ec) || ec)
        throw RuntimeError("cannot remove " + (dir / name).string() + ": " + ec.message());
      reply(res, Json{{"status", "deleted"}, {"name", name}});
    });

    // ---- history
    server.get(product + R"(/logs/([^/]+))", guarded([c](const Request& req, Response& res) {
      const std::string id = req.matches[1], name = req.matches[2];
      require_product(*products_of(*c), id);
      const std::string missing = "no such image in the history: " + name;
      // Only the stored pictures: the history file itself has its own route.
      if (name.size() < 5 || name.compare(name.size() - 4, 4, ".jpg") != 0) throw KeyError(missing);
      const auto path = log_of(*c)->image_path(id, name, management::ResultLog::MissingFolder::leave);
      if (!path) throw KeyError(missing);
      reply_file(res, *path, "image/jpeg", missing);
    }));

    del(server, product + "/logs", [c](const Request& req, const std::string&, Response& res) {
      const std::string id = req.matches[1];
      require_product(*products_of(*c), id);
      // Not under a run: it is writing the results and images this would delete.
      const auto change = c->begin_product_change(id, "cleared of its history");
      reply(res, Json{{"status", "cleared"}, {"images", log_of(*c)->clear_logs(id)}});
    });

    // ---- bundles
    post(server, product + "/export", [c](const Request& req, const std::string& body, Response& res) {
      export_bundle(*c, req.matches[1], body, res);
    });

    server.add_streamed("POST", prefix + "/products/import",
                        [c](const Request& req, Response& res, const ContentReader& reader) {
                          guarded([&](const Request& r, Response& out) { import_bundle(*c, r, reader, out); })(req, res);
                        });
  }
}

}  // namespace ostra::api
