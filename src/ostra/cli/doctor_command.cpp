#include "ostra/cli/doctor_command.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostra/api/system.h"
#include "ostra/cli/commands.h"
#include "ostra/cli/help_format.h"
#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/inspection/module_weights.h"
#include "ostra/inspection/modules/barcode/decoder.h"
#include "ostra/inspection/modules/vazud/jobs.h"
#include "ostra/inspection/ort_runtime.h"
#include "ostra/inspection/registry.h"
#include "ostra/io/camera/gentl/plugin.h"
#include "ostra/io/camera/gentl/producer_scan.h"
#include "ostra/package_data.h"
#include "ostra/user_paths.h"
#include "ostra/version.h"

namespace ostra::cli {

namespace {

namespace fs = std::filesystem;

void row(const std::string& label, const std::string& value) {
  std::cout << fmt::format("{:<15} {}\n", label, value);
}

// `fn`'s answer, or "cannot tell - <error>" when it throws.
std::string or_error(const std::function<std::string()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return "cannot tell - " + describe(e);
  }
}

// Whether `python` names a program this user may run: a path as it is, a bare name on PATH.
bool interpreter_runs(const fs::path& python) {
  if (python.empty()) return false;
  if (python.has_parent_path()) return access(python.c_str(), X_OK) == 0 && !fs::is_directory(python);
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / python;
    if (end > start && access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return true;
    start = end + 1;
  }
  return false;
}

// The environment file the installed service's unit reads (as root): its options and token.
constexpr const char* SERVICE_ENVIRONMENT_FILE = "/etc/default/ostra";

void show_paths() {
  const fs::path site = config_path();
  const PackageData data = package_data();
  const bool installed = data.source == PackageDataSource::installed;
  std::error_code ec;
  std::string no_site = "none, defaults";
  // An installed copy brings an example to start the site file from.
  if (const fs::path example = data.dir.parent_path() / "site.yaml.example"; installed && fs::exists(example, ec))
    no_site += " (an example: " + example.string() + ")";
  row("settings file", fs::exists(site, ec) ? site.string() : no_site);
  if (installed)
    row("service env", fs::exists(SERVICE_ENVIRONMENT_FILE, ec)
                           ? fmt::format("{} (root's: the service's options and token)", SERVICE_ENVIRONMENT_FILE)
                           : fmt::format("none - the service serves 127.0.0.1:8000; options and token go in {}",
                                         SERVICE_ENVIRONMENT_FILE));
  row("artifacts", or_error([] { return load_config().artifacts_dir.string(); }));
  row("cache", or_error([] { return user_paths::cache_dir().string(); }));
  row("weights", or_error([] { return weights_root().string(); }));
  row("data", data.source == PackageDataSource::missing
                  ? fmt::format("missing - {} (reinstall the ostra package)", data.dir.string())
                  : fmt::format("{} ({})", data.dir.string(), to_string(data.source)));
}

void show_runtimes() {
  // An installed copy's libraries come with its package; a checkout's come from scripts/setup.
  // A copy that cannot tell which it is gets no checkout's advice it may not have.
  const PackageDataSource source = package_data().source;
  const std::string fix = source == PackageDataSource::checkout  ? "run scripts/setup"
                          : source == PackageDataSource::installed ? "reinstall the ostra package"
                                                                   : "reinstall the ostra package (in a checkout: run scripts/setup)";
  try {
    const std::string version = ort::version();
    // Compiled in is not usable: a GPU provider needs its CUDA libraries and a GPU.
    const std::vector<std::string> available = ort::available_providers();
    std::vector<std::string> usable;
    for (const std::string& p : available)
      if (ort::provider_usable(p)) usable.push_back(p);
    row("ONNX Runtime", fmt::format("{} (available: {}; usable here: {})", version, fmt::join(available, ", "),
                                    fmt::join(usable, ", ")));
  } catch (const ort::RuntimeUnavailable&) {
    row("ONNX Runtime", "missing - " + fix);
  }
  const std::size_t producers = io::gentl::discover_producers().size();
  row("GenICam", fmt::format("{}, {} producer(s)",
                             io::gentl::genicam_plugin_installed() ? "plug-in found" : "plug-in missing - " + fix,
                             producers));
  row("python", or_error([] {
        const fs::path python = python_interpreter();
        return interpreter_runs(python) ? python.string()
                                        : "missing - " + python.string() + " (VAZUD training and the PyTorch check need it)";
      }));
  row("PyTorch", or_error([] {
        const Json torch = api::torch_runtime();
        if (torch.value("available", false)) {
          const std::string gpu = torch.value("gpu_name", "");
          return fmt::format("{} ({}{})", torch.value("version", "?"), torch.value("device", "?"),
                             gpu.empty() ? "" : ", " + gpu);
        }
        if (torch.value("device", "") == "broken")
          return "broken - " + torch.value("error", std::string("?"));
        return std::string("not found");
      }));
}

// "ok", or "not usable - <the command that fixes it>", or what the module cannot do here.
std::string module_state(const std::string& module) {
  // Registered so that a product naming it loads, but every frame it sees is an ERROR.
  if (module == "vazud") return "no inference in this build";
  const auto needs = module_weights(module);
  if (!needs || needs->missing.empty()) return "ok";
  return "not usable - " + needs->fix;
}

void show_modules() {
  load_builtin_modules();
  for (const std::string& module : registered_modules())
    std::cout << module << ": " << or_error([&] { return module_state(module); }) << "\n";
}

// Per code group, the back ends that read it here, and those present that cannot (each tried on
// a small symbol), or that nothing can.
void show_barcode_backends() {
  const Json report = barcode::capability_report();
  for (const auto& [group, entry] : report.items()) {
    std::vector<std::string> readers = entry["readers"], cannot = entry["cannot_decode"];
    std::string line = readers.empty() ? "none - barcode products that read " + barcode::group_title(group) + " get ERROR"
                                       : fmt::format("{}", fmt::join(readers, ", "));
    for (const std::string& c : cannot) line += " (" + c + " cannot decode)";
    row("barcode " + group, line);
  }
}


// What a VAZUD training lacks after its program: each asset path set and present, then the
// training preflight without its run check; empty when nothing is missing.
std::string first_missing_for_training(const Json& assets) {
  for (const VazudAssetVariable& slot : VAZUD_ASSET_VARIABLES) {
    const Json& value = assets[slot.key];
    if (!value.is_string())
      return fmt::format("{} is not set (ostra models link <folder>, or {})", slot.key, slot.variable);
    std::error_code ec;
    if (!fs::exists(value.get<std::string>(), ec))
      return fmt::format("{} path does not exist: {}", slot.key, value.get<std::string>());
  }
  try {
    vazud::jobs::preflight(false);
  } catch (const std::exception& e) {
    return describe(e);
  }
  return {};
}

// "vazud: can train" or what stops it, then the four asset paths as training will take them,
// each with where it came from: its variable when that is what vazud_train_assets() answered,
// else the site file.
void show_vazud_training() {
  // The training program first, as a training start checks it: without it nothing else matters.
  std::string missing;
  try {
    vazud::jobs::require_train_entry();
  } catch (const std::exception& e) {
    missing = describe(e);
  }
  Json assets;
  try {
    assets = vazud_train_assets();
  } catch (const std::exception& e) {
    std::cout << "vazud: cannot train - " << (missing.empty() ? describe(e) : missing) << "\n";
    return;
  }
  if (missing.empty()) missing = first_missing_for_training(assets);
  std::cout << (missing.empty() ? "vazud: can train" : "vazud: cannot train - " + missing) << "\n";
  for (const VazudAssetVariable& slot : VAZUD_ASSET_VARIABLES) {
    const Json& value = assets[slot.key];
    if (!value.is_string()) {
      std::cout << fmt::format("  {:<16} not set\n", slot.key);
      continue;
    }
    const char* from_env = std::getenv(slot.variable);
    const bool by_variable = from_env != nullptr && value.get<std::string>() == from_env;
    std::cout << fmt::format("  {:<16} {} ({})\n", slot.key, value.get<std::string>(),
                             by_variable ? slot.variable : "site.yaml");
  }
}

}  // namespace

int cmd_doctor() {
  // The report says what the probes found; their own log lines would only come first on the
  // terminal, before it (OSTRA_DEBUG shows them).
  if (std::getenv("OSTRA_DEBUG") == nullptr) set_log_level(spdlog::level::err);
  std::cout << "ostra " << version() << "\n";
  show_paths();
  show_runtimes();
  show_modules();
  show_barcode_backends();
  show_vazud_training();
  return 0;
}

void add_doctor_command(CLI::App& app) {
  CLI::App* doctor = add_command(app, "doctor", "diagnose the installation");
  doctor->callback([] { set_exit_code(cmd_doctor()); });
}

}  // namespace ostra::cli
