// dlopen/dlsym behind an owning handle; the only place that loads shared libraries.
#include "platform/shared_library.h"

#include <dlfcn.h>

#include "platform/data_root.h"
#include "platform/file_io.h"

namespace platform {

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool SharedLibrary::Open(const std::string& path_or_name, std::string* error) {
  Close();
  // RTLD_LOCAL keeps one plug-in's symbols from satisfying another's.
  handle_ = ::dlopen(path_or_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* reason = ::dlerror();
    if (error) *error = reason ? reason : "cannot load " + path_or_name;
    return false;
  }
  return true;
}

void* SharedLibrary::Symbol(const char* name) const {
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name);
}

void SharedLibrary::Close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

void* SharedLibrary::Keep() {
  void* handle = handle_;
  handle_ = nullptr;
  return handle;
}

bool OpenInstalledLibrary(const std::string& file_name, SharedLibrary& library,
                          std::string* error) {
  std::string installed = ExecutableDirectory() + file_name;
  if (!StatPath(installed).exists) return library.Open(file_name, error);
  std::string installed_error;
  if (library.Open(installed, &installed_error)) return true;
  if (library.Open(file_name)) return true;
  // The installed file's reason says more than "not found" from the search.
  if (error) *error = installed_error;
  return false;
}

}  // namespace platform
