#include "foundation/zip_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/stat.h>
#include <sys/time.h>

#include "../support/failing_malloc.h"
#include "foundation/zip_format.h"
#include "foundation/zip_reader.h"
#include "test_dir.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Output of a shell command (stdout only).
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool haveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

const std::string kKey = "0123456789ABCDEFabcdef;:',<.>?[{";

struct Entry {
  std::string name;
  std::string data;
};

std::vector<Entry> sampleEntries() {
  return {{"scripts/client/main.nut", "print(\"hello\");\n"},
          {"scripts.xml", "<scripts>\n    <src>client/main.nut</src>\n</scripts>\n"},
          {"empty.txt", ""},
          {"ids/big.bin", randomBytes(3 * 1024 * 1024 + 17, 7) + std::string(1 << 20, 'a')}};
}

}  // namespace

// Archives the way the script archive is made: password, masked headers,
// zipped central directory.
TEST(ArchiveWriter, ProtectedArchiveRoundTripsWithItsHeaderValues) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  const auto entries = sampleEntries();
  {
    ArchiveWriter w;
    w.setMaskedCentralDirectory(true);
    w.setPassword(kKey);
    w.setCompressionLevel(9);
    ASSERT_TRUE(w.open(path));
    for (const auto& e : entries) ASSERT_TRUE(w.addBuffer(e.name, e.data.data(), e.data.size())) << e.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is published before close";
    ASSERT_TRUE(w.close());
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  ZipReader r;
  ASSERT_TRUE(r.openFile(path, kKey)) << r.error();
  EXPECT_TRUE(r.zippedCentralDirectory());
  EXPECT_EQ(r.announcedEntryCount(), entries.size());
  ASSERT_EQ(r.entries().size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& info = r.entries()[i];
    SCOPED_TRACE(info.name);
    EXPECT_EQ(info.name, entries[i].name);
    EXPECT_EQ(info.versionMadeBy, 0x0A2D);
    EXPECT_EQ(info.flags, 0x2800 | zipfmt::kFlagEncrypted | zipfmt::kFlagDataDescriptor);
    EXPECT_EQ(info.method, 93);
    EXPECT_TRUE(info.hasNtfsTimes);
    EXPECT_EQ(info.modified, 1);
    EXPECT_EQ(info.accessed, 1);
    EXPECT_EQ(info.created, 1);
    EXPECT_EQ(info.uncompressedSize, entries[i].data.size());
    std::string content;
    ASSERT_TRUE(r.read(i, content)) << r.error();
    EXPECT_EQ(content, entries[i].data);

    // The local header hides the name, CRC, sizes and time.
    ZipLocalHeader local;
    ASSERT_TRUE(r.localHeader(i, local));
    EXPECT_NE(local.name, entries[i].name);
    EXPECT_EQ(local.crc, 0u);
    EXPECT_EQ(local.compressedSize, 0u);
    EXPECT_EQ(local.uncompressedSize, 0u);
    EXPECT_EQ(local.dosTime, 0);
    EXPECT_EQ(local.dosDate, 0);
    EXPECT_EQ(local.flags, info.flags);
    EXPECT_TRUE(local.extra.empty());
  }

  // Other readers see one entry, the zipped directory.
  if (haveTool("unzip")) {
    const std::string listing = run("unzip -l '" + path + "'");
    EXPECT_NE(listing.find("__cdcd__"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("scripts.xml"), std::string::npos) << listing;
    EXPECT_NE(listing.find("1 file"), std::string::npos) << listing;
  }
}

TEST(ArchiveWriter, ProtectedArchiveNeedsTheRightKey) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  ArchiveWriter w;
  w.setMaskedCentralDirectory(true);
  w.setPassword(kKey);
  ASSERT_TRUE(w.open(path));
  ASSERT_TRUE(w.addBuffer("a.txt", "abc", 3));
  ASSERT_TRUE(w.close());

  for (const std::string& password : {std::string(), std::string("wrong key"), kKey.substr(1)}) {
    ZipReader r;
    EXPECT_FALSE(r.openFile(path, password)) << "password '" << password << "'";
  }
}

