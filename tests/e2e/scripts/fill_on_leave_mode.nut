// Fills the memory the server has as a player leaves (in its
// onPlayerDisconnect), so that what the server does after the event finds
// none, holds it, and lets it go when told (a file "release" appears in its
// working folder). Loaded after memory_hoard.nut.
::full <- false

addEventHandler("onPlayerDisconnect", function(id, reason) {
  local reserve = blob(65536)  // what saying so needs, once full
  fill()
  reserve = null
  print("full")
  fill()
  ::full = true
})

setTimer(function() {
  if (::full && told("release")) {
    letGo()
    ::full = false
    print("let go")
  }
}, 50, 0)
