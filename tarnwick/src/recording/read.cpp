/*
 * Reads and writes the recording layout: a raw header (magic, 16-bit version, two length-prefixed
 * names, start wall time), then a zstd stream of length-prefixed records closed by an end record
 * that counts them. `encode_header` and `encode_record` produce the bytes that `decode_header` and
 * `decode_item` take apart again, field for field. `Reader::from_stream` decodes the header
 * eagerly and sets up a decompressor with a bounded window. Each `Reader::next` then goes through
 * `State::next`, which asks `fill` for enough decompressed bytes, then frames, checks and decodes
 * one record. A recorded failure or a valid end record makes every later call give the same
 * answer.
 */
#include <fstream>
#include <sstream>
#include <type_traits>
#include <vector>

#include <zstd.h>

#include <tarnwick/recording/file.hpp>

#include "recording/format.hpp"

namespace tarnwick::recording {
namespace format {

// Layout: magic, little-endian u16 version, one length byte plus the symbol, one length byte plus
// the transport, little-endian i64 start time. Names past `max_name_length` bytes are cut here,
// but `Writer::create` already refuses such names.
std::string encode_header(const Header& header) {
    std::string out(magic);
    put_le<std::uint16_t>(out, format_version);
    const auto symbol = std::string_view(header.symbol).substr(0, max_name_length);
    const auto transport = std::string_view(header.transport).substr(0, max_name_length);
    put_u8(out, static_cast<std::uint8_t>(symbol.size()));
    out.append(symbol);
    put_u8(out, static_cast<std::uint8_t>(transport.size()));
    out.append(transport);
    put_le<std::int64_t>(out, header.start_wall_ns);
    return out;
}

}  // namespace format

namespace {

using format::Cursor;
using format::Kind;

// Writes each alternative's fields in exactly the order `decode_item` reads them back, so a change
// to one side must be matched in the other.
struct EncodeItem {
    std::string& out;

