#pragma once
// The script events that the server core raises. The script host implements
// this interface once it exists; until then the default raisers behave as if
// no handler were registered (nothing is cancelled). Tests install their own.
#include <cstdint>

struct Ban;

class ServerEvents {
 public:
  virtual ~ServerEvents() = default;

  virtual void onInit() {}
  virtual void onExit() {}
  // Raised each game minute and by an explicit time change.
  virtual void onTime(int32_t day, int32_t hour, int32_t minute) {}
  // Each returns true when a handler cancelled the event.
  virtual bool onBan(const Ban& ban) { return false; }
  virtual bool onUnban(const Ban& ban) { return false; }
};

// The process-wide raisers. Never null: without a script host it is an
// instance of the base class above.
ServerEvents& serverEvents();
// Installs `events` (not owned); nullptr restores the default.
void setServerEvents(ServerEvents* events);
