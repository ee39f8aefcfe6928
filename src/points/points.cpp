// One point's parameters from text (the header, numbers, the number of
// support points, the id and the answers of the dialogue) and its output row.
#include "points/points.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace points {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Works on ASCII letters alone and ignores the locale, so bytes of a UTF-8 sequence pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Strips blanks and tabs but not line ends. The result is a view into `s`, so it lives no longer
// than the text behind it.
std::string_view trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    // Text of nothing but blanks leaves here, so the search from the end below is sure to find a
    // character.
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool same_name(std::string_view s, std::string_view name) {
    // The sizes must be compared first: std::equal is given no end for `name` and would read past
    // it if `s` were longer.
    return s.size() == name.size() &&
           std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

// A name from the input as it may be shown in a message: at most 40
// characters, bytes outside printable ASCII as \xHH.
std::string shown(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : s.substr(0, 40)) {
        // A plain char may be signed; without the cast a byte from 0x80 up could be negative and
        // `u >> 4` would index outside `hex`.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    // The limit counts bytes of the input, not of the result: an escaped byte takes four
    // characters, so 40 of them give 160 before the dots.
    if (s.size() > 40) out += "...";
    return out;
}

// Digits from `i` on; `n` counts them.
std::size_t skip_digits(std::string_view s, std::size_t i, std::size_t& n) {
    // `n` is 0 when no digit stands at `i`, which is how the callers notice a missing part.
    const std::size_t b = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    n = i - b;
    return i;
}

// The decimal exponent of the first non-zero digit of a plain decimal that
// has one (0.05 gives -2, 5 gives 0, 50 gives 1), saturated far beyond any
// double.
std::int64_t leading_exponent(std::string_view s) {
    // Precondition: `s` has passed the syntax check of parse_number, so a digit follows any
    // exponent mark, and it has a non-zero digit in the mantissa, since a zero is not out of range
    // for from_chars.
    constexpr std::int64_t far = 1'000'000'000'000'000;
    const std::size_t mantissa_end = std::min(s.find_first_of("eE"), s.size());
    const std::string_view m = s.substr(0, mantissa_end);
    const std::size_t point = std::min(m.find('.'), m.size());
    const std::size_t first = m.find_first_of("123456789");
    // With the first non-zero digit before the point, the digits between them count: "50" has
    // point 2 and first 0, giving 1. Behind the point the distance counts negatively: "0.05" has
    // point 1 and first 3, giving -2.
    std::int64_t lead = first < point ? static_cast<std::int64_t>(point - first - 1)
                                      : -static_cast<std::int64_t>(first - point);
    std::int64_t exponent = 0;
    if (mantissa_end < s.size()) {
        std::size_t i = mantissa_end + 1;
        const bool negative = s[i] == '-';
        if (s[i] == '+' || s[i] == '-') ++i;
        // Capping at every digit keeps the product within 64 bits however long the exponent is:
        // the largest intermediate value is about 10^16.
        for (; i < s.size(); ++i) exponent = std::min(far, exponent * 10 + (s[i] - '0'));
        if (negative) exponent = -exponent;
    }
    return lead + exponent;
}

// A byte below the blank, or DEL.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Well-formed UTF-8 (RFC 3629): no stray continuation byte, no overlong form,
// no surrogate, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t more = 0;
        // The narrowed ranges refuse what the lead byte alone cannot: below 0xA0 after E0 and
        // below 0x90 after F0 are overlong forms, above 0x9F after ED are surrogates, above 0x8F
        // after F4 lies beyond U+10FFFF.
        unsigned lo = 0x80, hi = 0xBF;  // the range of the byte after the first
        if (b < 0x80) more = 0;
        else if (b >= 0xC2 && b <= 0xDF) more = 1;
        else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text: a final C3 leaves one byte where two are
        // needed. The test also keeps the reads below within `s`.
        if (s.size() - i <= more) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
        }
        i += more + 1;
    }
    return true;
}

std::string named(Column c, std::string_view reason) { return std::string(name_of(c)) + ": " + std::string(reason); }

}  // namespace

