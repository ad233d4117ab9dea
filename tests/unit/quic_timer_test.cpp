// When a connection's expiry timer is set again: earlier expiries always, later ones only while
// the armed expiry is near.

#include <chrono>

#include <gtest/gtest.h>

#include "quic/transport.hpp"

namespace {

using tarnwick::quic::detail::expiry_needs_rearm;
using tarnwick::quic::detail::kLazyRearmHorizon;
using TimePoint = boost::asio::steady_timer::time_point;
using namespace std::chrono_literals;

// expiry_needs_rearm(armed, when, now) decides whether to reset the timer. An earlier expiry is
// always set and an unchanged one never is. A later expiry, or none at all (max), is set only
// while the armed expiry is within kLazyRearmHorizon of now, counting exactly at the horizon as
// within, or is already past. A default-constructed TimePoint counts as past.
TEST(QuicExpiryTimer, EarlierExpiriesAreSetLaterOnesOnlyWhileTheArmedOneIsNear) {
    // now sits 1000 s after the clock's epoch so that both the default TimePoint and now - 1ms lie
    // in the past.
    const TimePoint now = TimePoint() + 1000s;
    const TimePoint never = TimePoint::max();
    struct Case {
        const char* what;
        TimePoint armed;
        TimePoint when;
        bool rearm;
    };
    const Case cases[] = {
        {"unchanged", now + 30s, now + 30s, false},
        {"earlier than a far one (an acknowledgement now due)", now + 30s, now + 200us, true},
        {"earlier than a near one", now + 2ms, now + 1ms, true},
        {"a first expiry after none", never, now + 25ms, true},
        {"later than a far one (the idle time-out moving on)", now + 30s, now + 30s + 300us, false},
        {"later than one just past the horizon", now + kLazyRearmHorizon + 1ms, now + 40ms, false},
        {"later than one at the horizon", now + kLazyRearmHorizon, now + 40ms, true},
        {"later than a near one (its wake-up would find nothing)", now + 100us, now + 25ms, true},
        {"later than one already past", now - 1ms, now + 25ms, true},
        {"none any more, the armed one far", now + 30s, never, false},
        {"none any more, the armed one near", now + 1ms, never, true},
        {"a timer never armed", TimePoint(), now + 25ms, true},
    };
    for (const auto& c : cases) EXPECT_EQ(expiry_needs_rearm(c.armed, c.when, now), c.rearm) << c.what;
}

}  // namespace
