#pragma once
// The VM's print and error functions and its compiler and runtime error
// reports. Reports go through the logger set here (console and server.log);
// script print output goes to standard output only.
#include <squirrel.h>

#include <string>
#include <string_view>

class Logger;

// The logger the reports write to (the process-wide one until set).
void setScriptReportLogger(Logger* log);
Logger& scriptReportLogger();

void squirrelPrint(HSQUIRRELVM v, const SQChar* format, ...);
void squirrelErrorPrint(HSQUIRRELVM v, const SQChar* format, ...);
void squirrelCompilerError(HSQUIRRELVM v, const SQChar* desc, const SQChar* source, SQInteger line, SQInteger column);
// A compiled script file that cannot be read back, and why.
void squirrelBytecodeError(const std::string& path, const std::string& desc);
// Installed as the VM's error handler: called with (root table, error value).
SQInteger squirrelRuntimeError(HSQUIRRELVM v);

// Value text for a report: control characters other than tab become "?", so
// script or player text cannot forge lines or terminal escapes. A text longer
// than kReportTextBytes is cut there and says how many bytes were left out.
constexpr size_t kReportTextBytes = 4096;
std::string reportText(std::string_view text);
// The VM's last error when it is a string, as reportText gives it, else "unknown".
std::string lastErrorText(HSQUIRRELVM v);
// The VM's name of a raw value type ("integer", "function", ...).
const char* scriptTypeName(SQObjectType type);
