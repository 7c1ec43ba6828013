// Whether a path stays inside a folder once the links on its way are followed: the check that
// an unpacked entry cannot land outside its destination. Pure functions over the file system as
// it stands; any thread.
#pragma once

#include <filesystem>

namespace ostra {

// `p` made absolute, with the links of every part that exists followed and the rest taken
// lexically ("." and ".." folded). The path itself need not exist.
// Throws std::filesystem::filesystem_error when an existing part cannot be read.
std::filesystem::path resolve_existing(const std::filesystem::path& p);

// Whether `resolved` is `root` itself or lies below it, component by component ("/a/bc" is
// not inside "/a/b"). Both as resolve_existing returns them; a trailing separator of `root`
// is ignored.
bool path_inside(const std::filesystem::path& resolved, const std::filesystem::path& root);

}  // namespace ostra
