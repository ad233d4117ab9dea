// The recording file: round trips of every item kind, the size limit, and a table of damaged files
// that must each give a clear error text rather than a crash or a wrong record.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zstd.h>

#include <tarnwick/recording/file.hpp>

#include "support/files.hpp"

namespace rec = tarnwick::recording;
using tarnwick::CompanyInfo;
using tarnwick::CompanyInfoItem;
using tarnwick::DepthStatusItem;
using tarnwick::DepthUpdate;
using tarnwick::LuldUpdate;
using tarnwick::RtVolumeUpdate;
using tarnwick::TradeUpdate;

namespace {

// Makes a fresh directory under the system temp path and removes it, with everything in it, on
// destruction. Each test therefore writes its recordings apart from the others. mkdtemp fills in
// the XXXXXX in place, which is why the pattern is a mutable string.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orlo-rec-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Extremes reused by every_kind, so the encoder sees infinity and both signed 64-bit limits in
// real fields.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

/// One record of every kind, with the edge values each field can take.
std::vector<rec::Record> every_kind() {
    // Records are built in the order the round-trip test later indexes them: depth at 0 to 2,
    // trade at 3 and 4, volume at 5 and 6, company at 7 and 8, status at 9 to 11, LULD at 12 and
    // 13.
    std::vector<rec::Record> out;
    std::int64_t t = 0;
    // add sets wall_ns = 1'700'000'000'000'000'000 + t and offset_ns = t, with t stepping by 1000.
    // The 14 records get offsets 0, 1000, …, 13000 in rising order, so they never trip the
    // reader's backwards-time check. seq stays empty unless a value is passed.
    auto add = [&](rec::Item item, std::optional<std::uint64_t> seq = std::nullopt) {
        out.push_back(rec::Record{1'700'000'000'000'000'000 + t, t, seq, std::move(item)});
        t += 1000;
    };
    add(DepthUpdate{"NSDQ", 12.34, 500, 3, 0, 0}, 1);
    // An empty exchange, a tiny negative price, the smallest size, position -1 and the largest
    // sequence number, to check that signed and unsigned extremes keep their bits.
    add(DepthUpdate{"", -0.0001, i64_min, -1, 1, 2}, std::numeric_limits<std::uint64_t>::max());
    // A 300-character exchange, an infinite price and the largest size and position.
    add(DepthUpdate{std::string(300, 'X'), inf, i64_max, std::numeric_limits<std::int32_t>::max(), 255, 255});
    add(TradeUpdate{"09:30:00.123", "ARCA", 10.5, 100}, 7);
    add(TradeUpdate{"", "", 0.0, 0});
    add(RtVolumeUpdate{1'234'567.0, 12.3456});
    add(RtVolumeUpdate{0.0, -inf});
    // The company name carries a two-byte UTF-8 sequence, so text must pass through as raw bytes.
    add(CompanyInfoItem{CompanyInfo{"Acme \xC3\xA9 Corp", "Tech", "Software"}});
    add(CompanyInfoItem{std::nullopt});
    add(DepthStatusItem{"Depth feed delayed"});
    add(DepthStatusItem{""});
    // The length-taking constructor keeps the embedded NUL and the 0xff byte in the 8-byte text; a
    // plain literal would stop at the NUL.
    add(DepthStatusItem{std::string("bin\0ary\xff", 8)});
    add(LuldUpdate{11.0, 9.0});
    // Smallest denormal and largest finite double.
    add(LuldUpdate{std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()});
    return out;
}

/// Byte-wise equality of two items: NaN and -0.0 must survive, so doubles compare by bits.
std::string bytes_of(const rec::Record& r) { return rec::encode_record(r); }

// The header every test file is written with; the round-trip test compares it after reopening by
// path.
rec::Header sample_header() { return rec::Header{"ABAT", "quic", 1'700'000'000'123'456'789}; }

// Writes the records through a Writer and expects each append to come back as written, not as
// limit_reached. It then closes the file and returns its raw bytes, so tests can read them back or
// damage them.
std::string write_recording(const std::filesystem::path& path, const std::vector<rec::Record>& records,
                            std::uint64_t limit = rec::default_size_limit) {
    auto writer = rec::Writer::create(path, sample_header(), limit);
    EXPECT_TRUE(writer) << writer.error().message;
    for (const auto& r : records) {
        auto outcome = writer->append(r);
        EXPECT_TRUE(outcome && *outcome == rec::AppendOutcome::written);
    }
    EXPECT_TRUE(writer->close());
    return orlo_test::slurp(path);
}

// open_error is set when the reader refuses the header. Otherwise records holds everything read
// before the clean end or before the error.
struct ReadAll {
    std::optional<std::string> open_error;
    std::vector<rec::Record> records;
    std::optional<std::string> error;  // the error that ended reading, if any
};

// Reads from an in-memory stream, so hand-made or damaged bytes need no file. next() yields an
// error, an empty optional at the clean end, or a record.
ReadAll read_all(std::string bytes) {
    ReadAll out;
    auto reader = rec::Reader::from_stream(std::make_unique<std::istringstream>(std::move(bytes)));
    if (!reader) {
        out.open_error = reader.error().message;
        return out;
    }
    // The guard turns a reader that never ends into a test failure instead of a hang.
    for (int guard = 0; guard < 1'000'000; ++guard) {
        auto next = reader->next();
        if (!next) {
            out.error = next.error().message;
            // A failed reader keeps failing the same way.
            auto again = reader->next();
            EXPECT_TRUE(!again && again.error().message == *out.error);
            return out;
        }
        // An empty optional is the reader's clean end.
        if (!*next) return out;
        out.records.push_back(std::move(**next));
    }
    ADD_FAILURE() << "reader never ended";
    return out;
}

// Besides every_kind, this appends a record with a NaN volume and a negative-zero vwap. Its wall
// time of 5 is far below the earlier ones, and its offset equals the last one (13000). The test
// expects it to round trip, so the reader accepts equal offsets and a falling wall time.
TEST(RecordingFile, EveryKindRoundTripsWithEdgeValues) {
    TempDir dir;
    auto records = every_kind();
    records.push_back(rec::Record{5, records.back().offset_ns, 3, RtVolumeUpdate{std::nan(""), -0.0}});
    const std::string file = write_recording(dir.path() / "a.orlorec", records);

    // Opening the written file by path must return the header that was written.
    auto reader = rec::Reader::open(dir.path() / "a.orlorec");
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->header(), sample_header());

