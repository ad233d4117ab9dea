// Decoder of the relay's MessagePack envelopes.
//
// The payload comes straight from the network. One pass over the envelope map steps over every
// key and value with explicit bounds checks (`step`, and `walk_value` for nested containers:
// every length and element count is checked against the bytes that remain, with 64-bit
// arithmetic, iteratively and in time linear in the payload), noting where the value of each
// known key starts; keys may come in any order, "type" included. Only values checked this way
// reach the msgpuck decoding calls, which do no bounds checks of their own. The kind is then
// resolved and its fields decoded from the noted positions. Nothing is allocated except the
// strings and snapshot rows the envelope owns. Bytes after the envelope map are ignored.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <msgpuck.h>

#include <tarnwick/relay_wire/messages.hpp>
#include <tarnwick/utf8.hpp>

namespace tarnwick::l2_types {
namespace {

// ---- bounded structural walk ------------------------------------------------------------------

std::uint64_t load_be(const unsigned char* p, int bytes) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Layout of the markers 0xc0..0xdf: how many big-endian length/count bytes follow the marker,
// how many fixed bytes follow those (besides a length's payload), and what the count counts.
enum class Counts : std::uint8_t { bytes, elements, pairs, invalid };
struct Marker {
    std::uint8_t length_bytes;
    std::uint8_t fixed;
    Counts counts;
};
constexpr Marker markers[32] = {
    {0, 0, Counts::bytes},     // c0 nil
    {0, 0, Counts::invalid},   // c1 never used
    {0, 0, Counts::bytes},     // c2 false
    {0, 0, Counts::bytes},     // c3 true
    {1, 0, Counts::bytes},     // c4 bin 8
    {2, 0, Counts::bytes},     // c5 bin 16
    {4, 0, Counts::bytes},     // c6 bin 32
    {1, 1, Counts::bytes},     // c7 ext 8 (length, type byte, data)
    {2, 1, Counts::bytes},     // c8 ext 16
    {4, 1, Counts::bytes},     // c9 ext 32
    {0, 4, Counts::bytes},     // ca float 32
    {0, 8, Counts::bytes},     // cb float 64
    {0, 1, Counts::bytes},     // cc uint 8
    {0, 2, Counts::bytes},     // cd uint 16
    {0, 4, Counts::bytes},     // ce uint 32
    {0, 8, Counts::bytes},     // cf uint 64
    {0, 1, Counts::bytes},     // d0 int 8
    {0, 2, Counts::bytes},     // d1 int 16
    {0, 4, Counts::bytes},     // d2 int 32
    {0, 8, Counts::bytes},     // d3 int 64
    {0, 2, Counts::bytes},     // d4 fixext 1 (type byte, data)
    {0, 3, Counts::bytes},     // d5 fixext 2
    {0, 5, Counts::bytes},     // d6 fixext 4
    {0, 9, Counts::bytes},     // d7 fixext 8
    {0, 17, Counts::bytes},    // d8 fixext 16
    {1, 0, Counts::bytes},     // d9 str 8
    {2, 0, Counts::bytes},     // da str 16
    {4, 0, Counts::bytes},     // db str 32
    {2, 0, Counts::elements},  // dc array 16
    {4, 0, Counts::elements},  // dd array 32
    {2, 0, Counts::pairs},     // de map 16
    {4, 0, Counts::pairs},     // df map 32
};

// Advances `cursor` over one complete value, or returns false (cursor unchanged) when the value
// is malformed or does not fit before `end`.
bool walk_value(const char*& cursor, const char* end) noexcept {
    auto p = reinterpret_cast<const unsigned char*>(cursor);
    const auto e = reinterpret_cast<const unsigned char*>(end);
    std::uint64_t pending = 1;  // values still to walk; each takes at least one byte
    while (pending > 0) {
        if (p >= e) return false;
        const unsigned c = *p++;
        --pending;
        std::uint64_t skip = 0;      // bytes after the marker
        std::uint64_t children = 0;  // nested values
        if (c <= 0x7f || c >= 0xe0) {
            // positive or negative fixint: the marker is the whole value
        } else if (c <= 0x8f) {
            children = 2 * std::uint64_t(c & 0x0f);
        } else if (c <= 0x9f) {
            children = c & 0x0f;
        } else if (c <= 0xbf) {
            skip = c & 0x1f;
        } else {
            const Marker m = markers[c - 0xc0];
            if (m.counts == Counts::invalid) return false;
            if (e - p < m.length_bytes) return false;
            const std::uint64_t n = load_be(p, m.length_bytes);
            p += m.length_bytes;
            switch (m.counts) {
                case Counts::elements: children = n; break;
                case Counts::pairs: children = 2 * n; break;
                default: skip = n + m.fixed; break;  // n is 0 without length bytes
            }
        }
        if (std::uint64_t(e - p) < skip) return false;
        p += skip;
        pending += children;
        if (pending > std::uint64_t(e - p)) return false;  // cannot all fit
    }
    cursor = reinterpret_cast<const char*>(p);
    return true;
}

// Short texts (names, codes, times) are nearly always ASCII: one OR over the bytes settles them.
inline bool text_is_utf8(std::string_view text) noexcept {
    if (text.size() <= 32) {
        unsigned bits = 0;
        for (const char c : text) bits |= static_cast<unsigned char>(c);
        if (bits < 0x80) return true;
    }
    return tarnwick::valid_utf8(text);
}

// ---- known keys -------------------------------------------------------------------------------

enum Key : std::uint8_t {
    k_seq,
    k_type,
    k_symbol,
    k_position,
    k_operation,
    k_side,
    k_price,
    k_size,
    k_exchange,
    k_time,
    k_total_volume,
    k_vwap,
    k_long_name,
    k_industry,
    k_category,
    k_bids,
    k_asks,
    k_message,
    k_limit_up,
    k_limit_down,
    k_indicator,
    k_count,
    k_none = k_count,
};

constexpr std::array<std::string_view, k_count> key_names = {
    "seq",      "type",     "symbol", "position",     "operation", "side",       "price",
    "size",     "exchange", "time",   "total_volume", "vwap",      "long_name",  "industry",
    "category", "bids",     "asks",   "message",      "limit_up",  "limit_down", "indicator",
};

// Equality of a name with a literal of the same length, compared as whole words: the length is
// known wherever this is inlined, so every compare stays a few integer compares (a general
// string compare of an odd length is a library call).
[[gnu::always_inline]] constexpr bool same_text(std::string_view name, std::string_view literal) noexcept {
    if (std::is_constant_evaluated()) return name == literal;
    const std::size_t n = literal.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, name.data() + i, 8);
        std::memcpy(&b, literal.data() + i, 8);
        if (a != b) return false;
    }
    if (i + 4 <= n) {
        std::uint32_t a, b;
        std::memcpy(&a, name.data() + i, 4);
        std::memcpy(&b, literal.data() + i, 4);
        if (a != b) return false;
        i += 4;
    }
    for (; i < n; ++i)
        if (name[i] != literal[i]) return false;
    return true;
}

