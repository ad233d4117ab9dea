/*
 * Sorts a relay text message into a kind. nlohmann's SAX parser checks the whole text, and its
 * handler counts object and array depth so that only keys directly inside the top-level object are
 * watched. When such a key is "type", the next value event decides: a string is kept and any other
 * value clears it, so a repeated key counts last.
 */
#include "ws/client_text.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::ws_client::detail {
namespace {

using json = nlohmann::json;

/// Remembers the value of the top-level "type" entry while the parser validates the text.
class TypeProbe final : public nlohmann::json_sax<json> {
public:
    std::optional<std::string> type;  // nullopt: absent or not a string

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t& value) override {
        if (value_of_type_pending()) type = value;
        return true;
    }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t& name) override {
        // depth_ is 1 only directly inside the outermost object, so {"a":{"type":"Ping"}} leaves
        // type unset.
        type_pending_ = depth_ == 1 && name == "type";
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    // Returning false stops the parse, so sax_parse returns false and classify_text reports
    // not_json.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value_of_type_pending() {
        const bool pending = type_pending_;
        type_pending_ = false;
        return pending;
    }
    bool scalar() {
        if (value_of_type_pending()) type.reset();
        return true;
    }
    // An object or array given as the value of "type" clears it before depth goes up.
    bool open() {
        if (value_of_type_pending()) type.reset();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool type_pending_ = false;
};

}  // namespace

TextKind classify_text(std::string_view text) {
    TypeProbe probe;
    // Valid JSON that is not an object, such as a bare string, raises no key events and ends up
    // unknown.
    if (!json::sax_parse(text, &probe)) return TextKind::not_json;
    if (probe.type == "Ping") return TextKind::ping;
    if (probe.type == "Status") return TextKind::status;
    return TextKind::unknown;
}

}  // namespace tarnwick::ws_client::detail
