// Placement (temporary file, verification, one atomic rename), resumable HTTP downloads,
// split-asset fetch and join, the module download and the import from a folder.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "ostra/weights.h"
#include "ostra/weights/file_io.h"
#include "ostra/weights/http.h"
#include "ostra/weights/names.h"

namespace ostra::weights {
namespace detail {

namespace {

// The temporary names carry only the process id, so two threads of this process placing one
// target would share a temporary file: one lock per target serialises them.
std::unique_lock<std::mutex> lock_target(const fs::path& dest) {
  // The table lives as long as the process and entries are never removed. Each mutex sits behind a
  // unique_ptr, so its address stays valid after the table lock is released.
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::mutex* m;
  {
    std::lock_guard guard(table_mutex);
    // The key is absolute and normalised, so "a/../b/x" and "b/x" share one lock. This works on
    // the text of the path only; symbolic links are not resolved.
    auto& slot = table[fs::absolute(dest).lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // The table lock is already released here, so waiting for one busy target does not hold up
  // threads that place others.
  return std::unique_lock<std::mutex>(*m);
}

// Appends to the whole file name and stays in the same folder, so the later rename does not cross
// file systems: "m.bin" with ".42.part" gives "m.bin.42.part".
fs::path sibling(const fs::path& dest, const std::string& suffix) {
  return dest.parent_path() / (dest.filename().string() + suffix);
}

// Ignores failure, a missing file included. The catch blocks rely on this: a throw from the
// cleanup would replace the error being reported.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Replaces an existing `to` in one step, so a reader sees either the old file or the complete new
// one.
void rename_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    throw RuntimeError(fmt::format("cannot move {} to {}: {}", from.string(), to.string(),
                                   ec.message()));
  }
}

void make_parent(const fs::path& dest) {
  const fs::path dir = dest.parent_path();
  // A bare file name has no parent; it goes to the current directory and there is nothing to
  // create.
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw RuntimeError(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
}

// From 0 no Range header is sent and the whole file is asked for; from 1000 the header is "Range:
// bytes=1000-", everything after the first 1000 bytes.
std::vector<std::string> request_headers(std::int64_t range_from) {
  std::vector<std::string> h{"User-Agent: " + std::string(USER_AGENT)};
  if (range_from != 0) h.push_back(fmt::format("Range: bytes={}-", range_from));
  return h;
}

// Copies `src` into `out` block by block, reporting progress from `done`.
void stream(ByteSource& src, File& out, std::int64_t done, std::int64_t size,
            const ProgressFn& on_progress) {
  std::vector<char> buf(BLOCK);
  for (;;) {
    const std::size_t n = src.read(buf.data(), buf.size());
    if (n == 0) break;
    out.write_all(buf.data(), n);
    done += static_cast<std::int64_t>(n);
    if (on_progress) on_progress(done, size);
  }
}

const std::string pid_text() { return std::to_string(::getpid()); }

}  // namespace

// The URL is captured by value, so the opener may outlive the caller's string. Nothing is
// requested until it is called, and each call starts again from byte 0.
SourceOpener url_opener(std::string url) {
  return [url = std::move(url)]() -> std::unique_ptr<ByteSource> {
    return open_url(url, request_headers(0), transfer_timeout());
  };
}

// Writes a temporary file beside `dest`, verifies it and renames it, so `dest` changes only after
// every check has passed. Without `expected` neither digest nor size is checked, and `size` serves
// only the progress report.
void place(const SourceOpener& src_open, const fs::path& dest,
           std::optional<std::string_view> expected, std::int64_t size,
           const ProgressFn& on_progress) {
  auto lock = lock_target(dest);
  make_parent(dest);
  const fs::path tmp = sibling(dest, "." + pid_text() + ".part");
  try {
    auto src = src_open();  // opened first: a source that fails leaves no temporary file
    File out(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    stream(*src, out, 0, size, on_progress);
    // Closed before verify reads the file back by its path and before it is renamed.
    out.close();
    src.reset();
    if (expected) verify(tmp, *expected, size);
    rename_over(tmp, dest);
  } catch (...) {
    remove_quietly(tmp);
    throw;
  }
}

// Keeps a partial file between calls. With 600 of 1000 bytes on disk it asks for "bytes=600-": a
// 206 answer is appended and progress starts at 600, while any other success rewrites the file
// from 0. A connection that drops midway leaves the partial file in place, so the next call goes
// on from there.
void place_resumable(const std::string& url, const fs::path& dest, std::string_view expected,
                     std::int64_t size, const ProgressFn& on_progress) {
  auto lock = lock_target(dest);
  make_parent(dest);
  // No process id in this name, unlike the other temporary files: a later run has to find it.
  const fs::path partial = sibling(dest, ".resume");
  std::error_code ec;
  std::int64_t have = fs::is_regular_file(partial, ec) ? static_cast<std::int64_t>(fs::file_size(partial)) : 0;
  // More bytes than the whole file has cannot be a beginning of it, so the download starts over.
  if (have > size) {
    remove_quietly(partial);
    have = 0;
  }
  try {
    auto resp = HttpResponse::open(url, request_headers(have), transfer_timeout());
    const bool continued = resp->status() == 206;
    std::int64_t done = 0;
    int flags = O_WRONLY | O_CREAT;
    if (continued) {
      flags |= O_APPEND;
      done = have;
    } else {
      // The server ignored the range and sends the whole file: appending would corrupt it.
      if (have != 0) remove_quietly(partial);
      flags |= O_TRUNC;
    }
    File out(partial, flags);
    stream(*resp, out, done, size, on_progress);
    out.close();
  } catch (const HttpStatusError& e) {
    // With `have` equal to `size`, say 1000, the request was "bytes=1000-", which has nothing left
    // to send. That one case falls through to verify; other statuses go to the caller.
    if (!(e.status() == 416 && have == size)) throw;
    // 416 for a range that starts at the end: the partial file already holds every byte.
  }
  try {
    // Checks the whole file, including the bytes kept from earlier calls, which were not verified
    // when they were written.
    verify(partial, expected, size);
  } catch (const WeightsError&) {
    remove_quietly(partial);  // the next attempt starts clean instead of failing the same way
    throw;
  }
  rename_over(partial, dest);
}

// The name comes from the manifest, so it is checked before it is joined to the folder.
fs::path part_path(const fs::path& dest, const Json& part) {
  const std::string name = part.at("name").get<std::string>();
  require_component(name, "a part name");
  return dest.parent_path() / name;
}

// Fetches each part beside `dest`, joins them in manifest order and verifies the result against
// the digest of the whole. Each part is verified when placed, so a call that fails at part 3
// leaves parts 1 and 2 for the next one to reuse.
void fetch_parts(const std::string& base_url, const fs::path& dest, const Json& meta, bool show) {
  auto lock = lock_target(dest);
  const Json& parts = meta.at("parts");
  const std::size_t n = parts.size();
  std::vector<fs::path> files;
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (std::size_t i = 0; i < n; ++i) {
    const Json& part = parts[i];
    const fs::path file = part_path(dest, part);
    const std::string name = part.at("name").get<std::string>();
    const std::string digest = part.at("sha256").get<std::string>();
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
      try {
        // A part on disk counts only if its digest matches, and its size where the manifest gives
        // one. One that fails with a WeightsError is deleted and downloaded again below.
        verify(file, digest,
               part.contains("size") ? std::optional(part["size"].get<std::int64_t>()) : std::nullopt);
        if (show) std::cerr << fmt::format("    part {}/{}  {}  already present\n", i + 1, n, name);
        files.push_back(file);
        continue;
      } catch (const WeightsError&) {
        remove_quietly(file);
      }
    }
    const std::string address = base + "/" + name;
    if (show) std::cerr << fmt::format("    part {}/{}  <- {}\n", i + 1, n, address);
    place(url_opener(address), file, digest, part.at("size").get<std::int64_t>(),
          show ? progress(name) : ProgressFn{});
    if (show) std::cerr << "\n";
    files.push_back(file);
  }
  const fs::path joined = sibling(dest, "." + pid_text() + ".joined");
  try {
    {
      File out(joined, O_WRONLY | O_CREAT | O_TRUNC);
      for (const auto& f : files) {
        // Order matters: `files` follows the manifest whether a part was reused or downloaded.
        FileSource in(f);
        stream(in, out, 0, 0, {});
      }
      out.close();
    }
    verify(joined, meta.at("sha256").get<std::string>(),
           meta.contains("size") ? std::optional(meta["size"].get<std::int64_t>()) : std::nullopt);
    rename_over(joined, dest);
  } catch (...) {
    remove_quietly(joined);
    throw;
  }
  remove_quietly(joined);
  // Reached only after the rename succeeded; a failed join keeps the parts on disk.
  for (const auto& f : files) remove_quietly(f);
}

namespace {

// Works on a copy, so the manifest entry is unchanged. The spec takes over the digest of the file
// that holds the archive.
Json archive_spec(const Json& entry) {
  Json spec = entry["archive"];
  spec["sha256"] = entry.at("sha256");
  return spec;
}

bool has_archive(const Json& entry) {
  return entry.contains("archive") && entry["archive"].is_object() && !entry["archive"].empty();
}

}  // namespace
}  // namespace detail

// For each selected file, uses a copy already present or tries the sources in turn until one
// delivers a verified file, then unpacks an archive if the entry has one. Returns the paths in
// selection order. Disk space is checked before the first transfer.
std::vector<fs::path> download_module(std::string_view module, std::string_view model_set,
                                      const DownloadOptions& options) {
  using namespace detail;
  const Json& set = manifest(model_set);
  const std::string repo = set.at("repo").get<std::string>();
  const std::string tag = set.at("tag").get<std::string>();
  std::vector<fs::path> result;
  check_disk(module, options.needs, model_set);
  const Json selection = module_files_for(module, options.needs, model_set);
  const fs::path folder = cache_dir(module, model_set);
  const bool show = options.show;
  for (auto it = selection.begin(); it != selection.end(); ++it) {
    const std::string& name = it.key();
    const Json& entry = it.value();
    require_component(name, "a file name");
    std::optional<fs::path> found;
    // The first hit in search order wins, and it need not lie in the cache folder; an archive is
    // still unpacked into the cache folder.
    for (const auto& c : search_paths(module, name, model_set)) {
      if (is_present(c)) {
        found = c;
        break;
      }
    }
    if (found && !options.force) {
      result.push_back(*found);
      if (show) std::cerr << fmt::format("  {}  already present\n", name);
      if (has_archive(entry)) extract_archive(*found, folder, archive_spec(entry), show);
      continue;
    }
    // Comes before any request, because the digest and size read below are what the download is
    // verified against.
    require_checksum(name, entry);
    const fs::path target = folder / name;
    const std::string origin =
        entry.contains("origin") && entry["origin"].is_string() ? entry["origin"].get<std::string>() : "";
    const auto srcs = sources(repo, tag, name, entry, options.mirror_first);
    const std::string digest = entry.at("sha256").get<std::string>();
    const std::int64_t size = entry.at("size").get<std::int64_t>();
    const bool split = entry.contains("parts") && entry["parts"].is_array() && !entry["parts"].empty();
    std::vector<std::string> failures;
    bool placed = false;
    for (std::size_t i = 0; i < srcs.size() && !placed; ++i) {
      const std::string& address = srcs[i];
      if (show) {
        std::cerr << fmt::format("  {}  <- {}  [{}]{}\n", name, address,
                                 address == origin ? "origin" : "mirror",
                                 i > 0 ? "  (retrying elsewhere)" : "");
      }
      try {
        // The origin is asked for the whole file; other sources of a split entry are asked for its
        // parts, which sit beside the file's address: "base/m.bin" gives "base" as their folder.
        if (split && address != origin) {
          const auto slash = address.rfind('/');
          fetch_parts(slash == std::string::npos ? address : address.substr(0, slash), target,
                      entry, show);
        } else if ((address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0) &&
                   size >= RESUME_MIN) {
          // Only http(s) files of at least RESUME_MIN bytes keep a partial file; smaller ones and
          // other schemes start from the beginning each time.
          place_resumable(address, target, digest, size, show ? progress(name) : ProgressFn{});
        } else {
          place(url_opener(address), target, digest, size, show ? progress(name) : ProgressFn{});
        }
        placed = true;
      } catch (const HttpStatusError& e) {
        // A bad status, a failed open or a wrong checksum is noted and the next source gets its
        // turn. Exceptions outside these three handlers end the whole download.
        failures.push_back(fmt::format("{} -> HTTP {}", address, e.status()));
      } catch (const HttpOpenError& e) {
        failures.push_back(fmt::format("{} -> {}", address, e.what()));
      } catch (const ChecksumMismatch& e) {
        failures.push_back(fmt::format("{} -> {}", address, e.what()));
      }
      if (!placed && show) std::cerr << "\n";
    }
    if (!placed) {
      std::string msg = fmt::format("could not fetch '{}' from any source:", name);
      for (const auto& f : failures) msg += "\n        " + f;
      msg += "\n        offline? use `ostra models import <folder>`";
      throw WeightsError(msg);
    }
    if (has_archive(entry)) extract_archive(target, folder, archive_spec(entry), show);
    if (show) std::cerr << "\n";
    result.push_back(target);
  }
  write_notices(module, module_files_for(module, options.needs, model_set), folder);
  return result;
}

// Takes each selected file from `source` itself or, failing that, from its subfolder named after
// the module. The first file found nowhere ends the import; files placed before it stay.
std::vector<fs::path> import_module_files(std::string_view module, const fs::path& source,
                                          std::string_view model_set,
                                          const ImportOptions& options) {
  using namespace detail;
  std::vector<fs::path> result;
  const Json selection = module_files_for(module, options.needs, model_set);
  const fs::path folder = cache_dir(module, model_set);
  const bool show = options.show;
  for (auto it = selection.begin(); it != selection.end(); ++it) {
    const std::string& name = it.key();
    const Json& entry = it.value();
    require_component(name, "a file name");
    const fs::path places[2] = {source / name, source / std::string(module) / name};
    std::optional<fs::path> src;
    for (const auto& p : places) {
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) {
        src = p;
        break;
      }
    }
    if (!src) {
      throw WeightsNotFound(fmt::format("'{}' file not found: {}\n        looked in: {} \u00b7 {}",
                                        module, name, places[0].string(), places[1].string()));
    }
    const fs::path target = folder / name;
    if (is_present(target) && !options.force) {
      result.push_back(target);
      if (show) std::cerr << fmt::format("  {}  already present\n", name);
    } else {
      if (show) std::cerr << fmt::format("  {}  <- {}\n", name, src->string());
      // The opener captures its own copy of the path rather than a reference to the optional.
      const fs::path from = *src;
      // A file without a checksum is copied as it is: the site vouches for it.
      const bool checked = has_checksum(entry);
      // `place` receives a view of this string, so it must live until that call returns.
      const std::string digest = checked ? entry["sha256"].get<std::string>() : std::string();
      place([from]() -> std::unique_ptr<ByteSource> { return std::make_unique<FileSource>(from); },
            target, checked ? std::optional<std::string_view>(digest) : std::nullopt,
            checked ? entry.at("size").get<std::int64_t>() : 0,
            show ? progress(name) : ProgressFn{});
      if (show) std::cerr << "\n";
      result.push_back(target);
    }
    // Runs for files already present too, so the archive's contents are handled even when no copy
    // was made.
    if (has_archive(entry)) extract_archive(target, folder, archive_spec(entry), show);
  }
  write_notices(module, module_files_for(module, options.needs, model_set), folder);
  return result;
}

}  // namespace ostra::weights
