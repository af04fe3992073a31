#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(DynamicLibraryTest, LoadsLooksUpAndReportsErrors) {
  platform::DynamicLibrary lib;
  EXPECT_FALSE(lib.isOpen());
  EXPECT_EQ(lib.symbol("strlen"), nullptr);
  EXPECT_FALSE(lib.error().empty());

  ASSERT_TRUE(lib.open("libc.so.6")) << lib.error();
  auto len = reinterpret_cast<size_t (*)(const char*)>(lib.symbol("strlen"));
  ASSERT_NE(len, nullptr);
  EXPECT_EQ(len("abc"), 3u);
  EXPECT_EQ(lib.symbol("no_such_symbol_here"), nullptr);
  EXPECT_NE(lib.error().find("no_such_symbol_here"), std::string::npos);

  platform::DynamicLibrary moved = std::move(lib);
  EXPECT_TRUE(moved.isOpen());
  EXPECT_FALSE(lib.isOpen());

  platform::DynamicLibrary missing;
  EXPECT_FALSE(missing.open("/nonexistent/module.x64.so"));
  EXPECT_NE(missing.error().find("module.x64.so"), std::string::npos);
  EXPECT_FALSE(missing.isOpen());
}