constexpr Key lookup_key(std::string_view name) noexcept {
    // By length first, then fixed-size compares.
    auto is = [name](std::string_view literal) { return same_text(name, literal); };
    switch (name.size()) {
        case 3: return is("seq") ? k_seq : k_none;
        case 4:
            if (is("type")) return k_type;
            if (is("side")) return k_side;
            if (is("size")) return k_size;
            if (is("time")) return k_time;
            if (is("vwap")) return k_vwap;
            if (is("bids")) return k_bids;
            if (is("asks")) return k_asks;
            return k_none;
        case 5: return is("price") ? k_price : k_none;
        case 6: return is("symbol") ? k_symbol : k_none;
        case 7: return is("message") ? k_message : k_none;
        case 8:
            if (is("position")) return k_position;
            if (is("exchange")) return k_exchange;
            if (is("industry")) return k_industry;
            if (is("category")) return k_category;
            if (is("limit_up")) return k_limit_up;
            return k_none;
        case 9:
            if (is("operation")) return k_operation;
            if (is("long_name")) return k_long_name;
            if (is("indicator")) return k_indicator;
            return k_none;
        case 10: return is("limit_down") ? k_limit_down : k_none;
        case 12: return is("total_volume") ? k_total_volume : k_none;
        default: return k_none;
    }
}

constexpr bool every_key_is_found() {
    for (std::uint8_t k = 0; k < k_count; ++k)
        if (lookup_key(key_names[k]) != Key(k)) return false;
    return true;
}
static_assert(every_key_is_found());

constexpr std::array<std::string_view, 7> kind_names = {"depth",    "trade",        "rt_volume", "contract_info",
                                                        "snapshot", "depth_status", "luld"};
constexpr std::size_t k_no_kind = kind_names.size();

