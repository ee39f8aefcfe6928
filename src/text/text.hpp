// The text layer: records written to the console and files, answers read from
// standard input, fixed-column records read from files, opening and closing
// files, and the two ways a run ends. It knows
// nothing of gravity.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "outcome/outcome.hpp"

namespace text {

// ---------------------------------------------------------------- records

// One piece of a record layout.
struct Piece {
    enum class Kind { literal, integer, fixed, chars, blanks, record_end, group, group_end };
    Kind kind;
    int w = 0;  // field width; blank count for `blanks`; repeat count for `group`
    int d = 0;  // digits after the point for `fixed`
    std::string_view text{};  // the literal
};

constexpr Piece lit(std::string_view s) { return {Piece::Kind::literal, 0, 0, s}; }
constexpr Piece I(int w) { return {Piece::Kind::integer, w}; }
constexpr Piece F(int w, int d) { return {Piece::Kind::fixed, w, d}; }
// `A()` writes a text with its own length.
constexpr Piece A(int w = 0) { return {Piece::Kind::chars, w}; }
constexpr Piece X(int n) { return {Piece::Kind::blanks, n}; }
inline constexpr Piece rec_end{Piece::Kind::record_end};
// group(n), pieces..., group_end: the pieces repeated up to n times per record.
constexpr Piece group(int n) { return {Piece::Kind::group, n}; }
inline constexpr Piece group_end{Piece::Kind::group_end};

using Value = std::variant<std::int32_t, double, std::string_view>;

enum class Ending { line, open };  // open: "no line end", the record stays open

// Renders a write into bytes: every record ends in CR LF except an open last one.
std::string render(std::span<const Piece> pieces, std::span<const Value> values,
                   Ending ending = Ending::line);

// Fw.d of one value, exactly as it appears in a record.
std::string render_fixed(double v, int w, int d);

// In-memory write: the first record of the write goes into `out` from its first
// character on; every character after the last one written becomes a blank.
void render_into(std::span<char> out, std::initializer_list<Piece> pieces,
                 std::initializer_list<Value> values);

// A fixed-length text padded with blanks, as a value or a piece of a record.
template <std::size_t N>
std::string_view view(const char (&t)[N]) { return {t, N}; }
inline std::string_view view(std::span<const char> t) { return {t.data(), t.size()}; }

// ----------------------------------------------------------------- streams

// An output stream: the console or a file of the working directory.
struct Unit {
    std::FILE* fp = nullptr;
    std::string name;     // how the run-time error report names it
    bool console = false; // handed over at every line end and open ending
    bool read_only = false;
    std::string* into = nullptr;  // when set, the records go here instead of to a file
};

Unit& console();

// Writes one or more records to `u`; a failing write ends the run with the
// run-time error report.
void write(Unit& u, std::initializer_list<Piece> pieces, std::initializer_list<Value> values = {},
           Ending ending = Ending::line);
void write(Unit& u, std::span<const Piece> pieces, std::span<const Value> values,
           Ending ending = Ending::line);
// An empty record: one line end.
void empty_record(Unit& u);

enum class Mode { must_not_exist, must_exist, create_or_replace };

// Opens `name` in the working directory, or gives why not (the name its
// subject); `u` then stays closed.
outcome::Failure open(Unit& u, const std::string& name, Mode mode);
// Opens or ends the run with the run-time error report.
void open_or_fail(Unit& u, const std::string& name, Mode mode);
// Whether `a` and `b` both exist and are one file (the same device and inode:
// also through a symlink or a hard link).
bool same_file(const std::string& a, const std::string& b);
// Writes out what is pending and releases the file; a failure ends the run with
// the run-time error report.
void close(Unit& u);


// ------------------------------------------------------------------- input

// Bounded-memory byte input with line ends LF, CR and CR LF. Reads standard
// input a line at a time (so a console dialogue is not held up), files in
// large blocks; can also read from bytes in memory.
class Input {
public:
    explicit Input(std::FILE* fp, bool line_at_a_time = false);
    explicit Input(std::string_view bytes);
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    int get();   // next byte, or EOF
    int peek();  // next byte without taking it, or EOF
    // Takes one line end when one comes next; true when it did.
    bool take_line_end();
    // Skips the rest of the current line, its line end included.
    void skip_line();
    bool failed() const { return failed_; }

