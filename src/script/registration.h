#pragma once
// Helpers every script-API registration uses: global functions, constants and
// typed reads of script table fields with uniform error texts.
#include <squirrel.h>

#include <cstdint>
#include <string>

class ScriptValue;

// Binds f as the global `name` (a plain root-table slot) with the VM's
// parameter check: nparams counts `this` (0 no check, n exactly n, -n at
// least n); typemask null leaves types untested.
void registerFunction(HSQUIRRELVM v, const char* name, SQFUNCTION f, SQInteger nparams, const char* typemask);
// The same as the slot `name` of the table on top of the stack (left there).
void registerTableFunction(HSQUIRRELVM v, const char* name, SQFUNCTION f, SQInteger nparams, const char* typemask);
// A constant in the const table (compile-time) or, with inRootTable, the root table.
void registerIntegerConstant(HSQUIRRELVM v, const char* name, int32_t value, bool inRootTable);
void registerBoolConstant(HSQUIRRELVM v, const char* name, bool value, bool inRootTable);

// Typed reads of table[key] (delegates apply) for the table at stack index
// idx. 0 on success; -1 on failure, raised as a script error when raiseError.
SQRESULT getTableBool(HSQUIRRELVM v, SQInteger idx, const char* key, SQBool* out, bool raiseError);
SQRESULT getTableFloat(HSQUIRRELVM v, SQInteger idx, const char* key, SQFloat* out, bool raiseError);
SQRESULT getTableInteger(HSQUIRRELVM v, SQInteger idx, const char* key, SQInteger* out, bool raiseError);
// The value may come from a delegate's _get and be held by nothing else: the
// readers hand out a copy of the text and a referenced object, never a pointer
// into a VM value that the read has already let go of.
SQRESULT getTableString(HSQUIRRELVM v, SQInteger idx, const char* key, std::string* out, bool raiseError);
SQRESULT getTableObject(HSQUIRRELVM v, SQInteger idx, const char* key, ScriptValue* out, bool raiseError);
