// The record writer: random piece lists (literals, Iw, Fw.d, Aw, nX, record
// ends, repeated groups) and random values from the fuzz bytes. Every field
// is checked on its own against renderings made here from the layout rules,
// with the digits of Fw.d from glibc's correctly rounded printf and those of
// Iw from printf; the whole write against a model of the record rules built
// on those fields (pending blanks, a field without value ending the write,
// the restart at the last group, CR LF line ends).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "text/text.hpp"

namespace {

using text::Piece;
using text::Value;

// Right-justifies body in w columns: "-12" gives "  -12" in five columns and "**" in two. A body
// of exactly w characters gets neither blanks nor asterisks. A width of zero or less gives an
// empty string whatever the body.
std::string fit(const std::string& body, int w) {
    const std::size_t n = w > 0 ? static_cast<std::size_t>(w) : 0;
    if (body.size() > n) return std::string(n, '*');
    return std::string(n - body.size(), ' ') + body;
}

std::string ref_integer(std::int32_t v, int w) {
    // The longest text, "-2147483648", takes 11 characters and the closing NUL.
    char b[16];
    std::snprintf(b, sizeof b, "%d", v);
    return fit(b, w);
}

std::string ref_fixed(double v, int w, int d) {
    if (std::isnan(v)) return fit("NaN", w);
    if (std::isinf(v)) {
        // The long word is used as soon as it fits, at 8 columns or 9 with the sign. Below that
        // the short one is tried, and fit() turns it into asterisks when even that is too long.
        if (v > 0) return fit(w >= 8 ? "Infinity" : "Inf", w);
        return fit(w >= 9 ? "-Infinity" : "-Inf", w);
    }
    // The first call only measures, since a large value with many decimals can run to hundreds of
    // characters. The extra byte holds the NUL of the second call and is cut off again. The sign
    // is left out here and added further down.
    const int len = std::snprintf(nullptr, 0, "%.*f", d, std::fabs(v));
    std::string digits(static_cast<std::size_t>(len) + 1, '\0');
    std::snprintf(digits.data(), digits.size(), "%.*f", d, std::fabs(v));
    digits.resize(static_cast<std::size_t>(len));
    // printf writes no point when d is 0, but the field shows one: 3 becomes "3.".
    if (d == 0) digits += '.';
    // The zero before the point is optional, so it is taken off before the width is judged: 0.5
    // with two decimals is ".50" here, which fits three columns, and becomes "0.50" again from
    // four columns on.
    if (digits.size() >= 2 && digits[0] == '0' && digits[1] == '.') digits.erase(0, 1);
    // The sign bit decides, not v < 0, so -0.0 and values that round to zero keep their minus:
    // -0.001 as F6.2 is " -0.00".
    const std::string sign = std::signbit(v) ? "-" : "";
    const std::size_t n = sign.size() + digits.size();
    if (n > static_cast<std::size_t>(w)) return std::string(static_cast<std::size_t>(w), '*');
    // One free column is enough for the zero, so putting it back cannot overflow the field.
    if (digits[0] == '.' && n < static_cast<std::size_t>(w)) digits.insert(0, "0");
    return fit(sign + digits, w);
}

// A width of zero takes the text at its own length. A longer text keeps its first w characters, a
// shorter one is right-justified: "abcdef" in three columns is "abc", "ab" in four is "  ab".
std::string ref_chars(std::string_view t, int w) {
    if (w <= 0) return std::string(t);
    const auto n = static_cast<std::size_t>(w);
    if (t.size() > n) return std::string(t.substr(0, n));
    return std::string(n - t.size(), ' ') + std::string(t);
}

bool is_field(const Piece& p) {
    return p.kind == Piece::Kind::integer || p.kind == Piece::Kind::fixed || p.kind == Piece::Kind::chars;
}

// A value of another kind than its field shows as w asterisks.
std::string ref_field(const Piece& p, const Value& v) {
    const std::size_t n = p.w > 0 ? static_cast<std::size_t>(p.w) : 0;
    switch (p.kind) {
        case Piece::Kind::integer:
            if (auto* i = std::get_if<std::int32_t>(&v)) return ref_integer(*i, p.w);
            break;
        case Piece::Kind::fixed:
            if (auto* x = std::get_if<double>(&v)) return ref_fixed(*x, p.w, p.d);
            break;
        // Callers pass only pieces that is_field() accepts, so chars is the one kind left here.
        default:
            if (auto* t = std::get_if<std::string_view>(&v)) return ref_chars(*t, p.w);
            break;
    }
    return std::string(n, '*');
}

// The record rules, step by step as written down for the writer.
std::string model(const std::vector<Piece>& pieces, const std::vector<Value>& values, text::Ending ending) {
    // Without a group the restart is the whole list. With one it is the group piece itself, not
    // the piece after it, so that its repeat count is set anew on each return.
    std::size_t restart = 0;
    for (std::size_t p = 0; p < pieces.size(); ++p)
        if (pieces[p].kind == Piece::Kind::group) restart = p;
    // If no field lies from the restart on, going back would use up no value and the loop would
    // not end; values left over then stay unwritten.
    bool refills = false;
    for (std::size_t p = restart; p < pieces.size(); ++p) refills = refills || is_field(pieces[p]);

    std::string out;
    // Blanks are only counted until a field or literal follows, so those before a record end, a
    // restart or the end of the write leave no trace.
    std::size_t blanks = 0, next = 0, p = 0, group_start = 0;
    int left = 0;
    while (true) {
        if (p == pieces.size()) {
            // An I2 alone with the values 1, 2, 3 goes round twice and gives three records. With
            // no values at all the list is still run through once, so its literals appear.
            if (next == values.size() || !refills) break;
            out += "\r\n";
            blanks = 0;
            p = restart;
            continue;
        }
        const Piece& piece = pieces[p++];
        if (is_field(piece)) {
            // The write stops at this field, not at the end of the list: literal "a", I2, literal
            // "b" without values gives just "a".
            if (next == values.size()) break;
            out += std::string(blanks, ' ') + ref_field(piece, values[next++]);
            blanks = 0;
        } else if (piece.kind == Piece::Kind::literal) {
            out += std::string(blanks, ' ') + std::string(piece.text);
            blanks = 0;
        } else if (piece.kind == Piece::Kind::blanks) {
            blanks += static_cast<std::size_t>(piece.w);
        } else if (piece.kind == Piece::Kind::record_end) {
            out += "\r\n";
            blanks = 0;
        } else if (piece.kind == Piece::Kind::group) {
            // p has already moved on, so this is the first piece inside the group, and the jump
            // back does not reset the count.
            group_start = p;
            left = piece.w;
        } else if (piece.kind == Piece::Kind::group_end) {
            // left counts the pass under way too: a count of 3 jumps back at 2 and at 1 and goes
            // on at 0, three passes in all.
            if (--left > 0) p = group_start;
        }
    }
    if (ending == text::Ending::line) out += "\r\n";
    return out;
}

double some_double(fuzz::Bytes& b) {
    switch (b.byte() % 6) {
        case 0: return b.raw<double>();                                  // any bit pattern
        case 1: return static_cast<double>(b.raw<std::int16_t>()) / 8;  // exact ties in few digits
        case 2: return std::ldexp(static_cast<double>(b.raw<std::int32_t>()), -static_cast<int>(b.below(60)));
        // Mostly not exact in binary, so values fall beside a tie: 1005 gives a double just under
        // 1.005, which rounds to 1.00 in two decimals.
        case 3: return static_cast<double>(b.raw<std::int32_t>()) / 1000.0;
        case 4: return -0.0;
        default: return std::ldexp(1.0, static_cast<int>(b.below(2100)) - 1075);  // powers of two, denormals
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes b(data, size);
    // A deque leaves its elements in place as it grows. In a vector, short strings would move with
    // their characters and the views would dangle.
    std::deque<std::string> texts;  // the literals and text values the views point at
    std::vector<Piece> pieces;
    bool in_group = false;
    for (unsigned n = b.below(14); n > 0; --n) {
        const std::uint8_t kind = b.byte();
        switch (kind % 8) {
            case 0: pieces.push_back(text::lit(texts.emplace_back(b.text(6)))); break;
            case 1: pieces.push_back(text::I(static_cast<int>(b.below(14)))); break;
            case 2:
            case 7: {
                // The wide quarter has room for the largest doubles, with 309 digits before the
                // point; the others keep to narrow fields, where overflow and the optional zero
                // matter.
                const bool wide = b.byte() % 4 == 0;
                const int w = static_cast<int>(wide ? b.below(400) : b.below(16));
                const int d = static_cast<int>(wide ? b.below(360) : b.below(12));
                pieces.push_back(text::F(w, d));
                break;
            }
            case 3: pieces.push_back(text::A(static_cast<int>(b.below(12)))); break;
            case 4: pieces.push_back(text::X(static_cast<int>(b.below(10)))); break;
            case 5: pieces.push_back(text::rec_end); break;
            default:
                // Opening and closing in turn keeps groups from nesting, which model() relies on
                // with its single group_start and left.
                pieces.push_back(in_group ? text::group_end : text::group(1 + static_cast<int>(b.below(4))));
                in_group = !in_group;
                break;
        }
    }
    if (in_group) pieces.push_back(text::group_end);

    std::vector<Value> values;
    for (unsigned n = b.below(20); n > 0; --n) {
        switch (b.byte() % 4) {
            case 0: values.emplace_back(b.raw<std::int32_t>()); break;
            // At most three digits and a sign, so that narrow integer fields also get values that
            // fit.
            case 1: values.emplace_back(static_cast<std::int32_t>(b.raw<std::int16_t>() % 1000)); break;
            case 2: values.emplace_back(some_double(b)); break;
            default: values.emplace_back(std::string_view(texts.emplace_back(b.text(12)))); break;
        }
    }
    const text::Ending ending = b.byte() % 2 ? text::Ending::open : text::Ending::line;

    // Each field alone: one record of exactly its width (or the text's length).
    for (const Piece& p : pieces) {
        if (!is_field(p)) continue;
        // Each field meets each value, also pairs the whole write would not form, so kinds that do
        // not match are covered too. The open ending leaves no CR LF to strip.
        for (const Value& v : values) {
            const Piece one[] = {p};
            const std::string got = text::render(one, std::span<const Value>(&v, 1), text::Ending::open);
            const std::string want = ref_field(p, v);
            FUZZ_CHECK(got == want, "field w=" + std::to_string(p.w) + " d=" + std::to_string(p.d) + ": '" +
                                   fuzz::shown(got) + "' instead of '" + fuzz::shown(want) + "'");
            if (p.kind != Piece::Kind::chars)
                FUZZ_CHECK(got.size() == static_cast<std::size_t>(p.w), "a numeric field is not w columns wide");
            if (p.kind == Piece::Kind::fixed) {
                if (auto* x = std::get_if<double>(&v)) FUZZ_CHECK(text::render_fixed(*x, p.w, p.d) == want, "render_fixed");
            }
        }
    }

    const std::string got = text::render(pieces, values, ending);
    const std::string want = model(pieces, values, ending);
    FUZZ_CHECK(got == want, "write: '" + fuzz::shown(got) + "' instead of '" + fuzz::shown(want) + "'");
    return 0;
}
