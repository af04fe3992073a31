#pragma once
// The VM's print and error functions and its compiler and runtime error
// reports. Reports go through the logger set here (console and server.log);
// script print output goes to standard output only.
#include <squirrel.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "foundation/logger.h"
#include "script/script_fallback_lines.h"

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

// Runs `write` (which builds a report and prints it on `log`); when the report
// cannot be built or written (memory short), prints the fixed `fallback`
// pieces instead, as a paced line of `kind`. Never throws.
template <class Write>
void reportOrFallback(Logger& log, FallbackLine kind, std::initializer_list<std::string_view> fallback,
                      Write&& write) noexcept {
  try {
    write();
  } catch (...) {
    printFallbackLine(log, kind, fallback);
  }
}
// What a fixed text says of a report that could not be built.
inline constexpr std::string_view kReportNeedsMemory = "not enough memory for its report";
