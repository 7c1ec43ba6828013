// ArchiveTree: the tree an archive will leave in its destination folder, built entry by entry
// from the names and link targets stored in the archive, so that where every entry and every
// link leads is decided before anything is written. Link targets are resolved lexically, the
// way the kernel will resolve them on disk, through the links of the same archive (those of
// earlier and of later entries alike); a component the archive does not create counts as a
// plain folder. Knows nothing of the disk: what already lies there is checked by the caller.
// A value type, used by one thread at a time.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostra/core/errors.h"

namespace ostra {

// An archive entry that would place or point something outside its destination folder, or
// could not be placed where its name says. reason() is one of the texts below; name() is the
// entry's name as stored in the archive.
class UnsafeArchiveEntry : public ValueError {
 public:
  UnsafeArchiveEntry(std::string reason, std::string name);
  const std::string& reason() const { return reason_; }
  const std::string& name() const { return name_; }

 private:
  std::string reason_;
  std::string name_;
};

class ArchiveTree {
 public:
  enum class Kind { Folder, File, Symlink, Hardlink };

  // Reasons given by UnsafeArchiveEntry.
  static constexpr const char* ESCAPES = "archive entry escapes the destination folder";
  static constexpr const char* LINK_OUT = "archive link leads outside the destination folder";
  static constexpr const char* THROUGH_LINK = "archive entry is written through a link";
  static constexpr const char* LINK_LOOP = "archive links form a loop";
  static constexpr const char* REPLACES_FOLDER =
      "archive entry replaces a folder that holds other entries";

  // Where an entry named `name` is written, as components below the root: the name with "."
  // and empty components dropped and ".." taken lexically (the way the extraction joins it to
  // the folder). None for a name that leaves the root this way (leading "..", absolute). An
  // empty result is the root itself ("", ".", "a/..").
  static std::optional<std::vector<std::string>> location(std::string_view name);

  // Records one entry, in archive order. `target` is a symbolic link's target as stored, or a
  // hard link's target as an archive name; ignored for folders and files. A folder named by the
  // root itself is accepted and changes nothing.
  // Throws UnsafeArchiveEntry: ESCAPES for a name outside the root, or any other entry that
  // names the root; THROUGH_LINK when a folder on its way is a link the archive made; a hard
  // link whose target resolves outside (LINK_OUT) or loops (LINK_LOOP); REPLACES_FOLDER for a
  // non-folder entry over a folder that holds recorded entries. A hard link to a symbolic link
  // records a second symbolic link with the same target (link(2) does not follow it).
  void add(std::string_view name, Kind kind, std::string_view target = {});

  // Resolves every symbolic link of the tree as it stands after the last add, in the order the
  // links were added, and throws UnsafeArchiveEntry for the first that leads outside the root,
  // absolutely or through another link (LINK_OUT), or that does not end within 40 links
  // (LINK_LOOP). A link to a path the archive does not create passes when it stays inside.
  void check_links() const;

  // Where `path` leads when resolved from the folder `from` (components below the root), with
  // the links of the tree followed, the last component too when `follow_last`. None when it
  // leads outside the root. Throws UnsafeArchiveEntry(LINK_LOOP, path) after 40 links.
  std::optional<std::vector<std::string>> resolve(const std::vector<std::string>& from,
                                                  std::string_view path, bool follow_last) const;

 private:
  struct Node {
    Kind kind;
    std::string target;  // symbolic links only
    std::string name;    // the entry name as stored (for a folder: the entry that made it)
    std::size_t order;   // when the node was (last) recorded
  };
  // Keyed by the components joined with '/', so a folder's entries follow it in the map.
  std::map<std::string, Node> nodes_;
  std::size_t added_ = 0;
};

}  // namespace ostra
