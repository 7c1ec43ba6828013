#include "ostra/inspection/modules/vazud/jobs.h"

#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/user_paths.h"

namespace ostra::vazud::jobs {

namespace fs = std::filesystem;

namespace {

std::mutex g_override_mutex;
std::optional<fs::path> g_train_entry_override;  // guarded by g_override_mutex

// Where the installed data lies: the tree's `data` in a development tree, else beside the binary.
fs::path installed_data_dir() {
  if (auto tree = user_paths::source_tree_root()) return *tree / "data";
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::absolute("data", ec);
  return exe.parent_path() / "data";
}

}  // namespace

namespace detail {

fs::path train_programs_dir() { return installed_data_dir() / "vazud" / "_train"; }

fs::path train_entry() {
  {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    if (g_train_entry_override) return *g_train_entry_override;
  }
  return train_programs_dir() / "vazud_train_entry";
}

std::optional<fs::path> set_train_entry_override(std::optional<fs::path> entry) {
  if (entry) *entry = fs::absolute(*entry);
  std::lock_guard<std::mutex> lock(g_override_mutex);
  return std::exchange(g_train_entry_override, std::move(entry));
}

EnvMap subprocess_env() {
  EnvMap env = environment_copy();
  // The server's own secret: the children never call the server.
  env.erase("OSTRA_TOKEN");
  const Json assets = vazud_train_assets();
  if (!assets.is_object() || !assets.contains("logic_ckpt_dir"))
    throw KeyError(
        "VAZUD training: the asset map has no 'logic_ckpt_dir' (logic-stage checkpoint folder)\n"
        "        set OSTRA_VAZUD_CKPT or vazud.logic_ckpt_dir in site.yaml");
  const Json& ckpt = assets["logic_ckpt_dir"];
  if (!ckpt.is_string())
    throw ValueError(
        "VAZUD training: no logic-stage checkpoint folder is configured (logic_ckpt_dir is " +
        std::string(ckpt.is_null() ? "empty" : "not text") +
        ")\n        set OSTRA_VAZUD_CKPT or vazud.logic_ckpt_dir in site.yaml");
  env["OSTRA_VAZUD_CKPT"] = ckpt.get<std::string>();
  env["PYTHONUTF8"] = "1";
  env["PYTHONIOENCODING"] = "utf-8";
  env["TQDM_DISABLE"] = "1";
  for (const char* cap : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                          "NUMEXPR_MAX_THREADS", "VECLIB_MAXIMUM_THREADS", "LOKY_MAX_CPU_COUNT"})
    env[cap] = "8";
  return env;
}

}  // namespace detail
}  // namespace ostra::vazud::jobs
