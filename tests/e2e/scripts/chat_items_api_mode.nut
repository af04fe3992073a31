// The game mode of chat_items_api_e2e_test.cpp.
addEventHandler("onPlayerMessage", function(pid, text) {
  if (text == "create") {
    print("created " + ItemsGround.create({instance = "itfo_apple", amount = 2, position = {x = 100, y = 0, z = 50}}));
  } else if (text.find("destroy ") == 0) {
    ItemsGround.destroy(text.slice(8).tointeger());
  } else {
    sendMessageToAll(10, 20, 30, "echo " + pid + ": " + text);
  }
});
foreach (name in ["onPlayerDropItem", "onPlayerTakeItem"]) {
  local event = name;
  addEventHandler(event, function(pid, item) {
    print(event + " " + pid + " " + typeof item + " " + item.id + " " + item.instance + " " + item.amount);
  });
}