std::optional<Column> input_named(std::string_view name) {
    name = trim(name);
    // The index of the match is cast to Column, so input_names must stay in the order of the enum.
    for (std::size_t c = 0; c < input_names.size(); ++c)
        if (same_name(name, input_names[c])) return static_cast<Column>(c);
    return std::nullopt;
}

Checked<double> parse_number(std::string_view s) {
    s = trim(s);
    if (s.empty()) return Problem{"missing"};
    std::size_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
    // `exponent_digits` starts at 1 so that a number without an exponent passes the check below;
    // once an e is met the real count replaces it, and "1e" is refused with 0.
    std::size_t whole = 0, fraction = 0, exponent_digits = 1;
    i = skip_digits(s, i, whole);
    if (i < s.size() && s[i] == '.') i = skip_digits(s, i + 1, fraction);
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        i = skip_digits(s, i, exponent_digits);
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." does not. Anything left
    // after the number, as in "5 m", stops `i` short of the end.
    if (whole + fraction == 0 || exponent_digits == 0 || i != s.size()) {
        std::string word;
        // Nine characters are one more than "infinity" has, so a longer word such as "infinitywar"
        // is cut to something that still differs from it.
        for (const char c : s.substr(s[0] == '+' || s[0] == '-' ? 1 : 0, 9)) word += lower(c);
        if (word == "nan" || word == "inf" || word == "infinity") return Problem{"not a finite number"};
        return Problem{"not a number"};
    }
    // std::from_chars accepts a leading minus but not a plus.
    const std::string_view digits = s[0] == '+' ? s.substr(1) : s;
    double v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The magnitude is far from 1 either way, so the sign of the leading exponent tells the two
    // cases apart: "1e400" gives 400 and is refused, "-1e-400" gives -400 and becomes -0.0.
    if (ec == std::errc::result_out_of_range) {
        // from_chars stores nothing then: below the smallest double is 0 of
        // its sign, as in the dialogue; above the largest is an error.
        if (leading_exponent(digits) > 0) return Problem{"out of range"};
        return s[0] == '-' ? -0.0 : 0.0;
    }
    if (ec != std::errc() || end != digits.data() + digits.size()) return Problem{"not a number"};
    return v;
}

Checked<std::int32_t> parse_points(std::string_view s) {
    s = trim(s);
    if (s.empty()) return Problem{"missing"};
    const bool negative = s[0] == '-';
    std::size_t n = 0;
    const std::size_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
    if (skip_digits(s, i, n) != s.size() || n == 0) return Problem{"not a whole number"};
    const std::string_view digits = s.substr(i);
    // Leading zeros do not count towards the length: "0025" is 25. For "000" nothing is left to
    // convert, `v` stays 0 and the range check refuses it.
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    // Beyond three significant digits it is far outside 1 .. 50 anyway.
    std::int32_t v = 0;
    if (digits.size() - first > 3) return Problem{"must be 1 to " + std::to_string(engine::nmxsup)};
    std::from_chars(digits.data() + first, digits.data() + digits.size(), v);
    // The sign is applied before the range check, so "-5" is reported as outside the range and not
    // as malformed.
    if (negative) v = -v;
    if (v < 1 || v > engine::nmxsup) return Problem{"must be 1 to " + std::to_string(engine::nmxsup)};
    return v;
}

// The id is not trimmed, so a blank round it is refused like any other character outside the set.
// The empty case comes first because the last check reads id[0].
std::optional<Problem> check_id(std::string_view id) {
    if (id.empty()) return Problem{"id: missing"};
    if (id.size() > 64) return Problem{"id: longer than 64 characters"};
    const bool allowed = std::all_of(id.begin(), id.end(), [](char c) {
        return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '-';
    });
    if (!allowed) return Problem{"id: only A-Z a-z 0-9 . _ - allowed"};
    if (id[0] == '.') return Problem{"id: must not start with a dot"};
    return std::nullopt;
}

