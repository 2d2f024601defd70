// Loading shared libraries (the plug-ins) and looking up their entry points by name.
#pragma once

#include <string>

namespace platform {

// Owns one loaded shared library; unloads it at destruction unless Keep() gave it up.
// Move-only. Any thread.
class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  ~SharedLibrary() { Close(); }

  // Loads a path (one with "/") or a bare name through the system's library search, resolving
  // every symbol at once. False with the loader's reason in *error.
  bool Open(const std::string& path_or_name, std::string* error = nullptr);
  // Address of an exported symbol, or null when the library lacks it.
  void* Symbol(const char* name) const;
  // Unloads the library now (nothing when none is loaded).
  void Close();
  // Gives up ownership: the library stays loaded until the process ends. Returns its handle.
  void* Keep();

  bool valid() const { return handle_ != nullptr; }
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// Loads a plug-in file: first from the installation directory (ExecutableDirectory()), then by
// its bare name through the system's search. False with the reason in *error (the installed
// file's reason when that file exists but cannot be loaded).
bool OpenInstalledLibrary(const std::string& file_name, SharedLibrary& library,
                          std::string* error = nullptr);

}  // namespace platform
