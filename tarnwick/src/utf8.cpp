#include <tarnwick/utf8.hpp>

#include <cstdint>
#include <cstring>

namespace tarnwick {

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) noexcept {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    const auto* p = begin;
    auto fault = [&](std::size_t length) { return Utf8Fault{static_cast<std::size_t>(p - begin), length}; };
    while (p < end) {
        // ASCII runs eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t more;
        unsigned low = 0x80, high = 0xbf;  // allowed range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            if (c == 0xe0)
                low = 0xa0;  // no overlong forms
            else if (c == 0xed)
                high = 0x9f;  // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            if (c == 0xf0)
                low = 0x90;
            else if (c == 0xf4)
                high = 0x8f;  // nothing above U+10FFFF
        } else {
            return fault(1);
        }
        // Each byte is judged as soon as it is there, so a bad byte wins over a missing one.
        for (std::size_t i = 1; i <= more; ++i) {
            if (p + i == end) return fault(0);
            const unsigned next = p[i];
            const bool fits = i == 1 ? next >= low && next <= high : (next & 0xc0) == 0x80;
            if (!fits) return fault(i);
        }
        p += more + 1;
    }
    return std::nullopt;
}

bool valid_utf8(std::string_view text) noexcept { return !find_utf8_fault(text).has_value(); }

}  // namespace tarnwick
