/*
 * Keeps a self-signed certificate and its key in a cache directory, and creates them with the
 * openssl command when either file is missing. run starts a program through posix_spawnp without a
 * shell, sends its output to /dev/null and turns its exit status into a Result. default_directory
 * picks the directory from XDG_CACHE_HOME or HOME. ensure makes the directory owner-only,
 * generates both files under temporary names with a tight umask, and renames them into place.
 */
#include "cert_store.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

// Passed to the child as its environment, so the child inherits the parent's variables.
extern char** environ;

namespace relay_sim::cert_store {
namespace {

namespace fs = std::filesystem;
using tarnwick::Error;

/// Runs a program with its arguments, no shell in between; its output goes to /dev/null.
tarnwick::Result<void> run(std::vector<std::string> args) {
    // argv points into the strings of args, so args must outlive the spawn. The trailing null ends
    // the array, as exec requires.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections apply only in the child, so the parent's stdout, where main prints the
    // URLs, stays open.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0]. It returns an error number instead of setting errno,
    // hence strerror(spawned).
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return Error{args[0] + ": " + std::strerror(spawned)};

    int status = 0;
    // A wait interrupted by a signal is retried; any other failure is returned.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return Error{std::string("waitpid: ") + std::strerror(errno)};
    // Death by a signal and a nonzero exit both count as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error{args[0] + " failed"};
    return tarnwick::ok();
}

}  // namespace

tarnwick::Result<fs::path> default_directory() {
    // Only absolute paths are accepted: a relative or empty value falls through to HOME, and then
    // to the error.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return fs::path(cache) / "orlo-relay-sim";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".cache" / "orlo-relay-sim";
    return Error{"neither XDG_CACHE_HOME nor HOME is set to an absolute path"};
}

tarnwick::Result<CertificateFiles> ensure(const fs::path& directory) {
    CertificateFiles files{directory / "cert.pem", directory / "key.pem"};
    std::error_code error;
    // Generation is skipped only when both files exist, so a lone certificate or a lone key leads
    // to a new pair.
    if (fs::exists(files.cert, error) && fs::exists(files.key, error)) return files;

    fs::create_directories(directory, error);
    if (error) return Error{"cannot create " + directory.string() + ": " + error.message()};
    // owner_all is 0700, so only the owner can list or enter the directory.
    fs::permissions(directory, fs::perms::owner_all, error);

    // Written under temporary names and renamed, so that an interrupted run leaves no half pair.
    const fs::path cert_tmp = directory / "cert.pem.tmp";
    const fs::path key_tmp = directory / "key.pem.tmp";
    // With umask 077 the files openssl creates are owner-only from the start, so the key is never
    // readable by others, even briefly. The old mask is restored right after the call, whether or
    // not it succeeded.
    const mode_t old_mask = ::umask(077);
    // Asks for a P-256 key without a passphrase, valid for 3650 days, naming both loopback
    // addresses and localhost. CA:TRUE lets the certificate file serve as the trust store that
    // clients point at.
    auto made = run({"openssl",
                     "req",
                     "-x509",
                     "-newkey",
                     "ec",
                     "-pkeyopt",
                     "ec_paramgen_curve:prime256v1",
                     "-nodes",
                     "-days",
                     "3650",
                     "-subj",
                     "/CN=orlo-relay-sim",
                     "-addext",
                     "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost",
                     "-addext",
                     "basicConstraints=critical,CA:TRUE",
                     "-addext",
                     "keyUsage=critical,digitalSignature,keyCertSign",
                     "-addext",
                     "extendedKeyUsage=serverAuth",
                     "-keyout",
                     key_tmp.string(),
                     "-out",
                     cert_tmp.string()});
    ::umask(old_mask);
    if (!made) return made.error().context("cannot create the relay certificate");
    fs::permissions(key_tmp, fs::perms::owner_read | fs::perms::owner_write, error);
    // The key is renamed first. Because the check above needs both files, a stop between the two
    // renames only causes a new pair to be made on the next run.
    fs::rename(key_tmp, files.key, error);
    if (!error) fs::rename(cert_tmp, files.cert, error);
    if (error) return Error{"cannot store the relay certificate: " + error.message()};
    return files;
}

}  // namespace relay_sim::cert_store
