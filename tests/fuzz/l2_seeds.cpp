// Writes the seed corpus of the l2 fuzz target: one valid envelope of each kind in its usual and
// its less usual encodings, and a few broken ones, all through the library's own wire writer.
//
//   l2_seeds <directory>
//
// Each seed is decoded again before it is written: a valid one that does not decode, or a broken
// one that does, fails the run, so the corpus always holds what its file names say.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <tarnwick/relay_wire/messages.hpp>
#include <tarnwick/relay_wire/writer.hpp>

namespace {

namespace wire = tarnwick::relay_wire;

struct Seed {
    std::string name;
    std::string bytes;
    bool decodes = true;
};

std::vector<Seed> valid_seeds() {
    wire::Writer w;
    std::vector<Seed> seeds;
    auto add = [&](std::string name, std::string_view bytes) {
        seeds.push_back({std::move(name), std::string(bytes)});
    };

    add("depth",
        wire::depth(w, 42, "AAPL",
                    {.position = 3, .operation = 1, .side = "bid", .price = 187.25, .size = 300, .exchange = "ARCA"}));
    // "type" last, no "exchange", an integer price.
    w.clear();
    w.map(8).str("seq").uint(7).str("symbol").str("AAPL").str("position").uint(0).str("operation").uint(0);
    w.str("side").str("ask").str("price").uint(187).str("size").uint(100).str("type").str("depth");
    add("depth_type_last_no_exchange", w.bytes());
    // The kind as its index, 32-bit floats, negative integers, keys as bin.
    w.clear();
    w.map(8).str("seq").uint(1).str("type").uint(0).bin("symbol").str("X").str("position").sint(-1);
    w.str("operation").uint(2).str("side").bin("bid").str("price").f32(1.5f).str("size").sint(-5);
    add("depth_float32", w.bytes());
    add("trade", wire::trade(w, 43, "AAPL", {.time = "09:30:00.123", .price = 187.26, .size = 50, .exchange = "NSDQ"}));
    add("rt_volume", wire::rt_volume(w, 44, "AAPL", 1234567.0, 187.1));
    add("contract_info", wire::contract_info(w, 45, "AAPL", "Example Corp", "Technology", "Hardware"));
    // Rows as maps and as arrays of four and five, an unknown key holding nested containers.
    w.clear();
    w.envelope_head(2, 46, "snapshot", "AAPL").str("bids").array(3);
    w.map(5).str("position").uint(0).str("side").str("bid").str("price").f64(187.2).str("size").uint(100);
    w.str("exchange").str("A");
    w.array(4).uint(1).str("bid").f64(187.1).uint(200);
    w.array(5).uint(2).str("bid").f64(187.0).uint(300).str("B");
    w.str("asks").array(1);
    w.map(5).str("position").uint(0).str("side").str("ask").str("price").f64(187.3).str("size").uint(100);
    w.str("note").array(2).uint(1).map(0);
    add("snapshot", w.bytes());
    const std::array<wire::SnapshotLevel, 1> bids{
        {{.position = 0, .side = "bid", .price = 10.0, .size = 1, .exchange = ""}}};
    add("snapshot_empty_asks", wire::snapshot(w, 50, "X", bids, {}));
    w.clear();
    w.map(4).str("seq").uint(47).str("type").uint(5).str("symbol").str("AAPL").str("message").str("Depth delayed");
    add("depth_status", w.bytes());
    add("luld", wire::luld(w, 48, "AAPL", 196.5, 177.8));
    // The kind as its index, integer limits, an indicator and a nested unknown entry.
    w.clear();
    w.map(7).str("seq").uint(49).str("type").uint(6).str("symbol").str("AAPL").str("limit_up").uint(196);
    w.str("limit_down").uint(177).str("indicator").str("A");
    w.str("extra").map(1).str("nested").array(3).uint(1).uint(2).map(1).str("x").bin(std::string_view("\0", 1));
    add("luld_indicator", w.bytes());
    return seeds;
}

std::vector<Seed> broken_seeds() {
    wire::Writer w;
    std::vector<Seed> seeds;
    auto add = [&](std::string name, std::string_view bytes) {
        seeds.push_back({std::move(name), std::string(bytes), false});
    };

    w.clear();
    w.map(3).str("seq").uint(1).str("symbol").str("X").str("message").str("m");
    add("broken_missing_type", w.bytes());
    w.clear();
    w.map(3).str("seq").uint(1).str("type").str("quote").str("symbol").str("X");
    add("broken_unknown_kind", w.bytes());
    w.clear();
    w.map(3).str("seq").uint(1).str("type").str("luld").str("seq").uint(2);
    add("broken_duplicate", w.bytes());
    w.clear();
    w.envelope_head(2, 1, "snapshot", "X").str("bids").array(1).array(3).uint(0).str("bid").f64(1.0);
    w.str("asks").array(0);
    add("broken_short_entry", w.bytes());
    std::string truncated(wire::trade(w, 1, "X", {.time = "t", .price = 1.0, .size = 1, .exchange = ""}));
    truncated.resize(truncated.size() - 2);
    add("broken_truncated", truncated);
    // A map and an array that claim far more entries than the payload holds.
    w.clear();
    w.map(0xffffffffu).str("seq").uint(1).raw("\xdd\xff\xff\xff\xff");
    add("broken_huge_count", w.bytes());
    w.clear();
    w.map(2).str("seq").uint(1).str("type").uint(7);
    add("broken_kind_index", w.bytes());
    return seeds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::error_code error;
    std::filesystem::create_directories(out, error);
    if (error) {
        std::fprintf(stderr, "l2_seeds: cannot create %s: %s\n", out.c_str(), error.message().c_str());
        return 1;
    }
    auto seeds = valid_seeds();
    for (auto& seed : broken_seeds()) seeds.push_back(std::move(seed));

    int failures = 0;
    for (const auto& seed : seeds) {
        auto decoded = tarnwick::l2_types::decode_envelope(seed.bytes);
        if (decoded.has_value() != seed.decodes) {
            std::fprintf(stderr, "l2_seeds: %s %s\n", seed.name.c_str(),
                         seed.decodes ? ("does not decode: " + decoded.error().message).c_str() : "decodes");
            ++failures;
            continue;
        }
        std::ofstream file(out / seed.name, std::ios::binary | std::ios::trunc);
        file.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
        if (!file.flush()) {
            std::fprintf(stderr, "l2_seeds: cannot write %s\n", (out / seed.name).c_str());
            ++failures;
        }
    }
    if (failures != 0) return 1;
    std::printf("l2_seeds: wrote %zu seeds to %s\n", seeds.size(), out.c_str());
    return 0;
}
