#pragma once
// A loaded shared library (native script modules), closed when the object goes.
#include <string>

namespace platform {

class DynamicLibrary {
public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

  // Loads `path` (symbols resolved at once, kept local to the library); false
  // with error() set when it cannot be loaded. Closes any library held before.
  bool open(const std::string& path);
  void close();
  // Leaves the library loaded for the rest of the process: nothing closes it.
  void keepLoaded() { handle_ = nullptr; }
  bool isOpen() const { return handle_ != nullptr; }
  // The address of an exported symbol, or null (error() then says why).
  void* symbol(const std::string& name);
  const std::string& error() const { return error_; }

private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace platform
