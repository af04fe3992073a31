// The script host under scripts that would take the whole C stack (threads
// nested inside each other) or free chains too long to free link by link:
// a script error, or nothing at all, and the host goes on.
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace {

class ScriptCStackTest : public HostFixture {
protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_TRUE(host->init(false));
  }
};

TEST_F(ScriptCStackTest, NestedThreadsAndLongChainsLeaveTheHostRunning) {
  check({
      {"function nest() { return newthread(nest).call() }\n"
       "try { nest() } catch (e) { return \"caught: \" + e }",
       "caught: Native stack overflow"},
      {"function nest() { return newthread(nest).call() }\nreturn nest()", "error: Native stack overflow"},
      {"local l = null\n"
       "for (local i = 0; i < 1000000; i++) l = { next = l }\n"
       "l = null\n"
       "return \"tables freed\"",
       "tables freed"},
      {"local c = class {}\n"
       "for (local i = 0; i < 300000; i++) c = class extends c {}\n"
       "c = null\n"
       "return \"classes freed\"",
       "classes freed"},
      {"return newthread(@() \"the host goes on\").call()", "the host goes on"},
  });
  // every thread on the way out reported the error
  EXPECT_NE(console.str().find("[squirrel] Runtime error: case:1 Native stack overflow"), std::string::npos);
}

}  // namespace
