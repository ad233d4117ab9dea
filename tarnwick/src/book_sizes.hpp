#pragma once

// Sums of quote sizes. Sizes come from the feed as they are, so a sum saturates at the i64 limits
// instead of overflowing.

#include <cstdint>
#include <limits>

namespace tarnwick::book {

inline std::int64_t add_sizes(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace tarnwick::book
