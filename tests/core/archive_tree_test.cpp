// ArchiveTree: where an archive's entries and links lead in the tree the archive leaves, decided
// from names alone. Each case is an archive's entry list in order and the verdict.
#include <gtest/gtest.h>

#include "ostra/core/archive_tree.h"

namespace ostra {
namespace {

using Kind = ArchiveTree::Kind;

struct Entry {
  const char* name;
  Kind kind;
  const char* target = "";
};

struct Case {
  const char* what;
  std::vector<Entry> entries;
  const char* reason;  // nullptr: the archive is accepted
  const char* culprit = "";
};

// Runs the entries through the tree as an extraction does: each add, then every link.
void check(const std::vector<Entry>& entries) {
  ArchiveTree tree;
  for (const auto& e : entries) tree.add(e.name, e.kind, e.target);
  tree.check_links();
}

TEST(ArchiveTree, LinksAreResolvedInTheTreeAsTheArchiveLeavesIt) {
  const std::vector<Case> cases = {
      {"plain files, folders, root names and an inside link",
       {{"data/", Kind::Folder},
        {"data/a.png", Kind::File},
        {"./b.txt", Kind::File},
        {".", Kind::Folder},
        {"", Kind::Folder},
        {"data/inside", Kind::Symlink, "a.png"},
        {"up", Kind::Symlink, "data/../b.txt"},
        {"h", Kind::Hardlink, "data/a.png"}},
       nullptr},
      {"a dangling link that stays inside", {{"l", Kind::Symlink, "not/yet/there/../x"}}, nullptr},
      {"a link through an inside link",
       {{"sub/deep/", Kind::Folder}, {"s", Kind::Symlink, "sub/deep"}, {"t", Kind::Symlink, "s/../x"}},
       nullptr},
      // The parent of "lnk/" is the folder, not lnk itself.
      {"a link named with a trailing slash", {{"lnk/", Kind::Symlink, ".."}}, ArchiveTree::LINK_OUT,
       "lnk/"},
      // Each link checked alone, against what existed when it was made, stays inside.
      {"a chain closed by later links",
       {{"a/", Kind::Folder},
        {"x", Kind::Symlink, "a/b/c/../../../etc/hostname"},
        {"a/b", Kind::Symlink, ".."},
        {"c", Kind::Symlink, "."}},
       ArchiveTree::LINK_OUT, "x"},
      {"a link through a later link that climbs",
       {{"y", Kind::Symlink, "q/x"}, {"q", Kind::Symlink, "../.."}}, ArchiveTree::LINK_OUT, "y"},
      {"an absolute link", {{"abs", Kind::Symlink, "/tmp"}}, ArchiveTree::LINK_OUT, "abs"},
      {"a link that climbs", {{"d/l", Kind::Symlink, "../../x"}}, ArchiveTree::LINK_OUT, "d/l"},
      // link(2) keeps a symbolic link as it is, so the copy's relative target moves with it.
      {"a hard link to an inside symbolic link one folder down",
       {{"d/l", Kind::Symlink, "../x"}, {"h", Kind::Hardlink, "d/l"}}, ArchiveTree::LINK_OUT, "h"},
      {"a hard link that climbs", {{"hl", Kind::Hardlink, "../../outside"}}, ArchiveTree::LINK_OUT,
       "hl"},
      {"a hard link through a link out",
       {{"o", Kind::Symlink, "sub"}, {"sub", Kind::Symlink, ".."}, {"h", Kind::Hardlink, "o/x"}},
       ArchiveTree::LINK_OUT, "h"},
      {"links in a loop", {{"p", Kind::Symlink, "q"}, {"q", Kind::Symlink, "p"}},
       ArchiveTree::LINK_LOOP, "p"},
      {"an entry through an earlier link",
       {{"link", Kind::Symlink, "sub"}, {"link/x", Kind::File}}, ArchiveTree::THROUGH_LINK,
       "link/x"},
      {"names that leave the folder", {{"ok", Kind::File}, {"a/../../x", Kind::File}},
       ArchiveTree::ESCAPES, "a/../../x"},
      {"an absolute name", {{"/etc/x", Kind::File}}, ArchiveTree::ESCAPES, "/etc/x"},
      {"a file named by the folder itself", {{"a/..", Kind::File}}, ArchiveTree::ESCAPES, "a/.."},
      {"a link over a folder that holds entries",
       {{"a/b/c", Kind::File}, {"a/b", Kind::Symlink, ".."}}, ArchiveTree::REPLACES_FOLDER, "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.reason) {
      EXPECT_NO_THROW(check(c.entries));
      continue;
    }
    try {
      check(c.entries);
      ADD_FAILURE() << "accepted";
    } catch (const UnsafeArchiveEntry& e) {
      EXPECT_STREQ(e.reason().c_str(), c.reason);
      EXPECT_EQ(e.name(), c.culprit);
      EXPECT_EQ(std::string(e.what()), std::string(c.reason) + ": " + c.culprit);
    }
  }
}

TEST(ArchiveTree, ResolveFollowsLinksButNotTheLastUnlessAsked) {
  ArchiveTree tree;
  tree.add("sub/deep/", Kind::Folder);
  tree.add("s", Kind::Symlink, "sub/deep");
  using Parts = std::vector<std::string>;
  EXPECT_EQ(tree.resolve({}, "s", false), (Parts{"s"}));
  EXPECT_EQ(tree.resolve({}, "s", true), (Parts{"sub", "deep"}));
  EXPECT_EQ(tree.resolve({}, "s/../x", false), (Parts{"sub", "x"}));
  EXPECT_EQ(tree.resolve({"sub"}, "../s/f", false), (Parts{"sub", "deep", "f"}));
  EXPECT_EQ(tree.resolve({}, "s/../../..", false), std::nullopt);
  EXPECT_EQ(ArchiveTree::location("./a//b/../c/"), (Parts{"a", "c"}));
  EXPECT_EQ(ArchiveTree::location("a/../.."), std::nullopt);
}

}  // namespace
}  // namespace ostra
