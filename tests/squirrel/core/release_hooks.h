#pragma once
// Release hooks for the tests of a VM's close: a userdata kept with a hook, and
// a hook's failure of the kind a test chooses, told apart when it is passed on.
#include <squirrel.h>

#include <stdexcept>
#include <string>

// ::name, a userdata whose release runs hook
inline void addHookedUserdata(HSQUIRRELVM v, const char* name, SQRELEASEHOOK hook) {
    sq_pushroottable(v);
    sq_pushstring(v, name, -1);
    sq_newuserdata(v, 8);
    sq_setreleasehook(v, -1, hook);
    sq_newslot(v, -3, SQFalse);
    sq_pop(v, 1);
}

// What a failing release hook throws: something derived from std::exception,
// or anything else.
enum class HookThrows { StdException, Int };
inline HookThrows g_hookThrows = HookThrows::StdException;

[[noreturn]] inline void throwHookFailure() {
    if (g_hookThrows == HookThrows::StdException) throw std::runtime_error("hook failed");
    throw 7;
}

// Whether close() throws what throwHookFailure threw, as it was thrown.
template <class Close>
bool passesOnTheHooksFailure(Close close) {
    try {
        close();
    } catch (const std::runtime_error& e) {
        return g_hookThrows == HookThrows::StdException && std::string(e.what()) == "hook failed";
    } catch (int n) {
        return g_hookThrows == HookThrows::Int && n == 7;
    } catch (...) {
    }
    return false;
}
