#pragma once
// A stand-in game mode for end-to-end tests, until scripts can play that
// part: with HARROWMERE_E2E_EVENTS set in the environment, every joining
// player is spawned through its facade (as a game mode's spawnPlayer does)
// and the play events are written to the log as "[e2e] <event>(<args>)",
// so a test sees them reach the main thread. Without the variable nothing
// is installed.
class Logger;

void installE2eWorldEvents(Logger& log);
