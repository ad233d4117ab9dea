/*
 * Exercises the WebSocket frame reader and writer of tarnwick::ws_frame. raw builds frames with
 * append_frame and then overwrites the first header byte, so each test sets FIN, the reserved bits
 * and the opcode directly. read_all feeds a Reader in chunks of a chosen size and drains next()
 * after each append. The tests cover reassembly across any split, the error code of each protocol
 * violation, which close codes are valid, and masked frames sent toward a server.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/websocket/error.hpp>

#include <tarnwick/ws/frame.hpp>

namespace {

namespace ws_frame = tarnwick::ws_frame;
using boost::beast::websocket::error;
using boost::system::error_code;
using ws_frame::Opcode;
using ws_frame::Role;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

/// A frame with every header field under the test's control.
Bytes raw(std::uint8_t first, std::string_view payload, const std::uint8_t* mask = nullptr) {
    Bytes out;
    // append_frame picks the length form and the masking from the payload and the mask, so the
    // length fields always agree with the payload; the binary opcode passed here is replaced on
    // the next line.
    ws_frame::append_frame(out, Opcode::binary, bytes(payload), mask);
    // Byte 0 holds FIN, the three reserved bits and the opcode: for example, 0x82 is a final
    // binary frame and 0x01 is a text frame with more to come.
    out[0] = first;
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One event reduced to its opcode and its payload as text, so that whole sequences compare with
// EXPECT_EQ through the defaulted operator==.
struct Seen {
    Opcode opcode;
    std::string payload;
    bool operator==(const Seen&) const = default;
};

/// Everything the reader makes of `input`, fed `chunk` bytes at a time.
std::pair<std::vector<Seen>, error_code> read_all(const Bytes& input, std::size_t chunk, Role role = Role::client,
                                                  std::size_t max = 1 << 20) {
    // Role::client reads frames as a server sends them, which must be unmasked, while Role::server
    // requires masks. The default limit of 1 << 20 is 1 MiB.
    ws_frame::Reader reader(role, max);
    std::vector<Seen> seen;
    error_code ec;
    // Feeding stops once ec is set, so ec keeps the first failure and the events read before it
    // stay in seen. The last chunk may be short: 10 bytes in chunks of 3 are appended as 3, 3, 3
    // and 1.
    for (std::size_t at = 0; at < input.size() && !ec; at += chunk) {
        const std::size_t n = std::min(chunk, input.size() - at);
        reader.append(std::span<const std::uint8_t>(input.data() + at, n));
        // Drains every event that is complete so far before more bytes arrive, copying each
        // payload into Seen.
        while (auto event = reader.next(ec))
            seen.push_back({event->opcode, std::string(event->payload.begin(), event->payload.end())});
    }
    return {seen, ec};
}

// A fixed mask keeps the masked bytes the same on every run.
const std::uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

TEST(WsFrame, MessagesArriveWholeHoweverTheBytesAreSplit) {
    // 70000 is above 65535, which forces the 8-byte length, while 300 is above 125 and takes the
    // 2-byte form.
    const std::string big(70000, 'x');   // needs the 64-bit length form
    const std::string medium(300, 'm');  // needs the 16-bit length form
    const Bytes input = concat({
        raw(0x82, "first"),
        raw(0x01, "hel"),            // text, not final
        raw(0x89, "are you there"),  // a ping between fragments
        raw(0x00, "lo "),            // continuation
        raw(0x80, "w\xc3\xb6rld"),   // final continuation; UTF-8 split across fragments is fine
        raw(0x82, medium),
        raw(0x82, big),
        raw(0x8a, ""),
        raw(0x82, ""),
    });
    // The ping comes out before the text message it interrupted, because control frames are
    // delivered at once while the fragments "hel", "lo " and the last one are joined into one
    // event.
    const std::vector<Seen> expected{
        {Opcode::binary, "first"}, {Opcode::ping, "are you there"}, {Opcode::text, "hello w\xc3\xb6rld"},
        {Opcode::binary, medium},  {Opcode::binary, big},           {Opcode::pong, ""},
        {Opcode::binary, ""},
    };
    // Chunks of 1 and 3 bytes split headers, extended lengths and payloads in the middle of a
    // field, and input.size() delivers everything in one append.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, input.size()}) {
        SCOPED_TRACE(chunk);
        const auto [seen, ec] = read_all(input, chunk);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(seen, expected);
    }
}

TEST(WsFrame, ProtocolViolationsFailTheReader) {
    const std::string too_long(126, 'p');
    // Both hold a length of 5 in a longer form than needed: a value up to 125 must use the 7-bit
    // field, so both count as bad_size.
    Bytes non_minimal16 = {0x82, 126, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e'};
    Bytes non_minimal64 = {0x82, 127, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e'};
    // huge64 sets the most significant bit of the 64-bit length, which the standard forbids.
    Bytes huge64 = {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0};
    // 0x01000001 is 16777217 bytes, one more than the 16 MiB limit used below, and no payload
    // follows.
    Bytes over_limit = {0x82, 127, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1, header alone
    const std::string split_utf8_bad = "\xe2\x82";                       // truncated sequence at the end

    struct Case {
        const char* name;
        Bytes input;
        error_code expected;
        // The number of events that must come out before the error; it is 0 in every case except
        // the last, which expects one good frame first.
        std::size_t events_before = 0;
    };
    const std::vector<Case> cases{
        {"reserved bit", raw(0xc2, "x"), error::bad_reserved_bits},
        {"unknown opcode", raw(0x83, "x"), error::bad_opcode},
        {"masked frame from a server", raw(0x82, "x", kMask), error::bad_masked_frame},
        {"fragmented ping", raw(0x09, "x"), error::bad_control_fragment},
        {"ping above 125 bytes", raw(0x89, too_long), error::bad_control_size},
        {"continuation with nothing to continue", raw(0x80, "x"), error::bad_continuation},
        {"new message inside a fragmented one", concat({raw(0x02, "a"), raw(0x82, "b")}), error::bad_data_frame},
        {"16-bit length that fits in 7 bits", non_minimal16, error::bad_size},
        {"64-bit length that fits in 16 bits", non_minimal64, error::bad_size},
        {"64-bit length with the top bit set", huge64, error::bad_size},
        {"text that is not UTF-8", raw(0x81, "\xff"), error::bad_frame_payload},
        {"fragmented text ending mid-character", concat({raw(0x01, "ok"), raw(0x80, split_utf8_bad)}),
         error::bad_frame_payload},
        {"close with a one-byte payload", raw(0x88, "\x03"), error::bad_close_size},
        {"close with a reserved code", raw(0x88, std::string("\x03\xed", 2)), error::bad_close_code},  // 1005
        {"close reason that is not UTF-8", raw(0x88, std::string("\x03\xe8\xff", 3)), error::bad_close_payload},
        {"good frame, then a bad one", concat({raw(0x82, "fine"), raw(0xa2, "x")}), error::bad_reserved_bits, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [seen, ec] = read_all(c.input, c.input.size());
        EXPECT_EQ(ec, c.expected) << ec.message();
        EXPECT_EQ(seen.size(), c.events_before);
    }

    // The size limit is enforced on the header, before any payload is buffered.
    const auto [seen, ec] = read_all(over_limit, over_limit.size(), Role::client, 16 * 1024 * 1024);
    EXPECT_EQ(ec, error::message_too_big);
    // The fragments carry 6 and 5 bytes against a limit of 10: each fits alone, but 6 + 5 = 11
    // does not, so the reader counts the whole message.
    const auto [fragments, fragments_ec] =
        read_all(concat({raw(0x02, std::string(6, 'a')), raw(0x80, std::string(5, 'b'))}), 100, Role::client, 10);
    EXPECT_EQ(fragments_ec, error::message_too_big) << "the limit is on the whole message";

    // A failed reader stays failed.
    ws_frame::Reader reader(Role::client, 100);
    reader.append(raw(0xc2, "x"));
    error_code first, second;
    reader.next(first);
    reader.append(raw(0x82, "fine"));
    // The valid frame appended after the failure yields nothing, and next reports the first error
    // again.
    EXPECT_FALSE(reader.next(second).has_value());
    EXPECT_EQ(second, error::bad_reserved_bits);
}

TEST(WsFrame, CloseFramesCarryAValidCodeOrNothing) {
    // Accepted and rejected codes sit on both sides of each boundary: 999/1000, 1003 against
    // 1004–1006, 1014/1015, 2999/3000 and 4999/5000.
    for (const std::uint16_t code : {1000, 1001, 1003, 1007, 1011, 1014, 3000, 4999})
        EXPECT_TRUE(ws_frame::valid_close_code(code)) << code;
    for (const std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000})
        EXPECT_FALSE(ws_frame::valid_close_code(code)) << code;

    // The literal is split because a hex escape would take in the following letters "b" and "e" as
    // more hex digits. An empty close payload and a code followed by a reason both pass.
    const auto [seen, ec] = read_all(concat({raw(0x88, ""), raw(0x88, std::string("\x03\xe9"
                                                                                  "bye",
                                                                                  5))}),
                                     64);
    EXPECT_FALSE(ec);
    EXPECT_EQ(seen, (std::vector<Seen>{{Opcode::close, ""},
                                       {Opcode::close, std::string("\x03\xe9"
                                                                   "bye",
                                                                   5)}}));
}

TEST(WsFrame, WriterAndServerReaderAgreeOnMaskedFrames) {
    Bytes input;
    ws_frame::append_frame(input, Opcode::text, bytes(R"({"action":"subscribe"})"), kMask);
    ws_frame::append_frame(input, Opcode::binary, bytes(std::string(200, '\x7f')), kMask);
    ws_frame::append_frame(input, Opcode::close, bytes("\x03\xe8"), kMask);
    // 0x80 is the mask bit, and 22 is the length of the JSON text, which fits in the 7-bit field.
    EXPECT_EQ(input[1], 0x80 | 22) << "mask bit and 7-bit length";
    // 2 header bytes and a 4-byte mask come before the payload, so its 22 bytes run from offset 6
    // to 28.
    EXPECT_NE(std::string(input.begin() + 6, input.begin() + 28), R"({"action":"subscribe"})") << "payload masked";

    // Chunks of 7 bytes split mask keys and payloads across appends.
    const auto [seen, ec] = read_all(input, 7, Role::server);
    EXPECT_FALSE(ec);
    EXPECT_EQ(seen, (std::vector<Seen>{{Opcode::text, R"({"action":"subscribe"})"},
                                       {Opcode::binary, std::string(200, '\x7f')},
                                       {Opcode::close, "\x03\xe8"}}));

    const auto [unmasked, unmasked_ec] = read_all(raw(0x82, "x"), 8, Role::server);
    EXPECT_EQ(unmasked_ec, error::bad_unmasked_frame) << "a server takes masked frames only";
}

}  // namespace