// The kind's index, or `k_no_kind`; by length first, like `lookup_key`: every envelope names one.
constexpr std::size_t lookup_kind(std::string_view name) noexcept {
    auto is = [name](std::string_view literal) { return same_text(name, literal); };
    switch (name.size()) {
        case 4: return is("luld") ? 6 : k_no_kind;
        case 5:
            if (is("depth")) return 0;
            if (is("trade")) return 1;
            return k_no_kind;
        case 8: return is("snapshot") ? 4 : k_no_kind;
        case 9: return is("rt_volume") ? 2 : k_no_kind;
        case 12: return is("depth_status") ? 5 : k_no_kind;
        case 13: return is("contract_info") ? 3 : k_no_kind;
        default: return k_no_kind;
    }
}

constexpr bool every_kind_is_found() {
    for (std::size_t i = 0; i < kind_names.size(); ++i)
        if (lookup_kind(kind_names[i]) != i) return false;
    return lookup_kind("dept") == k_no_kind && lookup_kind("depths") == k_no_kind;
}
static_assert(every_kind_is_found());

// Which known keys a map holds, which of them more than once, and where their values start.
struct Slots {
    std::uint32_t present = 0;               // one bit per key
    std::uint32_t duplicated = 0;            // keys seen more than once
    std::array<const char*, k_count> value;  // set where `present` has the key's bit

    const char* get(Key k) const { return (present >> k) & 1 ? value[k] : nullptr; }
};

template <class... Keys>
constexpr std::uint32_t mask(Keys... keys) {
    return ((std::uint32_t(1) << keys) | ...);
}

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

std::string describe(const char* p) {
    switch (mp_typeof(*p)) {
        case MP_NIL: return "unit value";
        case MP_UINT: {
            const char* q = p;
            return "integer `" + std::to_string(mp_decode_uint(&q)) + "`";
        }
        case MP_INT: {
            const char* q = p;
            return "integer `" + std::to_string(mp_decode_int(&q)) + "`";
        }
        case MP_STR: return "string";
        case MP_BIN: return "byte array";
        case MP_ARRAY: return "sequence";
        case MP_MAP: return "map";
        case MP_BOOL: return "boolean";
        case MP_FLOAT:
        case MP_DOUBLE: return "floating point";
        case MP_EXT: return "extension";
    }
    return "value";
}

// Integer in either MessagePack family: non-negative values as unsigned, negative ones as signed.
struct Integer {
    bool negative = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;

    std::string text() const { return negative ? std::to_string(signed_value) : std::to_string(unsigned_value); }
};

class Decoder {
public:
    explicit Decoder(const char* end) : end_(end) {}

    std::string error;

    // Notes where the value of each known key of a map starts; `p` is at the map's marker. Every
    // key and value is checked to lie inside the payload as it is passed, so the values noted
    // can be decoded without further bounds checks.
    bool index_map(const char*& p, Slots& slots) {
        const unsigned c = static_cast<unsigned char>(*p);
        const std::ptrdiff_t header = c == 0xde ? 3 : c == 0xdf ? 5 : 1;
        if (end_ - p < header) return malformed();
        const std::uint32_t n = mp_decode_map(&p);
        for (std::uint32_t i = 0; i < n; ++i) {
            const char* name = nullptr;
            std::uint32_t len = 0;
            if (p >= end_) return malformed();
            const unsigned marker = static_cast<unsigned char>(*p);
            if (marker >= 0xa0 && marker <= 0xbf) {  // fixstr, the usual key
                len = marker & 0x1f;
                if (end_ - p <= std::ptrdiff_t(len)) return malformed();
                name = p + 1;
                p += 1 + len;
            } else {
                const char* key_at = p;
                if (!step(p)) return malformed();
                const auto type = mp_typeof(*key_at);
                if (type == MP_STR || type == MP_BIN) name = mp_decode_strbin(&key_at, &len);
            }
            const char* value_at = p;
            if (!step(p)) return malformed();
            if (!name) continue;  // not a name: an unknown key
            const Key key = lookup_key(std::string_view(name, len));
            if (key == k_none) continue;
            const std::uint32_t bit = std::uint32_t(1) << key;
            if (slots.present & bit) {
                slots.duplicated |= bit;
            } else {
                slots.present |= bit;
                slots.value[key] = value_at;
            }
        }
        return true;
    }

    bool malformed() { return fail("invalid MessagePack: truncated or malformed data"); }

