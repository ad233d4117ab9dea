#pragma once

// A small generic MessagePack reader for the relay simulator's tests, independent of the encoder
// under test: turns one payload into JSON with the keys in wire order.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <msgpuck.h>
#include <nlohmann/json.hpp>

namespace relay_sim_test {

using Json = nlohmann::ordered_json;

inline Json read_value(const char*& r, const char* end) {
    switch (mp_typeof(*r)) {
        case MP_NIL: mp_decode_nil(&r); return nullptr;
        case MP_BOOL: return mp_decode_bool(&r);
        case MP_UINT: return mp_decode_uint(&r);
        case MP_INT: return mp_decode_int(&r);
        case MP_FLOAT: return mp_decode_float(&r);
        case MP_DOUBLE: return mp_decode_double(&r);
        case MP_STR: {
            std::uint32_t length = 0;
            const char* text = mp_decode_str(&r, &length);
            return std::string(text, length);
        }
        case MP_ARRAY: {
            Json array = Json::array();
            for (std::uint32_t n = mp_decode_array(&r); n > 0; --n) array.push_back(read_value(r, end));
            return array;
        }
        case MP_MAP: {
            Json object = Json::object();
            for (std::uint32_t n = mp_decode_map(&r); n > 0; --n) {
                if (mp_typeof(*r) != MP_STR) throw std::runtime_error("map key is not a string");
                std::uint32_t length = 0;
                const char* key = mp_decode_str(&r, &length);
                std::string name(key, length);
                if (object.contains(name)) throw std::runtime_error("duplicate key " + name);
                object[name] = read_value(r, end);
            }
            return object;
        }
        default: throw std::runtime_error("unexpected MessagePack type");
    }
}

/// The envelope as JSON, keys in wire order; throws on malformed or trailing bytes.
inline Json decode(std::string_view bytes) {
    const char* r = bytes.data();
    const char* end = bytes.data() + bytes.size();
    const char* check = r;
    if (mp_check(&check, end) != 0 || check != end) throw std::runtime_error("not exactly one MessagePack value");
    return read_value(r, end);
}

}  // namespace relay_sim_test
