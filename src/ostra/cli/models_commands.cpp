/*
 * Builds the `ostra models` command group and carries out its four actions: downloading weights,
 * importing them from a folder, linking existing foundation assets and reporting status. Parsing
 * fills one shared ModelsArgs, and the callback of the chosen action passes it to its handler
 * through guarded. The handlers leave fetching, copying and checking files to ostra::weights,
 * while linking goes through the site configuration instead. Each handler returns 0 or 1, and a
 * failure that a handler does not catch leaves it as an exception and ends its loop over the
 * modules.
 */
#include "ostra/cli/models_commands.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ostra/cli/commands.h"
#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/user_paths.h"
#include "ostra/weights.h"

namespace ostra::cli {

namespace {

namespace fs = std::filesystem;
namespace w = ostra::weights;

// One set of fields for all four actions; each handler reads only those its own options fill.
// Empty strings and an empty module list mean that the option was not given.
struct ModelsArgs {
  std::vector<std::string> modules;
  bool force = false;
  std::string needs;
  bool mirror = false;
  std::string folder;
  bool dir = false;
  bool verify = false;
};

// Turns "option not given" into nullopt, so that the weights functions never receive an empty
// string as the name of a use.
std::optional<std::string> needs_of(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Without --module, the action covers every module that known_modules lists.
std::vector<std::string> chosen_modules(const ModelsArgs& a) {
  return a.modules.empty() ? w::known_modules() : a.modules;
}

// Counts 1048576 bytes to the MB, so 1572864 bytes print as 1.5MB.
std::string mb(std::int64_t bytes) {
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / 1048576.0);
}

// Runs in two passes, so all refusals are printed before the first download starts.
int cmd_download(const ModelsArgs& a) {
  w::DownloadOptions opt;
  opt.force = a.force;
  opt.needs = needs_of(a.needs);
  opt.mirror_first = a.mirror;
  // A file without a known checksum cannot be fetched safely: every module that needs one says
  // so, with the way that works, before anything is fetched; the other modules are fetched.
  std::vector<std::string> fetchable;
  bool refused = false;
  for (const auto& m : chosen_modules(a)) {
    const Json files = w::module_files_for(m, opt.needs);
    // One file is enough to refuse its whole module. A file without a checksum counts only if it
    // would have to be fetched: if it is already available the module passes, but with --force the
    // same file makes it refused.
    bool unsafe = false;
    for (const auto& [name, entry] : files.items())
      unsafe = unsafe || (!w::has_checksum(entry) && (opt.force || !w::available(m, name)));
    if (!unsafe) {
      fetchable.push_back(m);
      continue;
    }
    std::cerr << fmt::format(
        "{}: the weights manifest holds no checksums, so nothing is downloaded - copy the files in with "
        "`ostra models import <folder> --module {}`\n",
        m, m);
    refused = true;
  }
  for (const auto& m : fetchable) {
    std::cerr << m << "\n";
    w::download_module(m, {}, opt);
  }
  // Reports 1 if any module was refused, even when the others were downloaded.
  return refused ? 1 : 0;
}

int cmd_import(const ModelsArgs& a) {
  w::ImportOptions opt;
  opt.force = a.force;
  opt.needs = needs_of(a.needs);
  for (const auto& m : chosen_modules(a)) {
    std::cerr << m << "\n";
    w::import_module_files(m, a.folder, {}, opt);
  }
  return 0;
}

// The VAZUD foundation assets a site already has, found under one folder and recorded in the
// site file so they outlive the terminal.
int cmd_link(const ModelsArgs& a) {
  // The path is stored and read later from other working directories, so a relative folder has to
  // be made absolute first.
  const fs::path root = fs::absolute(a.folder).lexically_normal();
  struct Asset {
    const char* key;
    fs::path rel;
    bool dir;
  };
  const Asset assets[] = {
      {"pretrained_dir", "pretrained_models", true},
      {"teacher_weights", fs::path("models") / "teacher_medium.pth", false},
      {"imagenet_path", fs::path("imagenette2") / "train", true},
      {"logic_ckpt_dir", "logic", true},
  };
  SiteConfig cfg = load_config();
  // Starts from the section as it is, so other vazud settings, and earlier paths of assets not
  // found this time, are kept when it is written back.
  Json raw = cfg.raw.is_object() ? cfg.raw : Json::object();
  if (!raw.contains("vazud") || !raw["vazud"].is_object()) raw["vazud"] = Json::object();
  int found = 0;
  for (const auto& asset : assets) {
    const fs::path p = root / asset.rel;
    // With an error code, a path that cannot be examined counts as not found instead of throwing.
    std::error_code ec;
    const bool ok = asset.dir ? fs::is_directory(p, ec) : fs::is_regular_file(p, ec);
    if (ok) {
      raw["vazud"][asset.key] = p.string();
      ++found;
      std::cout << fmt::format("  {:<16} {}\n", asset.key, p.string());
    } else {
      std::cout << fmt::format("  {:<16} not found: {}\n", asset.key, p.string());
    }
  }
  // Returns before save_section, so a mistyped folder leaves the site file as it was. A single
  // asset found is enough to save.
  if (found == 0) {
    std::cerr << "error: no foundation assets under " << root.string()
              << "\n        expected pretrained_models/, logic/, imagenette2/train/ or "
                 "models/teacher_medium.pth there\n";
    return 1;
  }
  std::cout << "written to " << save_section("vazud", raw["vazud"]).string() << "\n";
  return 0;
}

// --dir prints the path and ignores --verify. Missing files are listed but do not change the exit
// code; only --verify can make it 1.
int cmd_status(const ModelsArgs& a) {
  if (a.dir) {
    std::cout << (user_paths::cache_dir() / "models" / std::string(w::MODEL_SET)).string() << "\n";
    return 0;
  }
  const Json st = w::status();
  int bad = 0;
  std::vector<std::pair<std::string, std::string>> unchecked;  // --verify refuses these: name, path
  for (auto it = st.begin(); it != st.end(); ++it) {
    const std::string& module = it.key();
    const bool ready = it.value()["ready"].get<bool>();
    const bool linked = it.value().contains("assets");  // vazud: assets linked, not downloaded
    std::cout << fmt::format("{}: {}\n", module, ready ? "ready" : linked ? "not installed" : "missing");
    if (linked) {
      for (const auto& asset : it.value()["assets"]) {
        if (asset["present"].get<bool>()) continue;
        const std::string key = asset["key"];
        if (asset["path"].is_string())
          std::cout << fmt::format("  -  {}  missing: {}\n", key, asset["path"].get<std::string>());
        else
          std::cout << fmt::format("  -  {}  not set: ostra models link <folder>, or {}\n", key,
                                   asset["variable"].get<std::string>());
      }
    }
    const Json& entries = w::module_files(module);
    for (const auto& f : it.value()["files"]) {
      const std::string name = f["name"];
      const Json& entry = entries[name];
      const std::string size = f["size"].is_number() ? "  " + mb(f["size"].get<std::int64_t>()) : "";
      if (!f["present"].get<bool>()) {
        std::cout << fmt::format("  -  {}{}  missing: put it at {} or import it\n", name, size,
                                 w::search_paths(module, name).front().string());
        continue;
      }
      const std::string path = f["path"];
      // Comes before the check because there is no sha256 to compare with; such a file is marked
      // "?" even without --verify.
      if (!w::has_checksum(entry)) {
        std::cout << fmt::format("  ?  {}  {}  present, not verified\n", name, path);
        if (a.verify) unchecked.emplace_back(name, path);
        continue;
      }
      std::string check;
      if (a.verify) {
        // Catching per file lets the listing go on, so one run reports all damaged files.
        try {
          w::verify(path, entry["sha256"].get<std::string>(), entry.at("size").get<std::int64_t>());
          check = "  sha256 ok";
        } catch (const std::exception& e) {
          check = std::string("  FAILED: ") + e.what();
          ++bad;
        }
      }
      std::cout << fmt::format("  ok {}{}  {}{}\n", name, size, path, check);
    }
  }
  // Present and in use as they are: only the check cannot be made.
  for (const auto& [name, path] : unchecked)
    std::cerr << fmt::format("error: no checksum is known for {}, so {} cannot be verified (it is used as it is)\n",
                             name, path);
  if (bad > 0) {
    std::cerr << fmt::format("{} file(s) failed the check\n        fix: ostra models download --force --module <module>\n", bad);
  }
  return bad > 0 || !unchecked.empty() ? 1 : 0;
}

}  // namespace

void add_models_commands(CLI::App& app) {
  // The callbacks run after this function has returned; each holds a copy of the pointer, which
  // keeps the fields alive for the parser and the handlers.
  auto args = std::make_shared<ModelsArgs>();
  CLI::App* models = app.add_subcommand("models", "manage model weights");
  // Exactly one action per call, which is why the actions can share the same fields.
  models->require_subcommand(1);

  CLI::App* dl = models->add_subcommand("download", "fetch weights over the network");
  dl->add_option("--module", args->modules, "repeatable; default: all");
  dl->add_flag("--force", args->force, "re-download even if present");
  dl->add_option("--needs", args->needs, "fetch only what that use needs. Training assets are much larger")
      ->check(CLI::IsMember({"inference", "training"}));
  dl->add_flag("--mirror", args->mirror, "try our mirror before the original source");
  dl->callback([args] { guarded([&] { return cmd_download(*args); }); });

  CLI::App* im = models->add_subcommand("import", "load weights from a folder (offline sites)");
  im->add_option("folder", args->folder, "folder holding the model files")->required();
  im->add_option("--module", args->modules, "repeatable; default: all");
  im->add_flag("--force", args->force, "copy again files already imported");
  im->add_option("--needs", args->needs, "import only what that use needs. Training assets are much larger")
      ->check(CLI::IsMember({"inference", "training"}));
  im->callback([args] { guarded([&] { return cmd_import(*args); }); });

  CLI::App* ln = models->add_subcommand("link", "point at foundation assets you already have (no copy)");
  // The help texts are also lookup keys in korean_text.cpp. The escape here is the middle dot that
  // the key there contains directly, so the two strings must stay equal.
  ln->add_option("folder", args->folder, "folder holding pretrained_models/ \u00b7 logic/ \u00b7 ...")->required();
  ln->callback([args] { guarded([&] { return cmd_link(*args); }); });

  CLI::App* st = models->add_subcommand("status", "what is downloaded and where");
  st->add_flag("--dir", args->dir, "print the cache directory");
  st->add_flag("--verify", args->verify, "re-check SHA-256 of cached files");
  st->callback([args] { guarded([&] { return cmd_status(*args); }); });
}

}  // namespace ostra::cli
