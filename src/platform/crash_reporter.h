#pragma once
// A small crash reporter of our own: on a fatal signal it writes a short
// report (signal, time, release, tags, backtrace) into its database folder
// and lets the process die as it would have. Nothing is ever sent anywhere;
// the endpoint is only kept as a setting (there is no compiled-in value).
#include <string>

namespace platform {

struct CrashReporterOptions {
  std::string databasePath = ".sentry-native";
  std::string release;
  std::string endpoint;  // from HARROWMERE_CRASH_ENDPOINT, empty by default
  bool debug = false;
};

class CrashReporter {
public:
  // Creates the database folder and installs the fatal-signal handlers.
  // False when the folder cannot be made (the server runs on without reports).
  static bool init(const CrashReporterOptions& options);
  // Tags end up in the report; longer keys or values are cut.
  static void setTag(const std::string& key, const std::string& value);
  // Removes the handlers again.
  static void close();
  // Where the next report would be written (for tests).
  static std::string reportDirectory();
};

}  // namespace platform
