#pragma once

// The relay simulator as a child process of a benchmark, so that its CPU and memory stay out of
// the client's figures.

#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>

namespace orlo_bench {

struct RelayProcess {
    pid_t pid = -1;
    std::string ws_url;
    std::string quic_url;
    std::string cert_file;  // the relay's self-signed certificate, for SSL_CERT_FILE
    std::thread drain;      // keeps reading the relay's output so that it never blocks on a full pipe
};

struct RelayNeeds {
    bool ws = false;
    bool quic = false;  // the QUIC address and the certificate file
};

/// Starts `path` on free ports at `rate` depth updates a second (0: as fast as the client reads),
/// seed 1, and waits up to ten seconds for the addresses `needs` asks for. Nothing (and a message
/// on standard error naming `who`) on failure.
std::optional<RelayProcess> start_relay_process(const std::string& path, double rate, RelayNeeds needs,
                                                const char* who);

void stop_relay_process(RelayProcess& relay);

/// Keeps every thread of process `pid` (0: this process) on CPU `cpu` from now on; threads they
/// start later inherit it. False when the machine has no such CPU or the kernel refuses.
bool pin_to_cpu(pid_t pid, int cpu);

}  // namespace orlo_bench
