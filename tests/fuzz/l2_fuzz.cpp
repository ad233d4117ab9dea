// Relay envelope decoder: every byte string must give an envelope or an error, without reading
// outside the buffer, hanging or allocating without bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <type_traits>
#include <variant>

#include <tarnwick/relay_wire/messages.hpp>

namespace {

// What a decoded envelope holds must be usable: touch every string and row.
std::size_t weigh(const tarnwick::L2Message& message) {
    return std::visit(
        [](const auto& m) -> std::size_t {
            using T = std::decay_t<decltype(m)>;
            std::size_t n = m.symbol.size();
            if constexpr (std::is_same_v<T, tarnwick::SnapshotMessage>) {
                for (const auto* rows : {&m.bids, &m.asks})
                    for (const auto& row : *rows) n += row.side.size() + row.exchange.size();
            }
            return n;
        },
        message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = tarnwick::l2_types::decode_envelope(data, size);
    if (result) {
        // A payload cannot hold more text than its own size.
        if (weigh(result->message) > size) std::abort();
    } else if (result.error().message.empty()) {
        std::abort();  // every failure carries a text
    }
    return 0;
}
