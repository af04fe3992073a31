// Shared by the end-to-end tests: every joining player is spawned where it
// joined (the origin), and "spawned <id>" tells the test.
addEventHandler("onPlayerJoin", function(pid) {
  spawnPlayer(pid);
  print("spawned " + pid);
});