    bool no_duplicates(const Slots& slots, std::uint32_t keys) {
        const std::uint32_t twice = slots.duplicated & keys;
        if (twice == 0) return true;
        return fail("duplicate field " + quoted(key_names[std::countr_zero(twice)]));
    }

    // Required fields: missing is an error. Optional ones keep `out` as it is when absent.
    bool str(const Slots& s, Key k, std::string& out, bool required = true) {
        if (!s.get(k)) return !required || missing(k);
        const char* p = s.get(k);
        return read_string(p, out, key_names[k]);
    }
    bool f64(const Slots& s, Key k, double& out) {
        if (!s.get(k)) return missing(k);
        const char* p = s.get(k);
        return read_f64(p, out, key_names[k]);
    }
    bool i32(const Slots& s, Key k, std::int32_t& out) {
        if (!s.get(k)) return missing(k);
        const char* p = s.get(k);
        return read_i32(p, out, key_names[k]);
    }
    bool i64(const Slots& s, Key k, std::int64_t& out) {
        if (!s.get(k)) return missing(k);
        const char* p = s.get(k);
        return read_i64(p, out, key_names[k]);
    }
    bool u64(const Slots& s, Key k, std::uint64_t& out) {
        if (!s.get(k)) return missing(k);
        const char* p = s.get(k);
        Integer v;
        if (!read_integer(p, v, "u64", key_names[k])) return false;
        if (v.negative) return invalid_value(v, "u64", key_names[k]);
        out = v.unsigned_value;
        return true;
    }
    bool optional_string(const Slots& s, Key k, std::optional<std::string>& out) {
        if (!s.get(k)) return true;
        const char* p = s.get(k);
        if (mp_typeof(*p) == MP_NIL) return true;
        return read_string(p, out.emplace(), key_names[k]);
    }
    bool entries(const Slots& s, Key k, std::vector<SnapshotEntry>& out) {
        if (!s.get(k)) return missing(k);
        const char* p = s.get(k);
        if (mp_typeof(*p) != MP_ARRAY) return invalid_type(p, "a sequence", key_names[k]);
        const std::uint32_t n = mp_decode_array(&p);
        // The count is bounded by the payload (the walk checked it), and a well-formed row takes
        // at least five bytes, so this never reserves more than the payload can fill.
        out.reserve(std::min<std::uint64_t>(n, std::uint64_t(end_ - p) / 5));
        for (std::uint32_t i = 0; i < n; ++i)
            if (!entry(p, out.emplace_back())) return false;
        return true;
    }

    // The kind named by the value of "type": a name or its index.
    bool kind(const char* p, std::size_t& index) {
        const auto type = mp_typeof(*p);
        if (type == MP_STR || type == MP_BIN) {
            std::uint32_t len = 0;
            const char* text = mp_decode_strbin(&p, &len);
            const std::string_view name(text, len);
            if (const std::size_t found = lookup_kind(name); found != k_no_kind) {
                index = found;
                return true;
            }
            if (!text_is_utf8(name)) return fail("invalid value: byte array, expected a UTF-8 string (field `type`)");
            std::string shown(name.substr(0, 64));
            if (name.size() > 64) shown += "...";
            return fail("unknown variant `" + shown +
                        "`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, "
                        "`depth_status`, `luld`");
        }
        if (type == MP_UINT || type == MP_INT) {
            Integer v;
            read_integer(p, v, "variant index", "type");
            if (!v.negative && v.unsigned_value < kind_names.size()) {
                index = std::size_t(v.unsigned_value);
                return true;
            }
            return fail("invalid value: integer `" + v.text() + "`, expected variant index 0 <= i < 7");
        }
        return invalid_type(p, "variant identifier", "type");
    }

    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }

