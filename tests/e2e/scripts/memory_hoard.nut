// What the memory game modes share: a look for a file the test writes into
// the server's working folder, and a hoard that fills the memory the server
// has. While the hoard holds it, the look fails (caught) for want of memory.
::hoard <- null
::tail <- null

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

function letGo() {
  ::hoard = null
  ::tail = null
}