    void operator()(const DepthUpdate& u) const {
        format::put_text(out, u.exchange);
        format::put_f64(out, u.price);
        format::put_le<std::int64_t>(out, u.size);
        format::put_le<std::int32_t>(out, u.position);
        format::put_u8(out, u.side);
        format::put_u8(out, u.operation);
    }
    void operator()(const TradeUpdate& t) const {
        format::put_text(out, t.time);
        format::put_text(out, t.exchange);
        format::put_f64(out, t.price);
        format::put_le<std::int64_t>(out, t.size);
    }
    void operator()(const RtVolumeUpdate& v) const {
        format::put_f64(out, v.volume);
        format::put_f64(out, v.vwap);
    }
    void operator()(const CompanyInfoItem& info) const {
        // A presence byte of 1 or 0. The three texts follow only when it is 1, and the decoder
        // rejects any other byte.
        format::put_u8(out, info ? 1 : 0);
        if (!info) return;
        format::put_text(out, info->long_name);
        format::put_text(out, info->industry);
        format::put_text(out, info->category);
    }
    void operator()(const DepthStatusItem& text) const { format::put_text(out, text); }
    void operator()(const LuldUpdate& l) const {
        format::put_f64(out, l.limit_up);
        format::put_f64(out, l.limit_down);
    }
};

// Variant index 0 becomes kind byte 1, so reordering either the variant or `Kind` changes what
// files mean.
Kind kind_of(const Item& item) {
    // The variant's order is the kinds' order, starting at depth.
    return static_cast<Kind>(item.index() + 1);
}

/// Decodes the fields of one item kind; absent when the body is short.
std::optional<Item> decode_item(Kind kind, Cursor& in) {
    // Every field is read before any is checked. Once the body runs short the later reads come
    // back empty, so one combined test per kind catches truncation at any field.
    switch (kind) {
        case Kind::depth: {
            DepthUpdate u;
            auto exchange = in.text();
            auto price = in.f64();
            auto size = in.le<std::int64_t>();
            auto position = in.le<std::int32_t>();
            auto side = in.u8();
            auto operation = in.u8();
            if (!exchange || !price || !size || !position || !side || !operation) return std::nullopt;
            u.exchange = std::move(*exchange);
            u.price = *price;
            u.size = *size;
            u.position = *position;
            u.side = *side;
            u.operation = *operation;
            return Item{std::move(u)};
        }
        case Kind::trade: {
            TradeUpdate t;
            auto time = in.text();
            auto exchange = in.text();
            auto price = in.f64();
            auto size = in.le<std::int64_t>();
            if (!time || !exchange || !price || !size) return std::nullopt;
            t.time = std::move(*time);
            t.exchange = std::move(*exchange);
            t.price = *price;
            t.size = *size;
            return Item{std::move(t)};
        }
        case Kind::volume: {
            auto volume = in.f64();
            auto vwap = in.f64();
            if (!volume || !vwap) return std::nullopt;
            return Item{RtVolumeUpdate{*volume, *vwap}};
        }
        case Kind::company_info: {
            auto present = in.u8();
            // Only 0 and 1 are accepted, the two forms `EncodeItem` writes.
            if (!present || *present > 1) return std::nullopt;
            if (*present == 0) return Item{std::in_place_type<CompanyInfoItem>, std::nullopt};
            auto name = in.text();
            auto industry = in.text();
            auto category = in.text();
            if (!name || !industry || !category) return std::nullopt;
            return Item{std::in_place_type<CompanyInfoItem>, CompanyInfo{*name, *industry, *category}};
        }
        case Kind::depth_status: {
            auto text = in.text();
            if (!text) return std::nullopt;
            return Item{std::in_place_type<DepthStatusItem>, std::move(*text)};
        }
        case Kind::luld: {
            auto up = in.f64();
            auto down = in.f64();
            if (!up || !down) return std::nullopt;
            return Item{LuldUpdate{*up, *down}};
        }
        // `next` handles the end kind before it gets here, so this arm and any unlisted kind fall
        // through to the empty result.
        case Kind::end: break;
    }
    return std::nullopt;
}

// The 10 fixed bytes (8 of magic, 2 of version) are read in one call. On a short read the error is
// "bad magic" only when all 8 magic bytes arrived and differ. Otherwise it is "truncated".
Result<Header> decode_header(std::istream& input) {
    char fixed[8 + 2];
    if (!input.read(fixed, sizeof fixed)) {
        if (input.gcount() >= 8 && std::string_view(fixed, 8) != magic)
            return Error{"not an Orlo recording (bad magic)"};
        return Error{"recording header is truncated"};
    }
    if (std::string_view(fixed, 8) != magic) return Error{"not an Orlo recording (bad magic)"};
    Cursor version_bytes(std::string_view(fixed + 8, 2));
    // The cursor spans exactly 2 bytes, so the read cannot come back empty.
    const auto version = *version_bytes.le<std::uint16_t>();
    if (version != format_version) {
        return Error{"recording format version " + std::to_string(version) +
                     " is not supported (this program reads version " + std::to_string(format_version) + ")"};
    }
    Header header;
    // Symbol first, then transport, each as one length byte and that many bytes. `get` returns EOF
    // as a value distinct from every byte 0..255, so a missing length byte counts as truncation. A
    // length over the limit counts as corruption.
    for (std::string* name : {&header.symbol, &header.transport}) {
        const int length = input.get();
        if (length == std::char_traits<char>::eof()) return Error{"recording header is truncated"};
        if (static_cast<std::size_t>(length) > max_name_length) return Error{"recording header is corrupted"};
        name->resize(static_cast<std::size_t>(length));
        if (!input.read(name->data(), length)) return Error{"recording header is truncated"};
    }
    char start[8];
    if (!input.read(start, sizeof start)) return Error{"recording header is truncated"};
    // Exactly 8 bytes are behind the cursor, so the dereference is sound.
    header.start_wall_ns = *Cursor(std::string_view(start, 8)).le<std::int64_t>();
    return header;
}

// Lets `unique_ptr` release the zstd stream with the library's own free call.
struct DStreamDeleter {
    void operator()(ZSTD_DStream* stream) const noexcept { ZSTD_freeDStream(stream); }
};

/// Largest zstd window the reader accepts: a file cannot make it reserve more than this.
constexpr int max_window_log = 23;

}  // namespace

// Body layout: kind byte, wall time i64, offset i64, flags byte, the u64 seq only when `flag_seq`
// is set, then the item's fields. The 4-byte length prefix is not part of this; the writer adds
// it.
std::string encode_record(const Record& record) {
    std::string out;
    format::put_u8(out, static_cast<std::uint8_t>(kind_of(record.item)));
    format::put_le<std::int64_t>(out, record.wall_ns);
    format::put_le<std::int64_t>(out, record.offset_ns);
    format::put_u8(out, record.seq ? format::flag_seq : 0);
    if (record.seq) format::put_le<std::uint64_t>(out, *record.seq);
    std::visit(EncodeItem{out}, record.item);
    return out;
}

// Per-reader state. `pending` holds decompressed bytes not yet consumed, `records` counts good
// non-end records, and `last_offset` guards the time order. `ended` and `failure` make `next`
// return the same result forever.
struct Reader::State {
    std::unique_ptr<std::istream> input;
    Header header;
    std::unique_ptr<ZSTD_DStream, DStreamDeleter> zstd;
    std::vector<char> in_buffer;
    // Starts empty, so the first `fill` reads from the input before it decompresses.
    ZSTD_inBuffer in{nullptr, 0, 0};
    bool input_done = false;
    /// zstd's hint after the last call: 0 once a frame is complete.
    std::size_t frame_pending = 1;
    /// Decompressed bytes not yet parsed, from `pending_pos` on.
    std::string pending;
    // Index of the first unparsed byte in `pending`; `next` moves it past each record it frames.
    std::size_t pending_pos = 0;
    // Used for both the 1-based record name in errors and the end record's count check.
    std::uint64_t records = 0;
    // Starts at 0, so a first record with a negative offset is rejected as going backwards.
    std::int64_t last_offset = 0;
    bool ended = false;
    std::optional<Error> failure;