Checked<Header> read_header(std::span<const std::string> names, const std::array<std::string_view, 8>& called) {
    Header h;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = trim(names[i]);
        if (name.empty()) return Problem{"column " + std::to_string(i + 1) + " of the header has no name"};
        std::optional<std::size_t> known;
        // Inputs are looked up before output columns because h, sd_h, n and id are names of both;
        // the other order would refuse them.
        for (std::size_t c = 0; c < called.size() && !known; ++c)
            if (same_name(name, called[c])) known = c;
        if (!known) {
            // Also catches an input's usual name when `called` gives that input another: with h
            // read from "height", a further column "h" would clash with the output's own.
            const auto output = std::find_if(column_names.begin(), column_names.end(),
                                             [&](std::string_view o) { return same_name(name, o); });
            if (output != column_names.end())
                return Problem{"column '" + shown(name) + "' is not read but the output has a column " +
                               std::string(*output) + " too; rename it"};
            h.carried.push_back(i);
            continue;
        }
        // A reference, so the assignment at the end of the loop body fills the header's entry. The
        // index stored counts from 0, while the message above counts columns from 1.
        auto& at = h.at[*known];
        if (at) return Problem{"column " + std::string(input_names[*known]) + " is given twice",
                               std::string(input_names[*known])};
        at = i;
    }
    // The other inputs may be absent; their entries stay empty.
    for (const Column c : {Column::x, Column::y}) {
        if (!h.at[static_cast<std::size_t>(c)]) return Problem{named(c, "column missing"), std::string(name_of(c))};
    }
    return h;
}

Checked<engine::Answers> answers_from(const PointText& t, std::int32_t points, Crs crs) {
    engine::Answers a;
    const auto problem = [](Column c, std::string_view reason) { return Problem{named(c, reason), std::string(name_of(c))}; };
    // Holds the defaults in the order of `numbers`; an input that is not given leaves its slot as
    // it is.
    std::array<double, 4> v{0, 0, default_h, default_sd_h};
    // x and y become optionals that hold a value even when their text is empty, so they are not
    // skipped below and an empty one is reported as missing.
    const std::array<std::pair<Column, std::optional<std::string_view>>, 4> numbers = {
        {{Column::x, t.x}, {Column::y, t.y}, {Column::h, t.h}, {Column::sd_h, t.sd_h}}};
    for (std::size_t k = 0; k < numbers.size(); ++k) {
        const auto& [c, text] = numbers[k];
        if (!text) continue;
        const Checked<double> got = parse_number(*text);
        if (const Problem* p = std::get_if<Problem>(&got)) return problem(c, p->text);
        v[k] = std::get<double>(got);
    }
    place(crs, v[0], v[1], a);
    a.hnap = v[2];
    a.sh = v[3];
    if (!t.n) {
        // `points` is used as the caller gives it; parse_points checks the range of a row's own n
        // alone.
        a.nsupa = points != 0 ? points : default_n;
    } else {
        const Checked<std::int32_t> n = parse_points(*t.n);
        if (const Problem* p = std::get_if<Problem>(&n)) return problem(Column::n, p->text);
        a.nsupa = std::get<std::int32_t>(n);
    }
    for (const auto& [c, text, into] : {std::tuple{Column::for_whom, t.for_whom, &a.stropd},
                                        std::tuple{Column::by_whom, t.by_whom, &a.strrek}}) {
        // Line ends are control characters too, so this test must precede the next one for its
        // more precise message to appear.
        if (text.find_first_of("\r\n") != std::string_view::npos) return problem(c, "holds a line end");
        if (std::any_of(text.begin(), text.end(), [](char ch) { return is_control(ch); }))
            return problem(c, "holds a control character");
        if (!is_utf8(text)) return problem(c, "not UTF-8");
        *into = engine::make_text(text);
    }
    return a;
}

Checked<Crs> parse_crs(std::string_view name) {
    std::string lowered(trim(name));
    for (char& c : lowered) c = lower(c);
    // Both sides are lowered, so the spelling stays in crs_name alone. A new Crs value must be
    // added to this list to be recognised.
    for (const Crs c : {Crs::automatic, Crs::rd, Crs::wgs84}) {
        std::string known(crs_name(c));
        for (char& k : known) k = lower(k);
        if (lowered == known) return c;
    }
    return Problem{"crs: unknown '" + shown(name) + "' (EPSG:28992, EPSG:4326 or auto)", "crs"};
}

std::string_view crs_name(Crs crs) {
    switch (crs) {
        case Crs::automatic: return "auto";
        case Crs::rd: return "EPSG:28992";
        case Crs::wgs84: return "EPSG:4326";
    }
    return "";
}

