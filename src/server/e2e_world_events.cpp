#include "server/e2e_world_events.h"

#include <cstdlib>
#include <string>

#include "foundation/logger.h"
#include "sdk/npc_interface.h"
#include "world/character_manager.h"
#include "world/connection_handlers.h"
#include "world/damage_description.h"
#include "world/ground_items.h"
#include "world/world_events.h"

namespace {

class E2eWorldEvents : public WorldEvents {
 public:
  explicit E2eWorldEvents(Logger& log) : log_(log) {}

  bool onPlayerJoin(int32_t id) override {
    if (auto player = CharacterManager::instance().getPlayer(id)) player->getSdkInterface()->spawn();
    return line("onPlayerJoin", id);
  }
  bool onPlayerChangeHealth(int32_t id, int32_t o, int32_t n) override { return line("onPlayerChangeHealth", id, o, n); }
  bool onPlayerDead(int32_t id, int32_t killer) override { return line("onPlayerDead", id, killer); }
  bool onPlayerDamage(int32_t target, int32_t attacker, DamageDescription& d) override {
    return line("onPlayerDamage", target, attacker, d.damage);
  }
  bool onPlayerMessage(int32_t id, const std::string& text) override { return line("onPlayerMessage", id, text); }
  bool onPlayerCommand(int32_t id, const std::string& c, const std::string& p) override {
    return line("onPlayerCommand", id, c, p);
  }
  bool onPlayerDropItem(int32_t id, const std::shared_ptr<CItemGround>& item) override {
    return line("onPlayerDropItem", id, item->id());
  }
  bool onPlayerTakeItem(int32_t id, const std::shared_ptr<CItemGround>& item) override {
    return line("onPlayerTakeItem", id, item->id());
  }
  bool onPlayerTeleport(int32_t id, const std::string& target) override { return line("onPlayerTeleport", id, target); }
  bool onNpcActionSent(int32_t npc, int32_t type, int32_t action) override {
    return line("onNpcActionSent", npc, type, action);
  }
  bool onNpcActionFinished(int32_t npc, int32_t type, int32_t action, bool success) override {
    return line("onNpcActionFinished", npc, type, action, success ? 1 : 0);
  }
  bool onNpcChangeHostPlayer(int32_t npc, int32_t newHost, int32_t oldHost) override {
    return line("onNpcChangeHostPlayer", npc, newHost, oldHost);
  }

 private:
  static std::string text(const std::string& s) { return loggable(s); }
  static std::string text(int32_t v) { return std::to_string(v); }
  template <class... Args>
  bool line(const char* event, const Args&... args) {
    std::string out = std::string("[e2e] ") + event + "(";
    bool first = true;
    ((out += (first ? "" : ", "), out += text(args), first = false), ...);
    log_.print(out + ")");
    return false;
  }

  Logger& log_;
};

}  // namespace

void installE2eWorldEvents(Logger& log) {
  const char* flag = std::getenv("HARROWMERE_E2E_EVENTS");
  if (!flag || !*flag) return;
  static E2eWorldEvents events(log);
  setWorldEvents(&events);
}
