/*
 * Splits archive names and link targets into components and walks them through a map of recorded
 * nodes, so that paths leading outside the root are refused by exception. Entries go in one at a
 * time through add, which places a name lexically and needs resolve only for hard link targets.
 * Symbolic link targets are stored unresolved, because a later entry may still change where they
 * lead. That is why check_links must run after the last add: it resolves each stored link against
 * the finished map.
 */
#include "ostra/core/archive_tree.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace ostra {

namespace {

// Linux gives up after 40 links in one lookup (ELOOP); so do we.
constexpr int MAX_LINKS = 40;

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With `<=`, a trailing slash or an empty path gives one last empty part, which is dropped;
  // `start` never exceeds the size, so substr cannot throw. "a/./b//c" gives a, b, c.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) { return join(parts, parts.size()); }

}  // namespace

// The base is initialised before the members, so the message is built from both strings before
// they are moved from.
UnsafeArchiveEntry::UnsafeArchiveEntry(std::string reason, std::string name)
    : ValueError(reason + ": " + name), reason_(std::move(reason)), name_(std::move(name)) {}

std::optional<std::vector<std::string>> ArchiveTree::location(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  for (auto& part : split(name)) {
    if (part != "..") {
      out.push_back(std::move(part));
    } else if (out.empty()) {
      return std::nullopt;
    } else {
      out.pop_back();
    }
  }
  return out;
}

// `from` is taken as already resolved: its own components are not looked up as links.
std::optional<std::vector<std::string>> ArchiveTree::resolve(const std::vector<std::string>& from,
                                                             std::string_view path,
                                                             bool follow_last) const {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::vector<std::string> at = from;
  std::deque<std::string> pending;
  for (auto& part : split(path)) pending.push_back(std::move(part));
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      // `at` never holds a link (each is replaced by its target below), so ".." is the
      // physical parent, as the kernel takes it.
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    const auto it = nodes_.find(join(at));
    if (it == nodes_.end() || it->second.kind != Kind::Symlink) continue;
    if (pending.empty() && !follow_last) continue;
    // The count covers the whole call, so a long chain of distinct links ends here as well as a
    // true loop. A link `a` to `a` is put back and met again until the 41st meeting throws.
    if (++links > MAX_LINKS) throw UnsafeArchiveEntry(LINK_LOOP, std::string(path));
    const std::string& target = it->second.target;
    if (!target.empty() && target.front() == '/') return std::nullopt;
    // The target counts from the link's folder, so the link's own name goes and the target's parts
    // are queued ahead of the rest. With `a/b` linking to `../c`, the path `a/b/d` leaves `a` with
    // `..`, `c`, `d` pending, and ends at `c/d`.
    at.pop_back();
    auto parts = split(target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return at;
}

void ArchiveTree::add(std::string_view name, Kind kind, std::string_view target) {
  const std::string stored(name);
  const auto where = location(name);
  if (!where) throw UnsafeArchiveEntry(ESCAPES, stored);
  if (where->empty()) {
    if (kind == Kind::Folder) return;
    throw UnsafeArchiveEntry(ESCAPES, stored);
  }
  // libarchive refuses to write through a link on disk; refusing here keeps that failure from
  // leaving half an extraction behind.
  for (std::size_t n = 1; n < where->size(); ++n) {
    // The last component is not tested, so an entry may take the place of a link with its own
    // name.
    const auto it = nodes_.find(join(*where, n));
    if (it != nodes_.end() && it->second.kind == Kind::Symlink)
      throw UnsafeArchiveEntry(THROUGH_LINK, stored);
  }
  const std::string key = join(*where);

  Node node{kind, {}, stored, added_++};
  if (kind == Kind::Symlink) node.target = std::string(target);
  if (kind == Kind::Hardlink) {
    // The extraction hands link(2) the target joined to the folder lexically; the kernel then
    // follows the links on its way but not a link at its end.
    const auto target_at = location(target);
    if (!target_at) throw UnsafeArchiveEntry(LINK_OUT, stored);
    const auto resolved = resolve({}, join(*target_at), false);
    if (!resolved || resolved->empty()) throw UnsafeArchiveEntry(LINK_OUT, stored);
    const auto it = nodes_.find(join(*resolved));
    if (it != nodes_.end() && it->second.kind == Kind::Symlink) {
      // The copied target is later resolved from the new link's folder, so a relative one can stay
      // inside from the old place and lead outside from the new.
      node.kind = Kind::Symlink;
      node.target = it->second.target;
    } else {
      node.kind = Kind::File;
    }
  }

  const auto old = nodes_.find(key);
  if (old != nodes_.end() && old->second.kind == Kind::Folder) {
    if (node.kind == Kind::Folder) return;
    // The slash matters: `a-b` sorts between `a` and `a/x`, so the search starts at `a/` to skip
    // such neighbours, and the prefix test rejects a node beyond the folder.
    const auto child = nodes_.lower_bound(key + '/');
    if (child != nodes_.end() && child->first.compare(0, key.size() + 1, key + '/') == 0)
      throw UnsafeArchiveEntry(REPLACES_FOLDER, stored);
  }
  // The folders on the way come into being with the entry.
  for (std::size_t n = 1; n < where->size(); ++n)
    nodes_.try_emplace(join(*where, n), Node{Kind::Folder, {}, stored, added_++});
  // A later entry of the same name wins; a link replaced this way is no longer seen by
  // check_links.
  nodes_.insert_or_assign(key, std::move(node));
}

void ArchiveTree::check_links() const {
  std::vector<std::pair<std::size_t, const std::string*>> links;
  for (const auto& [key, node] : nodes_)
    if (node.kind == Kind::Symlink) links.emplace_back(node.order, &key);
  // The map is in name order; sorting by `order` makes the first bad link in archive order the one
  // reported.
  std::sort(links.begin(), links.end());
  for (const auto& [order, key] : links) {
    const Node& link = nodes_.at(*key);
    auto parent = split(*key);
    parent.pop_back();
    std::optional<std::vector<std::string>> resolved;
    try {
      resolved = resolve(parent, link.target, true);
    } catch (const UnsafeArchiveEntry&) {
      // resolve names the target path in its exception; this one names the link's entry instead.
      throw UnsafeArchiveEntry(LINK_LOOP, link.name);
    }
    if (!resolved) throw UnsafeArchiveEntry(LINK_OUT, link.name);
  }
}

}  // namespace ostra
