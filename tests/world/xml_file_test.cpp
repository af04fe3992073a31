// Reading outside XML files: regular files only, nesting bounded before parsing.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "world/xml_file.h"

namespace {

// nested(3) gives "<a><a><a></a></a></a>"; an empty close with a self-closing open gives siblings
// instead.
std::string nested(int depth, const std::string& open = "<a>", const std::string& close = "</a>") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(XmlFileTest, FindsTheFirstElementBeyondTheDepthLimit) {
  const struct {
    const char* label;
    std::string text;
    int expectedLine;
  } cases[] = {
      {"at the limit", nested(kMaxXmlDepth), 0},
      {"one beyond", nested(kMaxXmlDepth + 1), 1},
      {"siblings do not add up", "<r>" + std::string(5000, ' ') + nested(3) + nested(3) + "</r>", 0},
      {"empty elements do not nest", "<r>" + nested(kMaxXmlDepth + 5, "<e x='1'/>", "") + "</r>", 0},
      {"line of the deep element", "<r>\n\n" + nested(kMaxXmlDepth, "<a\nb='1'>"), 3 + kMaxXmlDepth - 1},
      {"tags inside comments, CDATA and quotes are text",
       "<r><!--" + nested(400) + "--><![CDATA[" + nested(400) + "]]><e v=\"" + nested(400) + "\"/></r>", 0},
      {"declarations and closing tags", "<?xml version=\"1.0\"?><!DOCTYPE x>" + nested(10) + "</z></z>", 0},
      {"a '>' in a quoted value does not end the tag", "<r a='>'>" + nested(kMaxXmlDepth) + "</r>", 1},
      {"unterminated tags still count", std::string(kMaxXmlDepth + 1, '<'), 1},
  };
  // The label names the failing case.
  for (const auto& c : cases) EXPECT_EQ(findTooDeepLine(c.text), c.expectedLine) << c.label;
}

class XmlFileLoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes running at once out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("xml_file_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    // Binary mode keeps the "\r\n" line ends byte for byte.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(XmlFileLoadTest, RefusesWhatIsNoRegularFileOrTooDeepAndParsesTheRest) {
  TiXmlDocument doc;
  std::string error;
  EXPECT_FALSE(loadXmlFile(doc, dir_.string(), error));
  EXPECT_EQ(error, "Not a regular file");
  // A character device that never reaches end of file gets the same refusal as the directory.
  EXPECT_FALSE(loadXmlFile(doc, "/dev/zero", error));
  EXPECT_EQ(error, "Not a regular file");
  EXPECT_FALSE(loadXmlFile(doc, (dir_ / "none.xml").string(), error));
  // The system's error text follows the fixed prefix.
  EXPECT_EQ(error, "Failed to open file: No such file or directory");

  // 50,000 levels would overflow the parser's stack; refused by line.
  const std::string deep = write("deep.xml", "<server>\r\n<x>\r\n" + nested(50000));
  EXPECT_FALSE(loadXmlFile(doc, deep, error));
  EXPECT_EQ(error, "Elements are nested deeper than 256 levels (File: " + deep + " Line: 3)");

  const std::string good = write("good.xml", "<server>\r\n  <a v=\"1\">t</a>\r\n</server>\r\n");
  ASSERT_TRUE(loadXmlFile(doc, good, error)) << error;
  const TiXmlElement* a = doc.FirstChildElement("server")->FirstChildElement("a");
  // Row is 1-based; a is on the second line.
  EXPECT_EQ(a->Row(), 2);
  EXPECT_STREQ(a->GetText(), "t");

  const std::string broken = write("broken.xml", "<server><a></server>");
  EXPECT_FALSE(loadXmlFile(doc, broken, error));
  // The parser's own message for the mismatched end tag comes back unchanged.
  EXPECT_EQ(error, "Error reading end tag.");
}

}  // namespace
