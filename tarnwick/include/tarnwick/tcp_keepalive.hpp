#pragma once

// TCP keep-alive for long-lived feed sockets. A relay or gateway whose network path dies
// silently (sleep, NAT time-out, a pulled cable) otherwise leaves a socket that reads nothing
// for ever: with these probes the kernel ends it about 25 seconds after the last traffic, the
// pending read fails and the normal reconnect runs.

#include <chrono>

#include <tarnwick/result.hpp>

namespace tarnwick {

struct TcpKeepAlive {
    std::chrono::seconds idle{10};     // quiet time before the first probe
    std::chrono::seconds interval{5};  // between unanswered probes
    int probes = 3;                    // unanswered probes that end the connection
};

/// Turns keep-alive on for the connected TCP socket `fd` with `settings`.
Result<void> enable_tcp_keepalive(int fd, const TcpKeepAlive& settings = {});

}  // namespace tarnwick
