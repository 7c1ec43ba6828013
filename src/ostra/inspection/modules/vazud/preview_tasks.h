// VAZUD segmentation-preview tasks: where the preview program lies and the environment it runs
// with. Every function reads the process environment and the configuration afresh at each call
// and keeps no state but the test override (guarded): safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "ostra/core/subprocess.h"

namespace ostra::vazud::preview_tasks {

namespace detail {

// The preview program's folder and working folder: the test override when set, else
// jobs::detail::train_programs_dir()/logic; absolute, links resolved as far as they exist.
std::filesystem::path logic_dir();

// The preview program: logic_dir()/preview_segmentation. Need not exist.
std::filesystem::path script();

// Replaces logic_dir() for tests (none: back to the installed location); returns the previous
// override.
std::optional<std::filesystem::path> set_logic_dir_override(std::optional<std::filesystem::path> dir);

// The preview child's environment: a fresh copy of this process's environment without
// OSTRA_TOKEN, plus PYTHONUTF8=1, PYTHONIOENCODING=utf-8, TQDM_DISABLE=1, OMP_NUM_THREADS=8,
// MKL_NUM_THREADS=8 and OSTRA_VAZUD_TRAIN_DATA = train_cache_dir("vazud") as text, replacing
// inherited values. Never changes this process's environment.
// Throws whatever train_cache_dir() throws (a broken site file).
EnvMap env();

}  // namespace detail
}  // namespace ostra::vazud::preview_tasks
