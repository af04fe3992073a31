// The listings of the script API reference in docs/: every Squirrel listing
// compiles in a script host set up as the server's, a listing marked as a
// file of the project is that file byte for byte, and the native module
// page's "Calling it" runs against the built example module as its comments
// say. A listing fenced "```squirrel fragment" is a piece of a larger script
// and is not compiled.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "host_fixture.h"
#include "script_api_docs.h"
#include "script_api_walker.h"

namespace script_api {
namespace {

std::string where(const Listing& l) { return l.file + ":" + std::to_string(l.line) + ": "; }

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

TEST(ScriptApiListingsTest, EverySquirrelListingCompilesAndNoListingIsUnfenced) {
  const Listings found = readListings(SCRIPT_API_DOCS_DIR);
  std::vector<const Listing*> squirrel;
  std::vector<std::string> code;
  for (const Listing& l : found.listings) {
    if (l.info != "squirrel") continue;
    squirrel.push_back(&l);
    code.push_back(l.text);
  }
  ASSERT_GT(squirrel.size(), 10u);
  const std::vector<std::string> errors = inHost(code, false);
  std::string report;
  for (const Finding& p : found.problems) report += p.text + "\n";
  for (size_t i = 0; i < squirrel.size(); ++i)
    if (!errors[i].empty()) report += where(*squirrel[i]) + errors[i] + "\n";
  EXPECT_EQ(report, "");
}

TEST(ScriptApiListingsTest, AMarkedListingIsItsFileByteForByte) {
  const Listings found = readListings(SCRIPT_API_DOCS_DIR);
  bool exampleModule = false;
  for (const Listing& l : found.listings) {
    if (l.source.empty()) continue;
    exampleModule = exampleModule || (l.file == "docs/modules.md" && l.source == "examples/module/example_module.cpp");
    const std::string text = fileText(std::string(SCRIPT_API_SOURCE_DIR) + "/" + l.source);
    EXPECT_FALSE(text.empty()) << where(l) << l.source << " cannot be read";
    EXPECT_EQ(l.text, text) << where(l) << "the listing differs from " << l.source;
  }
  EXPECT_TRUE(exampleModule) << "docs/modules.md lists examples/module/example_module.cpp under its marker";
}

// What the scripts print, a line each.
std::vector<std::string> g_printed;
void capturePrint(HSQUIRRELVM, const SQChar* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_printed.emplace_back(line);
}

class ModulePageTest : public HostFixture {};

TEST_F(ModulePageTest, CallingItRunsAgainstTheExampleModuleAsItsCommentsSay) {
  const Listings found = readListings(SCRIPT_API_DOCS_DIR);
  const Listing* calling = nullptr;
  for (const Listing& l : found.listings)
    if (l.file == "docs/modules.md" && l.section == "Calling it" && l.info == "squirrel") calling = &l;
  ASSERT_NE(calling, nullptr) << "docs/modules.md has a Squirrel listing under \"## Calling it\"";
  // Each `print(...);  // text` line: `text` is what it prints, in order.
  std::vector<std::string> expected;
  static const std::regex printed(R"(print\(.*//\s*(.*\S)\s*$)");
  std::istringstream lines(calling->text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, printed)) expected.push_back(m[1].str());
  }
  ASSERT_FALSE(expected.empty());

  host->serverModules.emplace_back(EXAMPLE_MODULE_PATH, kSideServer);
  ASSERT_TRUE(host->init(false)) << console.str();
  sq_setprintfunc(host->vm, capturePrint, sq_geterrorfunc(host->vm));
  g_printed.clear();
  EXPECT_EQ(eval(calling->text), "null") << where(*calling) << "the listing runs to its end";
  EXPECT_EQ(g_printed, expected) << where(*calling);
}

}  // namespace
}  // namespace script_api
