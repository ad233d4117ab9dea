#pragma once

// Feed recordings: every decoded feed item of a connection with the time it was received, in a
// file that can be played back later through the same channels.
//
// Layout of a file: an uncompressed header (magic "ORLOREC1", format version, symbol, transport
// name, start wall-clock time), then one zstd stream of length-prefixed records, closed by an end
// record that carries the number of records before it. The header never holds an API key or a URL:
// the transport is only its name ("ws", "quic", ...).
//
// The reader trusts nothing: every length is bounded before anything is allocated, and a short,
// corrupted or foreign file gives an error text at open or at the first bad record.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tarnwick/book.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/luld.hpp>
#include <tarnwick/result.hpp>

namespace tarnwick::recording {

inline constexpr std::string_view magic = "ORLOREC1";
inline constexpr std::uint16_t format_version = 1;
/// Longest symbol and transport name the header holds.
inline constexpr std::size_t max_name_length = 64;
/// Longest encoded record; a longer length prefix is corruption, never an allocation.
inline constexpr std::uint32_t max_record_length = 64 * 1024;
/// Default and smallest size limit of a recording file.
inline constexpr std::uint64_t default_size_limit = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t min_size_limit = 1024ull * 1024;

struct Header {
    std::string symbol;
    std::string transport;
    /// Wall-clock time the recording started, nanoseconds since the Unix epoch.
    std::int64_t start_wall_ns = 0;

    friend bool operator==(const Header&, const Header&) = default;
};

/// One feed item of any of the six channels.
using Item = std::variant<DepthUpdate, TradeUpdate, RtVolumeUpdate, CompanyInfoItem, DepthStatusItem, LuldUpdate>;

struct Record {
    /// Wall-clock receive time, nanoseconds since the Unix epoch.
    std::int64_t wall_ns = 0;
    /// Monotonic receive time since the recording started, nanoseconds; never decreases.
    std::int64_t offset_ns = 0;
    /// The feed's sequence number, where the source gives one.
    std::optional<std::uint64_t> seq;
    Item item;
};

/// The encoded record body (without its length prefix); exposed for tests and seeds.
std::string encode_record(const Record& record);

enum class AppendOutcome {
    written,
    /// The record would have taken the file past its size limit: it was not written, and the
    /// file has been closed as a complete recording.
    limit_reached,
};

/// Writes one recording file. Not thread-safe; meant for one writer thread.
class Writer {
public:
    /// Creates `path` (it must not exist yet; owner read/write only) and writes the header.
    /// `size_limit` is raised to `min_size_limit`.
    static Result<Writer> create(const std::filesystem::path& path, const Header& header,
                                 std::uint64_t size_limit = default_size_limit);

    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();  // closes the file as a complete recording if still open; errors are lost

    /// Appends one record. The file never grows past the size limit: the record that would
    /// cross it is refused, and the recording is closed.
    Result<AppendOutcome> append(const Record& record);
    /// Pushes what is buffered to the file, so that a crash loses little.
    Result<void> flush();
    /// Writes the end record and completes the file. Idempotent.
    Result<void> close();

    bool is_open() const noexcept;
    std::uint64_t records() const noexcept;
    /// Bytes in the file so far.
    std::uint64_t bytes_written() const noexcept;

private:
    struct State;
    explicit Writer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

/// Reads a recording from any stream. Errors name the problem and, past the header, the record.
class Reader {
public:
    static Result<Reader> open(const std::filesystem::path& path);
    static Result<Reader> from_stream(std::unique_ptr<std::istream> input);

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    const Header& header() const noexcept;
    /// The next record, or nothing after the end record. After an error every call gives it again.
    Result<std::optional<Record>> next();

private:
    struct State;
    explicit Reader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick::recording
