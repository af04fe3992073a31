#pragma once
// What the natives of the script API share: arguments read the way game
// functions read them, results pushed on the calling VM, and the slots of
// the result tables they build.
#include <squirrel.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace natives {

// The low 32 bits of an integer argument; a float is truncated toward zero
// first. A value of another type records the type error and gives 0.
int32_t intArg(HSQUIRRELVM v, SQInteger idx);
float floatArg(HSQUIRRELVM v, SQInteger idx);
bool boolArg(HSQUIRRELVM v, SQInteger idx);
std::string stringArg(HSQUIRRELVM v, SQInteger idx);
// The value's text as the VM's tostring gives it. False when the conversion
// failed: its error is the VM's last error, which the native raises by
// returning SQ_ERROR.
bool textOf(HSQUIRRELVM v, SQInteger idx, std::string* text);

// Raises "wrong number of parameters" above `maxTop` stack values (`this`
// included); the VM has already refused too few.
bool tooManyArgs(HSQUIRRELVM v, SQInteger maxTop);

// Numbers a setter hands on to clients (positions, angles, scales, lengths
// of time) must be finite. For NaN or an infinity among `values` this
// records "wrong value (finite number expected, got nan)" as the running
// native's error and answers false: the native raises it and changes nothing.
bool finiteArgs(HSQUIRRELVM v, std::initializer_list<float> values);

void pushString(HSQUIRRELVM v, const std::string& s);
// Each pushes its value and answers 1 (a native's "one result").
SQInteger pushNull(HSQUIRRELVM v);
SQInteger pushInt(HSQUIRRELVM v, int32_t value);
SQInteger pushBool(HSQUIRRELVM v, bool value);

// A new slot `key` in the table on top of the stack.
void setIntSlot(HSQUIRRELVM v, const char* key, SQInteger value);
void setFloatSlot(HSQUIRRELVM v, const char* key, float value);
void setStringSlot(HSQUIRRELVM v, const char* key, const std::string& value);

}  // namespace natives
