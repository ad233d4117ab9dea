#pragma once

// Reading a command's arguments. A missing or mistyped one is an error with the code
// `bad_argument`, returned before the command changes anything; the dispatcher, which decides by
// that code, reports it as "invalid args for command `<name>`: <text>". Every module reads its
// arguments this way, and `argument_error` is how one says a value is unusable.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tarnwick/result.hpp>

namespace tarnwick_gui {

/// A missing or unusable argument; `text` names it ("missing required argument `id`").
inline tarnwick::Error argument_error(std::string text) {
    return tarnwick::Error{tarnwick::ErrorCode::bad_argument, std::move(text)};
}

inline tarnwick::Error missing_argument(std::string_view key) {
    return argument_error("missing required argument `" + std::string(key) + "`");
}

/// "invalid type for argument `<key>`: expected <expected>".
inline tarnwick::Error wrong_argument_type(std::string_view key, std::string_view expected) {
    return argument_error("invalid type for argument `" + std::string(key) + "`: expected " + std::string(expected));
}

/// The argument's value; it stays owned by `args`.
inline tarnwick::Result<const nlohmann::json*> require_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object() || !args.contains(key)) return missing_argument(key);
    return &args.at(key);
}

inline tarnwick::Result<std::string> string_arg(const nlohmann::json& args, const char* key) {
    auto value = require_arg(args, key);
    if (!value) return value.error();
    if (!(*value)->is_string()) return wrong_argument_type(key, "a string");
    return (*value)->get<std::string>();
}

inline tarnwick::Result<bool> bool_arg(const nlohmann::json& args, const char* key) {
    auto value = require_arg(args, key);
    if (!value) return value.error();
    if (!(*value)->is_boolean()) return wrong_argument_type(key, "a boolean");
    return (*value)->get<bool>();
}

inline tarnwick::Result<std::uint64_t> depth_arg(const nlohmann::json& args, const char* key) {
    auto value = require_arg(args, key);
    if (!value) return value.error();
    const nlohmann::json& v = **value;
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        return wrong_argument_type(key, "a non-negative integer");
    return v.get<std::uint64_t>();
}

}  // namespace tarnwick_gui
