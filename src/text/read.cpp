// Reading: bounded byte input with its line ends, free-form lists of numbers,
// whole lines, and fixed-column records.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "text/text.hpp"

namespace text {
namespace {

constexpr std::size_t block_size = 1 << 16;
// A number never needs more characters; a longer one is read as bad.
constexpr std::size_t max_token = 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_line_end(int c) { return c == '\n' || c == '\r'; }
// The first LF or CR in [begin, end), or end. Eight bytes at a time: a line of
// a station file is over in three steps.
const char* line_end_in(const char* begin, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const char* p = begin;
    for (; end - p >= 8; p += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, 8);
        const std::uint64_t lf = w ^ (ones * '\n');
        const std::uint64_t cr = w ^ (ones * '\r');
        // The lowest byte flagged is the first zero byte of lf or cr: a line end.
        const std::uint64_t found = (((lf - ones) & ~lf) | ((cr - ones) & ~cr)) & highs;
        if (found != 0) return p + std::countr_zero(found) / 8;
    }
    for (; p != end; ++p)
        if (*p == '\n' || *p == '\r') return p;
    return end;
}

bool is_separator(int c) {
    return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '/' || is_line_end(c);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool same_word(std::string_view s, std::string_view word) {
    return s.size() == word.size() &&
           std::equal(s.begin(), s.end(), word.begin(), [](char a, char b) { return lower(a) == b; });
}

std::string with_item(std::string_view reason, std::size_t item) {
    std::string s(reason);
    s.replace(s.find("%d"), 2, std::to_string(item));
    return s;
}

// Digits only, at most `limit`; bad on anything else or an empty string. A
// stray character anywhere makes the digits bad, even after the limit is
// passed; on overflow `v` is left above the limit.
enum class Digits { ok, bad, overflow };
Digits parse_digits(std::string_view s, std::int64_t limit, std::int64_t& v) {
    if (s.empty()) return Digits::bad;
    v = 0;
    bool over = false;
    for (char c : s) {
        if (!is_digit(c)) return Digits::bad;
        if (over) continue;
        v = v * 10 + (c - '0');
        over = v > limit;
    }
    return over ? Digits::overflow : Digits::ok;
}

// A float: sign, digits with at most one point, an exponent letter E, D or Q
// or a sign directly before the exponent digits; or the words Inf, Infinity
// and NaN. Correctly rounded; beyond the double range it becomes infinite or zero.
bool parse_real(std::string_view s, double& v) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (same_word(s, "inf") || same_word(s, "infinity")) {
        v = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (same_word(s, "nan")) {
        v = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    std::string mantissa = negative ? "-" : "";
    std::int64_t fraction_digits = 0;
    bool point = false;
    std::size_t i = 0;
    for (; i < s.size() && (is_digit(s[i]) || s[i] == '.'); ++i) {
        if (s[i] == '.') {
            if (point) return false;
            point = true;
        } else {
            mantissa += s[i];
            fraction_digits += point ? 1 : 0;
        }
    }
    if (mantissa.size() == (negative ? 1u : 0u)) return false;

    std::int64_t exponent = 0;
    if (i < s.size()) {
        const char c = lower(s[i]);
        if (c == 'e' || c == 'd' || c == 'q') ++i;
        else if (c != '+' && c != '-') return false;
        bool exponent_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
        // Saturated: far beyond any double, but small enough to add to.
        constexpr std::int64_t cap = 100000000;
        if (parse_digits(s.substr(i), cap, exponent) == Digits::bad) return false;
        exponent = std::min(exponent, cap);
        if (exponent_negative) exponent = -exponent;
    }
    const std::int64_t scale = exponent - fraction_digits;
    const std::string number = mantissa + "e" + std::to_string(scale);
    const auto res = std::from_chars(number.data(), number.data() + number.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars stores nothing here: decide between overflow and underflow
        // from the decimal exponent of the leading digit.
        const std::size_t first = mantissa.find_first_not_of("-0");
        const auto lead = static_cast<std::int64_t>(mantissa.size() - first) + scale;
        v = lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative) v = -v;
    }
    return true;
}

enum class IntResult { ok, bad, overflow };
IntResult parse_int(std::string_view s, std::int32_t& v) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::int64_t magnitude = 0;
    const std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0);
    switch (parse_digits(s, limit, magnitude)) {
        case Digits::bad: return IntResult::bad;
        case Digits::overflow: return IntResult::overflow;
        case Digits::ok: break;
    }
    v = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return IntResult::ok;
}

