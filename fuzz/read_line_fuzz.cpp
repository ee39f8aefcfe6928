// Whole-line reads (the text answers) and the line reader of files, over the
// fuzz bytes from memory or from a FILE read a line at a time or in blocks.
// Every line must match the line split on its own: LF, CR or CR LF end a line,
// the field keeps its first L characters padded with blanks, next_line keeps
// its first `cap`; both report the end exactly after the last line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes b(data, size);
    const std::uint8_t mode = b.byte();
    const std::size_t width = (mode & 1u) ? 61 : b.below(70);  // field length or line cap
    // Now and then the bytes repeated past the 4 KiB line and 64 KiB block buffers.
    const bool long_lines = (mode & 0x22u) == 0x22u;
    unsigned repeat = 1 + b.below(4) * (long_lines ? 3000 : 1);
    std::string bytes;
    const std::string_view rest = b.rest();
    repeat = std::min<unsigned>(repeat, 1 + static_cast<unsigned>(70000 / (rest.size() + 1)));
    for (unsigned r = 0; r < repeat; ++r) bytes += rest;

    std::FILE* fp = nullptr;
    std::optional<text::Input> owned;
    if ((mode & 4u) && !bytes.empty()) {
        fp = fmemopen(bytes.data(), bytes.size(), "rb");
        if (fp == nullptr) return 0;
        owned.emplace(fp, (mode & 8u) != 0);
    } else {
        owned.emplace(bytes);
    }
    text::Input& in = *owned;
    const auto lines = fuzz::split_lines(bytes);

    if (mode & 16u) {
        std::string field(width, '#');
        std::size_t k = 0;
        for (; text::read_line(in, field); ++k) {
            FUZZ_CHECK(k < lines.size(), "a whole line read past the last line");
            std::string want(lines[k].substr(0, width));
            want.resize(width, ' ');
            FUZZ_CHECK(field == want, "line " + std::to_string(k + 1) + ": '" + fuzz::shown(field) + "', expected '" +
                                     fuzz::shown(want) + "'");
        }
        FUZZ_CHECK(k == lines.size(), "whole-line reads ended after " + std::to_string(k) + " of " +
                                     std::to_string(lines.size()) + " lines");
    } else {
        std::string_view line;
        std::size_t k = 0;
        text::Input::Outcome got;
        while ((got = in.next_line(width, line)) == text::Input::Outcome::ok) {
            FUZZ_CHECK(k < lines.size(), "next_line read past the last line");
            const std::string_view want = lines[k].substr(0, width);
            FUZZ_CHECK(line == want, "line " + std::to_string(k + 1) + ": '" + fuzz::shown(line) + "', expected '" +
                                    fuzz::shown(want) + "'");
            ++k;
        }
        FUZZ_CHECK(got == text::Input::Outcome::end_of_file, "next_line failed on readable bytes");
        FUZZ_CHECK(k == lines.size(), "next_line ended after " + std::to_string(k) + " of " +
                                     std::to_string(lines.size()) + " lines");
    }
    if (fp != nullptr) std::fclose(fp);
    return 0;
}
