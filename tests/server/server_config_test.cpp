/*
 * Tests that loading config.xml into a ServerConfig either fills its fields or throws a
 * StartupFailure, with the real message written to the console captured by WorkDirTest. Each test
 * writes the file into the work directory, loads it into a fresh ServerConfig on the shared log,
 * and then checks the console text and the fields. Error messages are matched exactly, including
 * the file line they name, so the line breaks in the built documents are part of what is tested.
 * Further tests cover defaults, clamping, boolean words, repeated elements and the static number
 * parsers.
 */
#include "server/server_config.h"
#include "server/startup_failure.h"

#include <string>
#include <vector>

#include "work_dir_test.h"

namespace {
// Holds every attribute that <config> requires, so kConfig followed by kMaster is the smallest
// document that loads without a message.
const std::string kConfig = R"(<config public="false" host_name="h" port="28970" max_slots="32" />)";
const std::string kMaster = R"(<master url="http://m" />)";

std::string doc(const std::string& body) { return "<server>\n" + body + "\n</server>\n"; }
std::string valid(const std::string& extra) { return doc(kConfig + "\n" + kMaster + "\n" + extra); }

// Each test builds its own ServerConfig on the fixture's log. The console stream keeps
// accumulating, so tests that load more than once clear it first.
class ServerConfigTest : public WorkDirTest {
protected:
  // Loads config.xml; returns true when it loaded, the console text in `out`.
  bool load(const std::string& xml, ServerConfig& cfg) {
    // Overwrites config.xml on each call, so a loop of cases never reads an earlier case's file.
    write("config.xml", xml);
    try {
      cfg.load("config.xml");
      return true;
    } catch (const StartupFailure& failure) {
      // Whatever went wrong, the exception text is this one fixed string. The detail appears only
      // on the console, which is why the tests compare console() and not what().
      EXPECT_STREQ(failure.what(), "error in config.xml");
      return false;
    }
  }
};

// output is the whole expected console text. For the "not xml" case it is only a prefix, because
// the parser's own wording follows it.
struct ErrorCase {
  const char* name;
  std::string xml;
  std::string output;
};
}  // namespace

