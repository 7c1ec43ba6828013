/*
 * Holds two process-wide slots, each behind its own mutex: the list of module factories in
 * registration order, and one optional weights check. Lookups copy the stored callable out under
 * the lock and call it only after the lock is released, so a slow factory or check holds up no
 * other caller and may itself use these functions without deadlock.
 */
#include "ostra/inspection/registry.h"

#include <mutex>

#include "ostra/core/errors.h"
#include "ostra/core/printable.h"

namespace ostra {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::string, InspectorFactory>> entries;  // guarded by mutex
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_inspector(const std::string& name, InspectorFactory factory) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Replacing in place keeps the module's position, so registered_modules() still gives the order
  // of first registration, and a name occurs at most once.
  for (auto& [n, f] : r.entries) {
    if (n == name) {
      f = std::move(factory);
      return;
    }
  }
  r.entries.emplace_back(name, std::move(factory));
}

std::unique_ptr<BaseInspector> create_inspector(const std::string& name) {
  InspectorFactory factory;
  std::string known;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // No early exit on a match: the loop also gathers the names for the error message, which is
    // needed only if nothing matched.
    for (auto& [n, f] : r.entries) {
      if (n == name) factory = f;
      known += (known.empty() ? "" : ", ") + n;
    }
  }
  if (!factory)
    throw KeyError("unknown inspection module '" + printable(name) + "' (registered: " +
                   (known.empty() ? "none" : known) + ")");
  return factory();
}

bool is_registered(const std::string& name) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& e : r.entries)
    if (e.first == name) return true;
  return false;
}

std::vector<std::string> registered_modules() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> out;
  for (auto& e : r.entries) out.push_back(e.first);
  return out;
}

namespace {

struct WeightsCheckSlot {
  std::mutex mutex;
  WeightsCheck check;  // guarded by mutex
};

WeightsCheckSlot& weights_check_slot() {
  static WeightsCheckSlot slot;
  return slot;
}

}  // namespace

void set_weights_check(WeightsCheck check) {
  auto& slot = weights_check_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.check = std::move(check);
}

std::optional<std::string> missing_weights_warning(const std::string& module, const Json& settings) {
  WeightsCheck check;
  {
    auto& slot = weights_check_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Copied so that the check, which may touch the disk, runs unlocked and set_weights_check()
    // need not wait for it.
    check = slot.check;
  }
  if (!check) return std::nullopt;
  try {
    return check(module, settings);
  } catch (const std::exception&) {
    return std::nullopt;  // cannot tell here; the module names its trouble at the first frame
  }
}

}  // namespace ostra
