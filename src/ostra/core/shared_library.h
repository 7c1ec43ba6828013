// A shared library opened with dlopen: the one owner of the handle, move-only.
// Opening and symbol lookup are thread-safe (the dynamic loader serialises them); one object
// must not be moved or closed while another thread uses it.
#pragma once

#include <dlfcn.h>

#include <string>

namespace ostra {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // dlopen flags of open(): every symbol bound now, none made visible to later libraries.
  static constexpr int DEFAULT_FLAGS = RTLD_NOW | RTLD_LOCAL;

  // Opens `path` (a path, or a bare name searched the dynamic loader's way) with the dlopen
  // `flags` (RTLD_NODELETE added, for instance, keeps a library whose threads or atexit
  // handlers may outlive our handle mapped). Throws RuntimeError "cannot load <path>:
  // <dlerror>" when it fails.
  static SharedLibrary open(const std::string& path, int flags = DEFAULT_FLAGS);

  // The address of `name`. Throws RuntimeError "<path>: symbol <name> not found" when absent.
  void* symbol(const char* name) const;

  template <typename Fn>
  Fn function(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

  bool is_open() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }

  // Keeps the library loaded for the rest of the process (for libraries whose global state,
  // such as ONNX Runtime's environment, must outlive every object made from them).
  void keep_loaded() noexcept { handle_ = nullptr; }

 private:
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace ostra
