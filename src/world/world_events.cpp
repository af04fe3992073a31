/*
 * Keeps the installed event raisers, falling back to a base-class instance on null.
 */
#include "world/world_events.h"

namespace {
WorldEvents defaultEvents;
WorldEvents* current = &defaultEvents;
}  // namespace

WorldEvents& worldEvents() { return *current; }

void setWorldEvents(WorldEvents* events) { current = events ? events : &defaultEvents; }