TEST_F(ServerConfigTest, EveryErrorMessageWithItsLocation) {
  const std::string loc3 = "(File: config.xml Line: 3)";
  // Thirty-three characters: one more than the 32-character limit on host_name and on world name.
  const std::string long33(33, 'x');
  std::vector<ErrorCase> cases = {
      {"not xml", "<server><config", "[error] Cannot load config.xml. Error: "},
      // The parser stops where the '>' should be: at the next line's '<'.
      {"an end tag without its '>'", doc(kConfig + "\n" + kMaster + "\n  <description>Hi</description"),
       "[error] Cannot load config.xml. Error: Error reading end tag. (File: config.xml Line: 5 Column: 1)\n"},
      {"no root", "<other><a/></other>", "[error] Root element didn't exist!\nMissing syntax: <server>...</server>\n"},
      {"empty root", "<server></server>", "[error] No element was found in config.xml!\n"},
      {"unknown element", "<server>\n" + kConfig + "\n" + kMaster + std::string(9, '\n') + "<bogus />\n</server>",
       "[error] Unknown element 'bogus'! (File: config.xml Line: 12)\n"},
      {"no config", doc(kMaster),
       "[error] config: Missing node <config public=true host_name=\"Host name\" max_slots=32 port=28970 />\n"},
      {"public missing", doc("\n<config host_name=\"h\" port=\"1\" max_slots=\"1\" />"),
       "[error] config: 'public' value isn't set!\nMissing syntax: <config ... public=value /> " + loc3 + "\n"},
      // A value that is there but of the wrong kind is named as such.
      {"public wrong", doc("\n<config public=\"maybe\" host_name=\"h\" port=\"1\" max_slots=\"1\" />"),
       "[error] config: 'public' value isn't true or false!\nNode: <config ... public=\"maybe\" /> " + loc3 + "\n"},
      {"host missing", doc("\n<config public=\"1\" port=\"1\" max_slots=\"1\" />"),
       "[error] config: 'host_name' isn't set!\nMissing syntax: <config ... hostName=\"your_hostname\" /> " + loc3 +
           "\n"},
      {"host too long", doc("\n<config public=\"1\" host_name=\"" + long33 + "\" port=\"1\" max_slots=\"1\" />"),
       "[error] config: 'host_name' is longer than 32 chars!\nNode: <config ... hostName=\"" + long33 + "\" /> " +
           loc3 + "\n"},
      {"port missing", doc("\n<config public=\"1\" host_name=\"h\" max_slots=\"1\" />"),
       "[error] config: 'port' value isn't set!\nMissing syntax: <config ... port=value /> " + loc3 + "\n"},
      {"port not a number", doc("\n<config public=\"1\" host_name=\"h\" port=\"abc\" max_slots=\"1\" />"),
       "[error] config: 'port' value isn't a number!\nNode: <config ... port=\"abc\" /> " + loc3 + "\n"},
      {"slots not a number", doc("\n<config public=\"1\" host_name=\"h\" port=\"1\" max_slots=\"abc\" />"),
       "[error] config: 'max_slots' value isn't a number!\nNode: <config ... max_slots=\"abc\" /> " + loc3 + "\n"},
      {"slots empty", doc("\n<config public=\"1\" host_name=\"h\" port=\"1\" max_slots=\"\" />"),
       "[error] config: 'max_slots' value isn't a number!\nNode: <config ... max_slots=\"\" /> " + loc3 + "\n"},
      {"slots missing", doc("\n<config public=\"1\" host_name=\"h\" port=\"1\" />"),
       "[error] config: 'max_slots' value isn't set!\nMissing syntax: <config ... max_slots=value /> " + loc3 + "\n"},
      {"no master", doc(kConfig), "[error] config: Missing node <master url=\"https://master.example.net\" />\n"},
      {"master url missing", doc(kConfig + "\n<master />"),
       "[error] master: 'url' value isn't set!\nMissing syntax: <master ... url=value /> " + loc3 + "\n"},
      {"chcp partly digits", valid("<debug chcp=\"125x\">1</debug>"),
       "[error] debug: 'chcp' is invalid! Valid values range: '1250', ..., '1258'\nNode: <debug ... chcp=\"125\" /> "
       "(File: config.xml Line: 4)\n"},
      {"chcp letters", valid("<debug chcp=\"abc\" />"),
       "[error] debug: 'chcp' is invalid! Valid values range: '1250', ..., '1258'\nNode: <debug ... chcp=\"-1\" /> "
       "(File: config.xml Line: 4)\n"},
      {"chcp above the range", valid("<debug chcp=\"1259\" />"),
       "[error] debug: 'chcp' is invalid! Valid values range: '1250', ..., '1258'\nNode: <debug ... chcp=\"1259\" /> "
       "(File: config.xml Line: 4)\n"},
      {"chcp below the range", valid("<debug chcp=\"1249\" />"),
       "[error] debug: 'chcp' is invalid! Valid values range: '1250', ..., '1258'\nNode: <debug ... chcp=\"1249\" /> "
       "(File: config.xml Line: 4)\n"},
      {"world too long", valid("<world name=\"" + long33 + "\" />"),
       "[error] world: 'name' is longer than 32 chars!\nNode: <world ... name=\"" + long33 +
           "\" /> (File: config.xml Line: 4)\n"},
      {"description too long", valid("<description>" + std::string(401, 'd') + "</description>"),
       "[error] description: is longer than 400 chars!\nNode: <description>...</description> (File: config.xml "
       "Line: 4)\n"},
      {"version without build", valid("<version />"),
       "[error] version: 'build' value isn't set!\nMissing syntax: <version build=value /> (File: config.xml Line: "
       "4)\n"},
      {"version build not a number", valid("<version build=\"x1\" />"),
       "[error] version: 'build' value isn't a number!\nNode: <version ... build=\"x1\" /> (File: config.xml Line: "
       "4)\n"},
      {"streamer no radius", valid("<streamer><height>1</height></streamer>"),
       "[error] streamer: Missing node <radius>...</radius>\n"},
      {"streamer no height", valid("<streamer><radius>1</radius></streamer>"),
       "[error] streamer: Missing node <height>...</height>\n"},
  };
  // Sections whose messages are "<section>: '<key>' value is incorrect! " + loc of the key element.
  struct Keyed { std::string body, message; } keyed[] = {
      {"<downloader>\n<rate-limit>0</rate-limit></downloader>", "downloader: 'rate-limit' value is incorrect! "},
      {"<downloader>\n<rate-limit></rate-limit></downloader>", "downloader: 'rate-limit' value is incorrect! "},
      {"<downloader>\n<file-max-chunk>0</file-max-chunk></downloader>",
       "downloader: 'file-max-chunk' value is incorrect! "},
      {"<downloader>\n<file-max-chunk>-5</file-max-chunk></downloader>",
       "downloader: 'file-max-chunk' value is incorrect! "},
      {"<downloader>\n<compress>True</compress></downloader>", "downloader: 'compress' value is incorrect! "},
      {"<downloader>\n<compress/></downloader>", "downloader: 'compress' value is incorrect! "},
      {"<downloader>\n<url/></downloader>", "downloader: 'url' value is empty! "},
      {"<downloader>\n<url>ab</url></downloader>", "downloader: 'url' lenght isn't in range [3, 128]! "},
      {"<downloader>\n<url>" + std::string(129, 'u') + "</url></downloader>",
       "downloader: 'url' lenght isn't in range [3, 128]! "},
      {"<downloader>\n<group/></downloader>", "downloader: 'group' value is empty! "},
      {"<downloader>\n<group>" + std::string(65, 'g') + "</group></downloader>",
       "downloader: 'group' lenght isn't in range [1, 64]! "},
      {"<streamer><height>1</height>\n<radius>15001</radius></streamer>", "streamer: 'radius' value is incorrect! "},
      {"<streamer><radius>1</radius>\n<height>-1</height></streamer>", "streamer: 'height' value is incorrect! "},
      {"<streamer><radius>1</radius><height>1</height><intervals>\n<refresh>499</refresh></intervals></streamer>",
       "intervals: 'refresh' value is incorrect! "},
      {"<streamer><radius>1</radius><height>1</height><intervals>\n<info>0</info></intervals></streamer>",
       "intervals: 'info' value is incorrect! "},
      {"<synchronization>\n<broadcast-zone-distance>499</broadcast-zone-distance></synchronization>",
       "synchronization: 'broadcast-zone-distance' value is incorrect! "},
      {"<synchronization><intervals>\n<player>29</player></intervals></synchronization>",
       "intervals: 'player' value is incorrect! "},
      {"<synchronization><intervals>\n<npc>1001</npc></intervals></synchronization>",
       "intervals: 'npc' value is incorrect! "},
      {"<synchronization><intervals>\n<camera/></intervals></synchronization>",
       "intervals: 'camera' value is incorrect! "},
      {"<synchronization><intervals>\n<wear>99</wear></intervals></synchronization>",
       "intervals: 'wear' value is incorrect! "},
  };
  for (auto& k : keyed)
    cases.push_back({k.message.c_str(), valid(k.body), "[error] " + k.message + "(File: config.xml Line: 5)\n"});

  for (const ErrorCase& c : cases) {
    // Clears the previous case's output, so each comparison sees only this load's text.
    console_.str("");
    ServerConfig cfg(*log_);
    EXPECT_FALSE(load(c.xml, cfg)) << c.name;
    // rfind with position 0 returns 0 only when the console starts with the prefix.
    if (std::string(c.name) == "not xml") {
      EXPECT_EQ(console().rfind(c.output, 0), 0u) << console();
    } else {
      EXPECT_EQ(console(), c.output) << c.name;
    }
  }
}

