// Manifest, lookup, status, download sources, notices, progress, disk check, ensure and purge.
// Transfers live in weights/transfer.cpp, archives in weights/archive.cpp, hashing in
// weights/sha256.cpp, the HTTP client in weights/http.cpp.
#include "ostra/weights.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "ostra/config/config.h"
#include "ostra/core/pyfmt.h"
#include "ostra/package_data.h"
#include "ostra/user_paths.h"
#include "ostra/weights/names.h"

namespace ostra::weights {

namespace {

// Returns an owned string because callers use it as a JSON key or a path component. An empty name
// selects MODEL_SET, so "" and "v1" reach the same set.
std::string set_name(std::string_view model_set) {
  return model_set.empty() ? std::string(MODEL_SET) : std::string(model_set);
}

fs::path packaged_manifest_path() { return package_data_dir() / "weights_manifest.json"; }

// The parsed manifest. Guarded because C++ has no interpreter lock; a failed read leaves it
// empty so the next query tries again. Manifests replaced by the test override are kept alive
// so entries handed out earlier never dangle.
struct ManifestCache {
  std::mutex mutex;
  std::optional<fs::path> override_path;
  // Null until the first successful parse, and null again after the override changes.
  std::shared_ptr<const Json> loaded;
  std::vector<std::shared_ptr<const Json>> retired;
};

ManifestCache& cache() {
  static ManifestCache c;
  return c;
}

// The lock is held through the whole read, so threads arriving together parse the file once. The
// returned reference is used after the lock is gone; that works because the tree is const and a
// replaced one moves to `retired` instead of being freed.
const Json& loaded_manifest() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.loaded) return *c.loaded;
  fs::path path = c.override_path ? *c.override_path : packaged_manifest_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    throw WeightsError("weights manifest is missing from the package: " + path.string());
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A file that cannot be opened sets the fail bit without reaching the end, so it is reported
  // here instead of reaching the parser as empty text.
  if (!in && !in.eof()) throw RuntimeError("cannot read the weights manifest " + path.string());
  c.loaded = std::make_shared<const Json>(Json::parse(text.str()));
  return *c.loaded;
}

