/*
 * Produces the files that `Reader` reads: the header written raw, then every record compressed
 * into one zstd frame with a checksum, closed by an end record that holds the count.
 * `Writer::create` makes a new file, refusing to overwrite, and writes the header. `append`
 * encodes and frames a record, and if the worst-case file size would pass the limit it closes the
 * file instead. `flush` forces zstd to emit what it holds, and `close` or the destructor ends the
 * frame, syncs and closes. A write or compression failure in `append` or `flush` clears `open`, so
 * later appends report the file closed and no end record is written.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <zstd.h>

#include <tarnwick/recording/file.hpp>

#include "recording/format.hpp"

namespace tarnwick::recording {
namespace {

struct CStreamDeleter {
    void operator()(ZSTD_CStream* stream) const noexcept { ZSTD_freeCStream(stream); }
};

/// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // The moved-from object keeps -1, so only one owner ever closes the descriptor.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The self-check keeps `reset` from closing the descriptor about to be taken over.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    /// Closes now and reports the close's own error (a full disk may only show here).
    int release_and_close() noexcept { return ::close(std::exchange(fd_, -1)); }
    // Close errors are dropped here. `release_and_close` is the path for callers that need them.
    void reset() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

// Reads `errno`, so it must run straight after the failing call, before anything else can change
// it.
std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

constexpr int compression_level = 3;

// Adds the 4-byte little-endian length that `Reader::State::next` expects. Callers keep bodies
// within `max_record_length`.
std::string framed(std::string body) {
    std::string out;
    format::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    return out;
}

// Kind byte `end` plus the u64 count, exactly what the reader's `finish` accepts.
std::string end_record(std::uint64_t count) {
    std::string body;
    format::put_u8(body, static_cast<std::uint8_t>(format::Kind::end));
    format::put_le<std::uint64_t>(body, count);
    return framed(std::move(body));
}

/// What closing may still add to the file: the end record, the last block's header and the
/// frame's checksum.
const std::size_t end_reserve = ZSTD_compressBound(end_record(0).size()) + 16;

}  // namespace

struct Writer::State {
    Fd fd;
    std::unique_ptr<ZSTD_CStream, CStreamDeleter> zstd;
    std::vector<char> out_buffer;
    // Raised to at least `min_size_limit` by `create`.
    std::uint64_t limit = default_size_limit;
    // Every byte written to the file, header included, counted as it is written; the basis of the
    // size check.
    std::uint64_t written = 0;
    /// Input given to zstd since its last flush: what it may still owe the file.
    std::uint64_t unflushed = 0;
    std::uint64_t records = 0;
    bool open = false;

    // Loops over partial writes and retries after `EINTR`, so `written` always matches the bytes
    // on disk.
    Result<void> write_all(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd.get(), data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error{os_error("cannot write the recording")};
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            written += static_cast<std::uint64_t>(n);
        }
        return ok();
    }

    /// Feeds `bytes` to zstd with `mode` and writes whatever it gives back.
    Result<void> compress(std::string_view bytes, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        for (;;) {
            ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
            const std::size_t remaining = ZSTD_compressStream2(zstd.get(), &out, &in, mode);
            if (ZSTD_isError(remaining))
                return Error{std::string("cannot compress the recording: ") + ZSTD_getErrorName(remaining)};
            if (auto w = write_all(out_buffer.data(), out.pos); !w) return w;
            const bool input_done = in.pos == in.size;
            // With `continue`, the call is done once all input is taken. A flush or end must also
            // loop until zstd reports 0 bytes left to emit, since the output may need several
            // buffers.
            if (mode == ZSTD_e_continue ? input_done : (input_done && remaining == 0)) return ok();
        }
    }

    // `open` is cleared first, so a failing close is not attempted again by the destructor. The
    // first error wins: `fsync` and `close` still run after a failed compress, but their errors
    // only replace success.
    Result<void> close() {
        if (!open) return ok();
        open = false;
        auto done = compress(end_record(records), ZSTD_e_end);
        if (::fsync(fd.get()) != 0 && done) done = Error{os_error("cannot write the recording")};
        if (fd.release_and_close() != 0 && done) done = Error{os_error("cannot close the recording")};
        return done;
    }
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
// Errors are dropped here; call `close` to see them. A moved-from writer has no state and does
// nothing.
Writer::~Writer() {
    if (state_) (void)state_->close();
}

// Long names are refused here rather than cut down silently by `encode_header`. `O_EXCL` makes an
// existing path an error, and the file is created with mode 0600.
Result<Writer> Writer::create(const std::filesystem::path& path, const Header& header, std::uint64_t size_limit) {
    if (header.symbol.size() > max_name_length || header.transport.size() > max_name_length)
        return Error{"symbol or transport name too long for a recording"};
    auto state = std::make_unique<State>();
    state->limit = std::max(size_limit, min_size_limit);
    state->zstd.reset(ZSTD_createCStream());
    if (!state->zstd) return Error{"out of memory for the recording writer"};
    ZSTD_CCtx_setParameter(state->zstd.get(), ZSTD_c_compressionLevel, compression_level);
    ZSTD_CCtx_setParameter(state->zstd.get(), ZSTD_c_checksumFlag, 1);
    state->out_buffer.resize(ZSTD_CStreamOutSize());

    state->fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (state->fd.get() < 0) return Error{os_error(("cannot create recording " + path.string()).c_str())};
    const std::string head = format::encode_header(header);
    if (auto w = state->write_all(head.data(), head.size()); !w) return w.error();
    state->open = true;
    return Writer(std::move(state));
}

Result<AppendOutcome> Writer::append(const Record& record) {
    State& s = *state_;
    if (!s.open) return Error{"the recording is closed"};
    std::string body = encode_record(record);
    if (body.size() > max_record_length) return Error{"a feed item is too large to record"};
    const std::string bytes = framed(std::move(body));
    // Worst case if this record were the last: bytes already written, plus the bound for
    // everything zstd has not yet flushed including this record, plus the room closing needs. For
    // example, with 1000 bytes written, 200 unflushed and a 50-byte frame, that is 1000 +
    // `ZSTD_compressBound(250)` + `end_reserve`.
    const std::uint64_t worst = s.written + ZSTD_compressBound(s.unflushed + bytes.size()) + end_reserve;
    if (worst > s.limit) {
        // The record over the limit is not written. The file is ended with the count of earlier
        // records.
        if (auto closed = s.close(); !closed) return closed.error();
        return AppendOutcome::limit_reached;
    }
    if (auto w = s.compress(bytes, ZSTD_e_continue); !w) {
        s.open = false;
        return w.error();
    }
    // Grows until `flush` resets it, since until then zstd may still owe output for these bytes.
    s.unflushed += bytes.size();
    ++s.records;
    return AppendOutcome::written;
}

Result<void> Writer::flush() {
    State& s = *state_;
    if (!s.open) return ok();
    // `ZSTD_e_flush` makes zstd emit output for all input given so far, which is why `unflushed`
    // can drop to 0.
    if (auto w = s.compress({}, ZSTD_e_flush); !w) {
        s.open = false;
        return w;
    }
    s.unflushed = 0;
    return ok();
}

Result<void> Writer::close() { return state_->close(); }

bool Writer::is_open() const noexcept { return state_->open; }
std::uint64_t Writer::records() const noexcept { return state_->records; }
std::uint64_t Writer::bytes_written() const noexcept { return state_->written; }

}  // namespace tarnwick::recording
