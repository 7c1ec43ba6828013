#include "ostra/inspection/modules/vazud/preview_tasks.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "ostra/inspection/modules/vazud/jobs.h"
#include "ostra/paths.h"

namespace ostra::vazud::preview_tasks {

namespace fs = std::filesystem;

namespace {

std::mutex g_override_mutex;
std::optional<fs::path> g_logic_dir_override;  // guarded by g_override_mutex

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal() : out;
}

}  // namespace

namespace detail {

fs::path logic_dir() {
  {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    if (g_logic_dir_override) return resolved(*g_logic_dir_override);
  }
  return resolved(jobs::detail::train_programs_dir() / "logic");
}

fs::path script() { return logic_dir() / "preview_segmentation"; }

std::optional<fs::path> set_logic_dir_override(std::optional<fs::path> dir) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  return std::exchange(g_logic_dir_override, std::move(dir));
}

EnvMap env() {
  EnvMap env = environment_copy();
  // The server's own secret: the children never call the server.
  env.erase("OSTRA_TOKEN");
  env["PYTHONUTF8"] = "1";
  env["PYTHONIOENCODING"] = "utf-8";
  env["TQDM_DISABLE"] = "1";
  env["OMP_NUM_THREADS"] = "8";
  env["MKL_NUM_THREADS"] = "8";
  env["OSTRA_VAZUD_TRAIN_DATA"] = train_cache_dir("vazud").string();
  return env;
}

}  // namespace detail
}  // namespace ostra::vazud::preview_tasks
