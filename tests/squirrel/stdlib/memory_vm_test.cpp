// Memory running out while a script runs: every shape ends in the script error
// "not enough memory", reported like any other, and the VM goes on.
#include "script_vm.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>

namespace {

// Scripts that keep what they make until an allocation fails.
struct MemoryShape {
    const char* name;
    const char* script;
    // the error, when not the VM's own (a blob keeps the reference's text)
    const char* error = "not enough memory";
};

const MemoryShape kShapes[] = {
    {"a string doubled", "local s = \"x\"; while (true) s += s"},
    {"eight copies joined", "local s = \"x\"; for (local i = 0; i < 24; i++) s += s;"
                            "array(8, s).reduce(@(p, c) p + c)"},
    {"slices kept", "local s = \"x\"; for (local i = 0; i < 20; i++) s += s;"
                    "local a = [], i = 0; while (true) a.push(s.slice(0, s.len() - ++i))"},
    {"escapes kept", "local s = \"\\\"\"; for (local i = 0; i < 20; i++) s += s;"
                     "local a = [], i = 0; while (true) a.push(escape(s + i++))"},
    {"formats kept", "local s = \"x\"; for (local i = 0; i < 20; i++) s += s;"
                     "local a = [], i = 0; while (true) a.push(format(\"%s%d\", s, i++))"},
    {"cases kept", "local s = \"x\"; for (local i = 0; i < 20; i++) s += s;"
                   "local a = [], i = 0; while (true) a.push((s + i++).toupper())"},
    {"closures kept", "local a = []; while (true) a.push(function() { return 1 })"},
    {"class members", "local C = class {}, i = 0; while (true) { C[\"m\" + i] <- i; i++ }"},
    {"instances kept", "local P = class { x = 1; y = 2 }, a = []; while (true) a.push(P())"},
    {"table slots", "local t = {}, i = 0; while (true) { t[i] <- i; i++ }"},
    {"arrays appended", "local a = []; while (true) a.append([0, 1, 2, 3, 4, 5, 6, 7])"},
    {"blobs kept", "local a = []; while (true) a.push(blob(1 << 20))", "cannot create blob"},
};

// The address space of a child: the shapes fill it in about a second each.
constexpr rlim_t kLimit = 128u << 20;

// Runs the shape in a child whose address space is limited; the child exits 0
// when the script ended in the error, its report was printed, and the next
// script ran. Otherwise the child writes what happened to its standard error.
void runLimited(const MemoryShape& shape)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        dup2(pipeFds[1], STDERR_FILENO);
        rlimit limit{kLimit, kLimit};
        setrlimit(RLIMIT_AS, &limit);
        int status = 0;
        {
            ScriptVm vm;
            sqstd_seterrorhandlers(vm.vm());
            const std::string error = vm.run(shape.script, true);
            const std::string next = vm.run("return \"goes on\"");
            if (error != std::string("error: ") + shape.error || next != "goes on" ||
                vm.err().find(std::string("AN ERROR HAS OCCURRED [") + shape.error + "]") == std::string::npos) {
                fprintf(stderr, "error [%s], next [%s], report [%.200s]", error.c_str(), next.c_str(), vm.err().c_str());
                status = 1;
            }
        }
        _exit(status);
    }
    close(pipeFds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;)
        said.append(buf, (size_t)n);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << shape.name << ": the child died of signal " << WTERMSIG(status) << "\n" << said;
    EXPECT_EQ(WEXITSTATUS(status), 0) << shape.name << ": " << said;
}

class SqstdMemory : public testing::TestWithParam<MemoryShape> {};

TEST_P(SqstdMemory, RunningOutIsTheScriptErrorAndTheVmGoesOn)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
    runLimited(GetParam());
#endif
}

INSTANTIATE_TEST_SUITE_P(Shapes, SqstdMemory, testing::ValuesIn(kShapes), [](const testing::TestParamInfo<MemoryShape>& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        name += std::isalnum((unsigned char)*c) ? *c : '_';
    return name;
});

} // namespace
