#include "world/connection_handlers.h"

#include <exception>
#include <new>

#include "foundation/exception_text.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "network/net_commands.h"
#include "network/packets/character_packets.h"
#include "world/after_change.h"
#include "world/character_manager.h"
#include "world/daedalus_registry.h"
#include "world/packet_handler_registration.h"
#include "world/remote_player.h"
#include "world/world_events.h"
#include "world/world_services.h"

namespace {
constexpr int32_t kGreen = 10;
constexpr int32_t kLightRed = 12;
constexpr size_t kTokenChars = 32;

// Runs a step that must not keep those after it from running: its failure
// is kept (the first one) for the caller to throw once they have run.
template <class Step>
void runKeeping(std::exception_ptr& failure, Step&& step) {
  try {
    step();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}
}  // namespace

std::string loggable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '?';
  }
  return out;
}

bool sendConnectionResult(Network& network, const PacketConnectionResult& result, Network::Priority priority,
                          Network::Reliability reliability, uint8_t channel, const netkit::SystemAddress& to) {
  NetStream s;
  packets::writePacket(s, result);
  return network.send(s, priority, reliability, channel, to);
}

ConnectionHandlers::ConnectionHandlers(Network& network, ConnectionServices& services, Logger& log)
    : network_(network), services_(services), log_(log) {}

void ConnectionHandlers::handleNewIncomingConnection(NetPacketContext& ctx) {
  log_.print(ColoredString("[net] Incoming connection from: " + ctx.sender.toString(), kGreen));
}

bool ConnectionHandlers::reply(const PacketConnectionResult& result, const packets::Delivery& d,
                               const NetPacketContext& ctx) {
  return sendConnectionResult(network_, result, d.priority, d.reliability, d.channel, ctx.sender);
}

void ConnectionHandlers::giveUp(std::string_view before, std::string_view name, const NetPacketContext& ctx) {
  log_.errorFixed({before, name, " could not join (", caughtExceptionText(), "); the connection is closed"});
  network_.disconnect(ctx.sender);
}

void ConnectionHandlers::refuse(uint8_t result, const NetPacketContext& ctx) {
  PacketConnectionResult answer;
  answer.result = result;
  reply(answer, packets::delivery::kConnectionRefused, ctx);
  network_.disconnect(ctx.sender);
}

bool ConnectionHandlers::receiveConnectionHandshake(NetStream& stream, NetPacketContext& ctx) {
  PacketConnectionHandshake h;
  try {
    if (!h.read(stream)) return false;
  } catch (...) {
    giveUp("A client at ", netkit::AddressText(ctx.sender).view(), ctx);
    return true;
  }
  handleConnectionHandshake(h, ctx);
  return true;
}

void ConnectionHandlers::handleConnectionHandshake(const PacketConnectionHandshake& h, NetPacketContext& ctx) {
  // A step that fails (memory short) leaves the slot as it was before, and
  // the client learns it from its connection's close: it never waits for an
  // answer that is not coming.
  try {
    answerHandshake(h, ctx);
  } catch (...) {
    giveUp("", h.name, ctx);
  }
}