// Gives `token` to one variable; an empty string on success, else the reason.
std::string assign(const Target& target, std::string_view token, std::size_t item) {
    if (auto* const* d = std::get_if<double*>(&target)) {
        double v = 0;
        if (!parse_real(token, v)) return with_item("Bad real number in item %d of list input", item);
        **d = v;
        return "";
    }
    std::int32_t v = 0;
    switch (parse_int(token, v)) {
        case IntResult::bad: return with_item("Bad integer for item %d in list input", item);
        case IntResult::overflow: return with_item("Integer overflow while reading item %d", item);
        case IntResult::ok: break;
    }
    *std::get<std::int32_t*>(target) = v;
    return "";
}

}  // namespace

Input::Input(std::FILE* fp, bool line_at_a_time)
    : fp_(fp), line_at_a_time_(line_at_a_time), buf_(line_at_a_time ? 4096 : block_size, '\0') {}

Input::Input(std::string_view bytes) : buf_(bytes), end_(bytes.size()) {}

bool Input::fill() {
    pos_ = 0;
    end_ = 0;
    if (fp_ == nullptr || failed_) return false;
    if (line_at_a_time_) {
        // A console delivers a line when Enter is pressed; never wait for more.
        int c = 0;
        while (end_ < buf_.size() && (c = std::getc(fp_)) != EOF) {
            buf_[end_++] = static_cast<char>(c);
            if (is_line_end(c)) break;
        }
    } else {
        end_ = std::fread(buf_.data(), 1, buf_.size(), fp_);
    }
    if (end_ == 0 && std::ferror(fp_)) failed_ = true;
    return end_ > 0;
}

int Input::get() {
    if (pos_ == end_ && !fill()) return EOF;
    return static_cast<unsigned char>(buf_[pos_++]);
}

int Input::peek() {
    if (pos_ == end_ && !fill()) return EOF;
    return static_cast<unsigned char>(buf_[pos_]);
}

bool Input::take_line_end() {
    const int c = peek();
    if (!is_line_end(c)) return false;
    get();
    if (c == '\r' && peek() == '\n') get();
    return true;
}

void Input::skip_line() {
    for (int c = peek(); c != EOF && !is_line_end(c); c = peek()) get();
    take_line_end();
}

Input::Outcome Input::next_line(std::size_t cap, std::string_view& line) {
    if (pos_ == end_ && !fill()) return failed_ ? Outcome::error : Outcome::end_of_file;
    // The common case: the whole line lies in the block, and is given without a copy.
    const char* begin = buf_.data() + pos_;
    const char* end = buf_.data() + end_;
    const char* eol = line_end_in(begin, end);
    // A CR closing the block may pair with an LF of the next one, which
    // would overwrite the block: that line takes the copying road.
    if (eol != end && !(*eol == '\r' && eol + 1 == end)) {
        const auto n = static_cast<std::size_t>(eol - begin);
        pos_ += n;
        if (*eol == '\n') ++pos_;
        else take_line_end();
        line = std::string_view(begin, std::min(n, cap));
        return Outcome::ok;
    }
    // A line that runs on into the next block.
    line_.clear();
    for (;;) {
        if (pos_ == end_ && !fill()) break;
        begin = buf_.data() + pos_;
        end = buf_.data() + end_;
        eol = line_end_in(begin, end);
        const auto n = static_cast<std::size_t>(eol - begin);
        if (line_.size() < cap) line_.append(begin, std::min(n, cap - line_.size()));
        pos_ += n;
        if (eol != end) {
            take_line_end();
            break;
        }
    }
    if (failed_) return Outcome::error;
    line = line_;
    return Outcome::ok;
}

Input& standard_input() {
    static Input in(stdin, true);
    return in;
}