    // Stores the error and returns a copy, so this call can return it and later calls can return
    // it again.
    Error fail(std::string text) {
        failure = Error{std::move(text)};
        return *failure;
    }
    // Names the record being parsed: after 3 good records, errors cite "record 4".
    std::string record_name() const { return "record " + std::to_string(records + 1); }

    std::size_t available() const { return pending.size() - pending_pos; }

    /// Decompresses until at least `want` bytes are pending or the input is exhausted. False on
    /// a zstd error (the failure is set).
    bool fill(std::size_t want) {
        // Reclaims consumed bytes. When everything is consumed the buffer is cleared. Once the
        // consumed prefix passes `max_record_length` it is erased, so `pending` stays bounded
        // while a partial record waits at its tail.
        if (pending_pos > 0 && pending_pos == pending.size()) {
            pending.clear();
            pending_pos = 0;
        } else if (pending_pos > max_record_length) {
            pending.erase(0, pending_pos);
            pending_pos = 0;
        }
        // Each decompression call gets room for one recommended output chunk, appended after the
        // pending bytes.
        const std::size_t chunk = ZSTD_DStreamOutSize();
        while (available() < want) {
            // The input buffer is refilled only when zstd has used all of it. A read that yields 0
            // bytes marks the input done.
            if (in.pos == in.size && !input_done) {
                input->read(in_buffer.data(), static_cast<std::streamsize>(in_buffer.size()));
                in = ZSTD_inBuffer{in_buffer.data(), static_cast<std::size_t>(input->gcount()), 0};
                if (in.size == 0) input_done = true;
            }
            // Running out of input is not an error here. Callers compare `available()` with what
            // they need and report truncation themselves.
            if (in.pos == in.size && input_done) return true;
            const std::size_t before = pending.size();
            pending.resize(before + chunk);
            ZSTD_outBuffer out{pending.data() + before, chunk, 0};
            const std::size_t ret = ZSTD_decompressStream(zstd.get(), &out, &in);
            // Shrinks back to what zstd actually produced, so `pending` never holds the unused
            // tail of the chunk.
            pending.resize(before + out.pos);
            if (ZSTD_isError(ret)) {
                fail("recording data is corrupted at " + record_name() + ": " + ZSTD_getErrorName(ret));
                return false;
            }
            // Kept for `finish`: nonzero means zstd still expects more of the frame.
            frame_pending = ret;
        }
        return true;
    }

