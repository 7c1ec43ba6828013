// Safe archive extraction with its stamp file, and the entry-name check.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "ostra/core/pyfmt.h"
#include "ostra/weights.h"
#include "ostra/weights/archive_handle.h"
#include "ostra/weights/names.h"

namespace ostra::weights::detail {

namespace {

fs::path resolve(const fs::path& p) {
  return fs::weakly_canonical(fs::absolute(p)).lexically_normal();
}

bool inside(const fs::path& resolved, const fs::path& root) {
  auto r = root.begin();
  auto p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    if (p == resolved.end() || *p != *r) return false;
  }
  return true;
}

[[noreturn]] void refuse(const std::string& what, const std::string& name) {
  throw WeightsError(what + ": " + py::repr(name) +
                     "\n        refusing to extract. This archive is not safe.");
}

struct Member {
  std::string name;
  mode_t type = 0;
  std::string symlink;   // target of a symbolic link, as stored
  std::string hardlink;  // target of a hard link (an archive name), as stored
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
    m.zip = archive_format(reader.get()) == ARCHIVE_FORMAT_ZIP ||
            (archive_format(reader.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;
    out.push_back(std::move(m));
  }
  return out;
}

// The link and type rules of the data-only policy, checked for every member before anything is
// written: links must stay inside, zip entries never become links, no devices or pipes.
void check_member(const Member& m, const fs::path& folder, const fs::path& root) {
  if (!m.hardlink.empty()) {
    if (fs::path(m.hardlink).is_absolute() || !inside(resolve(folder / m.hardlink), root)) {
      refuse("archive link leads outside the destination folder", m.name);
    }
    return;
  }
  switch (m.type) {
    case AE_IFREG:
    case AE_IFDIR:
      return;
    case AE_IFLNK: {
      if (m.zip) refuse("archive entry is a symbolic link", m.name);
      const fs::path target(m.symlink);
      const fs::path at = (folder / m.name).parent_path();
      if (target.is_absolute() || !inside(resolve(at / target), root)) {
        refuse("archive link leads outside the destination folder", m.name);
      }
      return;
    }
    default:
      refuse("archive entry is a device, pipe or socket", m.name);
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
  const fs::path root = resolve(dest);
  for (const auto& name : names) {
    if (!inside(resolve(dest / fs::path(name)), root)) {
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
  fs::create_directories(folder);
  const fs::path root = resolve(folder);

  // Every name, link and entry type is checked before the first byte is written.
  const auto members = read_members(src);
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const auto& m : members) names.push_back(m.name);
  safe_members(names, folder);
  for (const auto& m : members) check_member(m, folder, root);

  // No owner is applied; writing through a link already on disk is refused by libarchive, and
  // each link's target is checked again against the disk as it stands when the link is made.
  auto writer = ArchiveHandle::disk_writer(
      ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
          ARCHIVE_EXTRACT_SECURE_NODOTDOT,
      src);
  auto reader = ArchiveHandle::open_reader(src);
  archive_entry* e = nullptr;
  while (reader.check(archive_read_next_header(reader.get(), &e), "cannot read archive") !=
         ARCHIVE_EOF) {
    const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    const fs::path out = (folder / name).lexically_normal();
    if (resolve(out) == root) continue;  // "." or an empty name: the folder itself
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFLNK) {
      const fs::path target(archive_entry_symlink(e) ? archive_entry_symlink(e) : "");
      if (target.is_absolute() || !inside(resolve(out.parent_path() / target), root)) {
        refuse("archive link leads outside the destination folder", name);
      }
    }
    archive_entry_set_pathname(e, out.c_str());
    if (const char* h = archive_entry_hardlink(e)) {
      archive_entry_set_hardlink(e, (folder / h).lexically_normal().c_str());
    }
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
        const auto rc = archive_write_data_block(writer.get(), buf, len, offset);
        writer.check(static_cast<int>(rc), "cannot extract " + name + " from");
      }
    }
    writer.check(archive_write_finish_entry(writer.get()), "cannot extract " + name + " from");
  }
  std::ofstream out(stamp, std::ios::binary | std::ios::trunc);
  out << wanted;
  out.close();
  if (!out) throw RuntimeError("cannot write " + stamp.string());
}

}  // namespace ostra::weights::detail