// No config.xml has been written in this fresh work directory, so load fails before any XML is
// read.
TEST_F(ServerConfigTest, MissingFileCannotBeLoaded) {
  ServerConfig cfg(*log_);
  EXPECT_THROW(cfg.load("config.xml"), StartupFailure);
  EXPECT_EQ(console().rfind("[error] Cannot load config.xml. Error: ", 0), 0u) << console();
}

// With only <config> and <master> present, every section falls back to these values. For example,
// codePage stays -1 and tickRate stays 60.
TEST_F(ServerConfigTest, DefaultsOfAMinimalFile) {
  ServerConfig cfg(*log_);
  ASSERT_TRUE(load(valid(""), cfg)) << console();
  // A file that loads logs nothing at all, not even warnings.
  EXPECT_EQ(console(), "");
  EXPECT_FALSE(cfg.isPublic);
  EXPECT_EQ(cfg.hostName, "h");
  EXPECT_EQ(cfg.port, 28970);
  EXPECT_EQ(cfg.maxSlots, 32);
  EXPECT_EQ(cfg.masterUrl, "http://m");
  EXPECT_FALSE(cfg.debug);
  EXPECT_EQ(cfg.codePage, -1);
  EXPECT_EQ(cfg.tickRate, 60);
  EXPECT_FALSE(cfg.ikarus);
  EXPECT_EQ(cfg.rateLimit, 30);
  EXPECT_EQ(cfg.fileMaxChunk, 0u);
  EXPECT_TRUE(cfg.compress);
  EXPECT_EQ(cfg.downloaderUrl, "");
  EXPECT_EQ(cfg.downloaderGroup, "");
  EXPECT_EQ(cfg.synchronization.broadcastZoneDistance, 1250u);
  EXPECT_EQ(cfg.synchronization.playerInterval, 100);
  EXPECT_EQ(cfg.synchronization.npcInterval, 400);
  EXPECT_EQ(cfg.synchronization.cameraInterval, 500);
  EXPECT_EQ(cfg.synchronization.wearInterval, 300);
  EXPECT_EQ(cfg.streamer.radius, 3500u);
  EXPECT_EQ(cfg.streamer.height, 2000u);
  EXPECT_EQ(cfg.streamer.refreshInterval, 500u);
  EXPECT_EQ(cfg.streamer.infoInterval, 0u);
  EXPECT_EQ(cfg.minimalBuild, 0);
  EXPECT_EQ(cfg.world, "");
  EXPECT_EQ(cfg.description, "");
}

