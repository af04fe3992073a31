/*
 * Formats the VM's diagnostics and output. Compiler, bytecode and runtime errors become coloured
 * lines on the report logger, while the VM's print functions write straight to standard output or
 * standard error. Each script-supplied text in a report passes through reportText, which masks
 * control characters and caps the length. The runtime handler prints the error line, then a call
 * stack of at most twenty frames, then the locals of each listed frame, restoring the VM stack
 * after every local it reads. When building that report throws, paced fixed lines from the
 * fallback-line functions are printed instead.
 */
#include "script/script_reports.h"

#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <vector>

#include "foundation/logger.h"

namespace {

// Null until setScriptReportLogger installs one; scriptReportLogger then hands out the
// process-wide g_logger.
Logger* g_reportLogger = nullptr;

// Colour numbers handed to ColoredText, ColoredString and ColoredNumber: the "[squirrel] " tag and
// frame numbers, the error text, and the section headers.
constexpr int32_t kYellow = 14;
constexpr int32_t kLightRed = 12;
constexpr int32_t kDarkCyan = 3;

// The address as sixteen upper-case hex digits in parentheses, e.g. "(0x0000000000001000)" for
// address 0x1000; the result is 20 characters, well inside the buffer.
std::string pointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "(0x%016" PRIX64 ")", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// A report suffix for the value at stack position idx. Null gives nothing, scalars and strings
// give their text in parentheses (strings through reportText), and any other type gives its
// object's address.
std::string valueText(HSQUIRRELVM v, SQInteger idx) {
  HSQOBJECT o;
  sq_getstackobj(v, idx, &o);
  switch (o._type) {
    case OT_NULL: return "";
    case OT_BOOL: return o._unVal.nInteger ? "(true)" : "(false)";
    case OT_INTEGER: return "(" + std::to_string(o._unVal.nInteger) + ")";
    case OT_FLOAT: {
      std::ostringstream os;
      os << o._unVal.fFloat;
      return "(" + os.str() + ")";
    }
    case OT_STRING: {
      const SQChar* s = nullptr;
      SQInteger n = 0;
      sq_getstringandsize(v, idx, &s, &n);
      return "(" + reportText(std::string_view(s, static_cast<size_t>(n))) + ")";
    }
    default: return pointerText(o._unVal.pRefCounted);
  }
}

}  // namespace

// Passing null sends reports back to the process-wide logger.
void setScriptReportLogger(Logger* log) {
  g_reportLogger = log;
  resetFallbackLines();  // a VM opened or closed: its reports start afresh
}
Logger& scriptReportLogger() { return g_reportLogger ? *g_reportLogger : g_logger; }

// Masks bytes below 0x20 other than tab, plus 0x7f, and keeps bytes from 0x80 up, so UTF-8 passes
// unchanged. A 5000-byte text keeps its first 4096 bytes and ends with "... (904 more bytes)".
std::string reportText(std::string_view text) {
  // a huge string (a script's local, its error) would flood the console and the log
  const size_t left = text.size() > kReportTextBytes ? text.size() - kReportTextBytes : 0;
  std::string out(text.substr(0, kReportTextBytes));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) c = '?';
  }
  if (left) out += "... (" + std::to_string(left) + " more bytes)";
  return out;
}

// sq_getlasterror pushes one value, and sq_poptop always pops it, so the stack ends as it began.
// An error that is not a string (null, an instance) gives "unknown".
std::string lastErrorText(HSQUIRRELVM v) {
  std::string text = "unknown";
  sq_getlasterror(v);
  const SQChar* s = nullptr;
  SQInteger n = 0;
  if (sq_gettype(v, -1) == OT_STRING && SQ_SUCCEEDED(sq_getstringandsize(v, -1, &s, &n)))
    text = reportText(std::string_view(s, static_cast<size_t>(n)));
  sq_poptop(v);
  return text;
}

