// Many points at once: CSV in, one CSV row per point out, and the result sheet
// of every computed point. The pieces are small and separate so that another
// front end (the web service) can check parameters, name figures and run whole
// tables the same way:
//   CSV reading and writing       CsvReader, append_row
//   one point's parameters        parse_number, parse_points, check_id, answers_from
//   one point's output row        column_names, figures, status, output_row
//   a whole table                 run
// Nothing here writes to standard output or error or ends the process.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/engine.hpp"

namespace batch {

// What is wrong with a parameter or a row: "column: reason", e.g.
// "n: must be 1 to 50", "x: not a number", "id: same as row 12".
struct Problem {
    std::string text;
};

// A value, or why there is none.
template <typename T>
using Checked = std::variant<T, Problem>;

// ------------------------------------------------------------------ CSV

struct CsvLimits {
    std::size_t max_field = std::size_t{1} << 20;  // bytes kept of a field; a longer one is flagged
    std::size_t max_fields = 64;                    // fields kept of a record; the rest are only counted
    std::size_t max_line = std::size_t{64} << 20;  // bytes of a record; a longer one ends the reading
};

enum class FieldFault {
    none,
    stray_quote,     // a quote inside an unquoted field, or text after a closing quote
    unclosed_quote,  // the input ended inside a quoted field
    too_long,        // longer than CsvLimits::max_field
};

struct CsvRecord {
    std::vector<std::string> fields;  // the first max_fields fields, quotes removed
    std::size_t count = 0;            // fields in the record
    FieldFault fault = FieldFault::none;
    std::size_t fault_field = 0;      // index of the first field with a fault
};

// RFC 4180 records from a stream, one at a time, in bounded memory: comma
// separated, fields in double quotes may hold commas, doubled quotes and line
// ends. Records end in LF, CR LF or a lone CR; empty lines are skipped; a UTF-8
// byte-order mark at the very start is skipped. A malformed field is kept as
// well as it can be read and flagged in its record: the next record still
// starts at the next line end outside quotes. A record longer than max_line
// is given up as soon as it passes it (its end may never come), and so is the
// rest of the input.
class CsvReader {
public:
    explicit CsvReader(std::istream& in, CsvLimits limits = {});
    enum class Next { record, end, read_error, too_long };
    Next next(CsvRecord& r);
    void set_limits(CsvLimits limits) { limits_ = limits; }
    std::uint64_t bytes_read() const { return consumed_; }

private:
    bool fill();
    bool read_field(CsvRecord& r);  // true when a comma ends it
    void keep(CsvRecord& r, const char* begin, const char* end);
    void flag(CsvRecord& r, FieldFault f);
    bool take_line_end();

