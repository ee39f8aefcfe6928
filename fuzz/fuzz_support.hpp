// Shared by the fuzz targets: taking typed values from the fuzz bytes, an
// independent splitter of lines, and a loud failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Prints what broke and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] inline void broken(const std::string& what) {
    std::fprintf(stderr, "INVARIANT BROKEN: %s\n", what.c_str());
    std::abort();
}

}  // namespace fuzz

// The message is built only when the condition fails: the fuzzers check every
// line and field, and building texts for each would cost most of their time.
#define FUZZ_CHECK(ok, what)                    \
    do {                                        \
        if (!(ok)) ::fuzz::broken(what);        \
    } while (false)

namespace fuzz {

// Consumes the fuzz bytes front to back; past the end every value is 0.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    template <class T>
    T raw() {
        unsigned char b[sizeof(T)] = {};
        for (auto& c : b) c = byte();
        T v;
        std::memcpy(&v, b, sizeof v);
        return v;
    }
    // A number in 0 .. n-1 (n > 0).
    unsigned below(unsigned n) { return static_cast<unsigned>(raw<std::uint16_t>()) % n; }
    std::string_view rest() {
        const std::size_t p = pos_ < size_ ? pos_ : size_;
        pos_ = size_;
        return {reinterpret_cast<const char*>(data_) + p, size_ - p};
    }
    std::string text(std::size_t max_len) {
        std::string s;
        const std::size_t n = below(static_cast<unsigned>(max_len + 1));
        for (std::size_t i = 0; i < n && !empty(); ++i) s += static_cast<char>(byte());
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Lines as the readers must see them: a line ends at LF, at CR, or at CR LF
// (one line end); a last line without a line end still counts.
inline std::vector<std::string_view> split_lines(std::string_view b) {
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    while (i < b.size()) {
        std::size_t j = i;
        while (j < b.size() && b[j] != '\n' && b[j] != '\r') ++j;
        lines.push_back(b.substr(i, j - i));
        if (j == b.size()) break;
        j += (b[j] == '\r' && j + 1 < b.size() && b[j + 1] == '\n') ? 2 : 1;
        i = j;
    }
    return lines;
}

inline std::string shown(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

}  // namespace fuzz