void ConnectionHandlers::answerHandshake(const PacketConnectionHandshake& h, const NetPacketContext& ctx) {
  const std::string name = loggable(h.name);
  if (h.protocolVersion != PacketConnectionHandshake::kProtocolVersion || h.clientBuild < services_.minimalBuild()) {
    log_.print(ColoredString(name + " using incorrect version", kLightRed));
    refuse(PacketConnectionResult::kWrongVersion, ctx);
    return;
  }

  if (const auto ban = services_.findBan(BanQuery{h.name, ctx.sender.ipText(), h.mac, h.serial, h.uid})) {
    log_.print(ColoredString(name + " is already banned", kLightRed));
    PacketConnectionResult answer;
    answer.result = PacketConnectionResult::kBanned;
    answer.banned.expiry = ban->expiry;
    answer.banned.reason = ban->reason;
    reply(answer, packets::delivery::kConnectionRefused, ctx);
    network_.disconnect(ctx.sender);
    return;
  }

  // Connections still handshaking or downloading do not count.
  if (static_cast<uint32_t>(CharacterManager::instance().playerCount()) >= services_.maxSlots()) {
    log_.print(ColoredString(name + " tried to join to full server and was disconnected", kLightRed));
    refuse(PacketConnectionResult::kRefused, ctx);
    return;
  }

  log_.print(ColoredString("[net] " + name + " has connected from: " + ctx.sender.toString(), kGreen));
  log_.print(ColoredString("MAC: " + loggable(h.mac) + " Serial: " + loggable(h.serial) + " UID: " + loggable(h.uid),
                           kGreen));

  NetClientInfo info{h.name, randomString(kTokenChars), h.mac, h.serial, h.uid};
  PacketConnectionResult answer;
  answer.result = PacketConnectionResult::kAccepted;
  answer.accepted.hostName = services_.hostName();
  answer.accepted.downloadToken = info.downloadToken;
  if (std::string url = services_.downloaderUrl(); !url.empty()) {
    answer.accepted.flags |= PacketConnectionAccepted::kHasDownloaderUrl;
    answer.accepted.downloaderUrl = std::move(url);
  }
  if (std::string group = services_.downloaderGroup(); !group.empty()) {
    answer.accepted.flags |= PacketConnectionAccepted::kHasDownloaderGroup;
    answer.accepted.downloaderGroup = std::move(group);
  }

  // A slot is taken while it is patching and while it holds a joined player
  // (a joined player's information was already emptied).
  if (CharacterManager::instance().get(ctx.slot()) || !network_.setClientInfo(ctx.sender, info)) {
    answer.result = PacketConnectionResult::kRefused;
    reply(answer, packets::delivery::kConnectionAccepted, ctx);
    network_.disconnect(ctx.sender);
    log_.print(ColoredString("[net] " + name + " disconnected due to pending connection limit", kLightRed));
    return;
  }
  // The token opens downloads only once it belongs to stored information;
  // both go again when the answer cannot be queued.
  try {
    services_.addDownloadToken(info.downloadToken);
    if (!reply(answer, packets::delivery::kConnectionAccepted, ctx)) throw std::bad_alloc();
  } catch (...) {
    network_.clearClientInfo(ctx.sender);
    services_.removeDownloadToken(info.downloadToken);
    throw;
  }
}

void ConnectionHandlers::handleInitStateRequest(const PacketInitStateClient&, NetPacketContext& ctx) {
  NetClientInfo* info = network_.getClientInfo(ctx.sender);
  if (!info) return;
  // A client without its initial state would wait for it as long as it
  // stays: a step that fails (memory short) closes the connection, whose
  // end then finds the slot patching, as it was.
  try {
    if (const auto revision = services_.finishDownload(info->downloadToken)) info->contentRevision = *revision;
    printNamed("[net] ", info->name, " has finished patching state.", kGreen);

    PacketInitState state;
    state.playerId = ctx.slot();
    state.maxSlots = services_.maxSlots();
    services_.fillInitState(state);
    NetStream s;
    packets::writePacket(s, state);
    if (!network_.send(s, netkit::LOW_PRIORITY, netkit::RELIABLE, packets::kChannelGame, ctx.sender))
      throw std::bad_alloc();
  } catch (...) {
    giveUp("", info->name, ctx);
  }
}

void ConnectionHandlers::printNamed(const char* before, const std::string& name, const char* after, int32_t colour) {
  try {
    log_.print(ColoredString(before + loggable(name) + after, colour));
  } catch (...) {
    log_.printFixed({before, name, after});
  }
}

void ConnectionHandlers::takeOut(RemotePlayer& player) {
  std::exception_ptr failure;
  if (CharacterStreaming* streamer = worldServices().streamer)
    runKeeping(failure, [&] { streamer->remove(player, network_, false); });
  runKeeping(failure, [&] { player.sendDestroy(); });
  CharacterManager::instance().remove(player.id);
  if (failure) std::rethrow_exception(failure);
}

void ConnectionHandlers::handleConnectionReady(const PacketConnectionReady&, NetPacketContext& ctx) {
  const NetClientInfo* info = network_.getClientInfo(ctx.sender);
  if (!info) return;
  CharacterManager& characters = CharacterManager::instance();
  std::shared_ptr<RemotePlayer> player;
  // The player is whole before anyone hears of its join. A step that fails
  // (memory short) undoes those before it, and the connection is closed:
  // its information stays until its end, as a patching client's does, so
  // that the end finds the slot's state as it was before the ready message.
  try {
    // A ready client needs no downloads any more.
    const uint64_t contentRevision = services_.finishDownload(info->downloadToken).value_or(info->contentRevision);
    player = characters.createPlayer(ctx.sender, DaedalusRegistry::findNpc("PC_HERO"));
    if (!player) {
      network_.clearClientInfo(ctx.sender);
      return;
    }
    player->setName(info->name);
    player->setWorld(services_.world());
    player->setClientInfo(ClientInfo{info->mac, info->serial, info->uid});

    player->sendCreate();
    services_.addToStreamer(player);
    // What its download lacks, before onPlayerJoin: what the join's handlers
    // send it meets the client scripts as they are now.
    services_.sendChangedScripts(contentRevision, *player);
    // What its join's and its leave's events need, last: the game mode hears
    // of both once it is in, or the join is undone before anyone heard of it.
    worldEvents().holdPlayerEvents(player->id);
  } catch (...) {
    // Out whatever the undoing meets: what it could not tell the others is
    // lost with the memory.
    if (player) worldEvents().releasePlayerEvents(player->id);
    if (player && characters.holds(*player)) {
      try {
        takeOut(*player);
      } catch (...) {
      }
    }
    giveUp("", info->name, ctx);
    return;
  }
  printNamed("", info->name, " joined to the server", kGreen);
  network_.clearClientInfo(ctx.sender);
  worldEvents().onPlayerJoin(player->id);
}

