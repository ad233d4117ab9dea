/*
 * Checks find_utf8_fault and valid_utf8 against hand-built byte strings, and valid_utf8 must agree
 * with whether a fault is reported. Each case gives the offset up to which the text is well formed
 * and the length of the broken sequence found there. The cases cover each encoding width,
 * overlongs, surrogates, values above the highest scalar, leads above F4, text cut short at its
 * end, and faults after or inside an ASCII run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <tarnwick/utf8.hpp>

namespace {

using tarnwick::find_utf8_fault;
using tarnwick::valid_utf8;

struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> valid_up_to;  // nothing: well formed
    // The count of bytes taken before the sequence broke. E2 82 followed by "(" gives 2, a bad
    // lead gives 1, and text ending mid-sequence gives 0.
    std::size_t length = 0;
};

TEST(Utf8, FaultsAreFoundWhereTheyStartWithTheBadSequenceLength) {
    const std::string ascii_run(20, 'a');  // longer than the eight-byte ASCII stride
    const std::vector<Case> cases = {
        {"empty", "", std::nullopt},
        {"ASCII", "hello, world", std::nullopt},
        {"every width", "\x24\xc2\xa2\xe2\x82\xac\xf0\x90\x8d\x88", std::nullopt},
        {"highest scalar", "\xf4\x8f\xbf\xbf", std::nullopt},
        {"last before surrogates", "\xed\x9f\xbf", std::nullopt},
        {"lone continuation", "ab\x80", 2, 1},
        {"invalid lead byte", "\xff", 0, 1},
        {"overlong two bytes", "\xc0\x80", 0, 1},
        {"overlong three bytes", "\xe0\x80\x80", 0, 1},
        {"overlong four bytes", "\xf0\x80\x80\x80", 0, 1},
        {"surrogate", "\xed\xa0\x80", 0, 1},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 1},
        {"lead above F4", "\xf5\x80\x80\x80", 0, 1},
        {"third byte bad", "x\xe2\x82(", 1, 2},
        {"fourth byte bad", "\xf0\x9f\x98(", 0, 3},
        {"cut after the lead", "ok\xe2", 2, 0},
        {"cut after two of three", "\xe2\x82", 0, 0},
        {"cut after three of four", "\xf0\x9f\x98", 0, 0},
        {"bad byte before the end wins", "\xe2(", 0, 1},
        {"fault after an ASCII run", ascii_run + "\xfe", 20, 1},
        {"fault inside an ASCII stride",
         "abc\x80"
         "defghijk",
         3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fault = find_utf8_fault(c.text);
        EXPECT_EQ(valid_utf8(c.text), !c.valid_up_to.has_value());
        // ASSERT stops the case here, so the fault's fields are never read from an empty optional.
        ASSERT_EQ(fault.has_value(), c.valid_up_to.has_value());
        if (!fault) continue;
        EXPECT_EQ(fault->valid_up_to, *c.valid_up_to);
        EXPECT_EQ(fault->length, c.length);
    }
}

}  // namespace