    std::istream& in_;
    CsvLimits limits_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, end_ = 0;
    std::uint64_t consumed_ = 0;
    std::uint64_t record_start_ = 0;  // input offset of the record being read
    bool started_ = false;
    bool failed_ = false;
    bool too_long_ = false;
};

// Appends one record: fields joined by commas, a field in quotes (its quotes
// doubled) when it holds a comma, a quote, CR or LF; then LF.
void append_row(std::string& out, std::span<const std::string> fields);

// ------------------------------------------------------------ parameters

// The columns a points file may have; names are matched without regard to case.
enum class Column { x, y, h, sd_h, n, id, for_whom, by_whom };
inline constexpr std::array<std::string_view, 8> input_names = {"x", "y", "h", "sd_h", "n", "id", "for", "by"};

// Where each column is in the header: its field index, or none.
struct Header {
    std::array<std::optional<std::size_t>, 8> at;
};
// The header from its names (blanks round a name ignored). A problem for a
// name that is no column, a column given twice, and a missing x, y, h or sd_h,
// or n when `points_given` is false.
Checked<Header> read_header(std::span<const std::string> names, bool points_given);

// A plain decimal: optional sign, digits with at most one point, optional
// exponent e or E with optional sign. Rounded correctly, as std::from_chars
// does, whatever its length; blanks and tabs round it are ignored. Below the
// smallest double it becomes 0 of its sign. Problems: "not a number", "not a
// finite number" (nan, inf), "out of range" (beyond the largest double).
Checked<double> parse_number(std::string_view s);

// The number of support points: a whole number 1 to engine::nmxsup.
// Problems: "not a whole number", "must be 1 to 50".
Checked<std::int32_t> parse_points(std::string_view s);

// A point's name: 1 to 64 characters from A-Z a-z 0-9 . _ -, not starting
// with a dot, so that ID.out is always a plain file name.
std::optional<Problem> check_id(std::string_view id);

// One point's parameters as text; an empty n takes `points` when that is not 0.
struct PointText {
    std::string_view x, y, h, sd_h, n, for_whom, by_whom;
};
// The answers of the dialogue, or the first problem in the order x, y, h, sd_h,
// n, for, by, named "column: reason". The texts keep their first 61 bytes, as
// the dialogue does; a line end in them is a problem, since no answer of the
// dialogue can hold one.
Checked<engine::Answers> answers_from(const PointText& t, std::int32_t points);

// ---------------------------------------------------------------- output

inline constexpr std::array<std::string_view, 19> column_names = {
    "id",       "status",     "phi",   "lab",  "h",      "sd_h",      "n",
    "support_points", "anomaly", "sd_anomaly", "normal_gravity", "height_correction", "sd_height",
    "g",        "sd_g",       "g_ms2", "two_sd_ms2", "nearest_station", "nearest_distance"};

// The figures of a complete computation, each the double velmora computes.
struct Figures {
    double phi = 0, lab = 0;       // degrees WGS84
    double h = 0, sd_h = 0;        // m, as answered
    std::int32_t n = 0;            // support points asked for
    std::int32_t support_points = 0;
    double anomaly = 0, sd_anomaly = 0;  // predicted anomaly and its standard deviation, mGal
    double normal_gravity = 0;           // mGal
    double height_correction = 0;        // mGal
    double sd_height = 0;                // standard deviation of the height as gravity, mGal
    double g = 0, sd_g = 0;              // gravity and its standard deviation, mGal
    double g_ms2 = 0, two_sd_ms2 = 0;    // the sheet's g and 2sd, m/s^2
    std::string nearest_station;         // 8 characters
    double nearest_distance = 0;         // m: the summary's km figure times 1000
};
Figures figures(const engine::Result& r, const engine::Answers& a);

// "ok", or the message velmora ends with, without its surrounding blanks.
std::string status(engine::End end);

// The shortest text that reads back to the same double (std::to_chars).
std::string format_number(double v);

// The 19 column texts: figures only for a complete computation.
std::array<std::string, 19> output_row(std::string_view id, const engine::Result& r, const engine::Answers& a);
// A row without a result.
std::array<std::string, 19> output_row(std::string_view id, std::string_view status);

// ------------------------------------------------------------- the table

// Progress of a run, for a display in another thread.
struct Counters {
    std::atomic<std::uint64_t> done{0};   // rows computed or found wrong
    std::atomic<std::uint64_t> read{0};   // rows read
    std::atomic<std::uint64_t> bytes{0};  // input bytes read
};

struct Options {
    std::int32_t points = 0;               // n for rows without one; 0: none
    std::filesystem::path sheets;          // folder for ID.out; empty: no sheets
    unsigned jobs = 0;                     // threads; 0: one per core
    std::uint64_t max_rows = 0;            // more rows end the run; 0: no limit
    engine::Text stamp = engine::make_text("");  // the sheets' date and time
    Counters* counters = nullptr;
    std::size_t chunk_rows = 4096;         // rows read, computed and written at a time
    const std::atomic<bool>* stop = nullptr;  // when set, the run ends early, computing no more rows
};

struct Summary {
    enum class End {
        done,           // every row has its output row
        input_failed,   // no header, a bad header, or the input could not be read
        too_many_rows,  // more than max_rows: the output is incomplete
        sheets_failed,  // the sheet folder could not be made or opened
        output_failed,  // the output could not be written
        stopped,        // Options::stop was set: the output is incomplete
    };
    End end = End::done;
    std::string message;  // why, for every end but done
    std::uint64_t rows = 0;  // data rows written
    std::uint64_t ok = 0;    // of these, computed completely
};

// Reads the points table from `in`, computes each row on `jobs` threads and
// writes the output table to `out` in input order, a chunk of rows at a time,
// so memory does not grow with the number of rows. Writes ID.out into
// `sheets` for each complete computation; of rows whose ids would name one
// sheet (the same but for case), the first gets it and the others a status.
// Nothing is written to `out` when the header is bad.
Summary run(std::istream& in, std::ostream& out, const engine::StationSet& set, const Options& options);

}  // namespace batch
