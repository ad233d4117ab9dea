// orlo-page-protocols: prints the page script with the protocol choices, written from the
// transport table. Run it after changing a row: build/<tree>/tarnwick-gui/orlo-page-protocols >
// tarnwick-gui/web/protocols.js (a test fails while the two differ).

#include <cstdio>

#include "transports/transport.hpp"

int main() {
    const std::string script = tarnwick_gui::protocols_script();
    return std::fwrite(script.data(), 1, script.size(), stdout) == script.size() ? 0 : 1;
}