void place(Crs crs, double x, double y, engine::Answers& a) {
    // The dialogue takes latitude first: x 5.2 and y 52.1 under EPSG:4326 are stored as rdx 52.1
    // and rdy 5.2. Under `automatic` the two keep the order they came in.
    const bool swapped = crs == Crs::wgs84;
    a.rdx = swapped ? y : x;
    a.rdy = swapped ? x : y;
}

// Expects the answers as `place` left them under the same `crs`, so degree_point receives the
// latitude first.
engine::Point point_of(Crs crs, const engine::Answers& a) {
    switch (crs) {
        case Crs::automatic: break;
        case Crs::rd: return engine::rd_point(a.rdx, a.rdy);
        case Crs::wgs84: return engine::degree_point(a.rdx, a.rdy);
    }
    return engine::locate(a.rdx, a.rdy);
}

// The codes are spelled out, not cast from the enum, so they do not depend on its order.
// status_text holds the inverse and must change with it.
StatusCode status_code(engine::End end) {
    switch (end) {
        case engine::End::complete: return 0;
        case engine::End::position_invalid: return 1;
        case engine::End::open_failed: return 2;
        case engine::End::read_failed: return 3;
        case engine::End::too_few: return 4;
        case engine::End::alternating: return 5;
        case engine::End::radius: return 6;
        case engine::End::distance: return 7;
        case engine::End::singular: return 8;
    }
    return 0;
}

std::string status_text(StatusCode code) {
    // Indexed by the code: entry 4 is too_few, for which status_code gives 4.
    static constexpr std::array ends = {engine::End::complete, engine::End::position_invalid,
                                        engine::End::open_failed, engine::End::read_failed,
                                        engine::End::too_few,  engine::End::alternating,
                                        engine::End::radius,   engine::End::distance,
                                        engine::End::singular};
    if (code < ends.size()) return status(ends[code]);
    if (code == status_no_height) return "h: no value in the DEM";
    if (code == status_input) return "input refused";
    if (code == status_sheet) return "sheet not written";
    return "";
}

bool gives(engine::End end, const Figure& f) {
    // These three are read from the answers and not from the result, so they hold even when the
    // computation stopped early. They are matched by the names in the `figures` table.
    return end == engine::End::complete || f.name == "h" || f.name == "sd_h" || f.name == "n";
}

std::string status(engine::End end) {
    return end == engine::End::complete ? "ok" : std::string(engine::trimmed_message(end));
}

std::string format_number(double v) {
    // The shortest form of a double takes at most 24 characters, so the conversion cannot run out
    // of room. No terminating zero is written; res.ptr marks the end.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::string format_value(const Value& v) {
    std::array<char, 32> buf;
    // The view may point into the local buffer, so it is copied before that goes out of scope.
    return std::string(format_value(v, buf));
}

// For a number the view lasts as long as `buf` and until its next use; for a code it refers to the
// text behind `v`, and `buf` is untouched.
std::string_view format_value(const Value& v, std::array<char, 32>& buf) {
    std::to_chars_result res{};
    if (const double* d = std::get_if<double>(&v)) res = std::to_chars(buf.data(), buf.data() + buf.size(), *d);
    else if (const std::int32_t* n = std::get_if<std::int32_t>(&v))
        res = std::to_chars(buf.data(), buf.data() + buf.size(), *n);
    else return std::get<std::string_view>(v);
    return {buf.data(), res.ptr};
}

Row output_row(std::string_view id, const engine::Result& r, const engine::Answers& a) {
    Row row = output_row(id, status(r.end), status_code(r.end));
    // Figures start at the fourth column, as in column_names. One that is not given leaves its
    // cell empty, so the columns keep their places in every row.
    for (std::size_t i = 0; i < figures.size(); ++i)
        if (gives(r.end, figures[i])) row[3 + i] = format_value(figures[i].of(r, a));
    return row;
}

Row output_row(std::string_view id, std::string_view status, StatusCode code) {
    Row row;
    row[0] = id;
    row[1] = status;
    row[2] = std::to_string(code);
    return row;
}

}  // namespace points