    // A record is a little-endian u32 length followed by that many body bytes. `body` views into
    // `pending`, so it must be fully used before the next `fill`, which may clear, erase or
    // reallocate that buffer.
    Result<std::optional<Record>> next() {
        if (failure) return *failure;
        if (ended) return std::optional<Record>{};
        if (!fill(4)) return *failure;
        // Also covers a clean stop with no bytes left: a stream without an end record is reported
        // as truncated, for example "truncated after 3 records".
        if (available() < 4) return fail("recording is truncated after " + std::to_string(records) + " records");
        const auto length = *Cursor(std::string_view(pending).substr(pending_pos, 4)).le<std::uint32_t>();
        // Zero is refused because every body holds at least its kind byte. The upper bound also
        // caps how much `fill` is asked to buffer.
        if (length == 0 || length > max_record_length)
            return fail(record_name() + " is corrupted: length " + std::to_string(length));
        if (!fill(4 + std::size_t{length})) return *failure;
        if (available() < 4 + std::size_t{length}) return fail("recording is truncated in " + record_name());
        Cursor body(std::string_view(pending).substr(pending_pos + 4, length));
        pending_pos += 4 + length;

        // The length is at least 1, so the kind byte is always there.
        const auto kind = body.u8();
        if (*kind == static_cast<std::uint8_t>(Kind::end)) return finish(body);
        // Kinds above `luld` are refused. The end kind is handled just before this.
        if (*kind > static_cast<std::uint8_t>(Kind::luld))
            return fail(record_name() + " is corrupted: unknown kind " + std::to_string(*kind));
        Record record;
        auto wall = body.le<std::int64_t>();
        auto offset = body.le<std::int64_t>();
        auto flags = body.u8();
        if (!wall || !offset || !flags) return fail(record_name() + " is corrupted: short record");
        if ((*flags & ~format::flag_seq) != 0) return fail(record_name() + " is corrupted: unknown flags");
        // Offsets may repeat but never decrease.
        if (*offset < last_offset) return fail(record_name() + " is corrupted: time goes backwards");
        if (*flags & format::flag_seq) {
            auto seq = body.le<std::uint64_t>();
            if (!seq) return fail(record_name() + " is corrupted: short record");
            record.seq = *seq;
        }
        auto item = decode_item(static_cast<Kind>(*kind), body);
        if (!item) return fail(record_name() + " is corrupted: short record");
        // The body must be used exactly, so a length that does not match its kind's fields fails
        // here.
        if (body.left() != 0) return fail(record_name() + " is corrupted: trailing bytes");
        // Nothing is committed until every check has passed, so `last_offset` and `records` change
        // only for a good record.
        record.wall_ns = *wall;
        record.offset_ns = *offset;
        record.item = std::move(*item);
        last_offset = *offset;
        ++records;
        return std::optional<Record>{std::move(record)};
    }

    /// The end record: its count must match, and nothing may follow it.
    Result<std::optional<Record>> finish(Cursor& body) {
        // The end body is exactly one u64 count, which must equal the records decoded. Then
        // `fill(1)` looks for any decompressed byte past it. A nonzero `frame_pending` means the
        // frame (and its checksum, if present) never finished.
        auto count = body.le<std::uint64_t>();
        if (!count || body.left() != 0) return fail("end record is corrupted");
        if (*count != records)
            return fail("end record is corrupted: it counts " + std::to_string(*count) + " records, the file holds " +
                        std::to_string(records));
        if (!fill(1)) return *failure;
        if (available() != 0) return fail("recording has data after its end record");
        if (frame_pending != 0) return fail("recording is truncated after its end record");
        ended = true;
        return std::optional<Record>{};
    }
};

// These are defaulted here, where `State` is complete, as `unique_ptr<State>` needs.
Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

// Opens in binary mode. Every open failure gives the same message, naming the path.
Result<Reader> Reader::open(const std::filesystem::path& path) {
    auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!file->is_open()) return Error{"cannot open recording " + path.string()};
    return from_stream(std::move(file));
}

// The header is checked before the decompressor is created, so a bad header costs no zstd state.
// The window limit bounds what a file can make the decoder reserve.
Result<Reader> Reader::from_stream(std::unique_ptr<std::istream> input) {
    auto header = decode_header(*input);
    if (!header) return std::move(header).error();
    auto state = std::make_unique<State>();
    state->input = std::move(input);
    state->header = std::move(*header);
    state->zstd.reset(ZSTD_createDStream());
    if (!state->zstd) return Error{"out of memory for the recording reader"};
    ZSTD_DCtx_setParameter(state->zstd.get(), ZSTD_d_windowLogMax, max_window_log);
    state->in_buffer.resize(ZSTD_DStreamInSize());
    return Reader(std::move(state));
}

const Header& Reader::header() const noexcept { return state_->header; }

Result<std::optional<Record>> Reader::next() { return state_->next(); }

}  // namespace tarnwick::recording