std::string read_list(Input& in, std::span<const Target> targets) {
    std::size_t k = 0;          // next variable to fill
    bool after_value = false;   // a comma now separates rather than gives a null value
    while (k < targets.size()) {
        int c = in.peek();
        if (c == EOF) return "End of file";
        if (c == ' ' || c == '\t') {
            in.get();
            continue;
        }
        if (in.take_line_end()) continue;
        if (c == ',' || c == ';') {
            in.get();
            if (!after_value) ++k;
            after_value = false;
            continue;
        }
        if (c == '/') {
            in.get();
            break;
        }

        std::string token;
        bool too_long = false;
        for (c = in.peek(); c != EOF && !is_separator(c); c = in.peek()) {
            in.get();
            if (token.size() < max_token) token += static_cast<char>(c);
            else too_long = true;
        }
        const std::size_t item = k + 1;
        if (too_long) {  // no number is that long: read it as a bad one
            token.clear();
            token.push_back('?');
        }

        std::int64_t repeat = 1;
        std::string_view value = token;
        if (const std::size_t star = token.find('*'); star != std::string::npos) {
            switch (parse_digits(value.substr(0, star), std::numeric_limits<std::int32_t>::max(), repeat)) {
                case Digits::bad: return with_item("Bad repeat count in item %d of list input", item);
                case Digits::overflow: return with_item("Repeat count overflow in item %d of list input", item);
                case Digits::ok: break;
            }
            if (repeat == 0) return with_item("Zero repeat count in item %d of list input", item);
            value.remove_prefix(star + 1);
        }
        after_value = true;
        const auto copies = static_cast<std::size_t>(repeat);
        if (value.empty() && token.find('*') != std::string::npos) {  // r*: r null values
            k += std::min(copies, targets.size() - k);
            continue;
        }
        for (std::size_t r = 0; r < copies && k < targets.size(); ++r, ++k) {
            std::string reason = assign(targets[k], value, k + 1);
            if (!reason.empty()) return reason;
        }
    }
    // The rest of the line is not kept for the next read.
    in.skip_line();
    return "";
}

bool read_line(Input& in, std::span<char> out) {
    if (in.peek() == EOF) return false;
    std::fill(out.begin(), out.end(), ' ');
    std::size_t n = 0;
    for (int c = in.peek(); c != EOF && !is_line_end(c); c = in.peek()) {
        in.get();
        if (n < out.size()) out[n++] = static_cast<char>(c);
    }
    in.take_line_end();
    return true;
}

void read_list(std::initializer_list<Target> targets, std::string_view place) {
    const std::string reason = read_list(standard_input(), std::span<const Target>(targets.begin(), targets.size()));
    if (!reason.empty()) fail(place, "standard input", reason);
}

void read_line(std::span<char> out, std::string_view place) {
    if (!read_line(standard_input(), out)) fail(place, "standard input", "End of file");
}

bool Columns::any_integer(int w, std::int32_t& v) {
    const std::size_t width = static_cast<std::size_t>(std::max(w, 0));
    const std::size_t begin = std::min(pos_, rec_.size());
    const std::size_t limit = std::min(rec_.size(), begin + width);
    // Columns beyond the end of the record read as blanks; a comma shortens the field.
    std::size_t field_width = width;
    std::size_t sign_at = std::string_view::npos;
    bool negative = false, started = false;
    std::int64_t magnitude = 0;
    std::size_t i = begin;
    for (; i < limit; ++i) {
        const char c = rec_[i];
        if (is_digit(c)) {
            magnitude = magnitude * 10 + (c - '0');
            started = true;
            if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
        } else if (c == ',') {
            field_width = i - begin;
            break;
        } else if ((c == '+' || c == '-') && !started) {
            sign_at = i - begin;
            negative = c == '-';
            started = true;
        } else if (c != ' ') {
            return false;
        }
    }
    pos_ = i < limit ? i + 1 : begin + width;
    if (sign_at != std::string_view::npos && sign_at + 1 >= field_width) return false;  // a sign in the last column
    if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0)) return false;
    v = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

void Columns::chars(int w, std::span<char> out) {
    const std::size_t begin = std::min(pos_, rec_.size());
    const std::size_t k = std::min(rec_.size() - begin, static_cast<std::size_t>(std::max(w, 0)));
    std::string_view field = rec_.substr(begin, k);
    pos_ = begin + static_cast<std::size_t>(std::max(w, 0));
    if (field.size() > out.size()) field.remove_prefix(field.size() - out.size());
    std::fill(std::copy(field.begin(), field.end(), out.begin()), out.end(), ' ');
}

}  // namespace text
