/*
 * Runs the Python relay script as a child process and gathers the lines it prints. The constructor
 * forks, points the child's stdout at a pipe and starts a reader thread that splits the stream at
 * newlines into lines_ under the mutex; lines() copies them and port() searches the copy. The
 * destructor stops the child before joining, because the parent's write end is closed, so end of
 * file on the pipe is what ends the reader.
 */
#include <peers/ws_python_relay.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace orlo_test {

PythonWsRelay::PythonWsRelay(int expected_texts) {
    const std::string interpreter = "/usr/bin/python3";
    const std::string script = std::string(ORLO_PEERS_DIR) + "/ws_relay.py";
    const std::string count = std::to_string(expected_texts);
    std::vector<char*> argv{const_cast<char*>(interpreter.c_str()), const_cast<char*>("-u"),
                            const_cast<char*>(script.c_str()), const_cast<char*>(count.c_str()), nullptr};
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    stdout_fd_ = fds[0];
    reader_ = std::thread([this] {
        std::string pending;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(n));
            // A trailing partial line waits in pending for its newline; one still pending at end
            // of file is dropped.
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    });
}

PythonWsRelay::~PythonWsRelay() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::vector<std::string> PythonWsRelay::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::optional<std::uint16_t> PythonWsRelay::port() const {
    for (const auto& line : lines()) {
        // With exceptions off, a line that is not JSON parses to a discarded value that is_object
        // rejects, so stray output is skipped.
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "listening") {
            return event.at("port").get<std::uint16_t>();
        }
    }
    return std::nullopt;
}

}  // namespace orlo_test
