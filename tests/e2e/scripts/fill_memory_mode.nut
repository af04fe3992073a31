// Fills the memory the server has when told (a file "fill" appears in its
// working folder), holds it, and lets it go when told (a file "release").
// While it holds, only the look for the file asks for memory: it fails
// (caught) until there is memory again.
::hoard <- null
::tail <- null
::stage <- "waiting"

function told(name) {
  try {
    file(name, "r").close()
    return true
  } catch (e) {
    return false
  }
}

// Small values only: what is left when the last fails is next to nothing.
function fill() {
  try {
    while (true) ::hoard = {next = ::hoard, f = function() { return 1 }, a = [1, 2]}
  } catch (e) {}
  try {
    while (true) ::tail = [::tail]
  } catch (e) {}
}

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
    ::hoard = null
    ::tail = null
    ::stage = "let go"
    print("let go")
  }
}, 50, 0)