// The port is clamped to [1024, 65535] and max_slots to [1, 512]. A negative value goes to the
// upper bound, not the lower one: -1 gives 65535 and 512. For public, "YES", "True" and "10" count
// as true and "no" and "0" as false. By contrast, <debug>True</debug> reads as false and
// <compress>True</compress> is an error.
TEST_F(ServerConfigTest, ClampingAndBooleanWords) {
  struct Case { std::string attrs; bool pub; uint16_t port, slots; } cases[] = {
      {R"(public="YES" port="80" max_slots="0")", true, 1024, 1},
      {R"(public="True" port="70000" max_slots="600")", true, 65535, 512},
      {R"(public="10" port="-1" max_slots="-1")", true, 65535, 512},
      {R"(public="no" port="1024" max_slots="512")", false, 1024, 512},
      {R"(public="0" port="65535" max_slots="1")", false, 65535, 1},
      // Beyond 32 bits a number is out of range, never wrapped (to 32704 and 1).
      {R"(public="0" port="4295000000" max_slots="4294967297")", false, 65535, 512},
      {R"(public="0" port="-4295000000" max_slots="99999999999999999999999")", false, 65535, 512},
  };
  for (auto& c : cases) {
    ServerConfig cfg(*log_);
    // A host name of exactly 32 characters loads, at the limit that long33 goes one past.
    ASSERT_TRUE(load(doc("<config host_name=\"" + std::string(32, 'h') + "\" " + c.attrs + " />" + kMaster), cfg))
        << console();
    EXPECT_EQ(cfg.isPublic, c.pub) << c.attrs;
    EXPECT_EQ(cfg.port, c.port) << c.attrs;
    EXPECT_EQ(cfg.maxSlots, c.slots) << c.attrs;
  }
}

