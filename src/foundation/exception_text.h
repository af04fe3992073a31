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
