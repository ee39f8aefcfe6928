// Rendering of records: literals, Iw, Fw.d, Aw, nX, record ends and one
// repeated group, into bytes with CR LF line ends.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "text/text.hpp"

namespace text {
namespace {

// Turns a list of pieces and a list of values into text, in the manner of a Fortran format. The
// loop in render walks the pieces, and for a field it passes the next value to render_field, which
// picks the renderer by the piece's kind. The renderers append to one growing string, and nothing
// is kept between calls. A number too long for its field becomes asterisks, while text is cut.
constexpr std::string_view line_end = "\r\n";

// A negative width counts as zero; converted directly it would become a huge size.
std::size_t width(int w) { return w > 0 ? static_cast<std::size_t>(w) : 0; }

void right_aligned(std::string& out, std::string_view s, int w) {
    const std::size_t n = width(w);
    if (s.size() > n) {
        out.append(n, '*');
        return;
    }
    out.append(n - s.size(), ' ');
    out.append(s);
}

void render_integer(std::string& out, std::int32_t v, int w) {
    char buf[16];
    // The result needs no error check: the longest value, -2147483648, takes 11 of the 16
    // characters.
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    right_aligned(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), w);
}

void render_fixed_into(std::string& out, double v, int w, int d) {
    const std::size_t n = width(w);
    if (std::isnan(v)) {
        right_aligned(out, "NaN", w);
        return;
    }
    if (std::isinf(v)) {
        // The long word is used only where it fits whole: 8 columns, or 9 with the minus.
        if (v > 0)
            right_aligned(out, n >= 8 ? "Infinity" : "Inf", w);
        else
            right_aligned(out, n >= 9 ? "-Infinity" : "-Inf", w);
        return;
    }
    // Digits correctly rounded from the exact binary value, ties to even.
    const int prec = std::max(d, 0);
    // The largest double has 309 digits before the point, so 330 plus the decimals is always room
    // enough.
    std::string digits(330 + static_cast<std::size_t>(prec), '\0');
    const auto res = std::to_chars(digits.data(), digits.data() + digits.size(), std::fabs(v),
                                   std::chars_format::fixed, prec);
    digits.resize(static_cast<std::size_t>(res.ptr - digits.data()));
    // With no decimals to_chars writes no point, so it is added here, before the test for a zero
    // integer part.
    if (prec == 0) digits += '.';
    if (digits.starts_with("0.")) digits.erase(0, 1);  // an integer part of zero is written as nothing

    // The sign bit, not v < 0, so that negative zero and -0.001 with two decimals keep their
    // minus: -0.00.
    std::string s = std::signbit(v) ? "-" : "";
    if (s.size() + digits.size() > n) {
        out.append(n, '*');
        return;
    }
    // The zero before the point returns only if a column is spare: -0.5 with d = 2 gives -0.50 in
    // width 5, -.50 in width 4 and *** in width 3.
    if (digits.front() == '.' && s.size() + digits.size() < n) s += '0';
    s += digits;
    right_aligned(out, s, w);
}

// Without a positive width the text is written at its own length. Otherwise abc gives ab in width
// 2, and two blanks and abc in width 5.
void render_chars(std::string& out, std::string_view t, int w) {
    if (w <= 0) {
        out.append(t);
        return;
    }
    const std::size_t n = width(w);
    if (t.size() > n) {
        out.append(t.substr(0, n));
        return;
    }
    out.append(n - t.size(), ' ');
    out.append(t);
}

bool is_field(Piece::Kind k) {
    return k == Piece::Kind::integer || k == Piece::Kind::fixed || k == Piece::Kind::chars;
}

// A value of the wrong kind for its field shows as asterisks.
void render_field(std::string& out, const Piece& p, const Value& v) {
    switch (p.kind) {
        case Piece::Kind::integer:
            if (const auto* i = std::get_if<std::int32_t>(&v)) return render_integer(out, *i, p.w);
            break;
        case Piece::Kind::fixed:
            if (const auto* x = std::get_if<double>(&v)) return render_fixed_into(out, *x, p.w, p.d);
            break;
        default:
            if (const auto* t = std::get_if<std::string_view>(&v)) return render_chars(out, *t, p.w);
            break;
    }
    out.append(width(p.w), '*');
}

}  // namespace

std::string render_fixed(double v, int w, int d) {
    std::string out;
    render_fixed_into(out, v, w, d);
    return out;
}

std::string render(std::span<const Piece> pieces, std::span<const Value> values, Ending ending) {
    // When the list is done and values remain, a new record starts at the last
    // group, or at the first piece when there is none. A restart that reaches
    // no field could never use a value: the write ends instead of looping.
    std::size_t restart = 0;
    // The restart is the group piece itself, not the one after it, so that its repeat count is set
    // afresh.
    for (std::size_t p = 0; p < pieces.size(); ++p)
        if (pieces[p].kind == Piece::Kind::group) restart = p;
    const bool has_field = std::any_of(pieces.begin() + static_cast<std::ptrdiff_t>(restart), pieces.end(),
                                       [](const Piece& piece) { return is_field(piece.kind); });

    std::string out;
    std::size_t next_value = 0;
    std::size_t pending = 0;  // blanks written only when something follows them
    // There is one start and one count, so a group inside another would overwrite those of the
    // outer one.
    std::size_t group_begin = 0;
    int group_left = 0;
    std::size_t p = 0;
    for (;;) {
        if (p == pieces.size()) {
            // One integer field of width 2 with the values 1, 2, 3 gives three records; the last
            // gets its line end only from `ending`.
            if (next_value == values.size() || !has_field) break;
            out += line_end;
            pending = 0;
            p = restart;
            continue;
        }
        const Piece& piece = pieces[p];
        // Output stops at the first field without a value, but literals before it are already
        // written. This test also keeps the index into values in range below.
        if (is_field(piece.kind) && next_value == values.size()) break;
        switch (piece.kind) {
            case Piece::Kind::literal:
                out.append(pending, ' ');
                pending = 0;
                out += piece.text;
                break;
            case Piece::Kind::blanks:
                pending += width(piece.w);
                break;
            case Piece::Kind::record_end:
                out += line_end;
                pending = 0;
                break;
            case Piece::Kind::group:
                group_begin = p + 1;
                group_left = piece.w;
                break;
            case Piece::Kind::group_end:
                // A count of 3 goes 2, 1, 0 and so runs the body three times; a count of 1 or less
                // runs it once.
                if (--group_left > 0) {
                    p = group_begin;
                    continue;
                }
                break;
            default:
                out.append(pending, ' ');
                pending = 0;
                render_field(out, piece, values[next_value++]);
                break;
        }
        ++p;
    }
    if (ending == Ending::line) out += line_end;
    return out;
}

// Only the first record is kept, cut to the size of `out` or filled up with blanks; no terminating
// null is added.
void render_into(std::span<char> out, std::initializer_list<Piece> pieces,
                 std::initializer_list<Value> values) {
    const std::string s = render(pieces, values, Ending::open);
    const std::string_view first = std::string_view(s).substr(0, s.find(line_end));
    const std::size_t n = std::min(first.size(), out.size());
    std::fill(std::copy_n(first.begin(), n, out.begin()), out.end(), ' ');
}

}  // namespace text
