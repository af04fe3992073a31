// Fills the memory the server has when told (a file "fill" appears in its
// working folder), holds it, and lets it go when told (a file "release").
// While it holds, only the look for the file asks for memory: it fails
// (caught) until there is memory again. Loaded after memory_hoard.nut.
::stage <- "waiting"

setTimer(function() {
  if (::stage == "waiting" && told("fill")) {
    ::stage = "full"
    print("filling")
    local reserve = blob(65536)  // what saying so needs, once full
    fill()
    reserve = null
    print("full")
    fill()
  } else if (::stage == "full" && told("release")) {
    letGo()
    ::stage = "let go"
    print("let go")
  }
}, 50, 0)