void ConnectionHandlers::handleDisconnect(NetPacketContext& ctx) {
  CharacterManager& characters = CharacterManager::instance();
  const int32_t slot = ctx.slot();
  if (auto player = characters.getPlayer(slot)) {
    static constexpr const char* kLines[] = {" disconnected from the server", " lost connection with the server",
                                             " was crashed"};
    const DisconnectReason reason = ctx.id == netkit::kDisconnectionNotification ? DISCONNECTED
                                    : ctx.id == netkit::kConnectionLost        ? LOST_CONNECTION
                                                                               : HAS_CRASHED;
    printNamed("", player->name, kLines[reason], kLightRed);
    // The game mode hears of it (its memory was held at the join); a raise
    // that fails all the same is said with the player named.
    afterChange("Raising onPlayerDisconnect for ", player->name,
                [&] { worldEvents().onPlayerDisconnect(slot, reason); });
    // The player leaves the manager and the streamer whatever fails on the
    // way (memory short), so that its slot takes the next player; the
    // failure is thrown once it is out.
    std::exception_ptr failure;
    // A handler may have removed the player already.
    if (characters.holds(*player)) runKeeping(failure, [&] { takeOut(*player); });
    // After a crash report the connection stays open: the network thread
    // must stop relaying for a player that no longer exists.
    if (reason == HAS_CRASHED)
      runKeeping(failure, [&] { network_.postCommand(std::make_shared<NetUnspawnPlayerCommand>(slot)); });
    if (failure) std::rethrow_exception(failure);
    return;
  }
  const NetClientInfo* info = network_.getClientInfo(ctx.sender);
  if (!info) return;
  printNamed("[net] ", info->name, " lost connection with the server", kLightRed);
  // The slot is free for the next client whatever fails (memory short).
  std::exception_ptr failure;
  runKeeping(failure, [&] { services_.removeDownloadToken(info->downloadToken); });
  network_.clearClientInfo(ctx.sender);
  if (failure) std::rethrow_exception(failure);
}

void ConnectionHandlers::handleHeartbeat(NetPacketContext& ctx) {
  auto player = CharacterManager::instance().getPlayer(ctx.slot());
  if (!player) return;
  if (player->speedHack.isTripped()) return;
  // Judged by when the packet arrived, not when this tick got to it.
  if (player->speedHack.report(ctx.receivedAt)) worldEvents().onPlayerUseCheat(player->id, AC_SPEED_HACK);
}

void registerConnectionHandlers(PacketHandlerRegistry& registry, ConnectionHandlers& h) {
  auto plain = [&h](void (ConnectionHandlers::*fn)(NetPacketContext&)) {
    return [&h, fn](NetStream&, NetPacketContext& ctx) {
      (h.*fn)(ctx);
      return true;
    };
  };
  registry.add(packets::kNewIncomingConnection, plain(&ConnectionHandlers::handleNewIncomingConnection));
  registry.add(packets::kDisconnectionNotification, plain(&ConnectionHandlers::handleDisconnect));
  registry.add(packets::kConnectionLost, plain(&ConnectionHandlers::handleDisconnect));
  registry.add(packets::kCrashReport, plain(&ConnectionHandlers::handleDisconnect));
  registry.add(PacketConnectionHandshake::id,
               [&h](NetStream& s, NetPacketContext& ctx) { return h.receiveConnectionHandshake(s, ctx); });
  registerHandler<PacketInitStateClient>(
      registry, [&h](const PacketInitStateClient& p, NetPacketContext& ctx) { h.handleInitStateRequest(p, ctx); });
  registerHandler<PacketConnectionReady>(
      registry, [&h](const PacketConnectionReady& p, NetPacketContext& ctx) { h.handleConnectionReady(p, ctx); });
}

void registerCheatHandler(PacketHandlerRegistry& registry, ConnectionHandlers& h) {
  registry.add(packets::kHeartbeat, [&h](NetStream&, NetPacketContext& ctx) {
    h.handleHeartbeat(ctx);
    return true;
  });
}