    const ReadAll read = read_all(file);
    ASSERT_FALSE(read.open_error);
    ASSERT_FALSE(read.error) << *read.error;
    ASSERT_EQ(read.records.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(read.records[i].item.index(), records[i].item.index()) << i;
        EXPECT_EQ(read.records[i].wall_ns, records[i].wall_ns) << i;
        EXPECT_EQ(read.records[i].offset_ns, records[i].offset_ns) << i;
        EXPECT_EQ(read.records[i].seq, records[i].seq) << i;
        // Comparing re-encoded bytes covers the NaN and -0.0 values, which EXPECT_EQ on doubles
        // cannot: NaN never equals itself, and -0.0 equals 0.0.
        EXPECT_EQ(bytes_of(read.records[i]), bytes_of(records[i])) << i;
    }
    // Spot checks that the fields land where they belong, not just that bytes match.
    const auto& depth = std::get<DepthUpdate>(read.records[0].item);
    EXPECT_EQ(depth.exchange, "NSDQ");
    EXPECT_EQ(depth.price, 12.34);
    EXPECT_EQ(depth.size, 500);
    EXPECT_EQ(depth.position, 3);
    const auto& trade = std::get<TradeUpdate>(read.records[3].item);
    EXPECT_EQ(trade.time, "09:30:00.123");
    EXPECT_EQ(trade.exchange, "ARCA");
    EXPECT_EQ(std::get<CompanyInfoItem>(read.records[7].item)->industry, "Tech");
    EXPECT_FALSE(std::get<CompanyInfoItem>(read.records[8].item).has_value());
    // A length of 8 proves the embedded NUL did not cut the text short.
    EXPECT_EQ(std::get<DepthStatusItem>(read.records[11].item).size(), 8u);
    EXPECT_TRUE(std::isnan(std::get<RtVolumeUpdate>(read.records.back().item).volume));
    EXPECT_TRUE(std::signbit(std::get<RtVolumeUpdate>(read.records.back().item).vwap));
}

