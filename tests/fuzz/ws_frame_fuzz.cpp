// WebSocket frame reader: any byte stream, split anywhere, must give messages or an error,
// without reading outside its buffer, hanging or exceeding the message limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <tarnwick/ws/frame.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte picks the role and how the rest is split into reads.
    const auto role = (data[0] & 1) ? tarnwick::ws_frame::Role::server : tarnwick::ws_frame::Role::client;
    const std::size_t chunk = 1 + (data[0] >> 1);
    constexpr std::size_t max_message = 4096;
    tarnwick::ws_frame::Reader reader(role, max_message);

    std::span<const std::uint8_t> rest(data + 1, size - 1);
    boost::system::error_code error;
    while (!rest.empty() && !error) {
        const std::size_t n = rest.size() < chunk ? rest.size() : chunk;
        reader.append(rest.first(n));
        rest = rest.subspan(n);
        while (auto event = reader.next(error)) {
            if (event->payload.size() > max_message) std::abort();
            volatile std::uint8_t sink = 0;
            for (const std::uint8_t b : event->payload) sink = sink ^ b;
            (void)sink;
        }
    }
    return 0;
}