private:
    // Steps over one value that must lie inside the payload. Scalars and strings are handled here;
    // containers take the general walk.
    bool step(const char*& p) const {
        if (p >= end_) return false;
        const auto u = reinterpret_cast<const unsigned char*>(p);
        const std::uint64_t room = std::uint64_t(end_ - p);
        const unsigned c = *u;
        std::uint64_t size;
        if (c <= 0x7f || c >= 0xe0) {
            size = 1;
        } else if (c >= 0xa0 && c <= 0xbf) {
            size = 1 + (c & 0x1f);
        } else if (c >= 0xc0 && markers[c - 0xc0].counts == Counts::bytes) {
            const Marker m = markers[c - 0xc0];
            if (room < 1u + m.length_bytes) return false;
            size = 1 + m.length_bytes + load_be(u + 1, m.length_bytes) + m.fixed;
        } else {
            return walk_value(p, end_);
        }
        if (room < size) return false;
        p += size;
        return true;
    }

    bool missing(Key k) { return fail("missing field " + quoted(key_names[k])); }

    bool invalid_type(const char* p, std::string_view expected, std::string_view field) {
        return fail("invalid type: " + describe(p) + ", expected " + std::string(expected) + " (field " +
                    quoted(field) + ")");
    }
    bool invalid_value(const Integer& v, std::string_view expected, std::string_view field) {
        return fail("invalid value: integer `" + v.text() + "`, expected " + std::string(expected) + " (field " +
                    quoted(field) + ")");
    }

    bool read_string(const char*& p, std::string& out, std::string_view field) {
        std::uint32_t len = 0;
        const char* text;
        if (const unsigned c = static_cast<unsigned char>(*p); c >= 0xa0 && c <= 0xbf) {  // fixstr
            len = c & 0x1f;
            text = p + 1;
            p += 1 + len;
        } else if (const auto type = mp_typeof(*p); type == MP_STR || type == MP_BIN) {
            text = mp_decode_strbin(&p, &len);
        } else {
            return invalid_type(p, "a string", field);
        }
        const std::string_view view(text, len);
        if (!text_is_utf8(view))
            return fail("invalid value: invalid UTF-8, expected a string (field " + quoted(field) + ")");
        out.assign(view);
        return true;
    }

    bool read_integer(const char*& p, Integer& v, std::string_view expected, std::string_view field) {
        if (const unsigned c = static_cast<unsigned char>(*p); c <= 0x7f) {  // positive fixint
            v.unsigned_value = c;
            ++p;
            return true;
        }
        switch (mp_typeof(*p)) {
            case MP_UINT: v.unsigned_value = mp_decode_uint(&p); return true;
            case MP_INT: {
                const std::int64_t i = mp_decode_int(&p);
                if (i >= 0) {
                    v.unsigned_value = std::uint64_t(i);
                } else {
                    v.negative = true;
                    v.signed_value = i;
                }
                return true;
            }
            default: return invalid_type(p, expected, field);
        }
    }

    bool read_i64(const char*& p, std::int64_t& out, std::string_view field) {
        Integer v;
        if (!read_integer(p, v, "i64", field)) return false;
        if (v.negative) {
            out = v.signed_value;
        } else if (v.unsigned_value <= std::uint64_t(INT64_MAX)) {
            out = std::int64_t(v.unsigned_value);
        } else {
            return invalid_value(v, "i64", field);
        }
        return true;
    }

    bool read_i32(const char*& p, std::int32_t& out, std::string_view field) {
        Integer v;
        if (!read_integer(p, v, "i32", field)) return false;
        if (v.negative ? v.signed_value < INT32_MIN : v.unsigned_value > std::uint64_t(INT32_MAX))
            return invalid_value(v, "i32", field);
        out = v.negative ? std::int32_t(v.signed_value) : std::int32_t(v.unsigned_value);
        return true;
    }

    bool read_f64(const char*& p, double& out, std::string_view field) {
        switch (mp_typeof(*p)) {
            case MP_DOUBLE: out = mp_decode_double(&p); return true;
            case MP_FLOAT: out = double(mp_decode_float(&p)); return true;
            case MP_UINT: out = double(mp_decode_uint(&p)); return true;
            case MP_INT: out = double(mp_decode_int(&p)); return true;
            default: return invalid_type(p, "f64", field);
        }
    }

    // One snapshot row: a map of its fields, or an array of four or five of them in order.
    bool entry(const char*& p, SnapshotEntry& out) {
        const auto type = mp_typeof(*p);
        if (type == MP_MAP) {
            Slots s;
            return index_map(p, s) && no_duplicates(s, mask(k_position, k_side, k_price, k_size, k_exchange)) &&
                   i32(s, k_position, out.position) && str(s, k_side, out.side) && f64(s, k_price, out.price) &&
                   i64(s, k_size, out.size) && str(s, k_exchange, out.exchange, false);
        }
        if (type != MP_ARRAY) return invalid_type(p, "struct SnapshotEntry", "bids/asks");
        const std::uint32_t n = mp_decode_array(&p);
        if (n < 4 || n > 5)
            return fail("invalid length " + std::to_string(n) + ", expected struct SnapshotEntry with 5 elements");
        return read_i32(p, out.position, "position") && read_string(p, out.side, "side") &&
               read_f64(p, out.price, "price") && read_i64(p, out.size, "size") &&
               (n == 4 || read_string(p, out.exchange, "exchange"));
    }

    const char* end_;
};