TEST(RecordingFile, EmptyRecordingIsValidAndHeaderNeverHoldsMoreThanNames) {
    TempDir dir;
    const std::string file = write_recording(dir.path() / "empty.orlorec", {});
    const ReadAll read = read_all(file);
    EXPECT_FALSE(read.open_error);
    EXPECT_FALSE(read.error);
    EXPECT_TRUE(read.records.empty());
    // Magic, version, the two names and the time, then compressed data only.
    EXPECT_EQ(file.substr(0, 8), "ORLOREC1");
    // Offsets: 8 bytes of magic, two version bytes at 8 and 9, a length byte at 10 with "ABAT" at
    // 11 to 14, then a length byte at 15 with "quic" from 16.
    EXPECT_EQ(file.substr(11, 4), "ABAT");
    EXPECT_EQ(file.substr(16, 4), "quic");
}

TEST(RecordingFile, WriterRefusesToReplaceAFileAndLongNames) {
    TempDir dir;
    orlo_test::write_file(dir.path() / "taken.orlorec", "keep me");
    auto taken = rec::Writer::create(dir.path() / "taken.orlorec", sample_header());
    EXPECT_FALSE(taken);
    // The refused create leaves the existing content untouched.
    EXPECT_EQ(orlo_test::slurp(dir.path() / "taken.orlorec"), "keep me");

    auto long_name = rec::Writer::create(dir.path() / "long.orlorec", rec::Header{std::string(65, 'A'), "ws", 0});
    EXPECT_FALSE(long_name);
    // A refused 65-byte name leaves no partial file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "long.orlorec"));

    auto writer = rec::Writer::create(dir.path() / "mode.orlorec", sample_header());
    ASSERT_TRUE(writer);
    const auto perms = std::filesystem::status(dir.path() / "mode.orlorec").permissions();
    // A new recording is readable and writable by its owner only.
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(RecordingFile, SizeLimitClosesAValidFileNoLargerThanTheLimit) {
    TempDir dir;
    const auto path = dir.path() / "limited.orlorec";
    auto writer = rec::Writer::create(path, sample_header(), rec::min_size_limit);
    ASSERT_TRUE(writer);
    // Incompressible exchange texts, so the limit is reached after a bounded number of records.
    std::uint64_t state = 12345;
    std::uint64_t written = 0;
    rec::AppendOutcome outcome = rec::AppendOutcome::written;
    // The loop stops at the first outcome other than written; 100'000 only bounds it.
    for (std::int64_t i = 0; i < 100'000 && outcome == rec::AppendOutcome::written; ++i) {
        std::string noise(200, ' ');
        for (char& c : noise) {
            // A linear congruential step whose top byte becomes the character, so the text barely
            // compresses.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            c = static_cast<char>(state >> 56);
        }
        auto appended = writer->append(rec::Record{i, i, std::nullopt, DepthUpdate{noise, 1.0, i, 0, 0, 0}});
        ASSERT_TRUE(appended) << appended.error().message;
        outcome = *appended;
        // Only appends reported as written are counted; the append that hits the limit is not
        // expected in the file.
        if (outcome == rec::AppendOutcome::written) ++written;
        // Flushes interleaved with appends must not stop the file from ending valid.
        if (i % 100 == 0) {
            ASSERT_TRUE(writer->flush());
        }
    }
    ASSERT_EQ(outcome, rec::AppendOutcome::limit_reached);
    EXPECT_FALSE(writer->is_open());
    EXPECT_FALSE(writer->append(rec::Record{0, 0, std::nullopt, LuldUpdate{}}));
    // The closed file stays within the limit yet fills more than nine tenths of it, so the writer
    // does not stop far too early.
    EXPECT_LE(std::filesystem::file_size(path), rec::min_size_limit);
    EXPECT_GT(std::filesystem::file_size(path), rec::min_size_limit * 9 / 10);

    // A clean read proves the writer closed the file with a proper end, holding exactly the
    // records it reported as written.
    const ReadAll read = read_all(orlo_test::slurp(path));
    EXPECT_FALSE(read.error) << *read.error;
    EXPECT_EQ(read.records.size(), written);
}

/// Little-endian u32.
std::string le32(std::uint32_t v) {
    // Byte i is (v >> 8i) & 0xff, so 1 becomes 01 00 00 00.
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

// A hand-built header in the writer's layout. It has the 8-byte magic, version 1 with the low byte
// first, "ABAT" and "ws" each after a length byte, then an 8-byte zero time. That is 26 bytes,
// which the damaged cases patch by offset.
std::string header_bytes() {
    std::string out = "ORLOREC1";
    out += std::string("\x01\x00", 2);
    out +=
        "\x04"
        "ABAT"
        "\x02"
        "ws";
    out += std::string(8, '\0');
    return out;
}

/// A file with a valid header whose compressed part holds `plain` (raw record bytes) in one frame.
std::string with_body(const std::string& plain) {
    // ZSTD_compressBound is the largest output possible, so one call fits; the buffer is then
    // shrunk to the real size n.
    std::string compressed(ZSTD_compressBound(plain.size()), '\0');
    const std::size_t n = ZSTD_compress(compressed.data(), compressed.size(), plain.data(), plain.size(), 1);
    EXPECT_FALSE(ZSTD_isError(n));
    compressed.resize(n);
    return header_bytes() + compressed;
}

// Prefixes a record body with its byte length as a little-endian u32, the framing the reader
// expects inside the compressed stream.
std::string framed(const std::string& body) { return le32(static_cast<std::uint32_t>(body.size())) + body; }

// An end record: a zero kind byte, then the record count as a little-endian u64, which the reader
// checks against the records it saw.
std::string end_body(std::uint64_t count) {
    std::string out(1, '\0');
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((count >> (8 * i)) & 0xff));
    return out;
}

// A complete encoded LULD record at the given offset, used as a good record in the damaged
// streams.
std::string luld_body(std::int64_t offset) {
    return rec::encode_record(rec::Record{0, offset, std::nullopt, LuldUpdate{11.0, 9.0}});
}

// One damaged-file case; good_before is compared with how many records read_all returns.
struct Damaged {
    const char* name;
    std::string bytes;
    const char* error;        // a part of the expected text
    bool at_open;             // the error comes from opening
    std::size_t good_before;  // records read before the error
};

std::vector<Damaged> damaged_files() {
    std::string version_two = header_bytes();
    // Byte 8 is the version's low byte, so this file claims version 2.
    version_two[8] = 2;
    std::string long_symbol = header_bytes();
    // Byte 10 is the symbol's length byte; 200 is more than the reader allows, and the table
    // expects "header is corrupted".
    long_symbol[10] = static_cast<char>(200);
    const std::string luld = luld_body(10);
    std::string short_depth = rec::encode_record(rec::Record{0, 0, std::nullopt, DepthUpdate{"NSDQ", 1.0, 1, 0, 0, 0}});
    // Dropping the last byte leaves the depth record one byte short of its fields.
    short_depth.resize(short_depth.size() - 1);
    std::string bad_flags = luld;
    // Overwrites byte 17 of the encoded LULD record; the table expects the reader to report it as
    // unknown flags.
    bad_flags[17] = 0x04;
    std::string big_text = rec::encode_record(rec::Record{0, 0, std::nullopt, DepthStatusItem{"abc"}});
    big_text[18] = static_cast<char>(0xff);  // text length now claims far more than the record holds
    std::string bad_company = rec::encode_record(rec::Record{0, 0, std::nullopt, CompanyInfoItem{std::nullopt}});
    // Per the case name, the last byte of a company record without info is its flag; 2 is neither
    // 0 nor 1.
    bad_company.back() = 2;
    return {
        {"empty file", "", "header is truncated", true, 0},
        {"foreign file", "PK\x03\x04 not a recording at all", "bad magic", true, 0},
        {"future version", version_two + std::string(64, 'x'), "format version 2 is not supported", true, 0},
        {"header cut in the symbol", header_bytes().substr(0, 12), "header is truncated", true, 0},
        {"symbol length beyond the limit", long_symbol, "header is corrupted", true, 0},
        {"header without data", header_bytes(), "truncated after 0 records", false, 0},
        {"not zstd after the header", header_bytes() + "garbage garbage garbage", "corrupted", false, 0},
        {"no end record", with_body(framed(luld)), "truncated after 1 records", false, 1},
        {"record cut short", with_body(framed(luld).substr(0, 20)), "truncated in record 1", false, 0},
        {"zero length", with_body(le32(0)), "record 1 is corrupted: length 0", false, 0},
        {"length beyond the limit", with_body(le32(rec::max_record_length + 1) + std::string(16, 'x')),
         "record 1 is corrupted: length", false, 0},
        {"unknown kind", with_body(framed(luld) + framed("\x09" + luld.substr(1))),
         "record 2 is corrupted: unknown kind 9", false, 1},
        {"unknown flags", with_body(framed(bad_flags)), "unknown flags", false, 0},
        {"time going backwards", with_body(framed(luld_body(10)) + framed(luld_body(5)) + framed(end_body(2))),
         "record 2 is corrupted: time goes backwards", false, 1},
        {"trailing bytes", with_body(framed(luld + "x") + framed(end_body(1))), "trailing bytes", false, 0},
        {"short depth record", with_body(framed(short_depth)), "short record", false, 0},
        {"text longer than its record", with_body(framed(big_text)), "short record", false, 0},
        {"company flag neither 0 nor 1", with_body(framed(bad_company)), "short record", false, 0},
        {"end count wrong", with_body(framed(luld) + framed(end_body(5))), "counts 5 records", false, 1},
        {"data after the end", with_body(framed(luld) + framed(end_body(1)) + framed(luld)), "after its end record",
         false, 1},
    };
}

// Each case must fail at open or while reading, as marked, with text containing the expected part.
// It must also come after exactly good_before records, so a bad record is never returned.
TEST(RecordingFile, DamagedFilesGiveAClearErrorAtOpenOrAtTheFirstBadRecord) {
    for (const Damaged& c : damaged_files()) {
        SCOPED_TRACE(c.name);
        const ReadAll read = read_all(c.bytes);
        const auto& text = c.at_open ? read.open_error : read.error;
        ASSERT_TRUE(text.has_value()) << (c.at_open ? "opened" : "read to the end");
        EXPECT_NE(text->find(c.error), std::string::npos) << *text;
        EXPECT_EQ(read.records.size(), c.good_before);
    }
}

TEST(RecordingFile, TruncatedOrFlippedRealFileNeverYieldsAWrongRecord) {
    TempDir dir;
    std::vector<rec::Record> records;
    for (std::int64_t i = 0; i < 2000; ++i)
        records.push_back(rec::Record{i, i, static_cast<std::uint64_t>(i),
                                      DepthUpdate{"EX" + std::to_string(i % 7), 10.0 + i * 0.01, i, 0, 0, 1}});
    const std::string file = write_recording(dir.path() / "full.orlorec", records);
    // So header_size is 28, and the first cut below leaves only the header.
    const std::size_t header_size = header_bytes().size() + 2;  // "quic" is two bytes longer than "ws"

    // Cuts run from the bare header to one byte short of the whole file. Each must report
    // truncation rather than a clean end. Any records that come out must equal the written ones in
    // order.
    for (std::size_t cut : {header_size, header_size + 1, file.size() / 2, file.size() - 5, file.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const ReadAll read = read_all(file.substr(0, cut));
        ASSERT_FALSE(read.open_error);
        ASSERT_TRUE(read.error.has_value());
        EXPECT_NE(read.error->find("truncated"), std::string::npos) << *read.error;
        ASSERT_LE(read.records.size(), records.size());
        for (std::size_t i = 0; i < read.records.size(); ++i)
            ASSERT_EQ(bytes_of(read.records[i]), bytes_of(records[i]));
    }
    // A flipped bit anywhere in the compressed part: the frame's checksum or the record checks
    // catch it before the end; the file never reads as complete.
    for (std::size_t at = header_size; at < file.size(); at += file.size() / 37 + 1) {
        SCOPED_TRACE("flip at " + std::to_string(at));
        std::string damaged = file;
        // XOR with 0x10 flips a single bit of that byte.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        const ReadAll read = read_all(damaged);
        EXPECT_TRUE(read.error.has_value());
    }
}

}  // namespace
