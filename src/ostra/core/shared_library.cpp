/*
 * Ties one dlopen handle to one object: open() fills it, a move hands it on and leaves null
 * behind, and the object still holding it at destruction calls dlclose.
 */
#include "ostra/core/shared_library.h"

#include <dlfcn.h>

#include <utility>

#include "ostra/core/errors.h"

namespace ostra {

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  // Without this test a self-move would close the handle and then keep it as if still open.
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

SharedLibrary SharedLibrary::open(const std::string& path, int flags) {
  dlerror();
  void* h = dlopen(path.c_str(), flags);
  if (h == nullptr) {
    const char* err = dlerror();
    throw RuntimeError("cannot load " + path + ": " + (err ? err : "unknown dlopen error"));
  }
  SharedLibrary lib;
  lib.handle_ = h;
  lib.path_ = path;
  return lib;
}

void* SharedLibrary::symbol(const char* name) const {
  // A moved-from object or one after keep_loaded() ends up here too: both have a null handle.
  if (handle_ == nullptr) throw RuntimeError(std::string("symbol ") + name + " looked up in a closed library");
  dlerror();
  void* p = dlsym(handle_, name);
  if (p == nullptr) throw RuntimeError(path_ + ": symbol " + name + " not found");
  return p;
}

}  // namespace ostra
