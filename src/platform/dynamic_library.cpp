/*
 * Wraps dlopen, dlsym and dlclose around one handle: open closes any library held before and keeps
 * dlerror's text when loading fails, symbol looks names up in the held handle, and a move hands
 * the handle over and nulls the source, so only one object ever closes it.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <utility>

namespace platform {

DynamicLibrary::~DynamicLibrary() { close(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

bool DynamicLibrary::open(const std::string& path) {
  close();
  error_.clear();
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = ::dlerror();
    error_ = e ? e : "cannot load " + path;
    return false;
  }
  return true;
}

void DynamicLibrary::close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

void* DynamicLibrary::symbol(const std::string& name) {
  if (!handle_) {
    error_ = "no library loaded";
    return nullptr;
  }
  ::dlerror();  // clear a stale error
  void* p = ::dlsym(handle_, name.c_str());
  // dlsym can return null for a symbol that exists, so only a pending dlerror marks a failure;
  // without one the fallback text is kept instead.
  if (!p) {
    const char* e = ::dlerror();
    error_ = e ? e : "symbol " + name + " is null";
  }
  return p;
}

}  // namespace platform
