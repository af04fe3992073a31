#pragma once
// A script host with a captured console, and evaluation of script snippets.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "script/script_host.h"
#include "script_test_dir.h"

class HostFixture : public ::testing::Test {
protected:
  void SetUp() override {
    log = std::make_unique<Logger>(dir.file("server.log"), console, false);
    host = std::make_unique<ScriptHost>(*log);
  }
  void TearDown() override {
    host.reset();
    log.reset();
  }

  // The value of a function body as tostring gives it, or "error: " + text.
  std::string eval(const std::string& body) {
    HSQUIRRELVM v = host->vm;
    const SQInteger top = sq_gettop(v);
    const std::string code = "return (function() { " + body + " })()";
    std::string result;
    if (SQ_FAILED(sq_compilebuffer(v, code.c_str(), static_cast<SQInteger>(code.size()), "case", SQFalse))) {
      result = "compile error";
    } else {
      sq_pushroottable(v);
      if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse))) {
        sq_getlasterror(v);
        result = "error: " + text(v, -1);
      } else {
        result = text(v, -1);
      }
    }
    sq_settop(v, top);
    return result;
  }

  static std::string text(HSQUIRRELVM v, SQInteger idx) {
    std::string s;
    if (SQ_SUCCEEDED(sq_tostring(v, idx))) {
      const SQChar* t = nullptr;
      SQInteger n = 0;
      sq_getstringandsize(v, -1, &t, &n);
      s.assign(t, static_cast<size_t>(n));
      sq_poptop(v);
    }
    return s;
  }

  struct Case {
    std::string code;
    std::string expected;
  };
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(eval(c.code), c.expected) << c.code;
  }

  ScriptTestDir dir;
  std::ostringstream console;
  std::unique_ptr<Logger> log;
  std::unique_ptr<ScriptHost> host;
};
