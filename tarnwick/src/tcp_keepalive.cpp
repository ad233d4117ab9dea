/*
 * Turns on TCP keepalive for a socket descriptor and sets its idle time, probe interval and probe
 * count, reporting a failing setsockopt with errno's text.
 */
#include <tarnwick/tcp_keepalive.hpp>

#include <cerrno>
#include <cstring>
#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarnwick {

namespace {

Result<void> set_int(int fd, int level, int name, int value, const char* what) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        return Error{std::string("Failed to set ") + what + ": " + std::strerror(errno)};
    }
    return ok();
}

}  // namespace

// Options are set in order and the first failure returns at once, leaving the earlier ones
// applied; idle and interval pass their duration counts narrowed to int.
Result<void> enable_tcp_keepalive(int fd, const TcpKeepAlive& settings) {
    if (auto r = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !r) return r;
    if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(settings.idle.count()), "TCP_KEEPIDLE"); !r)
        return r;
    if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(settings.interval.count()), "TCP_KEEPINTVL");
        !r)
        return r;
    return set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, settings.probes, "TCP_KEEPCNT");
}

}  // namespace tarnwick
