/*
 * Starts the relay simulator as a child process with its standard output on a pipe, reads lines
 * from that pipe until the needed addresses are seen, and then hands the pipe to a thread that
 * keeps emptying it. stop_relay_process sends SIGTERM, reaps the child and joins that thread.
 * Every RelayProcess returned must go through stop_relay_process before it is destroyed, because
 * destroying a joinable std::thread calls std::terminate. pin_to_cpu is separate and sets CPU
 * affinity for each thread currently listed under /proc.
 */
#include "relay_process.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace orlo_bench {

std::optional<RelayProcess> start_relay_process(const std::string& path, double rate, RelayNeeds needs,
                                                const char* who) {
    using Clock = std::chrono::steady_clock;
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the pipe's write end and both original descriptors are
    // closed, so the child holds no stray copy of the read end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // Port 0 lets the relay pick free ports, which it then prints. The rate is cut to a whole
    // number, so 2.9 is passed as "2".
    std::vector<std::string> args = {
        path,     "--ws-port", "0", "--quic-port", "0", "--rate", std::to_string(static_cast<long long>(rate)),
        "--seed", "1"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    RelayProcess relay;
    const int rc = posix_spawn(&relay.pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that reads see end-of-file once the child exits.
    close(fds[1]);
    if (rc != 0) {
        std::fprintf(stderr, "%s: cannot start %s: %s\n", who, path.c_str(), std::strerror(rc));
        close(fds[0]);
        return std::nullopt;
    }

    // Reads lines until every address this run needs is known, for at most ten seconds.
    auto have_all = [&] {
        return (!needs.ws || !relay.ws_url.empty()) &&
               (!needs.quic || (!relay.quic_url.empty() && !relay.cert_file.empty()));
    };
    std::string pending;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!have_all() && Clock::now() < deadline) {
        pollfd pfd{fds[0], POLLIN, 0};
        // The 100 ms poll timeout lets the ten-second deadline be checked even when the relay
        // prints nothing.
        if (poll(&pfd, 1, 100) <= 0) continue;
        char buffer[4096];
        const auto n = read(fds[0], buffer, sizeof buffer);
        // End-of-file or a read error ends the wait early, and have_all() then decides the
        // outcome.
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // A partial line stays in pending until its newline arrives in a later read.
        for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line.starts_with("ws://")) relay.ws_url = line;
            if (line.starts_with("quic://")) relay.quic_url = line;
            // 14 is the length of "SSL_CERT_FILE=", so only the path is kept.
            if (line.starts_with("SSL_CERT_FILE=")) relay.cert_file = line.substr(14);
        }
    }
    const int read_end = fds[0];
    // The drain thread is started before the failure check, so stop_relay_process always has a
    // thread to join.
    relay.drain = std::thread([read_end] {
        char buffer[4096];
        while (read(read_end, buffer, sizeof buffer) > 0) {
        }
        close(read_end);
    });
    if (!have_all()) {
        std::fprintf(stderr, "%s: the relay did not print its addresses\n", who);
        stop_relay_process(relay);
        return std::nullopt;
    }
    return relay;
}

void stop_relay_process(RelayProcess& relay) {
    // waitpid reaps the child. Its exit closes the pipe's write end, which ends the drain thread's
    // read loop so the join can return.
    kill(relay.pid, SIGTERM);
    waitpid(relay.pid, nullptr, 0);
    if (relay.drain.joinable()) relay.drain.join();  // the pipe closes with the process
}

bool pin_to_cpu(pid_t pid, int cpu) {
    // CPU_SET beyond CPU_SETSIZE is out of the set's range, so such CPUs are refused up front.
    if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // An affinity belongs to a thread: set it on each one the process has now.
    const std::string tasks = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
    std::error_code ec;
    bool all = true;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        const auto tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
        // The call comes before "&& all", so every thread is still attempted after one has failed.
        all = sched_setaffinity(tid, sizeof set, &set) == 0 && all;
    }
    // A failure to list the task directory also yields false.
    return !ec && all;
}

}  // namespace orlo_bench