std::vector<std::string> sorted_keys(const Json& obj) {
  std::vector<std::string> names;
  if (obj.is_object()) {
    for (auto it = obj.begin(); it != obj.end(); ++it) names.push_back(it.key());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One static object, so the conditional expressions in manifest() and module_files() yield
// references. A temporary in its place would make them copy the JSON, and the references those
// functions return would dangle.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

using detail::is_present;

// Divides by 2^20, so 1572864 bytes give "1.5".
std::string mb(std::int64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace

// ---- Manifest queries.

bool has_checksum(const Json& entry) {
  // The order of the tests matters: operator[] on a const JSON object requires the key to exist,
  // so contains() must come first. A null checksum counts as none.
  return entry.is_object() && entry.contains("sha256") && entry["sha256"].is_string();
}

void require_checksum(std::string_view name, const Json& entry) {
  if (has_checksum(entry)) return;
  throw WeightsError(fmt::format(
      "no checksum is known for {}: place it by hand or with ostra models import", name));
}

// A manifest without "sets" is treated as one with no sets, so it gives the same "unknown model
// set" error with an empty list of known names.
const Json& manifest(std::string_view model_set) {
  const Json& m = loaded_manifest();
  const std::string name = set_name(model_set);
  const Json& sets = m.contains("sets") ? m["sets"] : empty_object();
  if (!sets.is_object() || !sets.contains(name)) {
    throw WeightsError("unknown model set " + py::repr(name) +
                       ". known: " + py::repr(sorted_keys(sets)));
  }
  return sets[name];
}

const Json& module_files(std::string_view module, std::string_view model_set) {
  const Json& set = manifest(model_set);
  const Json& modules = set.contains("modules") ? set["modules"] : empty_object();
  const std::string name(module);
  if (!modules.is_object() || !modules.contains(name)) {
    throw WeightsError("unknown module " + py::repr(name) +
                       ". known: " + py::repr(sorted_keys(modules)));
  }
  // at() throws for a missing "files" key, where operator[] on a const object would be undefined
  // behaviour.
  return modules[name].at("files");
}

Json module_files_for(std::string_view module, const std::optional<std::string>& needs,
                      std::string_view model_set) {
  const Json& files = module_files(module, model_set);
  if (!needs) return files;
  Json kept = Json::object();
  for (auto it = files.begin(); it != files.end(); ++it) {
    const Json& entry = it.value();
    const bool tagged = entry.is_object() && entry.contains("needs");
    // With `needs` "inference", an entry tagged "inference" and an untagged one are kept, and one
    // tagged "training" is dropped. A tag that is present but null counts as tagged, so it matches
    // no text and is dropped too.
    if (!tagged || entry["needs"] == Json(*needs)) kept[it.key()] = entry;
  }
  return kept;
}

std::int64_t module_size(std::string_view module, const std::optional<std::string>& needs,
                         std::string_view model_set) {
  std::int64_t total = 0;
  for (const auto& entry : module_files_for(module, needs, model_set)) {
    // Files without a published size have null here, and get() would throw on it. They add
    // nothing, so the total is a lower bound when such files are selected.
    if (entry.contains("size") && !entry["size"].is_null()) total += entry["size"].get<std::int64_t>();
  }
  return total;
}

std::vector<std::string> known_modules(std::string_view model_set) {
  const Json& set = manifest(model_set);
  return set.contains("modules") ? sorted_keys(set["modules"]) : std::vector<std::string>{};
}

// Only joins path components and does not check `module`. A caller that deletes below the result
// has to check the name first, as purge() does.
fs::path cache_dir(std::string_view module, std::string_view model_set) {
  return user_paths::cache_dir() / "models" / set_name(model_set) / std::string(module);
}

// ---- Lookup and status.

std::vector<fs::path> search_paths(std::string_view module, std::string_view filename,
                                   std::string_view model_set) {
  const std::string file(filename);
  // The order sets precedence: model_path() and status() take the first present candidate, so a
  // hand-placed file hides a cached one of the same name.
  return {weights_root() / std::string(module) / file, cache_dir(module, model_set) / file};
}

fs::path model_path(std::string_view module, std::string_view filename,
                    std::string_view model_set) {
  const auto candidates = search_paths(module, filename, model_set);
  for (const auto& c : candidates) {
    if (is_present(c)) return c;
  }
  std::string msg = fmt::format("'{}' weights not found: {}\n        looked in:", module, filename);
  for (const auto& c : candidates) msg += "\n          " + c.string();
  // Chooses which command the message recommends. This runs while the error text is being built,
  // so it relies on downloadable() turning manifest errors into false; an exception here would
  // replace the WeightsNotFound.
  if (downloadable(module, filename, model_set)) {
    msg += fmt::format("\n        fix: ostra models download --module {}", module);
    msg += "\n          or ostra models import <folder>";
  } else {
    // Leading with a download that cannot work would send the operator the wrong way.
    msg += fmt::format("\n        fix: ostra models import <folder> --module {}", module);
    msg += "\n          (the weights manifest holds no checksum for it, so it cannot be downloaded)";
  }
  throw WeightsNotFound(msg);
}

bool downloadable(std::string_view module, std::string_view filename, std::string_view model_set) {
  try {
    const Json& files = module_files(module, model_set);
    const std::string name(filename);
    return files.contains(name) && has_checksum(files[name]);
  } catch (const std::exception&) {
    return false;  // no readable manifest, or it does not list the module
  }
}

bool available(std::string_view module, std::string_view filename, std::string_view model_set) {
  for (const auto& c : search_paths(module, filename, model_set)) {
    if (is_present(c)) return true;
  }
  return false;
}

// Walks the modules in sorted order and looks up each listed file as model_path() does, but
// records an absent file as a null path instead of throwing. A module that lists no files starts
// and stays ready, unless the asset check below says otherwise.
Json status(std::string_view model_set) {
  Json out = Json::object();
  for (const auto& module : known_modules(model_set)) {
    const Json& files = module_files(module, model_set);
    Json list = Json::array();
    bool ready = true;
    for (auto it = files.begin(); it != files.end(); ++it) {
      Json path = nullptr;
      for (const auto& c : search_paths(module, it.key(), model_set)) {
        if (is_present(c)) {
          path = c.string();
          break;
        }
      }
      const bool present = !path.is_null();
      ready = ready && present;
      Json f = Json::object();
      f["name"] = it.key();
      // The "size" key must exist, though its value may be null; at() throws when the key is
      // missing.
      f["size"] = it.value().at("size");
      f["present"] = present;
      f["path"] = path;
      if (!has_checksum(it.value())) f["verified"] = false;
      list.push_back(std::move(f));
    }
    out[module] = Json{{"ready", ready}, {"files", std::move(list)}};
    if (module == "vazud") {
      // Its assets are linked through the site file, not listed here: without them it is not
      // installed, however few files the manifest names.
      Json assets = vazud_asset_status();
      // Starts from the result of the file check, so assets can only take readiness away: with
      // every file present and one asset missing, the module is not ready.
      for (const Json& a : assets) ready = ready && a["present"].get<bool>();
      out[module]["ready"] = ready;
      out[module]["assets"] = std::move(assets);
    }
  }
  return out;
}

Json vazud_asset_status() {
  Json paths;
  try {
    paths = vazud_train_assets();
  } catch (const std::exception&) {
    paths = Json::object();  // a broken site file links nothing
  }
  Json out = Json::array();
  for (const VazudAssetVariable& slot : VAZUD_ASSET_VARIABLES) {
    // A slot the site file does not set becomes null, so the output still has one row for each
    // variable.
    const Json path = paths.contains(slot.key) ? paths[slot.key] : Json(nullptr);
    std::error_code ec;
    // The type test comes first because get<std::string>() throws on null. exists() also accepts a
    // folder, unlike is_present(), and the error-code form reports a failed query as absent.
    const bool present = path.is_string() && fs::exists(path.get<std::string>(), ec);
    out.push_back(Json{{"key", slot.key}, {"variable", slot.variable}, {"path", path}, {"present", present}});
  }
  return out;
}

// ---- Disk check.

void check_disk(std::string_view module, const std::optional<std::string>& needs,
                std::string_view model_set) {
  // Counts every selected file, including those already in place, so the demand does not shrink
  // after a partial download.
  const std::int64_t need = module_size(module, needs, model_set);
  // Zero means that nothing was selected or that no selected file has a known size, so there is no
  // figure to compare.
  if (need == 0) return;
  const auto free = detail::free_space(cache_dir(module, model_set));
  if (!free) return;  // the check is skipped, the download goes on
  const auto& [free_bytes, at] = *free;
  // Three GiB of files ask for six GiB free. The message divides by 2^30, so it shows this as
  // 6.0GB.
  const auto wanted = static_cast<std::uint64_t>(need) * 2;
  if (free_bytes >= wanted) return;
  constexpr double GB = 1073741824.0;
  throw WeightsError(fmt::format(
      "not enough disk space for '{}': need about {:.1f}GB free, {:.1f}GB available at {}\n"
      "        (twice the download size - the temporary file and the final one exist together "
      "while it is being verified)",
      module, static_cast<double>(wanted) / GB, static_cast<double>(free_bytes) / GB, at.string()));
}

// ---- Ensure and purge.

void ensure(std::string_view module, std::string_view model_set, bool download) {
  // Checks every file whatever its `needs` tag. The list decides whether to act and fills the
  // error text; download_module() does its own lookup.
  std::vector<std::string> missing;
  const Json& files = module_files(module, model_set);
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (!available(module, it.key(), model_set)) missing.push_back(it.key());
  }
  if (missing.empty()) return;
  const char* model_dir = std::getenv("OSTRA_MODEL_DIR");
  // A variable set to empty text counts as unset and allows the download.
  if (download && (model_dir == nullptr || *model_dir == '\0')) {
    download_module(module, model_set);
    return;
  }
  std::string names;
  for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
  throw WeightsNotFound(fmt::format(
      "'{}' weights are missing: {}\n        fix: ostra models download --module {}", module,
      names, module));
}

std::uint64_t purge(const std::optional<std::vector<std::string>>& modules,
                    std::string_view model_set) {
  // Names given by the caller are not looked up in the manifest, so a folder for a module it no
  // longer lists can still be purged, even when the manifest is unreadable.
  const std::vector<std::string> names = modules ? *modules : known_modules(model_set);
  // Every name is checked before anything is deleted: a bad one must not leave half a purge.
  for (const auto& n : names) {
    // Joining an absolute name would discard the cache root and ".." would climb above the set's
    // folder, so remove_all() could delete unrelated files.
    if (!detail::is_single_component(n)) {
      throw ValueError("not a weights module name: " + py::repr(n) +
                       " (one folder name inside the model set's cache folder)");
    }
  }
  std::uint64_t freed = 0;
  for (const auto& n : names) {
    const fs::path folder = cache_dir(n, model_set);
    std::error_code ec;
    // is_directory() follows links, so a linked folder needs its own test. Walking it would count
    // bytes stored elsewhere, which purging the cache does not free.
    if (!fs::is_directory(folder, ec) || fs::is_symlink(folder, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
         ++it) {
      // is_regular_file() follows links as well; a link's target stays on disk, so its size is
      // left out.
      if (it->is_regular_file() && !it->is_symlink()) freed += it->file_size();
    }
    fs::remove_all(folder, ec);  // failures leave that part in place
  }
  return freed;
}

// ---- Sources, notices, progress.

namespace detail {

namespace {
std::atomic<std::int64_t> g_timeout_ms{60000};
}  // namespace

bool is_present(const fs::path& p) {
  std::error_code ec;
  // Follows links; an unreadable path counts as absent, and so does an empty file (a copy that
  // never got its content is no weight file).
  if (!fs::is_regular_file(p, ec)) return false;
  // On failure file_size() returns the largest unsigned value, which would pass the "> 0" test;
  // `ec` has to be checked too.
  const auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

// Takes the path by value because the loop climbs it. The loop ends at the first existing folder,
// or where a path is its own parent, as the root is. The climb is needed because the cache folder
// may not exist before the first download.
std::optional<std::pair<std::uint64_t, fs::path>> free_space(fs::path at) {
  std::error_code ec;
  while (!fs::exists(at, ec) && at.parent_path() != at) at = at.parent_path();
  struct statvfs st {};
  if (::statvfs(at.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000. Widening before the multiplication keeps the product in 64 bits.
  return std::pair{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, at};
}

fs::path manifest_path() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  return c.override_path ? *c.override_path : packaged_manifest_path();
}

void set_manifest_path_for_tests(std::optional<fs::path> path) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.override_path = std::move(path);
  // Moved rather than dropped, since callers may still hold references into the old tree. The next
  // query then parses the file at the new path.
  if (c.loaded) c.retired.push_back(std::move(c.loaded));
  c.loaded.reset();
}

std::chrono::milliseconds transfer_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

void set_transfer_timeout_for_tests(std::chrono::milliseconds limit) {
  g_timeout_ms.store(limit.count());
}

// With the variable set, the repo and tag are ignored and the files are expected directly under
// the base. Trailing slashes are stripped, so base "mirror//" and name "a.bin" give
// "mirror/a.bin".
std::string url(std::string_view repo, std::string_view tag, std::string_view name) {
  const char* base = std::getenv("OSTRA_WEIGHTS_BASE_URL");
  if (base != nullptr && *base != '\0') {
    std::string b(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b + "/" + std::string(name);
  }
  return fmt::format("{}/{}/releases/download/{}/{}", RELEASE_HOST_URL, repo, tag, name);
}

std::vector<std::string> sources(std::string_view repo, std::string_view tag,
                                 std::string_view name, const Json& meta, bool mirror_first) {
  std::string mirror = url(repo, tag, name);
  std::string origin;
  // A null or non-text origin is ignored, which leaves the mirror as the single source.
  if (meta.contains("origin") && meta["origin"].is_string()) origin = meta["origin"];
  if (origin.empty()) return {mirror};
  if (mirror_first) return {mirror, origin};
  return {origin, mirror};
}

void write_notices(std::string_view module, const Json& files, const fs::path& dest) {
  // Holds pointers into `files`, which must stay unchanged until the text is built. Collecting
  // first means a module without licences writes no file.
  std::vector<std::pair<std::string, const Json*>> licensed;
  for (auto it = files.begin(); it != files.end(); ++it) {
    const Json& e = it.value();
    if (e.is_object() && e.contains("license") && !e["license"].is_null() &&
        !e["license"].empty()) {
      licensed.emplace_back(it.key(), &e["license"]);
    }
  }
  if (licensed.empty()) return;
  // Text is written bare; another JSON type goes through py::repr, since get<std::string>() would
  // throw on it.
  auto text_of = [](const Json& v) { return v.is_string() ? v.get<std::string>() : py::repr(v); };
  std::string out = fmt::format("Third-party assets used by the '{}' module of ostra.\n", module);
  out += "Each file below keeps the licence of its original author.\n\n";
  for (const auto& [name, lic] : licensed) {
    out += name + "\n";
    out += "    licence : " +
           (lic->is_object() && lic->contains("name") ? text_of((*lic)["name"]) : "see source") +
           "\n";
    for (const auto& [key, label] : {std::pair{"source", "    source  : "},
                                     std::pair{"notice", "    notice  : "}}) {
      if (!lic->is_object() || !lic->contains(key)) continue;
      const Json& v = (*lic)[key];
      if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
      out += label + text_of(v) + "\n";
    }
    out += "\n";
  }
  // The notice step may run before anything was placed in the module's folder.
  std::error_code ec;
  // The error is not checked here: if the folder could not be made, opening the file fails and the
  // check after close() reports it.
  fs::create_directories(dest, ec);
  std::ofstream f(dest / "LICENSES.txt", std::ios::binary | std::ios::trunc);
  f << out;
  // Closed before the check because buffered text may reach the disk only now, and a full disk
  // would otherwise go unnoticed.
  f.close();
  if (!f) throw RuntimeError("cannot write " + (dest / "LICENSES.txt").string());
}

std::string format_progress(std::string_view name, std::int64_t done, std::int64_t total) {
  // An unknown total of 0 shows 0.0% instead of dividing by zero. With 52428800 of 209715200 bytes
  // done, the line reads 50.0 / 200.0MB and 25.0%.
  const double pct = total != 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
  return fmt::format("\r  {}  {:>7} / {}MB  {:5.1f}%", name, mb(done), mb(total), pct);
}

ProgressFn progress(std::string name) {
  // The terminal is tested once, when the callback is made, so redirected output gets no carriage
  // returns.
  if (!::isatty(STDERR_FILENO)) return [](std::int64_t, std::int64_t) {};
  // The callback owns its copy of the name, so it can outlive the caller's string. Each line
  // starts with "\r" and has no newline, so it overwrites the one before.
  return [name = std::move(name)](std::int64_t done, std::int64_t total) {
    std::cerr << format_progress(name, done, total) << std::flush;
  };
}

}  // namespace detail
}  // namespace ostra::weights
