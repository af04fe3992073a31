#include "script/script_host.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "../squirrel/core/release_hooks.h"
#include "script/binding.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Addresses differ from run to run.
    out.push_back(std::regex_replace(line, std::regex("0x[0-9A-F]{16}"), "0xADDR"));
  }
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ScriptHostTest : public HostFixture {
protected:
  // Compiles and runs `code` as the file snip.nut with errors reported;
  // returns the report lines it produced.
  std::vector<std::string> run(const std::string& code) {
    console.str("");
    HSQUIRRELVM v = host->vm;
    const SQInteger top = sq_gettop(v);
    if (SQ_SUCCEEDED(sq_compilebuffer(v, code.c_str(), static_cast<SQInteger>(code.size()), "snip.nut", SQTrue))) {
      sq_pushroottable(v);
      sq_call(v, 1, SQFalse, SQTrue);
    }
    sq_settop(v, top);
    return lines(console.str());
  }
};

TEST_F(ScriptHostTest, ErrorReports) {
  ASSERT_TRUE(host->init(true));
  struct Case {
    const char* code;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"local x = ;", {"[squirrel] Syntax error: snip.nut:1:11 expression expected"}},
      {"throw \"boom\"",
       {"[squirrel] Runtime error: snip.nut:1 boom", "-== callstack ==-", "1: snip.nut:1 in \"main\"",
        "-== locals ==-", "1: array: vargv(0xADDR)", "1: table: this(0xADDR)"}},
      {"function inner(a) {\n  local n = null\n  throw \"deep\"\n}\nfunction outer() { inner(2.5) }\nouter()",
       {"[squirrel] Runtime error: snip.nut:3 deep", "-== callstack ==-", "1: snip.nut:3 in function \"inner\"",
        "2: snip.nut:5 in function \"outer\"", "3: snip.nut:6 in \"main\"", "-== locals ==-",
        "1: null: n", "1: float: a(2.5)", "1: table: this(0xADDR)", "2: table: this(0xADDR)",
        "3: array: vargv(0xADDR)", "3: table: this(0xADDR)"}},
      {"throw {}",
       {"-== callstack ==-", "1: snip.nut:1 in \"main\"", "-== locals ==-", "1: array: vargv(0xADDR)",
        "1: table: this(0xADDR)"}},
      {"local f = function() { throw \"anon\" }\nf()",
       {"[squirrel] Runtime error: snip.nut:1 anon", "-== callstack ==-", "1: snip.nut:1 in function \"unknown\"",
        "2: snip.nut:2 in \"main\"", "-== locals ==-", "1: table: this(0xADDR)", "2: function: f(0xADDR)",
        "2: array: vargv(0xADDR)", "2: table: this(0xADDR)"}},
      {"try { throw \"caught\" } catch (e) {}", {}},
      {"local b = true\nlocal s = \"line\\nnext\\tt\"\nlocal t = {}\nthrow \"x\\x1b[31m\"",
       {"[squirrel] Runtime error: snip.nut:4 x?[31m", "-== callstack ==-", "1: snip.nut:4 in \"main\"",
        "-== locals ==-", "1: table: t(0xADDR)", "1: string: s(line?next\tt)", "1: bool: b(true)",
        "1: array: vargv(0xADDR)", "1: table: this(0xADDR)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
  // A huge string, a local or the error, is cut with the count of bytes left out.
  std::string ab4096;
  for (int i = 0; i < 2048; i++) ab4096 += "ab";
  EXPECT_EQ(run("local s = \"ab\"; for (local i = 0; i < 12; i++) s += s; throw s + \"!\""),
            (std::vector<std::string>{"[squirrel] Runtime error: snip.nut:1 " + ab4096 + "... (4097 more bytes)",
                                      "-== callstack ==-", "1: snip.nut:1 in \"main\"", "-== locals ==-",
                                      "1: string: s(" + ab4096 + "... (4096 more bytes))", "1: array: vargv(0xADDR)",
                                      "1: table: this(0xADDR)"}));
  // Every report line is in server.log too.
  EXPECT_NE(slurp(dir.file("server.log")).find("] 1: snip.nut:4 in \"main\""), std::string::npos);
}

// Memory running out in a script of the host: the report of the script error,
// then the host runs scripts again.
TEST_F(ScriptHostTest, RunningOutOfMemoryIsAReportedScriptError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
  ASSERT_TRUE(host->init(true));
  // The log file is open before memory runs short, as a running server's is.
  log->print("memory limited from here");
  const char* const shapes[] = {
      "local s = \"x\"; while (true) s += s",
      "local s = \"x\"; for (local i = 0; i < 24; i++) s += s; array(8, s).reduce(@(p, c) p + c)",
      "local C = class {}, i = 0; while (true) { C[\"m\" + i] <- i; i++ }",
      "local a = []; while (true) a.push(function() { return 1 })",
  };
  for (const char* shape : shapes) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // what the process has now, and 128 MiB for the script
      long pages = 0;
      if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
      }
      const rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (128u << 20);
      rlimit limit{bytes, bytes};
      setrlimit(RLIMIT_AS, &limit);
      // Whether memory ran out on a large block or on the last small one
      // (the heap as earlier tests left it decides), the report's first line
      // comes whole; the log file takes it without any memory.
      run(shape);
      const std::string logged = slurp(dir.file("server.log"));
      const std::string line = "] [squirrel] Runtime error: snip.nut:1 not enough memory\r\n";
      const bool reported = logged.find(line) != std::string::npos;
      const std::string next = eval("return \"goes\" + \" on\"");
      if (!reported || next != "goes on") std::fprintf(stderr, "log [%s], next [%s]\n", logged.c_str(), next.c_str());
      _exit(reported && next == "goes on" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << shape << ": the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << shape;
  }
#endif
}

namespace {

int g_hooksRun = 0;
SQInteger countRelease(SQUserPointer, SQInteger) {
  ++g_hooksRun;
  return 0;
}
SQInteger countAndThrow(SQUserPointer p, SQInteger size) {
  countRelease(p, size);
  throwHookFailure();
}

}  // namespace

// A release hook that throws while the scripts' VM closes, the host being
// destroyed or set up again, whether the value is let go of by the VM's close
// or before it, by a record of the host (a script's callback, an event
// handler, a timer): the close goes through (every other hook runs), the
// failure is told, nothing keeps the closed VM (not the host, not the
// binding's default VM, not the open host) and a new host opens.
TEST_F(ScriptHostTest, AReleaseHookThatThrowsAtTheCloseIsToldAndTheVmLetGo) {
  dir.write("keep.nut", "function keepInCallback(kept) { setReloadCallback(function() { return kept }) }");
  const struct {
    const char* name;
    HookThrows what;
    bool destroyed;    // else set up again, which passes the failure on
    const char* told;  // in the log, when destroyed
    const char* keep;  // script: how ::bad is kept once the root table lets go
  } cases[] = {
      {"std::exception, the host destroyed", HookThrows::StdException, true,
       "Closing the scripts' VM failed (hook failed)", ""},
      {"an int, the host destroyed", HookThrows::Int, true, "Closing the scripts' VM failed (an unknown exception)",
       ""},
      {"std::exception, the host set up again", HookThrows::StdException, false, nullptr, ""},
      {"an int, the host set up again", HookThrows::Int, false, nullptr, ""},
      {"kept by a script's reload callback, the host destroyed", HookThrows::StdException, true,
       "Closing the scripts' VM failed (hook failed)", "keepInCallback(::bad)"},
      {"kept by an event handler, the host set up again", HookThrows::Int, false, nullptr,
       "local kept = ::bad; addEvent(\"e\"); addEventHandler(\"e\", function() { return kept })"},
      {"kept by a timer, the host set up again", HookThrows::StdException, false, nullptr,
       "setTimer(function(kept) {}, 100000, 0, ::bad)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_unique<ScriptHost>(*log);
    host->serverScripts.emplace_back(dir.file("keep.nut"), kSideServer);
    host->serverScriptIndex[dir.file("keep.nut")] = 0;
    ASSERT_TRUE(host->init(false));
    addHookedUserdata(host->vm, "bad", countAndThrow);  // first: released before the others
    const int others = 5;
    for (int i = 0; i < others; i++) addHookedUserdata(host->vm, ("good" + std::to_string(i)).c_str(), countRelease);
    if (*c.keep) {
      ASSERT_EQ(eval(std::string(c.keep) + "; delete ::bad"), "null");
    }
    g_hookThrows = c.what;
    g_hooksRun = 0;
    console.str("");
    if (c.destroyed) {
      host.reset();
      EXPECT_NE(console.str().find(c.told), std::string::npos) << console.str();
    } else {
      EXPECT_TRUE(passesOnTheHooksFailure([&] { host->init(false); })) << "the failure was not passed on as thrown";
      EXPECT_EQ(host->vm, nullptr) << "the host keeps the closed VM";
    }
    EXPECT_EQ(g_hooksRun, 1 + others) << "hooks left out after one threw";
    EXPECT_EQ(sqbind::defaultVM(), nullptr) << "the binding's default VM is the closed one";
    EXPECT_EQ(ScriptHost::instance(), nullptr) << "the closed host is still the open one";
    host = std::make_unique<ScriptHost>(*log);
    ASSERT_TRUE(host->init(false)) << "no new host opens";
    EXPECT_EQ(eval("return 1 + 1"), "2");
  }
}

TEST_F(ScriptHostTest, PrintGoesToStandardOutputOnly) {
  ASSERT_TRUE(host->init(false));
  testing::internal::CaptureStdout();
  run("print(\"hello \" + 5)");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello 5\n");
  EXPECT_EQ(console.str(), "");
  EXPECT_EQ(slurp(dir.file("server.log")).find("hello"), std::string::npos);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run("error(\"oops\")");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "oops");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
}

TEST_F(ScriptHostTest, ResourcesLoadInOrderWithSections) {
  dir.write("a.nut", "print(\"running a\")\nsetReloadCallback(function() { print(\"reloaded a\") })");
  dir.write("b.nut", "function fromB() { return 2 }");
  dir.write("client.nut", "local x = 1");
  host->serverScripts.emplace_back(dir.file("a.nut"), kSideServer);
  host->serverScripts.emplace_back(dir.file("b.nut"), kSideServer);
  host->serverScriptIndex[dir.file("a.nut")] = 0;
  host->serverScriptIndex[dir.file("b.nut")] = 1;
  host->clientScripts.emplace_back(dir.file("client.nut"), kSideClient);
  host->clientScriptIndex[dir.file("client.nut")] = 0;
  host->clientModules.emplace_back("mods/client.so", kSideClient);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(host->init(false));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "running a\nreloaded a\n");
  EXPECT_EQ(lines(console.str()),
            (std::vector<std::string>{"Client modules:", "+ mods/client.so", "Server scripts:",
                                      "+ " + dir.file("a.nut"), "+ " + dir.file("b.nut"), "Client scripts:",
                                      "+ " + dir.file("client.nut")}));
  EXPECT_EQ(run("if (fromB() != 2) throw \"b not run\""), std::vector<std::string>{});
  // A reload runs the unload callback, the script, then the reload callback.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(host->serverScripts[0].load(host->vm));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "running a\nreloaded a\n");
}