// Loads one document that sets every section, repeats some elements and includes values that are
// accepted but unusual.
TEST_F(ServerConfigTest, SectionValuesAndRules) {
  ServerConfig cfg(*log_);
  ASSERT_TRUE(load(doc(kConfig + R"(<master url="http://m//" />
    <config public="true" host_name="second" port="1" max_slots="1" />
    <debug chcp="1250">true</debug>
    <tickrate-limit>100</tickrate-limit>
    <modification><ikarus>yes</ikarus></modification>
    <downloader><rate-limit>-3</rate-limit><file-max-chunk>1000</file-max-chunk><compress>no</compress>
      <url>http://dl</url><group>g</group></downloader>
    <streamer><radius>abc</radius><height>15000</height><intervals><refresh>10000</refresh><info>500</info></intervals></streamer>
    <synchronization><broadcast-zone-distance>500</broadcast-zone-distance>
      <intervals><player>30</player><npc>1000</npc><camera>31</camera><wear>1500</wear></intervals></synchronization>
    <world name="newworld\\newworld.zen" />
    <description>hello</description>
    <version build="120" /><version build="300" /><version build="-1" /><version build="7" />)"),
                   cfg))
      << console();
  EXPECT_EQ(cfg.hostName, "h");  // a second <config> is ignored
  EXPECT_EQ(cfg.masterUrl, "http://m/");
  EXPECT_TRUE(cfg.debug);
  EXPECT_EQ(cfg.codePage, 1250);
  EXPECT_EQ(cfg.tickRate, 100);
  EXPECT_TRUE(cfg.ikarus);
  // A negative rate limit is stored as given, while 0 or an empty value is rejected by the keyed
  // cases.
  EXPECT_EQ(cfg.rateLimit, -3);
  EXPECT_EQ(cfg.fileMaxChunk, 1000u);
  EXPECT_FALSE(cfg.compress);
  EXPECT_EQ(cfg.downloaderUrl, "http://dl");
  EXPECT_EQ(cfg.downloaderGroup, "g");
  EXPECT_EQ(cfg.streamer.radius, 0u);  // no digits counts as 0
  // A radius written as text loads as 0 (see above), whereas 15001 is rejected in the keyed cases.
  EXPECT_EQ(cfg.streamer.height, 15000u);
  EXPECT_EQ(cfg.streamer.refreshInterval, 10000u);
  EXPECT_EQ(cfg.streamer.infoInterval, 500u);
  EXPECT_EQ(cfg.synchronization.broadcastZoneDistance, 500u);
  EXPECT_EQ(cfg.synchronization.playerInterval, 30);
  EXPECT_EQ(cfg.synchronization.npcInterval, 1000);
  EXPECT_EQ(cfg.synchronization.cameraInterval, 31);
  EXPECT_EQ(cfg.synchronization.wearInterval, 1500);
  // The raw string holds a doubled backslash. It comes back as a single backslash, and the name is
  // upper-cased.
  EXPECT_EQ(cfg.world, "NEWWORLD\\NEWWORLD.ZEN");
  EXPECT_EQ(cfg.description, "hello");
  // The later <version> elements (300, -1 and 7) leave minimalBuild at the first one's 120.
  EXPECT_EQ(cfg.minimalBuild, 120);
}