    enum class Outcome { ok, error, end_of_file };
    // The first `cap` bytes of the next line (the rest of it is skipped).
    // The view lives until the next call.
    Outcome next_line(std::size_t cap, std::string_view& line);

private:
    bool fill();
    std::FILE* fp_ = nullptr;
    bool line_at_a_time_ = false;
    bool failed_ = false;
    std::string buf_;
    std::size_t pos_ = 0, end_ = 0;
    std::string line_;  // a line that straddles two blocks
};

Input& standard_input();

// A variable of a free-form read.
using Target = std::variant<std::int32_t*, double*>;

// Free-form read, or why it failed ("Bad real number in item 2 of list
// input", "End of file", ...).
outcome::Failure read_list(Input& in, std::span<const Target> targets);
// Whole-line read into a blank-padded text; false at the end of input.
bool read_line(Input& in, std::span<char> out);

// The same reads from standard input; a failure ends the run with the
// run-time error report, naming `place`.
void read_list(std::initializer_list<Target> targets, std::string_view place);
void read_line(std::span<char> out, std::string_view place);

namespace detail {

// Blanks followed by digits in at most 8 columns, the common form of a field
// of a station file, read without a branch per column. The record must hold 8
// bytes round the field; false for any other form.
// Gain: 47% fewer instructions reading a station file (bench/instructions: country, million).
inline bool blanks_then_digits(std::string_view rec, std::size_t begin, std::size_t width, std::int32_t& v) {
    if constexpr (std::endian::native != std::endian::little) return false;
    if (width == 0 || width > 8 || rec.size() < 8) return false;
    constexpr std::uint64_t ones = 0x0101010101010101u;
    // One load of 8 bytes; the field is moved to the top bytes (its last column
    // in the highest) and the bytes below it become blanks.
    const std::size_t start = std::min(begin, rec.size() - 8);
    std::uint64_t x = 0;
    std::memcpy(&x, rec.data() + start, 8);
    x <<= 8 * (8 - (begin - start + width));
    const std::uint64_t below = (std::uint64_t{1} << (8 * (8 - width))) - 1;
    x = (x & ~below) | (ones * ' ' & below);
    // 0xFF in every blank byte.
    const std::uint64_t t = x ^ (ones * ' ');
    const std::uint64_t blank = ~(((t & (ones * 0x7F)) + ones * 0x7F) | t | ones * 0x7F);
    const std::uint64_t fill = (blank >> 7) * 0xFF;
    if ((fill & (fill + 1)) != 0) return false;  // a blank after a digit
    x += fill & (ones * 0x10);                   // leading blanks become zeros
    if ((((x + ones * 0x46) | (x - ones * 0x30)) & (ones * 0x80)) != 0) return false;
    // Eight decimal digits to their value in three multiplications.
    x -= ones * 0x30;
    x = (x * 10) + (x >> 8);
    constexpr std::uint64_t mask = 0x000000FF000000FFu;
    x = (((x & mask) * 0x000F424000000064u) + (((x >> 16) & mask) * 0x0000271000000001u)) >> 32;
    v = static_cast<std::int32_t>(x);
    return true;
}

}  // namespace detail

// Fixed-column read of one record: `Iw` and `Aw` fields taken in turn.
class Columns {
public:
    explicit Columns(std::string_view record) : rec_(record) {}
    // `Iw`; false when the field is unreadable.
    bool integer(int w, std::int32_t& v) {
        const auto width = static_cast<std::size_t>(w);
        if (w > 0 && pos_ + width <= rec_.size() && detail::blanks_then_digits(rec_, pos_, width, v)) {
            pos_ += width;
            return true;
        }
        return any_integer(w, v);
    }
    // `Aw` into a text of length out.size().
    void chars(int w, std::span<char> out);

private:
    bool any_integer(int w, std::int32_t& v);
    std::string_view rec_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- run end

// How a run ends: its exit status and the lines for standard error. stop and
// fail raise it wherever the run is, the records written so far staying as
// they are; only the program's main takes it, writes the lines and ends.
struct RunEnd {
    int status = 0;
    std::string err;
};

// Notes the raised floating-point exception flags and ends the run with
// "STOP " and `text` for standard error, exit status 0.
[[noreturn]] void stop(std::string_view text);
// The note line for the raised flags, or "" when none is raised.
std::string exception_note();
// Ends the run with the run-time error report: two lines for standard error,
// exit status 2.
[[noreturn]] void fail(std::string_view place, std::string_view stream, std::string_view reason);

}  // namespace text
