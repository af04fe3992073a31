// The example game mode. Server scripts run once at start-up, in the order
// config.xml lists them, with the whole script API in the root table.

local started = date();
print(format("Example game mode loaded on %04d-%02d-%02d.", started.year, started.month + 1, started.day));

// The standard libraries come with a few additions, for example:
print("Random roll for the day: " + random(1, 6) + ", clamped score: " + clamp(120, 0, 100));

// Events: handlers run when the server raises them (onInit once start-up is done).
addEventHandler("onInit", function() {
  print("The example game mode is running on " + getHostname() + " (" + getMaxSlots() + " slots).");
});
