// AppContext: the server's composition root. It holds the loaded site configuration, the
// product store, the result log, the inspection service and the runtime engine, all bound to one
// artifacts root, and hands them to request handlers through get_context().
// Any thread may call any method at any time. Each field is replaced whole and read as a
// shared snapshot: a reader keeps the object it took valid for as long as it holds it.
// init, update_io, update_artifacts_dir and start_run are serialised by one lock, so two updates
// never lose a write and no run starts while the artifacts root is being swapped.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostra/config/config.h"
#include "ostra/core/json.h"
#include "ostra/runtime/triggers_without_run.h"

namespace ostra {
class InspectionService;
namespace management {
class ProductStore;
class ResultLog;
}  // namespace management
namespace runtime {
class AlarmBoard;
class RuntimeEngine;
}  // namespace runtime

class AppContext {
 public:
  // Every field empty (null) until init. Registers nothing, reads nothing.
  AppContext();
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // In this order: registers the built-in inspection modules, loads the site configuration,
  // binds the product store, the result log and the inspection service to its artifacts root,
  // keeps the alarm board in its file there (alarms.json: those of the server before come
  // back) and builds the engine from them. Nothing is caught: a failure reaches the caller with the
  // fields of the earlier steps already set (ValueError for a broken site file, ...).
  void init();

  // Replaces the site's whole `io` section with `io` (stored unchanged, not validated), writes
  // it into the site file (save_section: the rest of the file stays as written), reloads it and
  // hands the new configuration to the engine, which uses it from
  // its next run start (also allowed during a run). Returns the site file's path.
  // Throws RuntimeError "configuration is not initialised" before init (nothing written); what
  // save_section / load_config throw.
  std::filesystem::path update_io(const Json& io);

  // Moves the server to another artifacts root: expands a leading "~" or "~user", creates the
  // folder, writes it as site.artifacts_dir (adding a `site` map when absent), reloads, rebinds
  // the three stores and builds a new engine (on the same alarm board, kept from now on in the
  // new root). Existing products stay where they were.
  // Returns the site file's path.
  // Throws RuntimeError "configuration is not initialised" before init; ValueError "cannot
  // change the artifacts path while a run is active; stop the run first" (no folder created);
  // ValueError "artifacts path must be absolute: <artifacts_dir>" for a relative path;
  // filesystem_error when the folder cannot be created; what save_section / load_config throw.
  std::filesystem::path update_artifacts_dir(const std::string& artifacts_dir);

  // Starts a run of `product_id` on the current engine (RuntimeEngine::start, with
  // `warnings`), under the lock the updates take. A run that started ends the stretch of
  // triggers refused for no run: their count since the last run starts afresh and their alarm
  // clears. Throws RuntimeError "configuration is not
  // initialised" before init, else what the engine's start throws.
  Json start_run(const std::string& product_id, std::vector<std::string> warnings = {});

  // Takes the lock that run starts (and the updates) take and holds it while the returned lock
  // lives. The camera routes hold it while they check that no run is active and use the
  // camera, so no run can open the camera meanwhile. Blocks while a run starts.
  std::unique_lock<std::mutex> hold_run_start();

  // Marks `product_id` as being changed (an import over it, its deletion, a new definition, a
  // teach or calibration, its history cleared) while the returned guard lives: start_run
  // refuses to start it meanwhile (RunStateError "product '<id>' is being <change> - start it
  // when that is done"). Checked and marked under the lock run starts take, so a run of it can
  // neither be active nor start while the guard lives.
  // Throws RunStateError "product '<id>' is running - stop the run first" when a run of it is
  // active; RuntimeError "configuration is not initialised" before init.
  std::shared_ptr<void> begin_product_change(const std::string& product_id,
                                             const std::string& change = "imported, replaced or deleted");

  // Stops the engine when a run is active and stores the alarm board a last time. Never throws.
  void shutdown();

  // Snapshots of the fields (null before init).
  std::shared_ptr<const SiteConfig> config() const;
  std::shared_ptr<management::ProductStore> products() const;
  std::shared_ptr<management::ResultLog> result_log() const;
  std::shared_ptr<InspectionService> inspection() const;
  std::shared_ptr<runtime::RuntimeEngine> engine() const;

  // The triggers refused because no run was active: one count for the server's whole life,
  // whichever engine is current. Valid as long as this context; thread-safe itself.
  runtime::TriggersWithoutRun& triggers_without_run() { return triggers_without_run_; }

 private:
  // (Re)builds the three stores on the artifacts root of config_. Requires update_mutex_.
  void bind_stores();
  void reload_config();
  // The current engine's alarm board, for the engine that replaces it; null before init.
  std::shared_ptr<runtime::AlarmBoard> alarms_of_current_engine() const;

  std::mutex update_mutex_;  // serialises init, the updates and run starts
  std::multimap<std::string, std::string> changing_;  // product -> change under way (update_mutex_)

  mutable std::mutex fields_mutex_;  // guards the five fields (held only to copy or swap)
  std::shared_ptr<const SiteConfig> config_;
  std::shared_ptr<management::ProductStore> products_;
  std::shared_ptr<management::ResultLog> result_log_;
  std::shared_ptr<InspectionService> inspection_;
  std::shared_ptr<runtime::RuntimeEngine> engine_;

  runtime::TriggersWithoutRun triggers_without_run_;  // its own lock (see its header)
};

// The one context of the process: the same object on every call, fields empty before init.
AppContext& get_context();

namespace detail {
// `path` with a leading "~" (alone or before "/") replaced by the home folder ($HOME, else the
// password database) and "~user" by that user's home; anything else unchanged (also an
// unknown user).
std::string expand_user(const std::string& path);
}  // namespace detail

}  // namespace ostra
