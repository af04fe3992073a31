/*
 * mkdtemp replaces the XXXXXX suffix to create a unique directory. The destructor restores owner
 * permissions first, so that remove_all can enter folders a test locked, and it ignores errors.
 */
#pragma once
// A fresh temporary folder for one test, removed afterwards.
#include <filesystem>
#include <string>

#include <stdlib.h>

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "harrowmere-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};