TEST_F(ScriptHostTest, ScriptCallbacksNeedAConfiguredScript) {
  ASSERT_TRUE(host->init(false));
  EXPECT_EQ(run("try { setReloadCallback(function() {}) } catch (e) { print(e) }").size(), 0u);
  testing::internal::CaptureStdout();
  run("try { setReloadCallback(function() {}) } catch (e) { print(e) }");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to find script \"snip.nut\"!\n");
}

TEST_F(ScriptHostTest, FailingScriptsStopTheLoad) {
  struct Case {
    const char* server;
    const char* client;
    const char* expectedFirst;
  } cases[] = {
      {"local = 1", nullptr, "[squirrel] Syntax error: "},
      {"throw \"top\"", nullptr, "[squirrel] Runtime error: "},
      {"local ok = 1", "}", "[squirrel] Syntax error: "},
  };
  for (const Case& c : cases) {
    console.str("");
    host = std::make_unique<ScriptHost>(*log);
    dir.write("s.nut", c.server);
    host->serverScripts.emplace_back(dir.file("s.nut"), kSideServer);
    if (c.client) {
      dir.write("c.nut", c.client);
      host->clientScripts.emplace_back(dir.file("c.nut"), kSideClient);
    }
    EXPECT_FALSE(host->init(false));
    const std::vector<std::string> out = lines(console.str());
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "Server scripts:");
    EXPECT_EQ(out[c.client ? 3 : 1].rfind(c.expectedFirst, 0), 0u) << out[1];
    const std::string failed = dir.file(c.client ? "c.nut" : "s.nut");
    EXPECT_EQ(out.back(), "[error] Cannot load: " + failed);
  }
}

}  // namespace