// Archives the way addons are packed: no password, plain directory.
TEST(ArchiveWriter, PlainArchiveIsAnOrdinaryZip) {
  TempDir dir;
  const std::string source = dir.file("MyWorld.VDF");
  const std::string content = randomBytes(200000, 3);
  spit(source, content);
  struct stat st {};
  ASSERT_EQ(stat(source.c_str(), &st), 0);
  const std::string path = dir.file("myworld.vdf.zip");
  {
    ArchiveWriter w;
    ASSERT_TRUE(w.open(path));
    ASSERT_TRUE(w.addFile("myworld.vdf", source));
    ASSERT_TRUE(w.addBuffer("readme.txt", "hi", 2));
    ASSERT_TRUE(w.close());
  }
  ZipReader r;
  ASSERT_TRUE(r.openFile(path)) << r.error();
  EXPECT_FALSE(r.zippedCentralDirectory());
  ASSERT_EQ(r.entries().size(), 2u);
  const auto& file = r.entries()[0];
  EXPECT_EQ(file.name, "myworld.vdf");
  EXPECT_EQ(file.flags, 0x0800 | zipfmt::kFlagDataDescriptor);
  EXPECT_EQ(file.method, 93);
  EXPECT_EQ(file.versionMadeBy >> 8, 3) << "files keep their Unix mode";
  EXPECT_EQ(file.externalAttributes >> 16 & 0170000, 0100000u) << "a regular file";
  EXPECT_EQ(file.modified, st.st_mtime);
  std::string got;
  ASSERT_TRUE(r.read(0, got)) << r.error();
  EXPECT_EQ(got, content);
  EXPECT_EQ(r.entries()[1].flags, 0x0800 | zipfmt::kFlagDataDescriptor);
  EXPECT_EQ(r.entries()[1].modified, 1);

  ZipLocalHeader local;
  ASSERT_TRUE(r.localHeader(0, local));
  EXPECT_EQ(local.name, "myworld.vdf");

  if (haveTool("unzip")) {
    const std::string listing = run("unzip -l '" + path + "'");
    EXPECT_NE(listing.find("myworld.vdf"), std::string::npos) << listing;
    EXPECT_NE(listing.find("readme.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("200000"), std::string::npos) << listing;
  }
}

// Stored entries let Info-ZIP check our encryption independently.
TEST(ArchiveWriter, EncryptionIsReadableByInfoZip) {
  if (!haveTool("unzip")) GTEST_SKIP() << "unzip not installed";
  TempDir dir;
  const std::string path = dir.file("stored.zip");
  const std::string text = "The quick brown fox jumps over the lazy dog\n";
  ArchiveWriter w;
  w.setPassword(kKey);
  w.setCompressionLevel(0);
  ASSERT_TRUE(w.open(path));
  ASSERT_TRUE(w.addBuffer("fox.txt", text.data(), text.size()));
  ASSERT_TRUE(w.close());
  const std::string key = "'0123456789ABCDEFabcdef;:'\\'',<.>?[{'";
  EXPECT_EQ(run("unzip -P " + key + " -p '" + path + "' fox.txt 2>/dev/null"), text);
  // The one-byte password check lets 1 in 256 wrong keys through, to garbage.
  EXPECT_NE(run("unzip -P wrong -p '" + path + "' fox.txt 2>/dev/null"), text);
}

// Entries with a data descriptor check the password against the high byte of
// their DOS time (the CRC is not known when the header is written): the last
// byte of the 12-byte encryption header. A time whose bytes differ tells them
// apart.
TEST(ArchiveWriter, EncryptionHeaderEndsWithTheHighByteOfTheDosTime) {
  TempDir dir;
  const std::string source = dir.file("dated.txt");
  const std::string text = "dated contents\n";
  spit(source, text);
  const int64_t modified = 1614865062;  // 2021-03-04, 13:37:42 UTC
  const timeval times[2] = {{modified, 0}, {modified, 0}};
  ASSERT_EQ(utimes(source.c_str(), times), 0);
  uint16_t dosTime = 0, dosDate = 0;
  zipfmt::unixToDos(modified, dosTime, dosDate);
  ASSERT_NE(dosTime >> 8, dosTime & 0xff);

  const std::string path = dir.file("dated.zip");
  ArchiveWriter w;
  w.setPassword(kKey);
  w.setCompressionLevel(0);
  ASSERT_TRUE(w.open(path));
  ASSERT_TRUE(w.addFile("dated.txt", source));
  ASSERT_TRUE(w.close());

  const std::string zip = slurp(path);
  ASSERT_GT(zip.size(), zipfmt::kLocalHeaderSize);
  const auto u16 = [&](size_t at) { return static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8; };
  const size_t data = zipfmt::kLocalHeaderSize + u16(26) + u16(28);
  ASSERT_GE(zip.size(), data + zipfmt::kEncryptionHeaderSize);
  std::string header = zip.substr(data, zipfmt::kEncryptionHeaderSize);
  zipfmt::ZipCrypto cipher(kKey);
  cipher.decrypt(reinterpret_cast<unsigned char*>(header.data()), header.size());
  EXPECT_EQ(static_cast<uint8_t>(header.back()), dosTime >> 8);

  if (haveTool("unzip")) {
    const std::string key = "'0123456789ABCDEFabcdef;:'\\'',<.>?[{'";
    EXPECT_EQ(run("unzip -P " + key + " -p '" + path + "' dated.txt 2>/dev/null"), text);
  }
}

TEST(ArchiveWriter, LifecycleAndFailures) {
  TempDir dir;
  const std::string path = dir.file("out.zip");
  ArchiveWriter w;
  EXPECT_FALSE(w.isOpen());
  EXPECT_FALSE(w.close()) << "closing an archive that was never opened";
  EXPECT_FALSE(w.addBuffer("a", "x", 1));
  EXPECT_FALSE(w.open(dir.file("missing/dir/out.zip")));

  ASSERT_TRUE(w.open(path));
  EXPECT_TRUE(w.isOpen());
  EXPECT_FALSE(w.open(path)) << "already open";
  EXPECT_FALSE(w.addFile("nope", dir.file("does-not-exist")));
  EXPECT_FALSE(w.addBuffer("", "x", 1)) << "entries need a name";
  ASSERT_TRUE(w.close());
  EXPECT_FALSE(w.isOpen());
  EXPECT_FALSE(w.close());

  // An empty archive is still a valid one.
  ZipReader r;
  ASSERT_TRUE(r.openFile(path)) << r.error();
  EXPECT_TRUE(r.entries().empty());
}

TEST(ArchiveWriter, UnclosedArchiveLeavesTheOldFileInPlace) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  spit(path, "previous build");
  {
    ArchiveWriter w;
    ASSERT_TRUE(w.open(path));
    ASSERT_TRUE(w.addBuffer("a", "x", 1));
  }
  EXPECT_EQ(slurp(path), "previous build");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A closed rebuild replaces it as a whole.
  ArchiveWriter w;
  ASSERT_TRUE(w.open(path));
  ASSERT_TRUE(w.addBuffer("a", "x", 1));
  ASSERT_TRUE(w.close());
  ZipReader r;
  ASSERT_TRUE(r.openFile(path)) << r.error();
  ASSERT_EQ(r.entries().size(), 1u);
}

// The compressor finding no memory, for its working memory (a block of a
// few MiB for a 300 KB entry) or for the context it is made of (some KiB), is
// a shortage, told as one: the entry is not written, the archive cannot be
// completed and the file at the path stays as it was.
TEST(ArchiveWriter, CompressorFindingNoMemoryIsAShortage) {
  if (!failing_malloc::available()) GTEST_SKIP() << "malloc cannot be replaced in this build";
  TempDir dir;
  const std::string path = dir.file("data.bin");
  spit(path, "previous build");
  const std::string script = randomBytes(300 * 1024, 3);
  struct Row {
    const char* name;
    std::string password;
    size_t refusedAbove;  // the entry's name, header and cipher stay below
  };
  const Row rows[] = {{"the stream's block, plain", "", 1 << 20},
                      {"the stream's block, protected", kKey, 1 << 20},
                      {"the context", kKey, 1024}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ArchiveWriter w;
    w.setPassword(row.password);
    w.setMaskedCentralDirectory(!row.password.empty());
    ASSERT_TRUE(w.open(path));
    // A stored entry first: the file's own buffer is taken then, and the
    // compressor's context is made by the first compressed entry.
    w.setCompressionLevel(0);
    ASSERT_TRUE(w.addBuffer("stored", "s", 1));
    w.setCompressionLevel(9);
    failing_malloc::failAbove(row.refusedAbove);
    EXPECT_THROW(w.addBuffer("scripts/big.nut", script.data(), script.size()), std::bad_alloc);
    const bool refused = failing_malloc::failed();
    failing_malloc::disarm();
    EXPECT_TRUE(refused);
    EXPECT_FALSE(w.addBuffer("a", "x", 1)) << "nothing more goes into an archive that lost an entry";
    EXPECT_FALSE(w.close());
    EXPECT_EQ(slurp(path), "previous build");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }

  // Once memory is back the same entry goes in.
  ArchiveWriter w;
  ASSERT_TRUE(w.open(path));
  ASSERT_TRUE(w.addBuffer("scripts/big.nut", script.data(), script.size()));
  ASSERT_TRUE(w.close());
  ZipReader r;
  ASSERT_TRUE(r.openFile(path)) << r.error();
  std::string read;
  ASSERT_TRUE(r.read(0, read));
  EXPECT_EQ(read, script);
}

namespace {

// A file whose size on disk is not what reading it gives: kernel files that
// claim a page but hold a line (it "shrinks" while read), or claim nothing
// but hold text (it "grows").
std::string fileThatReadsShorterThanItsSize() {
  for (const char* path : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online",
                           "/sys/power/state", "/sys/kernel/profiling"}) {
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        slurp(path).size() < static_cast<size_t>(st.st_size))
      return path;
  }
  return std::string();
}

}  // namespace

