#pragma once

// The byte layout shared by the recording writer and reader: little-endian integers, doubles as
// their bit patterns, texts as a 32-bit length and the bytes.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::recording::format {

/// Record kinds; 0 closes the recording.
enum class Kind : std::uint8_t {
    end = 0,
    depth = 1,
    trade = 2,
    volume = 3,
    company_info = 4,
    depth_status = 5,
    luld = 6
};

inline constexpr std::uint8_t flag_seq = 0x01;
/// Magic, version, two name lengths and the start time.
inline constexpr std::size_t fixed_header_size = 8 + 2 + 1 + 1 + 8;

inline void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

template <class T>
void put_le(std::string& out, T value) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

inline void put_f64(std::string& out, double v) { put_le<std::uint64_t>(out, std::bit_cast<std::uint64_t>(v)); }

inline void put_text(std::string& out, std::string_view text) {
    put_le<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

/// Reads from a byte span; every read checks what is left, so a short input is an error, never a
/// read past the end.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

    std::size_t left() const noexcept { return bytes_.size() - pos_; }

    std::optional<std::uint8_t> u8() {
        if (left() < 1) return std::nullopt;
        return static_cast<std::uint8_t>(bytes_[pos_++]);
    }

    template <class T>
    std::optional<T> le() {
        if (left() < sizeof(T)) return std::nullopt;
        std::make_unsigned_t<T> bits = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bits |= static_cast<std::make_unsigned_t<T>>(static_cast<std::uint8_t>(bytes_[pos_ + i])) << (8 * i);
        pos_ += sizeof(T);
        return static_cast<T>(bits);
    }

    std::optional<double> f64() {
        auto bits = le<std::uint64_t>();
        if (!bits) return std::nullopt;
        return std::bit_cast<double>(*bits);
    }

    std::optional<std::string_view> bytes(std::size_t n) {
        if (left() < n) return std::nullopt;
        auto out = bytes_.substr(pos_, n);
        pos_ += n;
        return out;
    }

    /// A text with a 32-bit length; the length is checked against what is left before anything
    /// is copied.
    std::optional<std::string> text() {
        auto n = le<std::uint32_t>();
        if (!n) return std::nullopt;
        auto b = bytes(*n);
        if (!b) return std::nullopt;
        return std::string(*b);
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

}  // namespace tarnwick::recording::format

#include <tarnwick/recording/file.hpp>

namespace tarnwick::recording::format {

/// The header bytes; names longer than `max_name_length` are cut (the writer checks first).
std::string encode_header(const Header& header);

}  // namespace tarnwick::recording::format
