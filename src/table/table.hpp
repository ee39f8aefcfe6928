// Many points at once: CSV in, one CSV row per point out, and the result sheet
// of every computed point. The pieces are small and separate so that another
// front end (the web service) can run whole tables the same way; each row is
// checked and rendered by the points layer:
//   CSV reading and writing       CsvReader, append_row
//   a whole table                 run
// Nothing here writes to standard output or error or ends the process.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "output/output.hpp"
#include "points/points.hpp"

namespace table {

// ------------------------------------------------------------------ CSV

struct CsvLimits {
    std::size_t max_field = std::size_t{1} << 20;  // bytes kept of a field; a longer one is flagged
    std::size_t max_fields = 64;                    // fields kept of a record; the rest are only counted
    std::size_t max_line = std::size_t{64} << 20;  // bytes of a record; a longer one ends the reading
};

// How a table writes its fields and numbers: a spreadsheet set to a language
// with a decimal comma reads and writes ';' between fields and ',' in numbers.
struct Dialect {
    char delimiter = ',';
    bool decimal_comma = false;  // a number's decimal sign is ',' (never with delimiter ',')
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

// RFC 4180 records from a stream, one at a time, in bounded memory: fields
// separated by `delimiter` (a comma unless told), fields in double quotes may
// hold the delimiter, doubled quotes and line ends. Records end in LF, CR LF or a lone CR; empty lines are skipped; a UTF-8
// byte-order mark at the very start is skipped. A malformed field is kept as
// well as it can be read and flagged in its record: the next record still
// starts at the next line end outside quotes. A record longer than max_line
// is given up as soon as it passes it (its end may never come), and so is the
// rest of the input.
class CsvReader {
public:
    explicit CsvReader(std::istream& in, CsvLimits limits = {}, char delimiter = ',');
    enum class Next { record, end, read_error, too_long };
    Next next(CsvRecord& r);
    void set_limits(CsvLimits limits) { limits_ = limits; }
    std::uint64_t bytes_read() const { return consumed_; }

private:
    bool fill();
    bool read_field(CsvRecord& r);  // true when the delimiter ends it
    void keep(CsvRecord& r, const char* begin, const char* end);
    void flag(CsvRecord& r, FieldFault f);
    bool take_line_end();

    std::istream& in_;
    CsvLimits limits_;
    char delimiter_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, end_ = 0;
    std::uint64_t consumed_ = 0;
    std::uint64_t record_start_ = 0;  // input offset of the record being read
    bool started_ = false;
    bool failed_ = false;
    bool too_long_ = false;
};

// Appends one field: in quotes (its quotes doubled) when it holds the
// delimiter, a quote, CR or LF.
void append_field(std::string& out, std::string_view field, char delimiter = ',');
// Appends one record: fields joined by the delimiter, each as append_field
// writes it; then LF.
void append_row(std::string& out, std::span<const std::string> fields, char delimiter = ',');
// Appends the record of points::output_row(id, r, a) as append_row writes it
// in `dialect`, without making its column texts: a batch writes one per point.
void append_result_row(std::string& out, std::string_view id, const engine::Result& r, const engine::Answers& a,
                       Dialect dialect = {});
// The numbers of a row of points::output_row(id, r, a) with a decimal comma.
void use_decimal_comma(points::Row& row, const engine::Result& r, const engine::Answers& a);

// ------------------------------------------------------------- the table

// Progress of a run, for a display in another thread.
struct Counters {
    std::atomic<std::uint64_t> done{0};   // rows computed or found wrong
    std::atomic<std::uint64_t> read{0};   // rows read
    std::atomic<std::uint64_t> bytes{0};  // input bytes read
};

struct Options {
    std::int32_t points = 0;               // n for rows without one; 0: points::default_n
    points::Crs crs = points::Crs::automatic;  // what x and y are
    std::filesystem::path sheets;          // folder for ID.out; empty: no sheets
    // With sheets: beside each ID.out the ID.pdf this makes, or why not (the row's status then says so).
    std::function<outcome::Checked<std::string>(const engine::Result&, const engine::Answers&)> pdf;
    unsigned jobs = 0;                     // threads; 0: one per core
    std::uint64_t max_rows = 0;            // more rows end the run; 0: no limit
    engine::Text stamp = engine::make_text("");  // the sheets' date and time
    Counters* counters = nullptr;
    // Rows read, computed and written at a time; 0: as many as engine::order_budget_bytes holds.
    std::size_t chunk_rows = 0;
    const std::atomic<bool>* stop = nullptr;  // when set, the run ends early, computing no more rows
    const output::Claims* claims = nullptr;   // the run's files: a sheet that is one of them is not written
    Dialect dialect;                          // of the input, and so of the output
    // The header's name of each input (points::Column order); empty: its own.
    std::array<std::string, 8> called;
    // Told once the header is read: the optional inputs (h, sd_h, n) it has no
    // column for, which every row takes the default of.
    std::function<void(std::span<const points::Column>)> left_out;
};

// The rows of a run that went to its end.
struct Totals {
    std::uint64_t rows = 0;  // data rows written
    std::uint64_t ok = 0;    // of these, computed completely
};

// Reads the points table from `in`, computes each row on `jobs` threads and
// writes the output table to `out` in input order, a chunk of rows at a time,
// so memory does not grow with the number of rows. A chunk's points are
// computed along a curve over their positions (engine::run_along_curve), so
// rows in any order run as fast as rows sorted by place. Writes ID.out (and
// ID.pdf with Options::pdf) into `sheets` for each complete computation; of rows whose ids would name one
// sheet (the same but for case), the first gets it and the others a status.
// The output row is the row's fields that are no input of velmora (carried
// as they are, in their order), then points::output_row's columns.
// Nothing is written to `out` when the header is bad. The totals, or why the
// run ended before its last row, the subject what failed: points (no header, a
// bad header, a row or the input unreadable), delimiter (a header name
// holds ';' while the delimiter is ','), rows (more than max_rows: the
// output is incomplete), sheets (the folder), output (`out` failed), stop
// (Options::stop was set).
outcome::Checked<Totals> run(std::istream& in, std::ostream& out, const engine::StationSet& set,
                             const Options& options);

}  // namespace table