// A source that changes while it is added, or cannot be read, would put a
// wrong entry in the archive: the whole archive fails and nothing is published.
TEST(ArchiveWriter, SourceThatChangesOrFailsWhileReadFailsTheArchive) {
  const std::string shrinks = fileThatReadsShorterThanItsSize();
  struct Case {
    const char* what;
    std::string source;
  };
  const Case cases[] = {
      {"grows", "/proc/self/status"},  // size 0, yet it has text
      {"shrinks", shrinks},
      {"fails to read", "/proc/self/mem"},  // a regular file whose first page is not mapped
  };
  for (const Case& c : cases) {
    for (const int level : {0, 9}) {
      for (const bool masked : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + ", level " + std::to_string(level) + (masked ? ", masked" : ""));
        if (c.source.empty()) {
          ADD_FAILURE() << "no kernel file that reads shorter than its size";
          continue;
        }
        TempDir dir;
        const std::string path = dir.file("data.bin");
        spit(path, "previous build");
        ArchiveWriter w;
        w.setCompressionLevel(level);
        w.setMaskedCentralDirectory(masked);
        ASSERT_TRUE(w.open(path));
        ASSERT_TRUE(w.addBuffer("before.txt", "ok", 2));
        EXPECT_FALSE(w.addFile("source", c.source));
        EXPECT_FALSE(w.close());
        EXPECT_TRUE(slurp(path) == "previous build") << "the old archive stays in place";
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
      }
    }
  }
}

