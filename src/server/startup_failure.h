#pragma once
// The one way start-up ends early. It is thrown once the failure has been
// reported on the console in the server's own words; its reason says the
// same in short for whoever catches it (main ends with exit code 1).
#include <stdexcept>
#include <string>

class StartupFailure : public std::runtime_error {
 public:
  explicit StartupFailure(const std::string& reason) : std::runtime_error(reason) {}
};
