#pragma once
// Runs in a fresh temporary working folder (config.xml is looked up relative
// to it) and gives a logger whose console and file the test can read.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/logger.h"

class WorkDirTest : public ::testing::Test {
protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::string tmpl = (std::filesystem::temp_directory_path() / "harrowmere-srv-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    std::filesystem::current_path(dir_);
    console_.str("");
    log_ = std::make_unique<Logger>((dir_ / "server.log").string(), console_, false);
  }
  void TearDown() override {
    log_.reset();
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string console() const { return console_.str(); }

  std::filesystem::path previous_, dir_;
  std::ostringstream console_;
  std::unique_ptr<Logger> log_;
};
