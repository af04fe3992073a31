// Who may use /kick. A player picks any name they like, so an admin is
// recognised by name and by the UID of their game client together. The
// server prints every connecting client's UID on the console
// ("MAC: ... Serial: ... UID: ..."). One line per admin, for example:
//   { name = "Lares", uid = "4F2A9C0D1E7B3A55" },
admins <- [
];
