// Constants, hashes, utility, server information and server functions.
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace {

class ScriptApiTest : public HostFixture {
protected:
  // Each hook is replaced with a lambda before init is called. Hooks that capture `this` write
  // into the fixture's own members, so a test can check them after its scripts have run.
  void SetUp() override {
    HostFixture::SetUp();
    host->hooks.maxSlots = [] { return 32; };
    host->hooks.playersCount = [] { return 0; };
    host->hooks.hostname = [] { return std::string("Host"); };
    // The exit and logToFile hooks record what scripts pass them into exitCode and fileLines,
    // which ServerFunctions checks at its end.
    host->hooks.exit = [this](int32_t code) { exitCode = code; };
    host->hooks.logToFile = [this](const std::string& text) { fileLines.push_back(text); };
    // setTime stores into `time` and the time hook returns it, so script setTime/getTime
    // round-trip through this field; setTime(25, 70) reads back as day 0, hour 25, min 70, with
    // nothing clamped.
    host->hooks.setTime = [this](int32_t d, int32_t h, int32_t m) { time = {d, h, m}; };
    host->hooks.time = [this] { return time; };
    ASSERT_TRUE(host->init(true));
  }
  // -100 is no code any script here passes, so a later value of 2 can only have come from a
  // script's exit call.
  int32_t exitCode = -100;
  std::vector<std::string> fileLines;
  ScriptGameTime time;
};

// ITEM_CAT_MAGIC is -2147483648 and compares below zero. The constants live in the const table,
// not the root table, and those named TALENT_ or ITEM_ number exactly 58.
TEST_F(ScriptApiTest, Constants) {
  check({
      {"return ITEM_CAT_MAGIC", "-2147483648"},
      {"return ITEM_CAT_MAGIC < 0", "true"},
      {"return getroottable().rawin(\"TALENT_1H\")", "false"},
      {"return getconsttable().TALENT_1H", "1"},
      {"local n = 0; foreach (k, v in getconsttable()) if (k.find(\"TALENT_\") == 0 || k.find(\"ITEM_\") == 0) ++n; return n",
       "58"},
      {"return DEBUG_MODE && SERVER_SIDE && !CLIENT_SIDE", "true"},
      {"return ACTION_SCRIPT + \",\" + TALENT_MAX + \",\" + WEAPONMODE_MAX + \",\" + ITEM_FLAG_ACTIVE", "24,22,8,1073741824"},
      {"foreach (k, v in getconsttable()) if (k.find(\"ACTION_\") == 0 && v >= 5 && v <= 7) return k; return \"none\"",
       "none"},
  });
}

TEST_F(ScriptApiTest, Hashes) {
  check({
      {"return md5(\"\")", "d41d8cd98f00b204e9800998ecf8427e"},
      {"return md5(\"abc\")", "900150983cd24fb0d6963f7d28e17f72"},
      {"return sha1(\"\")", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"return sha1(\"abc\")", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"return sha256(\"abc\")", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"return sha256(\"\")", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"return sha384(\"\")",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"return sha512(\"\")",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"return sha384(\"abc\")",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"return sha512(\"abc\")",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      // The whole string counts, NUL bytes included.
      {"return md5(\"a\\x00b\")", "70350f6027bce3713f6b76473084309b"},
      {"return sha1(\"a\\x00b\")", "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
      {"return sha256(\"a\\x00b\")", "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {"return sha384(\"a\\x00b\")",
       "5fd7a99c35c0967bb32c5aa842080dfaf74e65f268751387f23272b9506b887a21947a61896b588eececbb9c5d09c15e"},
      {"return sha512(\"a\\x00b\")",
       "48dd66f05b49586e072c9f3485a10982231e246b46fd5eb1765721c855610c5a81744d49b1cc7ffeeed783f6819fd3702d659ce14b5b9b4f5d14f2e05cc375b5"},
  });
}

TEST_F(ScriptApiTest, UtilityFunctions) {
  check({
      {"return rgbToHex(255, 128, 0)", "ff8000"},
      {"return rgbToHex(300, -1, 15)", "ffff0f"},
      {"return rgbToHex(12.9, 0, 0)", "0c0000"},
      {"return hexToRgb(\"123456789\")", "null"},
      {"local a = sscanf(\"ds\", \"12 hello world\"); return a[0] + \"|\" + a[1]", "12|hello world"},
      {"local a = sscanf(\"dd\", \"1  2\"); return a[0] + a[1]", "3"},
      {"return sscanf(\"dd\", \" 1 2\")", "null"},
      {"return sscanf(\"ddd\", \"1 2\")", "null"},
      {"return sscanf(\"d\", \"7 8\")[0]", "7"},
      {"local a = sscanf(\"dxf\", \"1 skip 2.5\"); return a.len() + \":\" + a[1]", "2:2.5"},
      {"return sscanf(\"d\", \"abc\")", "null"},
      {"return sscanf(\"d\", \"12abc\")[0]", "12"},
      {"local t = getTickCount(); return typeof t == \"integer\" && t >= 0", "true"},
      {"return getMaxSlots() + \",\" + getPlayersCount() + \",\" + getHostname()", "32,0,Host"},
  });
}

// Calls with the wrong number of parameters raise a script error. Calls with the right count
// return null.
TEST_F(ScriptApiTest, ServerFunctions) {
  check({
      {"setTime(25, 70); local t = getTime(); return t.day + \":\" + t.hour + \":\" + t.min", "0:25:70"},
      {"return setTime(1, 2, 3, 4)", "error: wrong number of parameters"},
      {"serverLog(\"to the file\")", "null"},
      {"return exit(1, 2)", "error: wrong number of parameters"},
      {"exit(2.9)", "null"},
  });
  // exit(2.9) reached the hook as 2, the float truncated.
  EXPECT_EQ(exitCode, 2);
  // serverLog hands its text to logToFile exactly once.
  EXPECT_EQ(fileLines, std::vector<std::string>{"to the file"});
}

}  // namespace
