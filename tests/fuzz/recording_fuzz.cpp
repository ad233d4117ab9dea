// Recording reader: any file must give records and then a clean end or an error text, without
// reading outside its buffers, allocating without bound, hanging, or handing out a record that
// breaks the file's own rules (times that go backwards, a record above the length limit).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <tarnwick/recording/file.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace rec = tarnwick::recording;
    auto input = std::make_unique<std::istringstream>(std::string(reinterpret_cast<const char*>(data), size));
    auto reader = rec::Reader::from_stream(std::move(input));
    if (!reader) {
        if (reader.error().message.empty()) std::abort();
        return 0;
    }
    if (reader->header().symbol.size() > rec::max_name_length) std::abort();
    std::int64_t last_offset = 0;
    for (;;) {
        auto next = reader->next();
        if (!next) {
            if (next.error().message.empty()) std::abort();
            // A failed reader stays failed.
            if (reader->next()) std::abort();
            return 0;
        }
        if (!*next) {
            // After the end, the end again.
            auto again = reader->next();
            if (!again || *again) std::abort();
            return 0;
        }
        const rec::Record& record = **next;
        if (record.offset_ns < last_offset) std::abort();
        last_offset = record.offset_ns;
        if (rec::encode_record(record).size() > rec::max_record_length) std::abort();
    }
}
