/*
 * Gives a symbol one spelling by trimming surrounding white space and upper-casing each byte.
 */
#include "connection/symbol.hpp"

#include <algorithm>
#include <cctype>

namespace tarnwick_gui {

std::string normalize_symbol(std::string_view symbol) {
    // Bytes pass as unsigned char, as isspace and toupper require, so " aapl\n" becomes "AAPL".
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!symbol.empty() && is_space(symbol.front())) symbol.remove_prefix(1);
    while (!symbol.empty() && is_space(symbol.back())) symbol.remove_suffix(1);
    std::string out(symbol);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

}  // namespace tarnwick_gui