// What the format requires a reader to support: 1.0 for stored entries, 2.0
// for encrypted ones, 6.3 for Zstandard.
TEST(ArchiveWriter, EntriesCarryTheVersionTheirFeaturesNeed) {
  struct Case {
    int level;
    const char* password;
    uint16_t version;
  };
  for (const Case& c : {Case{0, "", 10}, Case{0, "key", 20}, Case{9, "", 63}, Case{9, "key", 63}}) {
    for (const bool masked : {false, true}) {
      SCOPED_TRACE("level " + std::to_string(c.level) + ", password '" + c.password + "'" + (masked ? ", masked" : ""));
      TempDir dir;
      const std::string path = dir.file("a.zip");
      ArchiveWriter w;
      w.setCompressionLevel(c.level);
      w.setPassword(c.password);
      w.setMaskedCentralDirectory(masked);
      ASSERT_TRUE(w.open(path));
      ASSERT_TRUE(w.addBuffer("a.txt", "abc", 3));
      ASSERT_TRUE(w.close());
      ZipReader r;
      ASSERT_TRUE(r.openFile(path, c.password)) << r.error();
      ASSERT_EQ(r.entries().size(), 1u);
      EXPECT_EQ(r.entries()[0].versionNeeded, c.version);
      ZipLocalHeader local;
      ASSERT_TRUE(r.localHeader(0, local));
      EXPECT_EQ(local.versionNeeded, c.version);
    }
  }
}

