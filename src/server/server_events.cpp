/*
 * Holds the process-wide event raisers, falling back to a file-local default whenever null is
 * installed.
 */
#include "server/server_events.h"

namespace {
ServerEvents noHandlers;
ServerEvents* current = &noHandlers;
}  // namespace

ServerEvents& serverEvents() { return *current; }

void setServerEvents(ServerEvents* events) { current = events ? events : &noHandlers; }