// Closures, native closures and function prototypes all report as "function".
const char* scriptTypeName(SQObjectType type) {
  switch (type) {
    case OT_NULL: return "null";
    case OT_INTEGER: return "integer";
    case OT_FLOAT: return "float";
    case OT_BOOL: return "bool";
    case OT_STRING: return "string";
    case OT_TABLE: return "table";
    case OT_ARRAY: return "array";
    case OT_USERDATA: return "userdata";
    case OT_CLOSURE:
    case OT_NATIVECLOSURE: return "function";
    case OT_GENERATOR: return "generator";
    case OT_USERPOINTER: return "userpointer";
    case OT_THREAD: return "thread";
    case OT_FUNCPROTO: return "function";
    case OT_CLASS: return "class";
    case OT_INSTANCE: return "instance";
    case OT_WEAKREF: return "weakref";
    case OT_OUTER: return "outer";
    default: return "unknown";
  }
}

void squirrelPrint(HSQUIRRELVM, const SQChar* format, ...) {
  // One line, whole: a line another thread writes meanwhile (the ban file's
  // writer, say) comes before or after it, never inside it.
  ::flockfile(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

// Writes the text to standard error, then a newline to standard output, flushing each stream after
// its write.
void squirrelErrorPrint(HSQUIRRELVM, const SQChar* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Builds "Syntax error: <source>:<line>:<column> <desc>", e.g. "main.nut:12:5 expression
// expected". A null source reads "unknown" and a null description is empty.
void squirrelCompilerError(HSQUIRRELVM, const SQChar* desc, const SQChar* source, SQInteger line, SQInteger column) {
  std::string text = "Syntax error: ";
  text += reportText(source ? source : "unknown");
  text += ":" + std::to_string(line) + ":" + std::to_string(column) + " ";
  text += reportText(desc ? desc : "");
  scriptReportLogger().print(ColoredText("[squirrel] ", kYellow), ColoredString(text, kLightRed));
}

void squirrelBytecodeError(const std::string& path, const std::string& desc) {
  scriptReportLogger().print(ColoredText("[squirrel] ", kYellow),
                             ColoredString("Bytecode error: " + reportText(path) + " " + reportText(desc), kLightRed));
}

namespace {

// The report's first line: the error and where it was raised.
void writeRuntimeErrorLine(Logger& log, std::string_view error, const SQStackInfos* where) {
  std::string text = "Runtime error: ";
  // A call refused before the function ran (its parameter count) has no position.
  if (where) {
    text += reportText(where->source ? where->source : "unknown");
    text += ":" + std::to_string(where->line) + " ";
  }
  text += reportText(error);
  log.print(ColoredText("[squirrel] ", kYellow), ColoredString(text, kLightRed));
}

// The frames and their locals.
void writeCallStack(HSQUIRRELVM v, Logger& log) {
  // A stack overflow has thousands of frames: the innermost and the outermost
  // ones tell what recursed and from where.
  constexpr size_t kEndFrames = 10;
  // frames always holds the first ten levels, followed by a sliding window of the latest ten. With
  // 25 levels, reaching level 21 fills the list to twenty, so level 11 is erased; by the end,
  // levels 1-10 and 16-25 are kept.
  std::vector<SQStackInfos> frames;
  std::vector<size_t> numbers;  // each listed frame's level
  size_t count = 0;
  // Walks outward until sq_stackinfos fails, so count ends as the total depth.
  for (SQInteger level = 1;; ++level) {
    SQStackInfos si;
    if (SQ_FAILED(sq_stackinfos(v, level, &si))) break;
    ++count;
    if (frames.size() < kEndFrames) {
      frames.push_back(si);
      numbers.push_back(count);
    } else {
      // keep the last kEndFrames behind the first ones
      if (frames.size() == 2 * kEndFrames) {
        frames.erase(frames.begin() + kEndFrames);
        numbers.erase(numbers.begin() + kEndFrames);
      }
      frames.push_back(si);
      numbers.push_back(count);
    }
  }

  log.print(ColoredText("-== callstack ==-", kDarkCyan));
  for (size_t i = 0; i < frames.size(); ++i) {
    const SQStackInfos& si = frames[i];
    // At the first entry of the tail window, a level above 11 means frames were dropped: a tail
    // starting at level 16 prints "... 5 frames left out ...".
    if (i == kEndFrames && numbers[i] != kEndFrames + 1)
      log.print("... ", numbers[i] - kEndFrames - 1, " frames left out ...");
    std::string text = ": ";
    text += reportText(si.source ? si.source : "unknown");
    text += ":" + std::to_string(si.line);
    text += i + 1 < frames.size() ? " in function \"" : " in \"";
    text += reportText(si.funcname ? si.funcname : "unknown");
    text += "\"";
    log.print(ColoredNumber(static_cast<int64_t>(numbers[i]), kYellow), text);
  }

  log.print(ColoredText("-== locals ==-", kDarkCyan));
  for (size_t i = 0; i < frames.size(); ++i) {
    // Each local is read by index until sq_getlocal returns null. The call pushes the local's
    // value, which is inspected at -1 and then dropped by restoring top.
    const auto level = static_cast<SQUnsignedInteger>(numbers[i]);
    for (SQUnsignedInteger seq = 0;; ++seq) {
      const SQInteger top = sq_gettop(v);
      const SQChar* name = sq_getlocal(v, level, seq);
      if (!name) break;
      std::string text = ": ";
      text += scriptTypeName(sq_gettype(v, -1));
      text += ": ";
      text += reportText(name);
      text += valueText(v, -1);
      sq_settop(v, top);
      log.print(ColoredNumber(static_cast<int64_t>(numbers[i]), kYellow), text);
    }
  }
}

}  // namespace

SQInteger squirrelRuntimeError(HSQUIRRELVM v) {
  Logger& log = scriptReportLogger();
  // Saved so the catch can restore the stack after a report that failed partway.
  const SQInteger top = sq_gettop(v);
  SQStackInfos first;
  const bool inScript = SQ_SUCCEEDED(sq_stackinfos(v, 1, &first));
  std::string_view error;
  // Slot 2 holds the error value. An error that is not a string prints no error line but still
  // gets a call stack.
  const bool hasText = sq_gettype(v, 2) == OT_STRING;
  if (hasText) {
    const SQChar* s = nullptr;
    SQInteger n = 0;
    sq_getstringandsize(v, 2, &s, &n);
    error = std::string_view(s, static_cast<size_t>(n));
  }
  // Memory may have run out just before: a report that cannot be built says
  // as much in fixed lines, its first line as it would have been; they are
  // paced, the last one saying how many were held back.
  bool firstLineDone = !hasText;
  try {
    if (hasText) writeRuntimeErrorLine(log, error, inScript ? &first : nullptr);
    firstLineDone = true;
    if (inScript) writeCallStack(v, log);
  } catch (...) {
    sq_settop(v, top);
    // Prints nothing when no fallback line is due; otherwise the held-back count rides on the last
    // fixed line.
    const std::optional<HeldBackText> held = fallbackLineDue(FallbackLine::kRuntimeError);
    if (held && !firstLineDone && !inScript) printFixedWithHeldBack(log, {"[squirrel] Runtime error: ", error}, *held);
    if (held && !firstLineDone && inScript) {
      char line[24];
      // to_chars writes the digits without a terminator, so the view's length comes from the
      // returned end pointer; 24 chars fit any 64-bit integer.
      const std::string_view lineText(line, std::to_chars(line, line + sizeof line, first.line).ptr - line);
      log.printFixed({"[squirrel] Runtime error: ", first.source ? first.source : "unknown", ":", lineText, " ", error});
    }
    if (held && inScript) log.printFixed({"-== callstack left out: not enough memory ==-", held->view()});
  }
  return 0;
}