// Masked entries show nothing of their contents before the directory: the
// local header has no time, CRC or sizes, and the data descriptor after the
// data only the compressed size a reader needs to skip it.
TEST(ArchiveWriter, MaskedEntriesHideTimeCrcAndSizesUpToTheDirectory) {
  TempDir dir;
  const std::string source = dir.file("world.zen");
  spit(source, randomBytes(5000, 11));
  for (const bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "plain");
    const std::string path = dir.file("data.bin");
    {
      ArchiveWriter w;
      w.setMaskedCentralDirectory(masked);
      w.setPassword(kKey);
      ASSERT_TRUE(w.open(path));
      ASSERT_TRUE(w.addBuffer("a.txt", "some text", 9));
      ASSERT_TRUE(w.addFile("world.zen", source));
      ASSERT_TRUE(w.close());
    }
    const std::string bytes = slurp(path);
    ZipReader r;
    ASSERT_TRUE(r.openFile(path, kKey)) << r.error();
    ASSERT_EQ(r.entries().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const ZipEntryInfo& e = r.entries()[i];
      SCOPED_TRACE(e.name);
      ZipLocalHeader local;
      ASSERT_TRUE(r.localHeader(i, local));
      EXPECT_EQ(local.dosTime, masked ? 0 : e.dosTime);
      EXPECT_EQ(local.dosDate, masked ? 0 : e.dosDate);
      EXPECT_EQ(local.crc, 0u) << "known only after the data";
      EXPECT_EQ(local.compressedSize, 0u);
      EXPECT_EQ(local.uncompressedSize, 0u);
      EXPECT_EQ(local.extra.empty(), masked) << "the times extra field";
      const size_t descriptor = e.localHeaderOffset + 30 + local.name.size() + local.extra.size() + e.compressedSize;
      ASSERT_LE(descriptor + 16, bytes.size());
      const auto* d = reinterpret_cast<const unsigned char*>(bytes.data()) + descriptor;
      EXPECT_EQ(zipfmt::getU32(d), zipfmt::kDataDescriptorSignature);
      EXPECT_EQ(zipfmt::getU32(d + 4), masked ? 0u : e.crc);
      EXPECT_EQ(zipfmt::getU32(d + 8), e.compressedSize);
      EXPECT_EQ(zipfmt::getU32(d + 12), masked ? 0u : e.uncompressedSize);
    }
  }
}

// The end record counts entries in 16 bits; a zipped directory adds its own
// hidden entry, so the writer stops one short of the field's limit.
TEST(ArchiveWriter, EntryLimitLeavesRoomForTheDirectoryEntry) {
  TempDir dir;
  const std::string path = dir.file("many.bin");
  ArchiveWriter w;
  w.setCompressionLevel(0);
  w.setMaskedCentralDirectory(true);
  ASSERT_TRUE(w.open(path));
  size_t added = 0;
  while (added < 0x10000 && w.addBuffer("e", "x", 1)) ++added;
  EXPECT_EQ(added, 0xfffeu);
  ASSERT_TRUE(w.close());
  ZipReader r;
  ASSERT_TRUE(r.openFile(path)) << r.error();
  EXPECT_TRUE(r.zippedCentralDirectory());
  EXPECT_EQ(r.entries().size(), 0xfffeu);
  std::string got;
  ASSERT_TRUE(r.read(0xfffd, got)) << r.error();
  EXPECT_EQ(got, "x");
}