namespace {

TEST_F(ScriptHostTest, NativeModules) {
  struct Case {
    std::vector<std::pair<const char*, bool>> modules;  // path, required
    bool ok;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{{TEST_MODULE_PATH, true}}, true, {"Server modules:", std::string("+ ") + TEST_MODULE_PATH}},
      // Listed twice: the loaded library's entry point runs again.
      {{{TEST_MODULE_PATH, true}, {TEST_MODULE_PATH, true}},
       true,
       {"Server modules:", std::string("+ ") + TEST_MODULE_PATH, std::string("+ ") + TEST_MODULE_PATH}},
      // Optional modules that fail are skipped without a word.
      {{{NO_ENTRY_MODULE_PATH, false}, {FAILING_MODULE_PATH, false}, {TEST_MODULE_PATH, true}},
       true,
       {"Server modules:", std::string("+ ") + TEST_MODULE_PATH}},
      // A required one that fails says why.
      {{{NO_ENTRY_MODULE_PATH, true}},
       false,
       {"Server modules:", std::string("[error] Cannot load: ") + NO_ENTRY_MODULE_PATH + " (" + NO_ENTRY_MODULE_PATH +
                               ": undefined symbol: sqmodule_load)"}},
      {{{FAILING_MODULE_PATH, true}},
       false,
       {"Server modules:", std::string("[error] Cannot load: ") + FAILING_MODULE_PATH + " (its sqmodule_load failed)"}},
      {{{"no-such-module.so", true}},
       false,
       {"Server modules:", "[error] Cannot load: no-such-module.so (./no-such-module.so: cannot open shared object file: "
                           "No such file or directory)"}},
  };
  for (const Case& c : cases) {
    console.str("");
    host = std::make_unique<ScriptHost>(*log);
    for (const auto& [path, required] : c.modules) {
      host->serverModules.emplace_back(path, kSideServer);
      host->serverModules.back().required = required;
    }
    EXPECT_EQ(host->init(false), c.ok);
    EXPECT_EQ(lines(console.str()), c.expected);
    if (c.ok) {
      const size_t loads = c.expected.size() - 1;
      EXPECT_EQ(run("if (moduleAdd(2, 3) != 5 || moduleLoads != " + std::to_string(loads) + ") throw \"bad\""),
                std::vector<std::string>{});
    }
  }
}

}  // namespace

