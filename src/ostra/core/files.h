// Whole-file writes that readers never see half done. Free functions; any thread may call them
// at once, on the same target too (the last rename wins).
#pragma once

#include <filesystem>
#include <string_view>

namespace ostra {

// Replaces `target` with `bytes`: writes a hidden file beside it (".<name>.tmp-<pid>-<n>",
// unique per process and per call, so concurrent writers never share one) and renames it over
// the target, so a reader sees either the old content or the new, never a mix.
// The target's folder must exist already.
// Throws RuntimeError ("cannot write <target>: <reason>" or "cannot replace <target>: <reason>")
// when the temporary file cannot be written or renamed; the old file then stays as it was and
// no temporary file is left behind. Not synced to disk: a power cut may still lose the new content.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// A fresh hidden path beside `target` (".<name>.tmp-<pid>-<n>"), never handed out twice by one
// process, for a file that is written whole and then renamed over `target`.
std::filesystem::path temp_path_beside(const std::filesystem::path& target);

}  // namespace ostra
