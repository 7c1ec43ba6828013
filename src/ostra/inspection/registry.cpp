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

}  // namespace ostra
