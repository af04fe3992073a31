#pragma once
// What a line names as the cause of a failure that came as an exception.
#include <exception>
#include <new>

// "not enough memory" for a failed allocation (its own text,
// "std::bad_alloc", tells an owner nothing), else the exception's text.
// Allocates nothing, so a line can name it while memory is short.
inline const char* exceptionText(const std::exception& e) noexcept {
  return dynamic_cast<const std::bad_alloc*>(&e) ? "not enough memory" : e.what();
}

// The same for the exception being handled, whatever its type ("an unknown
// exception" for one that is no std::exception). Only inside a catch block.
inline const char* caughtExceptionText() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return exceptionText(e);
  } catch (...) {
    return "an unknown exception";
  }
}
