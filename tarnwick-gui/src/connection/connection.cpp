/*
 * Constructs a connection with the book made for `symbol`; every other member takes its declared
 * default.
 */
#include "connection/connection.hpp"

namespace tarnwick_gui {

Connection::Connection(const std::string& symbol) : book(tarnwick::book::make(symbol)) {}

}  // namespace tarnwick_gui
