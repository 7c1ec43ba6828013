// Safe archive extraction with its stamp file, and the entry-name check.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "ostra/core/archive_tree.h"
#include "ostra/core/files.h"
#include "ostra/core/path_inside.h"
#include "ostra/core/pyfmt.h"
#include "ostra/weights.h"
#include "ostra/weights/archive_handle.h"
#include "ostra/weights/names.h"

namespace ostra::weights::detail {

namespace {

[[noreturn]] void refuse(const std::string& what, const std::string& name) {
  throw WeightsError(what + ": " + py::repr(name) +
                     "\n        refusing to extract. This archive is not safe.");
}

struct Member {
  std::string name;
  mode_t type = 0;
  std::string symlink;   // target of a symbolic link, as stored
  std::string hardlink;  // target of a hard link (an archive name), as stored
  std::optional<std::int64_t> size;  // as the archive declares it; none when it does not
  bool zip = false;
};

std::vector<Member> read_members(const fs::path& src) {
  auto reader = ArchiveHandle::open_reader(src);
  std::vector<Member> out;
  archive_entry* e = nullptr;
  while (reader.check(archive_read_next_header(reader.get(), &e), "cannot read archive") !=
         ARCHIVE_EOF) {
    Member m;
    const char* name = archive_entry_pathname(e);
    m.name = name ? name : "";
    m.type = archive_entry_filetype(e);
    if (const char* s = archive_entry_symlink(e)) m.symlink = s;
    if (const char* h = archive_entry_hardlink(e)) m.hardlink = h;
    if (archive_entry_size_is_set(e)) m.size = std::max<la_int64_t>(0, archive_entry_size(e));
    m.zip = archive_format(reader.get()) == ARCHIVE_FORMAT_ZIP ||
            (archive_format(reader.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;
    out.push_back(std::move(m));
  }
  return out;
}

// The tree the archive will leave, checked entry by entry and then link by link, before anything
// is written: names and link targets stay inside, zip entries never become links, no devices or
// pipes.
void check_tree(const std::vector<Member>& members) {
  ArchiveTree tree;
  try {
    for (const auto& m : members) {
      if (!m.hardlink.empty()) {
        tree.add(m.name, ArchiveTree::Kind::Hardlink, m.hardlink);
        continue;
      }
      switch (m.type) {
        case AE_IFREG:
          tree.add(m.name, ArchiveTree::Kind::File);
          break;
        case AE_IFDIR:
          tree.add(m.name, ArchiveTree::Kind::Folder);
          break;
        case AE_IFLNK:
          if (m.zip) refuse("archive entry is a symbolic link", m.name);
          tree.add(m.name, ArchiveTree::Kind::Symlink, m.symlink);
          break;
        default:
          refuse("archive entry is a device, pipe or socket", m.name);
      }
    }
    tree.check_links();
  } catch (const UnsafeArchiveEntry& e) {
    refuse(e.reason(), e.name());
  }
}

// Where `m` lands on disk, as the writer is told (no trailing separator, ".." taken lexically).
fs::path landing(const fs::path& folder, const std::string& name) {
  const auto parts = ArchiveTree::location(name);
  fs::path out = folder;
  for (const auto& part : parts.value()) out /= part;
  return out;
}

// The free-space rule of check_disk applied to the unpacked size: an extraction must leave at
// least as much free as it takes.
void check_room(const fs::path& src, const fs::path& folder, const std::vector<Member>& members) {
  std::uint64_t need = 0;
  for (const auto& m : members)
    if (m.type == AE_IFREG && m.hardlink.empty()) need += static_cast<std::uint64_t>(m.size.value_or(0));
  if (need == 0) return;
  const auto free = free_space(folder);
  if (!free || free->first >= 2 * need) return;
  constexpr double GB = 1073741824.0;
  throw WeightsError(fmt::format(
      "not enough disk space to extract {}: need about {:.1f}GB free, {:.1f}GB available at {}\n"
      "        (twice the unpacked size, the margin a download keeps)",
      src.filename().string(), static_cast<double>(2 * need) / GB,
      static_cast<double>(free->first) / GB, free->second.string()));
}

// Removes what an extraction that did not complete wrote: every entry, overwritten ones too
// (they may be half written), and every folder it made, newest first; the extraction folder
// itself when this call made it. Nothing happens once keep() was called.
class Undo {
 public:
  Undo(fs::path folder, bool made_folder) : folder_(std::move(folder)), made_folder_(made_folder) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (kept_) return;
    std::error_code ec;
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) fs::remove(*it, ec);
    if (made_folder_) fs::remove_all(folder_, ec);
  }

  // Called before `p` (inside the folder) is written.
  void note(const fs::path& p) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path at = p.parent_path(); at != folder_ && at.has_relative_path();
         at = at.parent_path()) {
      if (fs::exists(fs::symlink_status(at, ec))) break;
      missing.push_back(at);
    }
    written_.insert(written_.end(), missing.rbegin(), missing.rend());
    const auto st = fs::symlink_status(p, ec);
    if (!fs::is_directory(st) || !fs::exists(st)) written_.push_back(p);
  }
  void keep() { kept_ = true; }

 private:
  const fs::path folder_;
  const bool made_folder_;
  std::vector<fs::path> written_;
  bool kept_ = false;
};

