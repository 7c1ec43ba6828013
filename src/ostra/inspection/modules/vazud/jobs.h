// VAZUD training jobs: where the training program lies and the environment it runs with.
// Every function reads the process environment and the site configuration afresh at each call
// and keeps no state but the test overrides (guarded): safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "ostra/core/subprocess.h"

namespace ostra::vazud::jobs {

namespace detail {

// The folder of the VAZUD child programs: <data>/vazud/_train, where <data> is the source
// tree's `data` folder when running from a development tree, else the `data` folder beside the
// installed executable. Absolute; need not exist. Never throws except std::bad_alloc.
std::filesystem::path train_programs_dir();

// The training program: the test override when set, else train_programs_dir()/vazud_train_entry.
// Absolute; need not exist (a missing program is the job's own "not found" failure).
std::filesystem::path train_entry();

// Replaces train_entry() for tests (none: back to the installed location); returns the
// previous override.
std::optional<std::filesystem::path> set_train_entry_override(std::optional<std::filesystem::path> entry);

// The training child's environment: a fresh copy of this process's environment without
// OSTRA_TOKEN, plus OSTRA_VAZUD_CKPT = the "logic_ckpt_dir" entry of vazud_train_assets(),
// PYTHONUTF8=1, PYTHONIOENCODING=utf-8, TQDM_DISABLE=1 and "8" for OMP_NUM_THREADS,
// OPENBLAS_NUM_THREADS, MKL_NUM_THREADS, NUMEXPR_MAX_THREADS, VECLIB_MAXIMUM_THREADS and
// LOKY_MAX_CPU_COUNT, replacing inherited values. Never changes this process's environment.
// Throws KeyError when the assets lack "logic_ckpt_dir", ValueError when it is null (no folder
// configured) or not text, and whatever vazud_train_assets() throws (a broken site file).
EnvMap subprocess_env();

}  // namespace detail
}  // namespace ostra::vazud::jobs