namespace {

// Every native function the scripts can reach, as "path.to.it", when it has
// no name: a report of a native call (the stall warning, a call stack)
// could then only call it "unknown".
class NativeNames {
 public:
  explicit NativeNames(HSQUIRRELVM v) : v_(v) {}

  // Walks the container at the top of the stack.
  void walk(const std::string& path) {
    HSQOBJECT self;
    sq_getstackobj(v_, -1, &self);
    if (!seen_.insert(self._unVal.pRefCounted).second) return;
    sq_pushnull(v_);
    while (SQ_SUCCEEDED(sq_next(v_, -2))) {
      const SQChar* key = nullptr;
      std::string name = SQ_SUCCEEDED(sq_getstring(v_, -2, &key)) && key ? key : "?";
      const std::string here = path.empty() ? name : path + "." + name;
      switch (sq_gettype(v_, -1)) {
        case OT_NATIVECLOSURE: {
          sq_getclosurename(v_, -1);
          if (sq_gettype(v_, -1) != OT_STRING) unnamed.push_back(here);
          sq_poptop(v_);
          break;
        }
        case OT_TABLE:
        case OT_CLASS: walk(here); break;
        default: break;
      }
      sq_pop(v_, 2);
    }
    sq_poptop(v_);
  }

  std::vector<std::string> unnamed;

 private:
  HSQUIRRELVM v_;
  std::set<const void*> seen_;
};

TEST_F(ScriptHostTest, EveryNativeFunctionHasAName) {
  ASSERT_TRUE(host->init(false));
  HSQUIRRELVM v = host->vm;
  const SQInteger top = sq_gettop(v);
  NativeNames names(v);
  sq_pushroottable(v);
  names.walk("");
  sq_pushregistrytable(v);
  names.walk("(registry)");
  // The methods every value of a type has (string.len(), array.map() ...).
  const std::pair<SQObjectType, const char*> types[] = {
      {OT_TABLE, "(table)"},     {OT_ARRAY, "(array)"},       {OT_STRING, "(string)"},
      {OT_INTEGER, "(number)"},  {OT_GENERATOR, "(generator)"}, {OT_CLOSURE, "(closure)"},
      {OT_THREAD, "(thread)"},   {OT_CLASS, "(class)"},       {OT_INSTANCE, "(instance)"},
      {OT_WEAKREF, "(weakref)"},
  };
  for (const auto& [type, label] : types) {
    if (SQ_SUCCEEDED(sq_getdefaultdelegate(v, type))) names.walk(label);
  }
  sq_settop(v, top);
  EXPECT_EQ(names.unnamed, std::vector<std::string>{});
  // The walk reaches the stream methods and the server's API.
  EXPECT_EQ(eval("return blob.readn.getinfos().name"), "readn");
  EXPECT_EQ(eval("return file.readn.getinfos().name"), "readn");
  EXPECT_EQ(eval("return getPlayerName.getinfos().name"), "getPlayerName");
}

}  // namespace
