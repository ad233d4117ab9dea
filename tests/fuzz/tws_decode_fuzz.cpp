// Fuzzes the TWS frame splitter and message decoder: any byte stream must split and decode into
// messages or errors without crashing, reading out of bounds or allocating beyond the input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <tws/codec.hpp>

namespace {

constexpr int versions[] = {100, 110, 146, 149, 153, 163, 164, 166, 176};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick::tws;
    if (size == 0) return 0;
    const int server_version = versions[data[0] % (sizeof versions / sizeof versions[0])];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The input as one payload.
    (void)decode_message(server_version, rest);
    (void)decode_server_hello(rest);

    // The input as a stream of frames, with a small cap so that the length check is exercised.
    for (;;) {
        auto split = split_frame(rest, 4096);
        if (!split || !split->payload) break;
        (void)decode_message(server_version, *split->payload);
        rest.remove_prefix(split->consumed);
    }
    return 0;
}
