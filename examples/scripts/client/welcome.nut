// A client script. It is not run on the server: the server only checks that
// it compiles, then ships it with the content every player's game downloads
// (cache/internal/data.bin), and the game runs it. Because config.xml marks
// it reload="true", saving this file sends the new version to every player
// who is already playing.
addEventHandler("onInit", function() {
  print("Welcome to the Harrowmere example server!");
});
