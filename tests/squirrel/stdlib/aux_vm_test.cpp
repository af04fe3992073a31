// The aux error handlers: runtime report and compile-error line.
#include "script_vm.h"

#include <gtest/gtest.h>

TEST(SqstdAux, RuntimeReportListsFramesAndEveryLocalKind)
{
    ScriptVm vm;
    HSQUIRRELVM v = vm.vm();
    // sqstd_seterrorhandlers installs the runtime and compile-error handlers whose text this test
    // reads back from vm.err(); nothing below would be reported without it.
    sqstd_seterrorhandlers(v);
    const char* src =
        "class C {}\n"
        "function gen() { yield 1; }\n"
        "function f(p) {\n"
        "    local cl = C, inst = C(), g = gen(), th = newthread(gen), w = inst.weakref(), fn = f, nat = print;\n"
        "    local big = 5000000000, neg = -0.5, no = false, s = \"txt\", n = null, up = blob(1);\n"
        "    throw 5;\n"
        "}\n"
        "f(1);\n";
    // The stack height is saved so each sq_settop can drop the compiled closure and the pushed
    // root table, whether the call succeeded or failed.
    SQInteger top = sq_gettop(v);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(v, src, (SQInteger)strlen(src), "aux.nut", SQTrue)));
    sq_pushroottable(v);
    // One argument (the root table as this), no return value, and raiseerror set to SQTrue so the
    // runtime handler runs and writes its report.
    EXPECT_TRUE(SQ_FAILED(sq_call(v, 1, SQFalse, SQTrue)));
    sq_settop(v, top);
    // The thrown integer 5 is not a string, so the report shows [unknown]. Frames are listed
    // innermost first. Each frame's locals are listed from the last declared back to the
    // parameters and this: f's locals, then main's vargv and this. 5000000000 prints whole, and a
    // blob shows as INSTANCE.
    EXPECT_EQ(vm.err(),
        "\nAN ERROR HAS OCCURRED [unknown]\n"
        "\nCALLSTACK\n"
        "*FUNCTION [f()] aux.nut line [6]\n"
        "*FUNCTION [main()] aux.nut line [8]\n"
        "\nLOCALS\n"
        "[up] INSTANCE\n[n] NULL\n[s] \"txt\"\n[no] false\n[neg] -0.5\n[big] 5000000000\n"
        "[nat] NATIVECLOSURE\n[fn] CLOSURE\n[w] WEAKREF\n[th] THREAD\n[g] GENERATOR\n[inst] INSTANCE\n[cl] CLASS\n"
        "[p] 1\n[this] TABLE\n"
        "[vargv] ARRAY\n[this] TABLE\n");

    // The buffer is cleared so that only the compile-error line is compared.
    vm.err().clear();
    const char* bad = "local x = ;";
    EXPECT_TRUE(SQ_FAILED(sq_compilebuffer(v, bad, (SQInteger)strlen(bad), "bad.nut", SQTrue)));
    // The text "local x = ;" is 11 characters long, and the error is placed at column 11, the ';'
    // where an expression was expected.
    EXPECT_EQ(vm.err(), "bad.nut line = (1) column = (11) : error expression expected\n");
    sq_settop(v, top);
}

TEST(SqstdAux, HugeStringsOfAReportAreCutWithTheCountLeftOut)
{
    ScriptVm vm;
    sqstd_seterrorhandlers(vm.vm());
    std::string ab4096;
    for (int i = 0; i < 2048; i++)
        ab4096 += "ab";
    // 8192 bytes: 4096 printed; the error has one byte more
    const std::string error = vm.run("local s = \"ab\"; for (local i = 0; i < 12; i++) s += s; local e = s + \"!\"; throw e", true);
    EXPECT_EQ(error.size(), strlen("error: ") + 8193);
    EXPECT_NE(vm.err().find("\nAN ERROR HAS OCCURRED [" + ab4096 + "... (4097 more bytes)]\n"), std::string::npos);
    EXPECT_NE(vm.err().find("\n[s] \"" + ab4096 + "... (4096 more bytes)\"\n"), std::string::npos);
    // a string of exactly the bound is printed whole
    vm.err().clear();
    vm.run("local s = \"ab\"; for (local i = 0; i < 11; i++) s += s; throw s", true);
    EXPECT_NE(vm.err().find("[" + ab4096 + "]\n"), std::string::npos);
    EXPECT_NE(vm.err().find("[s] \"" + ab4096 + "\"\n"), std::string::npos);
}

TEST(SqstdAux, CaughtErrorsAreNotReported)
{
    ScriptVm vm;
    HSQUIRRELVM v = vm.vm();
    sqstd_seterrorhandlers(v);
    const char* src = "try { throw \"x\"; } catch (e) { print(e); }";
    SQInteger top = sq_gettop(v);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(v, src, (SQInteger)strlen(src), "caught.nut", SQTrue)));
    sq_pushroottable(v);
    EXPECT_TRUE(SQ_SUCCEEDED(sq_call(v, 1, SQFalse, SQTrue)));
    sq_settop(v, top);
    EXPECT_EQ(vm.out(), "x");
    EXPECT_EQ(vm.err(), "");
}
