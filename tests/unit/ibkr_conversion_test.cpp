// Conversions of the TWS adapter: share sizes, trade time text, RTVolume VWAP, gateway address;
// and which failed connects try the next client id.

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <tarnwick/tws/ibkr.hpp>

namespace {

using namespace tarnwick;

// size_to_shares truncates toward zero, clamps to the int64_t range and maps NaN to zero. 2^63 is
// exactly a double and one past the maximum, so it clamps to max. 2^63 minus 1024 is the largest
// double below it and converts exactly, and -2^63 is min itself. Infinities clamp like huge finite
// values, and -0.5 truncates to 0.
TEST(IbkrConversion, SizesTruncateTowardZeroSaturateAndMapNanToZero) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        double in;
        std::int64_t out;
    } cases[] = {
        {0.0, 0},
        {150.7, 150},
        {150.0, 150},
        {-150.7, -150},
        {0.9999, 0},
        {-0.5, 0},
        {1e30, max},
        {9223372036854775808.0, max},                  // 2^63, one past the maximum
        {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
        {-9223372036854775808.0, min},
        {-1e30, min},
        {std::numeric_limits<double>::infinity(), max},
        {-std::numeric_limits<double>::infinity(), min},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ibkr::size_to_shares(c.in), c.out) << c.in;
}

// utc_time_of_day formats seconds since the epoch as the UTC hh:mm:ss of that day; it runs under
// three TZ settings to show the local zone does not change the result. 86400 wraps to midnight,
// and -1 gives the last second of the day before. 1765843200 is the midnight before the instant,
// since 1765893909 minus it is 50709 seconds, which is 14:05:09.
TEST(IbkrConversion, TradeTimeIsTheUtcTimeOfDayWhateverTheLocalZone) {
    // 2025-12-16 14:05:09 UTC
    constexpr std::int64_t instant = 1765893909;
    struct Case {
        std::int64_t in;
        const char* out;
    } cases[] = {
        {instant, "14:05:09"},
        {0, "00:00:00"},
        {86399, "23:59:59"},
        {86400, "00:00:00"},
        {1765843200 + 9 * 3600 + 31 * 60 + 5, "09:31:05"},
        {-1, "23:59:59"},
    };
    const char* old_tz = std::getenv("TZ");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old_tz ? old_tz : "";
    for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        setenv("TZ", zone, 1);
        // tzset makes the C library read TZ again; without it the new zone might not take effect.
        tzset();
        for (const auto& c : cases) EXPECT_EQ(ibkr::utc_time_of_day(c.in), c.out) << c.in << " in " << zone;
    }
    // Restores the previous TZ, or its absence, so later tests see the zone they started with.
    if (old_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// rtvolume_vwap splits on semicolons and parses the fifth part as a number only when the whole
// part is one. At least five parts are needed, and an empty part, trailing letters or a leading
// space give nullopt, while a leading plus sign and an exponent are accepted.
TEST(IbkrConversion, RtVolumeVwapIsTheFifthPartWhenItIsANumber) {
    struct Case {
        const char* in;
        std::optional<double> out;
    } cases[] = {
        {"10.5;100;1765893909000;5000;10.42;true", 10.42},
        {"10.5;100;1765893909000;5000;10.42", 10.42},  // five parts are enough
        {";;;;7", 7.0},
        {"10.5;100;1765893909000;5000", std::nullopt},        // four parts
        {"10.5;100;1765893909000;5000;;true", std::nullopt},  // empty fifth part
        {"10.5;100;1765893909000;5000;abc;true", std::nullopt},
        {"10.5;100;1765893909000;5000;10.4x;true", std::nullopt},
        {"10.5;100;1765893909000;5000; 10.4;true", std::nullopt},
        {"", std::nullopt},
        {"+3.5;1;2;3;+3.5", 3.5},
        {"1;2;3;4;1e-3;false", 0.001},
    };
    for (const auto& c : cases) EXPECT_EQ(ibkr::rtvolume_vwap(c.in), c.out) << c.in;
}

TEST(IbkrConversion, GatewayAddressUsesTheDefaultsForFieldsNotSet) {
    ibkr::TwsSettings settings;
    EXPECT_EQ(ibkr::gateway_address(settings), "127.0.0.1:4001");
    settings.host = "10.0.0.5";
    EXPECT_EQ(ibkr::gateway_address(settings), "10.0.0.5:4001");
    settings.port = 7497;
    EXPECT_EQ(ibkr::gateway_address(settings), "10.0.0.5:7497");
    // Assigning a default-constructed record's host brings the address back to the default host,
    // while the port set above stays.
    settings.host = ibkr::TwsSettings{}.host;
    EXPECT_EQ(ibkr::gateway_address(settings), "127.0.0.1:7497");
    // The rest of the record holds the command line's defaults.
    EXPECT_EQ(ibkr::TwsSettings{}.client_id, Args{}.client_id);
    EXPECT_EQ(ibkr::TwsSettings{}.depth_rows, Args{}.ibkr_rows);
}

// The decision rests on the error code, which a context wrapper keeps. Texts containing 326, early
// eof or address in use give no retry when they come with other codes or with no code given.
TEST(IbkrConnectDecision, OnlyATakenClientIdOrAHandshakeCutShortTriesTheNextId) {
    struct Case {
        const char* what;
        Error error;
        bool retry;
    };
    const Case cases[] = {
        {"taken id", Error{ErrorCode::client_id_in_use, "TWS error 326: client id is already in use"}, true},
        {"closed during the handshake", Error{ErrorCode::handshake_closed, "early eof: the gateway closed"}, true},
        {"the same under a context", Error{ErrorCode::client_id_in_use, "TWS error 326"}.context("outer"), true},
        // The texts once used to recognise a clash, in errors of other kinds.
        {"refused on a port that reads 326", Error{ErrorCode::connect_refused, "Failed to connect to 127.0.0.1:13260"},
         false},
        {"another gateway error naming 326",
         Error{"TWS error 200: No security definition has been found for the request 326"}, false},
        {"address already in use", Error{ErrorCode::unspecified, "bind: Address already in use"}, false},
        {"early eof as plain text", Error{"early eof"}, false},
        {"handshake failed otherwise", Error{ErrorCode::handshake_failed, "TWS handshake failed: bad frame"}, false},
        {"bad argument", Error{ErrorCode::bad_argument, "invalid gateway address"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ibkr::retry_with_next_client_id(c.error), c.retry) << c.what;
}

}  // namespace
