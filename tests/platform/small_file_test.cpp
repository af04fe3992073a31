#include "platform/small_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "../support/failing_file_calls.h"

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

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A fresh folder of this run alone (other test programs may run beside it),
// by its real path, as the replaced calls tell files by it.
std::string freshFolder(const std::string& name) {
  std::string dir = ::testing::TempDir() + "/" + name + "-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("cannot make " + dir);
  return std::filesystem::canonical(dir).string();
}

}  // namespace

// The new bytes are put in place only when every write and the close worked;
// otherwise the file stays as it was, and the temporary file takes no room.
// The faults are the replaced write() and close() on the temporary file.
TEST(ReplaceFile, AFailedWriteOrCloseLeavesTheFileAsItWas) {
  namespace ff = failing_file_calls;
  const std::string dir = freshFolder("replace_file_faults");
  const std::string path = dir + "/addons.xml";
  const std::string temp = path + ".tmp";
  const std::string text(200000, 'n');
  const struct {
    const char* name;
    ff::Fault fault;
    size_t taken;
    int error;
  } rows[] = {
      {"a full disk after some bytes", ff::Fault::kDiskFull, 4096, ENOSPC},
      {"a full disk from the first byte", ff::Fault::kDiskFull, 0, ENOSPC},
      {"a write that takes nothing", ff::Fault::kWriteTakesNothing, 0, ENOSPC},
      {"a quota that only the close reports", ff::Fault::kCloseFails, 0, EDQUOT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(path, std::ios::binary) << "the last good text";
    ff::arm(temp, row.fault, row.taken);
    const int error = platform::replaceFile(path, text);
    ff::disarm();
    EXPECT_EQ(error, row.error) << std::strerror(error);
    EXPECT_EQ(slurp(path), "the last good text");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp))) << "the temporary file is left";
  }
  EXPECT_EQ(platform::replaceFile(path, text), 0) << "the faults are gone";
  EXPECT_EQ(slurp(path), text);
  std::filesystem::remove_all(dir);
}

// A temporary file an earlier run left, longer than the new text, gives
// none of its tail to the file put in place.
TEST(ReplaceFile, ALongerLeftoverTemporaryFileLeavesNoTail) {
  const std::string dir = freshFolder("replace_file_leftover");
  const std::string path = dir + "/config.xml";
  std::ofstream(path + ".tmp", std::ios::binary) << std::string(5000, 'x');
  EXPECT_EQ(platform::replaceFile(path, "short"), 0);
  EXPECT_EQ(slurp(path), "short");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  std::filesystem::remove_all(dir);
}

// A folder in the file's place cannot be replaced: that is said, the folder
// stays, and the temporary file takes no room.
TEST(ReplaceFile, AFolderInTheFilesPlaceIsAFailure) {
  const std::string dir = freshFolder("replace_file_folder");
  const std::string path = dir + "/addons.xml";
  std::filesystem::create_directories(path + "/kept");
  EXPECT_EQ(platform::replaceFile(path, "text"), EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(path + "/kept"));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  std::filesystem::remove_all(dir);
}
