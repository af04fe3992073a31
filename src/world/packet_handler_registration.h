#pragma once
// Typed registration of client packet handlers: the handler receives its
// packet's record already read, and a packet whose record cannot be read
// (it ends before its last field) never reaches it.
#include <concepts>
#include <type_traits>
#include <utility>

#include "network/packet_registry.h"
#include "network/packets/packet_table.h"

namespace detail {
template <class F>
struct TypedHandlerRecord;
template <class R>
struct TypedHandlerRecord<void (*)(const R&, NetPacketContext&)> {
  using type = R;
};
}  // namespace detail

// Appends `handler` (called as handler(const R&, NetPacketContext&)) under
// the record type's id. Records without fields read nothing, so bytes behind
// their id are ignored.
template <packets::PacketRecord R, class Handler>
  requires std::invocable<Handler&, const R&, NetPacketContext&>
void registerHandler(PacketHandlerRegistry& registry, Handler handler) {
  registry.add(R::id, [handler = std::move(handler)](NetStream& stream, NetPacketContext& context) mutable {
    R record{};
    if (!record.read(stream)) return false;
    handler(static_cast<const R&>(record), context);
    return true;
  });
}

// The same for a plain function, whose parameter names the record type.
template <class R>
void registerHandler(PacketHandlerRegistry& registry, void (*handler)(const R&, NetPacketContext&)) {
  registerHandler<R>(registry, [handler](const R& record, NetPacketContext& context) { handler(record, context); });
}
