// The client's JSON control lines to the relay.

#include <tarnwick/relay_wire/control.hpp>

#include <nlohmann/json.hpp>

namespace tarnwick::l2_types {
namespace {

// Compact JSON; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string compact(const nlohmann::ordered_json& object) {
    // The indent of -1 gives one line with no spaces, and `false` leaves non-ASCII text as raw
    // UTF-8 instead of escaping it.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string action_with_symbol(std::string_view action, std::string_view symbol) {
    // `ordered_json` keeps insertion order, so `action` is always written before `symbol`.
    nlohmann::ordered_json object;
    object["action"] = action;
    object["symbol"] = symbol;
    return compact(object);
}

}  // namespace

std::string auth_message(std::string_view api_key) {
    nlohmann::ordered_json object;
    object["action"] = "auth";
    object["api_key"] = api_key;
    return compact(object);
}

std::string redact_api_key(std::string text, std::string_view api_key) {
    // An empty key would match at every position.
    if (api_key.empty()) return text;
    // The search resumes right after the inserted "***", so the replacement is never scanned
    // again: with key "abc", "abcabc" becomes "******".
    for (auto at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at + 3)) {
        text.replace(at, api_key.size(), "***");
    }
    return text;
}

std::string subscribe_message(std::string_view symbol, bool l1_mode) {
    return action_with_symbol(l1_mode ? "subscribe_l1" : "subscribe", symbol);
}

std::string luld_subscribe_message(std::string_view symbol) { return action_with_symbol("subscribe_luld", symbol); }

// A fixed literal in the same compact form `compact` produces.
std::string pong_message() { return R"({"action":"pong"})"; }

}  // namespace tarnwick::l2_types