// Out-of-range or empty tickrate values fall back to 60 with no error, because every row loads.
// Only 10 to 32767 is taken. For debug, "1" and "yes" give true, while "True" and an empty element
// give false.
TEST_F(ServerConfigTest, SmallRulesTable) {
  struct Case { std::string extra; int tick; bool debug; int codePage = -1; } cases[] = {
      {"<tickrate-limit>5</tickrate-limit>", 60, false},
      {"<tickrate-limit>9</tickrate-limit>", 60, false},
      {"<tickrate-limit>10</tickrate-limit>", 10, false},
      {"<tickrate-limit>32767</tickrate-limit>", 32767, false},
      {"<tickrate-limit>32768</tickrate-limit>", 60, false},
      {"<debug chcp=\"1250\">1</debug>", 60, true, 1250},
      {"<debug chcp=\"1258\">1</debug>", 60, true, 1258},
      {"<tickrate-limit/>", 60, false},
      {"<tickrate-limit>4294967356</tickrate-limit>", 60, false},
      {"<debug>True</debug>", 60, false},
      {"<debug>yes</debug>", 60, true},
      {"<debug/>", 60, false},
  };
  for (auto& c : cases) {
    ServerConfig cfg(*log_);
    ASSERT_TRUE(load(valid(c.extra), cfg)) << c.extra << console();
    EXPECT_EQ(cfg.tickRate, c.tick) << c.extra;
    EXPECT_EQ(cfg.debug, c.debug) << c.extra;
    EXPECT_EQ(cfg.codePage, c.codePage) << c.extra;
  }
  ServerConfig cfg(*log_);
  // setWorld rejects more than 32 characters and then keeps the previous value, here the
  // upper-cased 32-character name.
  EXPECT_TRUE(cfg.setWorld(std::string(32, 'a')));
  EXPECT_FALSE(cfg.setWorld(std::string(33, 'a')));
  EXPECT_EQ(cfg.world, std::string(32, 'A'));
  EXPECT_TRUE(cfg.setDescription(std::string(400, 'd')));
  EXPECT_FALSE(cfg.setDescription(std::string(401, 'd')));
  int32_t v = 7;
  // parseIntInRange leaves v untouched for null. It writes an out-of-range number into v ("11")
  // but returns false. Text without digits parses as 0, which lies in [0, 10], so "x" returns
  // true.
  EXPECT_FALSE(ServerConfig::parseIntInRange(nullptr, v, 0, 10));
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(ServerConfig::parseIntInRange("11", v, 0, 10));
  EXPECT_EQ(v, 11);
  EXPECT_TRUE(ServerConfig::parseIntInRange("x", v, 0, 10));
  EXPECT_EQ(v, 0);
  const struct {
    const char* text;
    bool digits;
    int32_t value;
  } numbers[] = {{" \t+12abc", true, 12},         {"-7", true, -7},
                 {"2147483647", true, INT32_MAX}, {"2147483648", true, INT32_MAX},
                 {"-2147483648", true, INT32_MIN}, {"-2147483649", true, INT32_MIN},
                 {"4294967297", true, INT32_MAX},  {"-", false, 0},
                 {"", false, 0},                   {nullptr, false, 0}};
  // parseInt skips leading blanks and a sign, stops at the first non-digit and saturates at the
  // int32 limits. It returns whether any digit was read, and with none it sets v to 0, even for
  // null.
  for (const auto& n : numbers) {
    EXPECT_EQ(ServerConfig::parseInt(n.text, v), n.digits) << (n.text ? n.text : "null");
    EXPECT_EQ(v, n.value) << (n.text ? n.text : "null");
  }
  // Saturation turns 4294967306 into INT32_MAX, which is out of range. Wrapping modulo 2^32 would
  // have given exactly 10.
  EXPECT_FALSE(ServerConfig::parseIntInRange("4294967306", v, 0, 10));  // not 10
}
