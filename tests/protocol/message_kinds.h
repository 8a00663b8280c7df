// The protocol's message types as one list, indexed by Kind: the wire cases name their message by
// Kind, and the decode fuzz target picks one by its first input byte (so the seed corpus made from
// the wire cases keeps its meaning as long as this order holds).
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "protocol/messages.h"

namespace protocol::fixtures {

enum class Kind { request, response, config, empty, metadata, capabilities, telemetry };

using MessageTypes = std::tuple<HTTPRequest, HTTPResponse, PluginConfig, Empty, Metadata,
                                Capabilities, TelemetryConfig>;

inline constexpr std::size_t kKindCount = std::tuple_size_v<MessageTypes>;
static_assert(static_cast<std::size_t>(Kind::telemetry) + 1 == kKindCount);

// Calls `visit(std::type_identity<Message>{})` with the message type of `kind` and returns what it
// returns; every instantiation must return the same type.
template <class Visitor>
decltype(auto) withMessageType(Kind kind, Visitor&& visit) {
  using First = std::type_identity<std::tuple_element_t<0, MessageTypes>>;
  using Result = std::invoke_result_t<Visitor&, First>;
  return [&]<std::size_t... index>(std::index_sequence<index...>)->Result {
    using Entry = Result (*)(Visitor&);
    constexpr std::array<Entry, kKindCount> kTable = {[](Visitor& v) -> Result {
      return v(std::type_identity<std::tuple_element_t<index, MessageTypes>>{});
    }...};
    return kTable.at(static_cast<std::size_t>(kind))(visit);
  }
  (std::make_index_sequence<kKindCount>{});
}

}  // namespace protocol::fixtures
