/*
 * Tests ZipReader against three kinds of input: archives made by the Info-ZIP zip tool, archives
 * from ArchiveWriter whose end record is patched to count hidden entries, and empty, foreign,
 * truncated or corrupted buffers. Each test builds its input in a TempDir, opens it with openFile
 * or openBuffer, and checks entries, find and read. The zip-tool test is skipped when no zip
 * command is found.
 */
#include "foundation/zip_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>
#include <vector>

#include "foundation/zip_writer.h"
#include "test_dir.h"

namespace {

// Writes in binary mode through a temporary stream, which closes the file at the end of the
// statement.
void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// True only when the shell's command -v finds the tool, judged by an exit status of 0.
bool haveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

// Archives from Info-ZIP (deflate, traditional encryption) check the reader
// against an independent writer.
TEST(ZipReader, ReadsInfoZipArchives) {
  if (!haveTool("zip")) GTEST_SKIP() << "zip not installed";
  TempDir dir;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  spit(dir.file("a.txt"), text);
  spit(dir.file("b.txt"), "short");
  struct Case {
    const char* options;
    const char* password;
  };
  // The three cases are deflate without a password, deflate with one, and stored (-0) with one.
  for (const Case& c : {Case{"-q", ""}, Case{"-q -P s3cret", "s3cret"}, Case{"-q -0 -P s3cret", "s3cret"}}) {
    SCOPED_TRACE(c.options);
    const std::string zipPath = dir.file("info.zip");
    // Info-ZIP would add to an existing archive, so each case starts with no file.
    std::remove(zipPath.c_str());
    // The cd keeps entry names bare, as a.txt and b.txt, so find can match them.
    const std::string cmd = "cd '" + dir.path.string() + "' && zip " + c.options + " info.zip a.txt b.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ZipReader r;
    ASSERT_TRUE(r.openFile(zipPath, c.password)) << r.error();
    ASSERT_EQ(r.entries().size(), 2u);
    std::string got;
    ASSERT_TRUE(r.read(r.find("a.txt"), got)) << r.error();
    EXPECT_EQ(got, text);
    // got still holds a.txt's text here, so this check also requires read to replace its output
    // rather than append to it.
    ASSERT_TRUE(r.read(r.find("b.txt"), got)) << r.error();
    EXPECT_EQ(got, "short");
    EXPECT_EQ(r.find("c.txt"), -1);
  }
}

// Writers that zip the central directory may count the hidden entries in the
// end record too, while the visible directory holds only "__cdcd__".
TEST(ZipReader, ReadsZippedDirectoryWhoseEndRecordCountsHiddenEntries) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  const std::vector<std::pair<std::string, std::string>> entries = {{"a.nut", "print(1);"}, {"b.xml", "<b/>"}, {"c.txt", ""}};
  {
    ArchiveWriter w;
    w.setMaskedCentralDirectory(true);
    w.setPassword("key");
    ASSERT_TRUE(w.open(path));
    for (const auto& [name, data] : entries) ASSERT_TRUE(w.addBuffer(name, data.data(), data.size()));
    ASSERT_TRUE(w.close());
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Both counts of the end record (entries on this disk, entries in all).
  const size_t endRecord = bytes.size() - 22;
  // The end record sits exactly 22 bytes from the end only when the archive has no comment.
  ASSERT_EQ(bytes.compare(endRecord, 4, "PK\x05\x06"), 0);
  for (size_t field : {endRecord + 8, endRecord + 10}) {
    ASSERT_EQ(static_cast<unsigned char>(bytes[field]), 1u) << "only the directory entry is visible";
    // For three entries, both counts become 4: the entries plus the directory's own entry.
    bytes[field] = static_cast<char>(entries.size() + 1);
  }
  ZipReader r;
  ASSERT_TRUE(r.openBuffer(bytes, "key")) << r.error();
  EXPECT_TRUE(r.zippedCentralDirectory());
  // The reader must list only the three hidden entries, not the directory entry.
  ASSERT_EQ(r.entries().size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(r.entries()[i].name, entries[i].first);
    std::string got;
    ASSERT_TRUE(r.read(i, got)) << r.error();
    EXPECT_EQ(got, entries[i].second);
  }
}

TEST(ZipReader, RejectsDamagedArchives) {
  TempDir dir;
  const std::string path = dir.file("a.zip");
  {
    ArchiveWriter w;
    ASSERT_TRUE(w.open(path));
    const std::string data(5000, 'q');
    ASSERT_TRUE(w.addBuffer("q.txt", data.data(), data.size()));
    ASSERT_TRUE(w.close());
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ZipReader r;
  // The intact buffer must open, so the failures below come from the damage alone.
  ASSERT_TRUE(r.openBuffer(bytes));

  EXPECT_FALSE(r.openBuffer(""));
  EXPECT_FALSE(r.openBuffer("not a zip archive at all, just some words"));
  EXPECT_FALSE(r.openBuffer(bytes.substr(0, bytes.size() - 5))) << "truncated end record";

  // A flipped byte in the compressed data fails the read, not the open.
  std::string damaged = bytes;
  const size_t inData = 30 + 5 + 36 + 4;  // past the local header, its name and times
  damaged[inData] = static_cast<char>(damaged[inData] ^ 0x55);
  // Opening succeeds because the directory is intact; the same reader recovers after the failed
  // opens above.
  ASSERT_TRUE(r.openBuffer(damaged));
  std::string out;
  EXPECT_FALSE(r.read(0, out));
  // The archive has one entry, so index 5 is out of range.
  EXPECT_FALSE(r.read(5, out)) << "no such entry";
}
