#pragma once

// Reading a command's arguments: a missing or mistyped one throws `ArgError`, which the dispatcher
// reports before the command changes anything.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"

namespace tarnwick_gui {

inline const nlohmann::json& require_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object() || !args.contains(key))
        throw ArgError{std::string("missing required argument `") + key + "`"};
    return args.at(key);
}

inline std::string string_arg(const nlohmann::json& args, const char* key) {
    const nlohmann::json& value = require_arg(args, key);
    if (!value.is_string()) throw ArgError{std::string("invalid type for argument `") + key + "`: expected a string"};
    return value.get<std::string>();
}

inline bool bool_arg(const nlohmann::json& args, const char* key) {
    const nlohmann::json& value = require_arg(args, key);
    if (!value.is_boolean()) throw ArgError{std::string("invalid type for argument `") + key + "`: expected a boolean"};
    return value.get<bool>();
}

inline std::uint64_t depth_arg(const nlohmann::json& args, const char* key) {
    const nlohmann::json& value = require_arg(args, key);
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        throw ArgError{std::string("invalid type for argument `") + key + "`: expected a non-negative integer"};
    return value.get<std::uint64_t>();
}

}  // namespace tarnwick_gui
