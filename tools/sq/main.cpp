// sq: runs a Squirrel script file the way the standard command-line interpreter does.
//   sq [options] [script.nut [args...]]
// The script is called with the root table as `this` and the extra arguments as
// strings; an integer it returns becomes the exit status. A compile or load error
// exits with 254 (-2); an uncaught runtime error prints the aux report and exits 0.
// Without a script it runs an interactive console.
#include <squirrel.h>
#include <sqstdaux.h>
#include <sqstdblob.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdstring.h>
#include <sqstdsystem.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

void printFunc(HSQUIRRELVM, const SQChar* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vfprintf(stdout, fmt, args);
    va_end(args);
}

void errorFunc(HSQUIRRELVM, const SQChar* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
}

void printVersion()
{
    printf("%s (our implementation, %d-bit integers)\n", SQUIRREL_VERSION, (int)(sizeof(SQInteger) * 8));
}

void printUsage()
{
    fprintf(stderr,
        "usage: sq <options> <scriptpath [args]>.\n"
        "Available options are:\n"
        "   -c              compiles the file to bytecode (default output 'out.cnut')\n"
        "   -o              specifies output file for the -c option\n"
        "   -d              generates debug infos\n"
        "   -v              displays version infos\n"
        "   -h              prints help\n");
}

// Reports the last error the way the stock interpreter does and gives its status.
int reportLastError(HSQUIRRELVM v, SQInteger* status)
{
    sq_getlasterror(v);
    const SQChar* err = nullptr;
    if (SQ_SUCCEEDED(sq_getstring(v, -1, &err))) {
        printf("Error [%s]\n", err);
        *status = -2;
    }
    sq_pop(v, 1);
    return 0;
}

bool g_quit = false;

SQInteger quitFunc(HSQUIRRELVM)
{
    g_quit = true;
    return 0;
}

// Reads one statement: lines are joined while braces are open or a line ends in a
// backslash. False at the end of input.
bool readStatement(std::string& out)
{
    out.clear();
    int depth = 0;
    bool inString = false;
    for (;;) {
        int c = getchar();
        if (c == EOF)
            return !out.empty();
        if (c == '\n') {
            if (!out.empty() && out.back() == '\\') {
                out.back() = '\n';
                continue;
            }
            if (depth <= 0)
                return true;
            out += '\n';
            continue;
        }
        if (c == '"' || c == '\'')
            inString = !inString;
        else if (c == '{' && !inString)
            ++depth;
        else if (c == '}' && !inString)
            --depth;
        out += (char)c;
    }
}

// The interactive console: statements are run as they are typed; a line starting
// with '=' prints the value of the expression after it. quit() leaves.
void interactive(HSQUIRRELVM v)
{
    printVersion();
    sq_pushroottable(v);
    sq_pushstring(v, "quit", -1);
    sq_newclosure(v, quitFunc, 0);
    sq_setparamscheck(v, 1, nullptr);
    sq_newslot(v, -3, SQFalse);
    sq_pop(v, 1);
    std::string line;
    while (!g_quit) {
        printf("\nsq>");
        fflush(stdout);
        if (!readStatement(line))
            break;
        bool wantValue = !line.empty() && line[0] == '=';
        std::string code = wantValue ? "return (" + line.substr(1) + ")" : line;
        if (code.empty())
            continue;
        SQInteger top = sq_gettop(v);
        if (SQ_SUCCEEDED(sq_compilebuffer(v, code.c_str(), (SQInteger)code.size(), "interactive console", SQTrue))) {
            sq_pushroottable(v);
            if (SQ_SUCCEEDED(sq_call(v, 1, wantValue ? SQTrue : SQFalse, SQTrue)) && wantValue) {
                if (SQ_SUCCEEDED(sq_tostring(v, -1))) {
                    const SQChar* text = "";
                    sq_getstring(v, -1, &text);
                    printf("\n%s\n", text);
                }
            }
        }
        sq_settop(v, top);
    }
}

// Runs the command line; the return value is the process exit status.
SQInteger run(HSQUIRRELVM v, int argc, char* argv[])
{
    SQInteger status = 0;
    bool compileOnly = false;
    const char* output = nullptr;
    int arg = 1;
    while (arg < argc && argv[arg][0] == '-' && argv[arg][1] != '\0') {
        const char* opt = argv[arg];
        if (strcmp(opt, "-d") == 0) {
            sq_enabledebuginfo(v, SQTrue);
        } else if (strcmp(opt, "-c") == 0) {
            compileOnly = true;
        } else if (strcmp(opt, "-o") == 0) {
            if (arg + 1 < argc) {
                ++arg;
                output = argv[arg];
            }
        } else if (strcmp(opt, "-v") == 0) {
            printVersion();
            return 0;
        } else if (strcmp(opt, "-h") == 0) {
            printVersion();
            printUsage();
            return 0;
        } else {
            printVersion();
            fprintf(stderr, "unknown parameter '%s'\n", opt);
            printUsage();
            return -1;
        }
        ++arg;
    }
    if (arg >= argc) {
        interactive(v);
        return 0;
    }

    const char* filename = argv[arg++];
    if (SQ_FAILED(sqstd_loadfile(v, filename, SQTrue))) {
        reportLastError(v, &status);
        return status;
    }
    if (compileOnly) {
        const char* out = output ? output : "out.cnut";
        if (SQ_FAILED(sqstd_writeclosuretofile(v, out)))
            reportLastError(v, &status);
        return status;
    }
    SQInteger nargs = 1;
    sq_pushroottable(v);
    for (int i = arg; i < argc; ++i) {
        sq_pushstring(v, argv[i], -1);
        ++nargs;
    }
    if (SQ_SUCCEEDED(sq_call(v, nargs, SQTrue, SQTrue))) {
        if (sq_gettype(v, -1) == OT_INTEGER)
            sq_getinteger(v, -1, &status);
        sq_pop(v, 1);
    }
    // A runtime error was already reported by the error handler; the status stays 0.
    return status;
}

} // namespace

int main(int argc, char* argv[])
{
    HSQUIRRELVM v = sq_open(1024);
    sq_setprintfunc(v, printFunc, errorFunc);
    sq_pushroottable(v);
    sqstd_register_bloblib(v);
    sqstd_register_iolib(v);
    sqstd_register_systemlib(v);
    sqstd_register_mathlib(v);
    sqstd_register_stringlib(v);
    sqstd_seterrorhandlers(v);
    SQInteger status = run(v, argc, argv);
    sq_close(v);
    fflush(stdout);
    return (int)status;
}
