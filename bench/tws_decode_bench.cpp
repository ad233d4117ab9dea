// Decoding cost of the TWS messages that arrive at market rate: depth rows (plain and
// attributed), tick-by-tick trades, and the frame split in front of them.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <tws/codec.hpp>
#include <tws/protocol.hpp>

namespace {

using namespace tarnwick::tws;

// Joins the fields into one payload with a NUL byte after each one, the last included, so {"a",
// "b"} becomes "a\0b\0".
std::string payload_of(const std::vector<std::string>& fields) {
    std::string p;
    for (const auto& f : fields) {
        p += f;
        p += '\0';
    }
    return p;
}

void BM_DecodeDepthRow(benchmark::State& state) {
    // The payload is built once, outside the timed loop, so each iteration measures only
    // decode_message.
    const auto payload = payload_of({"12", "1", "7", "3", "1", "0", "10.25", "150"});
    // DoNotOptimize keeps the decoded result observable, so the call cannot be dropped as dead
    // code.
    for (auto _ : state) benchmark::DoNotOptimize(decode_message(176, payload));
    // One message per iteration, so the report shows decoded messages per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeDepthRow);

void BM_DecodeAttributedDepthRow(benchmark::State& state) {
    const auto payload = payload_of({"13", "1", "7", "3", "NSDQ", "1", "0", "10.25", "150", "1"});
    for (auto _ : state) benchmark::DoNotOptimize(decode_message(176, payload));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAttributedDepthRow);

void BM_DecodeTrade(benchmark::State& state) {
    // The trailing empty field still gets its NUL, so this payload ends in two NUL bytes in a row.
    const auto payload = payload_of({"99", "4", "2", "1765893909", "10.5", "300", "0", "NASDAQ", ""});
    for (auto _ : state) benchmark::DoNotOptimize(decode_message(176, payload));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeTrade);

void BM_SplitAndDecodeStream(benchmark::State& state) {
    std::string stream;
    // Builds 1000 framed messages back to back; i % 10 and i % 2 vary two fields so the rows are
    // not all identical.
    for (int i = 0; i < 1000; ++i) {
        stream += frame(payload_of(
            {"13", "1", "7", std::to_string(i % 10), "ARCA", "1", std::to_string(i % 2), "10.25", "150", "1"}));
    }
    for (auto _ : state) {
        std::string_view rest(stream);
        for (;;) {
            // Takes one frame off the front of what is left; the loop stops when split_frame
            // yields nothing or a split without a payload.
            auto split = split_frame(rest, max_frame_length);
            if (!split || !split->payload) break;
            benchmark::DoNotOptimize(decode_message(176, *split->payload));
            // Advancing by the bytes consumed is what moves on to the next frame; without it the
            // same frame would be decoded forever.
            rest.remove_prefix(split->consumed);
        }
    }
    // 1000 messages per iteration, matching the frames built above.
    state.SetItemsProcessed(state.iterations() * 1000);
    // Counts the whole framed stream, so the byte rate includes framing as well as payload bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_SplitAndDecodeStream);

}  // namespace

BENCHMARK_MAIN();
