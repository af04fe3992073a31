#pragma once
// A fresh temporary folder for one test, removed afterwards.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

struct ScriptTestDir {
  std::filesystem::path path;
  ScriptTestDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "harrowmere-script-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~ScriptTestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
  }
};