// The check of the tree once more against the disk as the extraction left it: every entry, and
// the target of every link, must resolve inside the folder.
void check_on_disk(const std::vector<Member>& members, const fs::path& folder,
                   const fs::path& root) {
  for (const auto& m : members) {
    const fs::path p = landing(folder, m.name);
    if (p == folder) continue;
    bool ok = false;
    try {
      const fs::path where = fs::is_symlink(p)
                                 ? fs::weakly_canonical(fs::canonical(p.parent_path()) /
                                                        fs::read_symlink(p))
                                 : fs::weakly_canonical(p);
      ok = path_inside(where.lexically_normal(), root);
    } catch (const fs::filesystem_error&) {
      ok = false;  // a loop or an unreadable link
    }
    if (!ok) refuse("archive entry resolves outside the destination folder", m.name);
  }
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

void safe_members(const std::vector<std::string>& names, const fs::path& dest) {
  const fs::path root = resolve_existing(dest);
  for (const auto& name : names) {
    if (!path_inside(resolve_existing(dest / fs::path(name)), root)) {
      refuse("archive entry escapes the destination folder", name);
    }
  }
}

void extract_archive(const fs::path& src, const fs::path& dest, const Json& spec, bool show) {
  std::string folder_name;
  if (spec.contains("extract_to") && !spec["extract_to"].is_null()) {
    folder_name = spec["extract_to"].get<std::string>();
    require_component(folder_name, "extract_to");
  } else {
    folder_name = src.stem().string();
  }
  const fs::path folder = dest / folder_name;
  const fs::path stamp = dest / (folder_name + ".extracted");
  std::string wanted;
  if (spec.contains("sha256") && spec["sha256"].is_string()) wanted = spec["sha256"];
  std::error_code ec;
  if (fs::is_regular_file(stamp, ec)) {
    std::ifstream in(stamp, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) throw RuntimeError("cannot read " + stamp.string());
    if (trim(text.str()) == wanted) {
      if (show) std::cerr << "    already extracted -> " << folder.string() << "\n";
      return;
    }
  }
  if (show) std::cerr << "    extracting -> " << folder.string() << "\n";

  // The folder itself first: one left as a link to elsewhere would carry every entry with it.
  const fs::path resolved_folder = resolve_existing(folder);
  const fs::path module_folder = resolve_existing(dest);
  if (resolved_folder == module_folder || !path_inside(resolved_folder, module_folder)) {
    throw WeightsError("archive destination " + folder.string() +
                       " leads outside the module's folder " + dest.string() +
                       "\n        refusing to extract. Remove it and try again.");
  }
  // Every name, link, entry type and the room needed are checked before the folder is made.
  const auto members = read_members(src);
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const auto& m : members) names.push_back(m.name);
  safe_members(names, folder);
  check_tree(members);
  check_room(src, folder, members);

  const bool made_folder = !fs::exists(fs::symlink_status(folder, ec));
  fs::create_directories(folder);
  Undo undo(folder, made_folder);
  const fs::path root = resolve_existing(folder);

  // No owner is applied; libarchive also refuses to write through a link already on disk.
  auto writer = ArchiveHandle::disk_writer(
      ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
          ARCHIVE_EXTRACT_SECURE_NODOTDOT,
      src);
  auto reader = ArchiveHandle::open_reader(src);
  archive_entry* e = nullptr;
  std::size_t index = 0;
  while (reader.check(archive_read_next_header(reader.get(), &e), "cannot read archive") !=
         ARCHIVE_EOF) {
    // The same archive read a second time must hold what the check saw.
    const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    if (index >= members.size() || members[index].name != name)
      throw RuntimeError("archive " + src.string() + " changed while it was extracted");
    const Member& m = members[index++];
    const fs::path out = landing(folder, name);
    if (out == folder) continue;  // "." or an empty name: the folder itself
    const mode_t type = archive_entry_filetype(e);
    undo.note(out);
    archive_entry_set_pathname(e, out.c_str());
    if (!m.hardlink.empty()) archive_entry_set_hardlink(e, landing(folder, m.hardlink).c_str());
    mode_t perm = archive_entry_perm(e) & ~(S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH);
    if (type == AE_IFREG) perm |= S_IRUSR | S_IWUSR;
    if (type == AE_IFDIR) perm |= S_IRWXU;
    archive_entry_set_perm(e, perm);
    writer.check(archive_write_header(writer.get(), e), "cannot extract " + name + " from");
    if (archive_entry_size(e) > 0 && type == AE_IFREG) {
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      while (reader.check(archive_read_data_block(reader.get(), &buf, &len, &offset),
                          "cannot read archive") != ARCHIVE_EOF) {
        // The room was counted from the declared sizes: an entry may not outgrow its own.
        if (m.size && offset + static_cast<la_int64_t>(len) > *m.size)
          refuse("archive entry holds more data than it declares", name);
        const auto rc = archive_write_data_block(writer.get(), buf, len, offset);
        writer.check(static_cast<int>(rc), "cannot extract " + name + " from");
      }
    }
    writer.check(archive_write_finish_entry(writer.get()), "cannot extract " + name + " from");
  }
  check_on_disk(members, folder, root);
  write_file_atomically(stamp, wanted);
  undo.keep();
}

}  // namespace ostra::weights::detail