// The message as kind T, reusing it when it already is one (a fresh envelope holds a depth message).
template <class T>
T& holding(L2Message& message) {
    if (auto* m = std::get_if<T>(&message)) return *m;
    return message.emplace<T>();
}

bool decode_message(Decoder& d, const Slots& s, std::size_t kind, L2Message& out) {
    switch (kind) {
        case 0: {
            auto& m = holding<DepthMessage>(out);
            return d.no_duplicates(s, mask(k_symbol, k_position, k_operation, k_side, k_price, k_size, k_exchange)) &&
                   d.str(s, k_symbol, m.symbol) && d.i32(s, k_position, m.position) &&
                   d.i32(s, k_operation, m.operation) && d.str(s, k_side, m.side) && d.f64(s, k_price, m.price) &&
                   d.i64(s, k_size, m.size) && d.str(s, k_exchange, m.exchange, false);
        }
        case 1: {
            auto& m = holding<TradeMessage>(out);
            return d.no_duplicates(s, mask(k_symbol, k_time, k_price, k_size, k_exchange)) &&
                   d.str(s, k_symbol, m.symbol) && d.str(s, k_time, m.time) && d.f64(s, k_price, m.price) &&
                   d.i64(s, k_size, m.size) && d.str(s, k_exchange, m.exchange, false);
        }
        case 2: {
            auto& m = holding<RtVolumeMessage>(out);
            return d.no_duplicates(s, mask(k_symbol, k_total_volume, k_vwap)) && d.str(s, k_symbol, m.symbol) &&
                   d.f64(s, k_total_volume, m.total_volume) && d.f64(s, k_vwap, m.vwap);
        }
        case 3: {
            auto& m = holding<ContractInfoMessage>(out);
            return d.no_duplicates(s, mask(k_symbol, k_long_name, k_industry, k_category)) &&
                   d.str(s, k_symbol, m.symbol) && d.str(s, k_long_name, m.long_name) &&
                   d.str(s, k_industry, m.industry) && d.str(s, k_category, m.category);
        }
        case 4: {
            auto& m = holding<SnapshotMessage>(out);
            return d.no_duplicates(s, mask(k_symbol, k_bids, k_asks)) && d.str(s, k_symbol, m.symbol) &&
                   d.entries(s, k_bids, m.bids) && d.entries(s, k_asks, m.asks);
        }
        case 5: {
            auto& m = holding<DepthStatusMessage>(out);
            return d.no_duplicates(s, mask(k_symbol, k_message)) && d.str(s, k_symbol, m.symbol) &&
                   d.str(s, k_message, m.message);
        }
        default: {
            auto& m = holding<LuldMessage>(out);
            return d.no_duplicates(s, mask(k_symbol, k_limit_up, k_limit_down, k_indicator)) &&
                   d.str(s, k_symbol, m.symbol) && d.f64(s, k_limit_up, m.limit_up) &&
                   d.f64(s, k_limit_down, m.limit_down) && d.optional_string(s, k_indicator, m.indicator);
        }
    }
}

}  // namespace

namespace {

bool decode_into(Decoder& d, const char* p, const char* end, L2Envelope& envelope) {
    if (p == end) return d.fail("invalid MessagePack: empty payload");
    if (mp_typeof(*p) != MP_MAP) {
        const char* checked = p;
        if (!walk_value(checked, end)) return d.malformed();
        return d.fail("invalid type: " + describe(p) + ", expected struct L2Envelope as a map");
    }
    Slots slots;
    std::size_t kind = 0;
    return d.index_map(p, slots) && d.no_duplicates(slots, mask(k_seq, k_type)) &&
           (slots.get(k_type) ? d.kind(slots.get(k_type), kind) : d.fail("missing field `type`")) &&
           decode_message(d, slots, kind, envelope.message) && d.u64(slots, k_seq, envelope.seq);
}

}  // namespace

Result<L2Envelope> decode_envelope(const std::uint8_t* data, std::size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    Decoder d(p + size);
    // Decoded in place and returned from one variable, so that the envelope is never moved.
    Result<L2Envelope> result(std::in_place);
    if (!decode_into(d, p, p + size, result.value())) result = Error{std::move(d.error)};
    return result;
}

}  // namespace tarnwick::l2_types
