#include "platform/small_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

using platform::readSmallFile;
using platform::SmallFile;

TEST(SmallFile, OnlyARegularFileWithinTheBoundIsRead) {
  const std::string dir = ::testing::TempDir() + "/small_file_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/folder");
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  std::ofstream(dir + "/at_bound", std::ios::binary) << std::string(16, 'a');
  std::ofstream(dir + "/above_bound", std::ios::binary) << std::string(17, 'b');
  std::ofstream(dir + "/empty", std::ios::binary);
  const struct {
    std::string path;
    SmallFile::Status status;
    std::string text;
    std::string fault;
  } rows[] = {
      {dir + "/at_bound", SmallFile::kRead, std::string(16, 'a'), ""},
      {dir + "/empty", SmallFile::kRead, "", ""},
      {dir + "/above_bound", SmallFile::kRefused, "", "it is larger than 16 bytes"},
      {dir + "/missing", SmallFile::kMissing, "", "No such file or directory"},
      {dir + "/empty/below", SmallFile::kUnopened, "", "Not a directory"},
      {dir + "/folder", SmallFile::kRefused, "", "it is a folder"},
      // Neither waits for a writer nor reads without end.
      {dir + "/pipe", SmallFile::kRefused, "", "it is a named pipe"},
      {"/dev/zero", SmallFile::kRefused, "", "it is a character device"},
      // The kernel's files report a size of 0: the bound holds while reading.
      {"/proc/self/maps", SmallFile::kRefused, "", "it is larger than 16 bytes"},
  };
  for (const auto& row : rows) {
    const SmallFile file = readSmallFile(row.path, 16);
    EXPECT_EQ(file.status, row.status) << row.path;
    EXPECT_EQ(file.text, row.text) << row.path;
    EXPECT_EQ(file.fault, row.fault) << row.path;
  }
  std::filesystem::remove_all(dir);
}

TEST(SmallFile, SizesReadInTheLargestWholeUnit) {
  const struct {
    uint64_t bytes;
    const char* text;
  } rows[] = {{0, "0 bytes"},       {1, "1 byte"},         {1000, "1000 bytes"},
              {1024, "1 KiB"},      {1536, "1536 bytes"},  {uint64_t{3} << 20, "3 MiB"},
              {uint64_t{1} << 30, "1 GiB"}, {(uint64_t{1} << 30) + 1024, "1048577 KiB"}};
  for (const auto& row : rows) EXPECT_EQ(platform::sizeText(row.bytes), row.text) << row.bytes;
}
