// The example game mode. Server scripts run once at start-up, in the order
// config.xml lists them, with the whole script API in the root table. Each
// file shows one area of it:
//   admins.nut      the admin list /kick checks
//   main.nut        start-up, standard libraries, chat helpers
//   spawn.nut       joining players: events, waypoints, spawning, greetings
//   commands.nut    chat commands: /help, /pos, /heal, /time, /kick
//   companions.nut  /npc: a server-side NPC that follows its player
//   weather.nut     /weather and a timer that changes the weather (Sky)
//   client/welcome.nut  a client script, run by every player's game

local started = date();
print(format("Example game mode loaded on %04d-%02d-%02d.", started.year, started.month + 1, started.day));

// The standard libraries come with a few additions, for example random,
// which draws the same numbers at every start until it is seeded: seed it
// once, before the first draw (docs/stdlib.md).
randomseed(time());
print("Random roll for the day: " + random(1, 6) + ", clamped score: " + clamp(120, 0, 100));

// Events: handlers run when the server raises them (onInit once start-up is done).
addEventHandler("onInit", function() {
  print("The example game mode is running on " + getHostname() + " (" + getMaxSlots() + " slots).");
});

// Chat lines go out as red, green, blue and a text. The other files use
// these two: replies to one player in gold, news for everybody in blue.
function tell(pid, text) {
  sendMessageToPlayer(pid, 255, 200, 0, text);
}

function announce(text) {
  sendMessageToAll(120, 200, 255, text);
}
