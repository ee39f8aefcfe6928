// velmora-batch: the CSV reader and writer, the checks of one row, the
// streaming driver and its sheets, the built program's options and exit
// statuses, and the program compared with velmora point by point.
#include "table/table.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/order.hpp"
#include "points/points.hpp"
#include "report/report.hpp"
#include "run_program.hpp"
#include "text/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using table::CsvLimits;
using table::CsvReader;
using table::CsvRecord;
using table::FieldFault;

// ------------------------------------------------------------- helpers

std::vector<CsvRecord> read_all(const std::string& bytes, CsvLimits limits = {}, char delimiter = ',') {
    // Both the end of the input and a record past its limit stop this loop, so the caller gets the
    // records read so far without learning which it was. A test that must tell the two apart calls
    // `next` itself.
    std::istringstream in(bytes);
    CsvReader reader(in, limits, delimiter);
    std::vector<CsvRecord> records;
    // One record is reused for every call and copied into the list, so the entries stay
    // independent of what the reader does with `r` afterwards.
    CsvRecord r;
    while (reader.next(r) == CsvReader::Next::record) records.push_back(r);
    return records;
}

const engine::StationSet& example_set() {
    // The station file is read at the first call and kept for the whole test program, since
    // reading it for each table would be repeated work. Callers get a reference to this one set,
    // which is const, so no test can change the stations another one computes with.
    static const engine::StationSet set = engine::read_station_set(source_path("examples/velmora3.in").string());
    return set;
}

// What ended a table run early: its problem's subject ("points", "rows", "sheets", ...), or "" for none.
std::string ended(const outcome::Checked<table::Totals>& r) {
    // `get_if` gives null when the variant holds totals, so the empty string means that the run
    // came to its end. Tests compare with "" to ask for success, and with a subject to ask for one
    // particular refusal.
    const auto* p = std::get_if<outcome::Problem>(&r);
    return p != nullptr ? p->subject : "";
}
// Gives "" for a finished run, as `ended` does, so it can be streamed into a failure message or
// compared without first asking which alternative is held.
std::string message(const outcome::Checked<table::Totals>& r) {
    const auto* p = std::get_if<outcome::Problem>(&r);
    return p != nullptr ? p->text : "";
}
// `std::get` throws when the run ended with a problem, which the test framework reports as a
// failure of that test. Check `ended` first where the reason should be shown. The reference points
// into `r`, so `r` must outlive it.
const table::Totals& totals(const outcome::Checked<table::Totals>& r) { return std::get<table::Totals>(r); }

// One in-memory run seen three ways: what `table::run` returned, the bytes it wrote, and those
// bytes parsed back. The bytes serve the exact comparisons, the parsed rows the checks by column.
struct Table {
    outcome::Checked<table::Totals> sum;
    std::string out;
    std::vector<CsvRecord> rows;  // after the header
};

// Runs the driver on strings instead of files and reads its output back with the project's own
// reader, at the default limits and with the comma as delimiter. A row's fields are therefore
// compared after unquoting; use `out` where the quoting itself matters.
Table run_table(const std::string& csv, table::Options options = {}, const engine::StationSet& set = example_set()) {
    std::istringstream in(csv);
    std::ostringstream out;
    Table t;
    t.sum = table::run(in, out, set, options);
    t.out = out.str();
    t.rows = read_all(t.out);
    // A run refused at its header writes nothing, so there may be no first record to drop, and
    // erasing from an empty vector is undefined. After this, `rows[i]` belongs to data row i + 1
    // of the input.
    if (!t.rows.empty()) t.rows.erase(t.rows.begin());
    return t;
}

// One row through the writer under test, its line end included, so that rows can be joined into a
// table by plain concatenation.
std::string join(const std::vector<std::string>& fields) {
    std::string s;
    table::append_row(s, fields);
    return s;
}

// The output's header, a contract with every reader of the CSV: written out, not taken from the code's table.
const std::string header_line =
    "id,status,status_code,phi,lab,h,sd_h,n,support_points,anomaly,sd_anomaly,normal_gravity,height_correction,"
    "sd_height,g,sd_g,g_ms2,two_sd_ms2,nearest_station,nearest_distance\n";

// Runs the built velmora-batch in `dir` with `args` and `input` as standard input.
RunResult run_batch(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = "") {
    return testing_support::run_program(VELMORA_BATCH_EXE, args, dir, input, 120);
}

// Repeatable random input. The standard fixes the sequence of `mt19937_64` for a seed but leaves
// the algorithms of its distributions to the library, so the draws are made by hand here: a
// failing seed fails the same way with another standard library.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : g_(seed) {}
    // The shift keeps the upper 53 bits, as many as a double holds, and the factor 2^-53 brings
    // them into 0 up to but not including 1. A draw of 2^63 becomes 2^52 and then 0.5, so
    // `uniform(10, 20)` gives 15.
    double uniform(double lo, double hi) { return lo + (hi - lo) * (static_cast<double>(g_() >> 11) * 0x1p-53); }
    // Gives 0 to n - 1 by remainder, so n must not be 0. `below(53)` gives 0 to 52, which the
    // thread test uses to get support point counts on both sides of the valid range.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(g_() % n); }
    // The alphabet comes with its length, so a NUL may be one of its bytes. It must not be empty
    // unless n is 0, because `below` divides by its size.
    std::string bytes(std::size_t n, std::string_view alphabet) {
        std::string s;
        for (std::size_t k = 0; k < n; ++k) s += alphabet[below(alphabet.size())];
        return s;
    }

private:
    std::mt19937_64 g_;
};

// "p" and the number: the id of row k of a generated table.
std::string point_id(std::size_t k) { return std::string("p").append(std::to_string(k)); }

// ---------------------------------------------------------- CSV reading

struct Expected {
    // A case without a fault lists its fields alone and leaves the other two at their defaults.
    // The record's `count` is expected to equal the number of fields listed here, so a record with
    // more fields than the reader keeps cannot be described by this type.
    std::vector<std::string> fields;
    FieldFault fault = FieldFault::none;
    std::size_t at = 0;  // the field of the fault
};

// The input is a `std::string` rather than a plain literal so that a case can hold NUL bytes,
// which need an explicit length.
struct CsvCase {
    const char* name;
    std::string bytes;
    std::vector<Expected> records;
};

TEST(CsvReader, RecordsFieldsAndFaults) {
    using F = FieldFault;
    // Some neighbouring forms differ on purpose. An empty line is no record, but a line holding
    // just "" is a record with one empty field. A stray quote keeps the text: ab"c stays as it is,
    // and "ab"c becomes abc. A quote that is not closed takes the rest of the input, line ends and
    // delimiters included, into its field.
    const CsvCase cases[] = {
        {"LF", "a,b\n1,2\n", {{{"a", "b"}}, {{"1", "2"}}}},
        {"CR LF", "a,b\r\n1,2\r\n", {{{"a", "b"}}, {{"1", "2"}}}},
        {"lone CR", "a\r1\r", {{{"a"}}, {{"1"}}}},
        {"no line end at the end", "a,b\n1,2", {{{"a", "b"}}, {{"1", "2"}}}},
        {"byte-order mark at the start only", "\xEF\xBB\xBF" "a\n\xEF\xBB\xBF" "b\n", {{{"a"}}, {{"\xEF\xBB\xBF" "b"}}}},
        {"empty lines skipped", "\n\r\na\n\n\r\n\rb\n\n", {{{"a"}}, {{"b"}}}},
        {"empty fields", ",,\n\"\"\n", {{{"", "", ""}}, {{""}}}},
        {"quoted comma, quote and line ends", "\"a,b\",\"c\"\"d\",\"e\r\nf\ng\"\n",
         {{{"a,b", "c\"d", "e\r\nf\ng"}}}},
        {"blanks kept", " a , \"b\" \n", {{{" a ", " \"b\" "}, F::stray_quote, 1}}},
        {"NUL bytes are data", std::string("a\0b,\0\n", 6), {{{std::string("a\0b", 3), std::string(1, '\0')}}}},
        {"quote inside an unquoted field", "ab\"c,d\n1,2\n", {{{"ab\"c", "d"}, F::stray_quote, 0}, {{"1", "2"}}}},
        {"text after a closing quote", "x,\"ab\"c,d\n", {{{"x", "abc", "d"}, F::stray_quote, 1}}},
        {"quote not closed", "a,\"b\nc,d", {{{"a", "b\nc,d"}, F::unclosed_quote, 1}}},
    };
    for (const CsvCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CsvRecord> got = read_all(c.bytes);
        // The loop below indexes the expected records by the position of the read ones, so a
        // different number has to end the test here.
        ASSERT_EQ(got.size(), c.records.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].fields, c.records[i].fields) << "record " << i;
            EXPECT_EQ(got[i].count, c.records[i].fields.size());
            EXPECT_EQ(got[i].fault, c.records[i].fault) << "record " << i;
            // The position of a fault is compared just for a faulty record; what `fault_field`
            // holds in a good one is no part of the contract tested here.
            if (c.records[i].fault != F::none) {
                EXPECT_EQ(got[i].fault_field, c.records[i].at);
            }
        }
    }
}

TEST(CsvReader, LimitsKeepMemoryBoundedAndFlagTheField) {
    // The limits are 4 bytes a field and 3 fields a record. Two fields of the first record are too
    // long and both are cut to 4 bytes, abcdef to abcd and hijklm to hijk, but the fault names
    // field 0, the first of them.
    const std::vector<CsvRecord> got = read_all("abcdef,g,\"hijklm\"\n1,2,3,4,5\nz\n", {4, 3});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].fields, (std::vector<std::string>{"abcd", "g", "hijk"}));
    EXPECT_EQ(got[0].fault, FieldFault::too_long);
    EXPECT_EQ(got[0].fault_field, 0u);
    // Fields past the limit are counted, not kept.
    EXPECT_EQ(got[1].fields, (std::vector<std::string>{"1", "2", "3"}));
    // Five fields are counted although three are kept, and the reader calls that no fault. The
    // count lets the table say how many fields a row has when it differs from the header, as in
    // "row: 8 fields, the header has 7".
    EXPECT_EQ(got[1].count, 5u);
    EXPECT_EQ(got[1].fault, FieldFault::none);
    // The record after a faulty and an overfull one is read whole, so neither of them shifts the
    // reader's place in the input.
    EXPECT_EQ(got[2].fields, std::vector<std::string>{"z"});
}

// `start`, then `fill` without end, as /dev/zero gives it; counts the bytes given.
class Endless : public std::streambuf {
public:
    Endless(std::string start, char fill) : start_(std::move(start)), block_(1 << 16, fill) {}
    std::uint64_t given = 0;

protected:
    int_type underflow() override {
        // The first call hands out the start, if there is one, and each later call the same block
        // again. The stream's read area points straight into these strings, so they must stay
        // unchanged for as long as the buffer is in use.
        std::string& b = started_ || start_.empty() ? block_ : start_;
        started_ = true;
        // Counts whole refills, not the bytes the reader consumed, so it grows in steps of 65,536
        // after the start. Upper bounds on it need room for the block being worked on.
        given += b.size();
        setg(b.data(), b.data(), b.data() + b.size());
        // `to_int_type` keeps a byte such as 0xFF distinct from the end-of-file value, which a
        // plain conversion of a signed char would not.
        return traits_type::to_int_type(b[0]);
    }

private:
    std::string start_, block_;
    bool started_ = false;
};

// A record whose end may never come is given up once it passes its limit,
// and the reader stays at that.
TEST(CsvReader, RecordPastItsLimitEndsTheReading) {
    // Each case grows another part of a record without end: the bytes of one field, the number of
    // fields, and the lines inside a quoted field. The field limits alone would stop none of them,
    // since bytes and fields past those limits are skipped while the reading goes on.
    const struct {
        const char* name;
        std::string start;
        char fill;
    } cases[] = {
        {"NUL bytes, no line end", "a,b\n", '\0'},
        {"commas: fields past the limit are only counted", "a,b\n", ','},
        {"line ends inside quotes", "a,b\n\"", '\n'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Endless buf(c.start, c.fill);
        std::istream in(&buf);
        // The third limit, 1000, is the bytes of a whole record. It stands beside the 4 bytes a
        // field and 3 fields, and is the one meant to end the reading here.
        CsvReader reader(in, {4, 3, 1000});
        CsvRecord r;
        ASSERT_EQ(reader.next(r), CsvReader::Next::record);
        EXPECT_EQ(r.fields, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(reader.next(r), CsvReader::Next::too_long);
        // The second call shows that the state is final. A reader that went on after giving up
        // would take the middle of the endless record for the start of a new one.
        EXPECT_EQ(reader.next(r), CsvReader::Next::too_long);
        // The bound is three blocks, 196,608 bytes. The start adds 4 or 5 bytes of its own, so at
        // most two full blocks fit under it, although the record passes its 1000 bytes early in
        // the first.
        EXPECT_LE(buf.given, 3u << 16);  // the limit is checked once a block
    }
    // A record of exactly the limit is read.
    const std::vector<CsvRecord> got = read_all(std::string(10, 'a') + "\nb\n", {100, 3, 11});
    // Ten letters and their line end make 11 bytes, exactly the record limit given. Were that
    // refused, `read_all` would stop at once and return no record instead of two.
    ASSERT_EQ(got.size(), 2u);
}

// Whatever the fields, append_row writes what the reader reads back, also
// when quotes, doubled quotes and line ends fall on the reader's block edges.
TEST(CsvReader, ReadsBackWhatTheWriterWrote) {
    // The seed is fixed, so the 60 rows are the same in each run and a failing row number can be
    // looked up again.
    Rng rng(20240611);
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < 60; ++r) {
        std::vector<std::string> row;
        const std::size_t n = 1 + rng.below(5);
        for (std::size_t k = 0; k < n; ++k) {
            // About one field in four may reach 39,999 bytes and the others stay below 12. The
            // long ones carry the table over many read blocks at irregular places; the short ones
            // give many fields and empty ones.
            const std::size_t len = rng.below(4) == 0 ? rng.below(40000) : rng.below(12);
            // The explicit length keeps the NUL and the bytes behind it in the alphabet; built
            // from the bare literal, the string would end before the NUL. Delimiter, quote and
            // both line end bytes are in it so that the writer has to quote often.
            row.push_back(rng.bytes(len, std::string("ab,\"\r\n \0\xC3\xA9", 11)));
        }
        if (row.size() == 1 && row[0].empty()) row[0] = "x";  // an empty line holds no record
        rows.push_back(row);
    }
    // A doubled quote and a CR LF exactly across the first block edge.
    rows.push_back({std::string(65534, 'a') + "\"b"});
    // The rows are read as one table and not one at a time, so that a row whose quoting went wrong
    // would also disturb the rows after it and show in the record count.
    std::string bytes;
    for (const auto& row : rows) bytes += join(row);
    const std::vector<CsvRecord> got = read_all(bytes);
    ASSERT_EQ(got.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(got[i].fields.size(), rows[i].size()) << "row " << i;
        for (std::size_t k = 0; k < rows[i].size(); ++k) {
            const std::string &a = got[i].fields[k], &b = rows[i][k];
            // Compares with `EXPECT_TRUE` because `EXPECT_EQ` would print both texts, up to tens
            // of thousands of bytes. The message gives the lengths and the first differing offset
            // instead. The four-iterator `mismatch` stops at the end of the shorter text, so
            // unequal lengths are fine.
            EXPECT_TRUE(a == b) << "row " << i << " field " << k << ": " << a.size() << " bytes for " << b.size()
                                << ", first difference at byte "
                                << (std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
        }
        // Equal text is not enough: a field the writer quoted badly might still read back the same
        // but flagged, and that would make the table refuse the row.
        EXPECT_EQ(got[i].fault, FieldFault::none) << "row " << i;
    }
}

// A stream that fails after its first bytes, as a disk read may.
class FailingInput : public std::streambuf {
public:
    explicit FailingInput(std::string first) : first_(std::move(first)) {}

protected:
    int_type underflow() override {
        // The input functions of `std::istream` catch an exception from the buffer and set badbit,
        // where a normal end sets eofbit. That difference is what the table has to notice.
        if (given_) throw std::runtime_error("read failed");
        given_ = true;
        // The text given must not be empty, since the first byte is returned as the next one to
        // read. The read area points into `first_`, which therefore has to stay as it is.
        setg(first_.data(), first_.data(), first_.data() + first_.size());
        return traits_type::to_int_type(first_[0]);
    }

private:
    std::string first_;
    bool given_ = false;
};

TEST(CsvReader, ReadErrorIsNotTheEnd) {
    // The bytes before the failure are a whole header and a whole valid row. A reader that took
    // the failure for the end would therefore report a finished run of one row, and nothing would
    // show that the rest of the points was lost.
    FailingInput buf("x,y,h,sd_h,n\n155000,463000,1,1,5\n");
    std::istream in(&buf);
    std::ostringstream out;
    const outcome::Checked<table::Totals> s = table::run(in, out, example_set(), {});
    EXPECT_EQ(ended(s), "points");
    EXPECT_EQ(message(s), "cannot be read");
}

// ---------------------------------------------------------- parameters

struct NumberCase {
    // A `std::string`, so that a case can end in a NUL byte: "1" followed by NUL must be refused,
    // not read as 1.
    std::string text;
    double value;  // when problem is empty
    const char* problem;
};

TEST(Parameters, PlainDecimals) {
    // The two ends of the range are treated differently. A number too small for a double becomes
    // zero and keeps its sign, so -1e-400 is -0, while one too large is refused, so 1e400 is out
    // of range. Between them stand the smallest and largest positive doubles, written as 0x1p-1074
    // and 0x1.fffffffffffffp1023, which must be hit exactly.
    const NumberCase cases[] = {
        {"155000", 155000, ""},
        {"-1.5", -1.5, ""},
        {"1.5e2", 150, ""},
        {"1.5E+2", 150, ""},
        {"25e-1", 2.5, ""},
        {"+2", 2, ""},
        {".5", 0.5, ""},
        {"5.", 5, ""},
        {" \t7 ", 7, ""},
        {"0.1", 0.1, ""},
        {"-0", -0.0, ""},
        {"1e-400", 0.0, ""},
        {"-1e-400", -0.0, ""},
        {"4.9406564584124654e-324", 0x1p-1074, ""},
        {"1.7976931348623157e308", 0x1.fffffffffffffp1023, ""},
        {"", 0, "missing"},
        {"  ", 0, "missing"},
        {"1.5d2", 0, "not a number"},
        {"1,5", 0, "not a number"},
        {"0x10", 0, "not a number"},
        {"1e", 0, "not a number"},
        {"e5", 0, "not a number"},
        {".", 0, "not a number"},
        {"-", 0, "not a number"},
        {"1.2.3", 0, "not a number"},
        {"1 2", 0, "not a number"},
        {"++1", 0, "not a number"},
        {std::string("1\0", 2), 0, "not a number"},
        {"nan", 0, "not a finite number"},
        {"-inf", 0, "not a finite number"},
        {"Infinity", 0, "not a finite number"},
        {"1e400", 0, "out of range"},
        {"-1.8e308", 0, "out of range"},
        {"1e99999999999999999999", 0, "out of range"},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        const points::Checked<double> v = points::parse_number(c.text);
        if (*c.problem == '\0') {
            // The streamed `std::get` is evaluated only when the assertion fails, thus only when a
            // problem is held; it does not throw for a good number.
            ASSERT_TRUE(std::holds_alternative<double>(v)) << std::get<points::Problem>(v).text;
            EXPECT_EQ(std::get<double>(v), c.value);
            // -0.0 and 0.0 compare equal, so the value check alone would accept a lost sign.
            EXPECT_EQ(std::signbit(std::get<double>(v)), std::signbit(c.value));
        } else {
            ASSERT_TRUE(std::holds_alternative<points::Problem>(v));
            EXPECT_EQ(std::get<points::Problem>(v).text, c.problem);
        }
    }
}

// Correct rounding however long the number: 1 + 2^-53 lies halfway between 1
// and the next double, so it rounds to even (1), and any non-zero digit far
// behind it tips it up.
TEST(Parameters, LongNumbersRoundCorrectly) {
    const std::string half = "1.00000000000000011102230246251565404236316680908203125";
    // The padding puts the deciding digits a million places away. In "0." + zeros + "15e1000001"
    // the digits stand for 15e-1000002, and the exponent brings that to 15e-1, or 1.5. The digits
    // or the exponent alone would be far outside the range of a double, so the parser has to take
    // them together before judging the range.
    const std::string zeros(1'000'000, '0');
    const struct {
        std::string text;
        double value;
    } cases[] = {
        {half, 1.0},
        {half + zeros, 1.0},
        {half + zeros + "1", std::nextafter(1.0, 2.0)},
        {"0." + zeros + "15e1000001", 1.5},
        {"1" + zeros + "e-1000000", 1.0},
    };
    for (const auto& c : cases) {
        const points::Checked<double> v = points::parse_number(c.text);
        // Shows the length of the text in place of the text, which can be over a million
        // characters.
        ASSERT_TRUE(std::holds_alternative<double>(v)) << c.text.size();
        EXPECT_EQ(std::get<double>(v), c.value) << c.text.size();
    }
}

TEST(Parameters, SupportPointsAndIds) {
    // A sign, leading zeros and surrounding blanks are accepted, so "007" is 7. The bounds 1 and
    // 50 themselves are valid.
    const std::pair<const char*, std::int32_t> points_ok[] = {{"1", 1}, {"50", 50}, {"+7", 7}, {"007", 7}, {" 25 ", 25}};
    for (const auto& [text, v] : points_ok) {
        const auto got = points::parse_points(text);
        ASSERT_TRUE(std::holds_alternative<std::int32_t>(got)) << text;
        EXPECT_EQ(std::get<std::int32_t>(got), v) << text;
    }
    // The kind of problem depends on the form first. "2.0" and "2e1" have whole values but are
    // refused as not whole numbers, while -0 and a number far beyond 32 bits are whole and get the
    // range message. Overflow must therefore not turn into another message or wrap into the range.
    const std::pair<const char*, const char*> points_bad[] = {
        {"0", "must be 1 to 50"},   {"51", "must be 1 to 50"},          {"-3", "must be 1 to 50"},
        {"-0", "must be 1 to 50"},  {"99999999999999999999", "must be 1 to 50"},
        {"2.0", "not a whole number"}, {"2e1", "not a whole number"}, {"x", "not a whole number"},
        {"", "missing"}};
    for (const auto& [text, problem] : points_bad) {
        const auto got = points::parse_points(text);
        ASSERT_TRUE(std::holds_alternative<points::Problem>(got)) << text;
        EXPECT_EQ(std::get<points::Problem>(got).text, problem) << text;
    }

    // An empty result means the id is good. Dots are allowed inside an id, as in a..b, and 64
    // characters is the longest that passes; the list below starts its length case at 65.
    for (const std::string& id : std::vector<std::string>{"a", "Z", "p-1_2.3", "123", "a..b", std::string(64, 'x')})
        EXPECT_FALSE(points::check_id(id)) << id;
    // An id becomes the name of a sheet file, so separators and a leading dot matter. The order of
    // the checks shows in the messages: "../x" is refused for its slash, while ".." has only
    // allowed characters and falls to the rule on the first dot. Unlike the number parsers, this
    // check puts the column name into the message itself.
    const std::pair<std::string, const char*> ids_bad[] = {
        {"", "id: missing"},
        {std::string(65, 'x'), "id: longer than 64 characters"},
        {"a/b", "id: only A-Z a-z 0-9 . _ - allowed"},
        {"../x", "id: only A-Z a-z 0-9 . _ - allowed"},
        {"a b", "id: only A-Z a-z 0-9 . _ - allowed"},
        {"caf\xC3\xA9", "id: only A-Z a-z 0-9 . _ - allowed"},
        {std::string("a\0b", 3), "id: only A-Z a-z 0-9 . _ - allowed"},
        {"..", "id: must not start with a dot"},
        {".a", "id: must not start with a dot"},
    };
    for (const auto& [id, problem] : ids_bad) {
        const auto got = points::check_id(id);
        ASSERT_TRUE(got) << id;
        EXPECT_EQ(got->text, problem) << id;
    }
}

TEST(Parameters, Header) {
    using C = points::Column;
    const auto names = [](std::initializer_list<const char*> l) { return std::vector<std::string>(l.begin(), l.end()); };
    // The names are in no particular order, in mixed case and one has blanks round it. `at` is
    // indexed by the column and gives the position in the file, so the expected pairs below read
    // as column, then place.
    const auto h = points::read_header(names({"SD_H", " X ", "y", "H", "N", "Id", "FOR", "By"}));
    ASSERT_TRUE(std::holds_alternative<points::Header>(h));
    const auto& at = std::get<points::Header>(h).at;
    const std::pair<C, std::size_t> where[] = {{C::sd_h, 0}, {C::x, 1}, {C::y, 2}, {C::h, 3}, {C::n, 4},
                                               {C::id, 5},   {C::for_whom, 6}, {C::by_whom, 7}};
    for (const auto& [c, i] : where) EXPECT_EQ(at[static_cast<std::size_t>(c)], i);
    // h, sd_h and n may be left out: they take the shared defaults.
    EXPECT_TRUE(std::holds_alternative<points::Header>(points::read_header(names({"x", "y"}))));
    // Columns velmora does not read are carried, in their order; another
    // name for an input is matched in any case, and its own name is then
    // just another column.
    std::array<std::string_view, 8> called = points::input_names;
    // x is now read from "lon" and y from "lat". In the header that follows, Lon is at 3 and LAT
    // at 1, and the column actually called "x" at 2 is an ordinary one to carry. This causes no
    // clash because the output has no column x.
    called[static_cast<std::size_t>(C::x)] = "lon";
    called[static_cast<std::size_t>(C::y)] = "lat";
    const std::vector<std::string> gis_names = {"name", "LAT", "x", "Lon", std::string("i\0d\n", 4), "h"};
    const auto gis = points::read_header(gis_names, called);
    ASSERT_TRUE(std::holds_alternative<points::Header>(gis));
    const points::Header& g = std::get<points::Header>(gis);
    EXPECT_EQ(g.at[static_cast<std::size_t>(C::x)], 3u);
    EXPECT_EQ(g.at[static_cast<std::size_t>(C::y)], 1u);
    EXPECT_EQ(g.at[static_cast<std::size_t>(C::h)], 5u);
    // Positions 0, 2 and 4 are name, x and the one whose name holds a NUL and a line end. Odd
    // bytes in a carried name are no reason to refuse the file.
    EXPECT_EQ(g.carried, (std::vector<std::size_t>{0, 2, 4}));
    // h read from another column: a column h would stand beside the output's h.
    called[static_cast<std::size_t>(C::h)] = "nap";
    const auto moved = points::read_header(names({"Lon", "lat", "nap", "h"}), called);
    ASSERT_TRUE(std::holds_alternative<points::Problem>(moved));
    EXPECT_EQ(std::get<points::Problem>(moved).text, "column 'h' is not read but the output has a column h too; rename it");

    // A carried column stands beside the output's own, so a name the output uses too would occur
    // twice there. That is why G and status are refused though they are no inputs. The check
    // ignores case and surrounding blanks, and the message shows the name trimmed but in the case
    // given.
    const struct {
        std::vector<std::string> names;
        const char* problem;
    } bad[] = {
        {names({"y", "h", "sd_h", "n"}), "x: column missing"},
        {names({"x", "h"}), "y: column missing"},
        {names({"x", "y", "h", "sd_h", "n", "G"}), "column 'G' is not read but the output has a column g too; rename it"},
        {names({"x", "y", " status "}), "column 'status' is not read but the output has a column status too; rename it"},
        {names({"x", "y", "h", "sd_h", "n", ""}), "column 6 of the header has no name"},
        {names({"x", "y", "h", "sd_h", "n", "X"}), "column x is given twice"},
    };
    for (const auto& c : bad) {
        const auto got = points::read_header(c.names);
        ASSERT_TRUE(std::holds_alternative<points::Problem>(got)) << c.problem;
        EXPECT_EQ(std::get<points::Problem>(got).text, c.problem);
    }
}

TEST(Parameters, AnswersFromTexts) {
    const std::string long_text(100, 'q');
    // The fifth text is n, left out here, so the 12 passed to `answers_from` applies. The last two
    // are the texts for `for` and `by`, one shorter than its place in the answers and one longer.
    const points::PointText t{"155000", "463000", "2.5", "0.05", std::nullopt, "voor", long_text};
    const auto a = points::answers_from(t, 12);
    ASSERT_TRUE(std::holds_alternative<engine::Answers>(a));
    const engine::Answers& got = std::get<engine::Answers>(a);
    EXPECT_EQ(got.rdx, 155000);
    EXPECT_EQ(got.rdy, 463000);
    EXPECT_EQ(got.hnap, 2.5);
    EXPECT_EQ(got.sh, 0.05);
    EXPECT_EQ(got.nsupa, 12);
    // The texts in the answers have a fixed length of 61: "voor" is filled up with 57 blanks, and
    // the 100 letters of the other are cut to 61 without a problem being reported.
    EXPECT_EQ(std::string(got.stropd.begin(), got.stropd.end()), "voor" + std::string(57, ' '));
    EXPECT_EQ(std::string(got.strrek.begin(), got.strrek.end()), std::string(61, 'q'));

    // A given n wins over the default; the first problem is named.
    const std::pair<points::PointText, const char*> cases[] = {
        {{"1", "2", "3", "4", "60", "", ""}, "n: must be 1 to 50"},
        {{"a", "b", "3", "4", "5", "", ""}, "x: not a number"},
        {{"1", "2", "x", "4", "5", "", ""}, "h: not a number"},
        {{"1", "2", "3", "inf", "5", "", ""}, "sd_h: not a finite number"},
        {{"1", "2", "3", "4", "5", "a\nb", ""}, "for: holds a line end"},
        {{"1", "2", "3", "4", "5", "", "a\rb"}, "by: holds a line end"},
        {{"1", "2", "3", "4", "5", "a\tb", ""}, "for: holds a control character"},
        {{"1", "2", "3", "4", "5", "", "a\x7f"}, "by: holds a control character"},
        {{"1", "2", "3", "4", "5", "\xff\xfe", ""}, "for: not UTF-8"},
        {{"1", "2", "3", "4", "5", "\xc3", ""}, "for: not UTF-8"},             // cut short
        {{"1", "2", "3", "4", "5", "\xc0\xaf", ""}, "for: not UTF-8"},         // overlong '/'
        {{"1", "2", "3", "4", "5", "\xed\xa0\x80", ""}, "for: not UTF-8"},    // a surrogate
        {{"1", "2", "3", "4", "5", "\xf4\x90\x80\x80", ""}, "for: not UTF-8"},  // above U+10FFFF
    };
    // Where several fields are wrong, as in the case with "a" and "b", x is reported and not y. A
    // user therefore sees one problem per row, in the order of the inputs.
    for (const auto& [text, problem] : cases) {
        const auto got_problem = points::answers_from(text, 12);
        ASSERT_TRUE(std::holds_alternative<points::Problem>(got_problem)) << problem;
        EXPECT_EQ(std::get<points::Problem>(got_problem).text, problem);
    }
    EXPECT_EQ(std::get<engine::Answers>(points::answers_from({"1", "2", "3", "4", "9", "", ""}, 12)).nsupa, 9);
    // UTF-8 of two, three and four bytes is taken as it is.
    const std::string utf8 = "Gr\xc3\xb6ningen \xe2\x82\xac \xf0\x9f\x8c\x8d";
    EXPECT_TRUE(std::holds_alternative<engine::Answers>(points::answers_from({"1", "2", "3", "4", "5", utf8, ""}, 0)));
    // Left out (none): h 0, sd_h 0, n 25 or --points; given but blank: missing.
    const std::optional<std::string_view> none;
    // A second argument of 0 means that no number of points was given, and 25 then applies. An n
    // in the text wins over both. `std::nullopt` is a column that does not exist and an empty text
    // is a cell left blank, and the two must not be treated alike.
    const struct {
        const char* name;
        points::PointText text;
        std::int32_t points;
        std::variant<std::array<double, 3>, const char*> want;  // h, sd_h, n; or the problem
    } rule[] = {
        {"all left out", {"1", "2", none, none, none, "", ""}, 0, std::array<double, 3>{0, 0, 25}},
        {"n left out, --points", {"1", "2", "7", "0.5", none, "", ""}, 12, std::array<double, 3>{7, 0.5, 12}},
        {"all given", {"1", "2", "7", "0.5", "3", "", ""}, 12, std::array<double, 3>{7, 0.5, 3}},
        {"h empty", {"1", "2", "", none, none, "", ""}, 0, "h: missing"},
        {"h blank", {"1", "2", " \t", "0.5", "3", "", ""}, 0, "h: missing"},
        {"sd_h empty", {"1", "2", "7", "", "3", "", ""}, 0, "sd_h: missing"},
        {"n empty, --points", {"1", "2", "7", "0.5", "", "", ""}, 12, "n: missing"},
        {"x empty", {"", "2", none, none, none, "", ""}, 0, "x: missing"},
    };
    for (const auto& c : rule) {
        SCOPED_TRACE(c.name);
        const auto answered = points::answers_from(c.text, c.points);
        // Which alternative `want` holds decides what is expected: three figures in the order h,
        // sd_h and n, or the text of the problem.
        if (const auto* want = std::get_if<std::array<double, 3>>(&c.want)) {
            ASSERT_TRUE(std::holds_alternative<engine::Answers>(answered)) << std::get<points::Problem>(answered).text;
            const engine::Answers& got_a = std::get<engine::Answers>(answered);
            EXPECT_EQ(got_a.hnap, (*want)[0]);
            EXPECT_EQ(got_a.sh, (*want)[1]);
            EXPECT_EQ(got_a.nsupa, (*want)[2]);
        } else {
            ASSERT_TRUE(std::holds_alternative<points::Problem>(answered));
            EXPECT_EQ(std::get<points::Problem>(answered).text, std::get<const char*>(c.want));
        }
    }
}

// Under an EPSG code x is the easting or the longitude: the answers are those
// velmora's dialogue takes for the point, and the point is that CRS's even
// where velmora's own rule would read the numbers the other way.
TEST(Parameters, CoordinatesUnderEachCrs) {
    using points::Crs;
    const struct {
        const char* name;
        double x, y;
        double rdx, rdy;  // the dialogue's answers
        bool grid;        // RD
    } cases[] = {
        {"auto", 155000, 463000, 155000, 463000, true},
        {"AUTO", 52.1, 5.3, 52.1, 5.3, false},
        {"EPSG:28992", 155000, 463000, 155000, 463000, true},
        {"epsg:4326", 5.3, 52.1, 52.1, 5.3, false},
        // Numbers velmora would take as degrees, forced to RD metres.
        {"EPSG:28992", 50, 5, 50, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto crs = points::parse_crs(c.name);
        ASSERT_TRUE(std::holds_alternative<Crs>(crs));
        // `place` puts the coordinates in the order of the dialogue, which for degrees is latitude
        // first. Under EPSG:4326, x 5.3 and y 52.1 become the answers 52.1 and 5.3; under RD and
        // auto the order stays.
        engine::Answers a;
        points::place(std::get<Crs>(crs), c.x, c.y, a);
        EXPECT_EQ(a.rdx, c.rdx);
        EXPECT_EQ(a.rdy, c.rdy);
        // The system decides here, not the size of the numbers. The last case, 50 and 5, would
        // pass for degrees, yet under EPSG:28992 it has to come out as a grid point.
        const engine::Point p = points::point_of(std::get<Crs>(crs), a);
        // The expected position is made by the engine's own conversion from the same numbers, so
        // latitude and longitude can be compared for exact equality, without a tolerance.
        const engine::Point expected = c.grid ? engine::rd_point(c.rdx, c.rdy) : engine::degree_point(c.rdx, c.rdy);
        EXPECT_EQ(p.grid, c.grid);
        EXPECT_EQ(p.phi, expected.phi);
        EXPECT_EQ(p.lab, expected.lab);
    }
    const auto bad = points::parse_crs("EPSG:3857");
    ASSERT_TRUE(std::holds_alternative<points::Problem>(bad));
    EXPECT_EQ(std::get<points::Problem>(bad).text, "crs: unknown 'EPSG:3857' (EPSG:28992, EPSG:4326 or auto)");
    EXPECT_EQ(std::get<points::Problem>(bad).subject, "crs");
}

TEST(Output, NumbersAreShortestRoundTrips) {
    // Reading the text back must give the same double, so a figure in the CSV loses nothing. The
    // sign of -0 is kept, and very large or small values go to exponent form.
    const std::pair<double, const char*> cases[] = {
        {0.1, "0.1"}, {-0.0, "-0"}, {981259.4114830315, "981259.4114830315"}, {7.2237e-06, "7.2237e-06"},
        {1e21, "1e+21"}, {2.5, "2.5"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(points::format_number(v), text);
    // These texts appear in the status column and are compared by users of the CSV, so a change to
    // one of them changes the output format.
    EXPECT_EQ(points::status(engine::End::complete), "ok");
    EXPECT_EQ(points::status(engine::End::radius), "rp >>>");
    EXPECT_EQ(points::status(engine::End::singular), "* singular matrix in dsinv()");
    EXPECT_EQ(points::status(engine::End::too_few), "te weinig punten in file velmora3.in");
}

// A batch renders its rows without making the column texts; the record must
// be the one of the columns every front end shares, also where a status holds
// a comma (the window that keeps alternating) and after early ends.
TEST(Output, ResultRowIsTheRecordOfTheColumns) {
    struct Case {
        double rdx, rdy;
        engine::End end;
    };
    // One point that is computed, one whose position is not finite and one whose search goes too
    // far. The two early ends leave columns empty, and the direct writer has to leave the same
    // ones empty as the shared column texts do.
    const Case cases[] = {{155000, 463000, engine::End::complete},
                          {1e300, 5e299, engine::End::position_invalid},
                          {600000, 1100000, engine::End::radius}};
    for (const Case& c : cases) {
        engine::Answers a;
        a.rdx = c.rdx;
        a.rdy = c.rdy;
        a.hnap = 12.5;
        a.sh = 0.25;
        a.nsupa = 25;
        const engine::Result r = engine::compute(example_set(), a);
        // Makes sure that the point really ends the way the case intends. Otherwise a change in
        // the engine could quietly turn all three into the same path.
        ASSERT_EQ(r.end, c.end);
        std::string direct;
        table::append_result_row(direct, "p-1", r, a);
        const points::Row cols = points::output_row("p-1", r, a);
        EXPECT_EQ(direct, join({cols.begin(), cols.end()}));
    }
    // The status text with a comma, quoted as a field.
    const std::string alternating = points::status(engine::End::alternating);
    // The quoting check below proves nothing unless the status holds a comma, so that is
    // established first.
    ASSERT_NE(alternating.find(','), std::string::npos);
    EXPECT_EQ(join({"p", alternating}), "p,\"" + alternating + "\"\n");
}

// The output columns as the usage and the README list them, on however many
// lines: the columns of the table of figures, in its order.
TEST(Output, UsageAndReadmeListTheColumns) {
    // Joins a list that is wrapped over several lines. It starts at "id,status," and goes on as
    // long as the next line begins with `indent`, which is dropped. With an indent of two blanks,
    // "id,status,a," followed by "  b,c" and then "end" gives "id,status,a,b,c". A text without
    // the list gives an empty string.
    const auto listed = [](const std::string& text, std::string_view indent) {
        std::size_t at = text.find("id,status,");
        std::string list;
        while (at != std::string::npos) {
            // When the last line has no line end, `end` is npos. The count passed to `substr` is
            // then larger than what is left and is cut to it, so the line is still taken whole
            // before the loop stops.
            const std::size_t end = text.find('\n', at);
            list += text.substr(at, end - at);
            if (end == std::string::npos || text.compare(end + 1, indent.size(), indent) != 0) break;
            at = end + 1 + indent.size();
        }
        return list;
    };
    // Without its line end, the header is the plain list of names that both documents must repeat.
    const std::string columns = header_line.substr(0, header_line.size() - 1);
    TempDir dir;
    EXPECT_EQ(listed(run_batch(dir.path(), {"--help"}).out, "  "), columns);
    // The README sets the list in backticks, and the closing one stands on its last line, so it is
    // expected at the end. Its continuation lines are indented by four blanks, those of the usage
    // by two.
    EXPECT_EQ(listed(read_file(source_path("README.md")), "    "), columns + "`");
}

// ------------------------------------------------------------ the table

struct HeaderCase {
    const char* name;
    std::string csv;
    const char* message;  // empty: the run is done
};

TEST(Table, HeaderProblemsWriteNothing) {
    const HeaderCase cases[] = {
        {"empty input", "", "empty: no header line"},
        {"only a mark and empty lines", "\xEF\xBB\xBF\n\r\n", "empty: no header line"},
        {"a column named like an output column", "x,y,h,sd_h,n,Status\n1,2,3,4,5,a\n",
         "column 'Status' is not read but the output has a column status too; rename it"},
        {"missing column", "x,h,n\n1,3,4\n", "y: column missing"},
        {"bad quoting in the header", "x,y,h,\"sd_h\"x,n\n", "header, column 4: a quote inside a field that is not quoted, or after its closing quote"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Table t = run_table(c.csv);
        EXPECT_EQ(ended(t.sum), "points");
        EXPECT_EQ(message(t.sum), c.message);
        // Not even the output's header may be written. An output that is empty can be told from
        // one of a table without rows, which holds the header, as the check after this loop shows.
        EXPECT_EQ(t.out, "");
    }
    // A header alone, with a mark, odd case, blanks and CR LF: the output header only.
    const Table t = run_table("\xEF\xBB\xBF X ,Y,H,SD_H,N\r\n");
    EXPECT_EQ(ended(t.sum), "");
    EXPECT_EQ(totals(t.sum).rows, 0u);
    EXPECT_EQ(t.out, header_line);
}

// The first line of /dev/zero never ends: the run is refused after a header's
// worth of it. A data row is given room for every field at its limit.
TEST(Table, LinePastItsLimitEndsTheRun) {
    // The header has a smaller limit than a data row: 1 MiB against 64 MiB. Both bounds allow
    // three more blocks of 65,536 bytes, so the first case may read 1,048,576 + 196,608 =
    // 1,245,184 bytes.
    const struct {
        const char* name;
        std::string start;
        char fill;
        std::string message;
        std::uint64_t most;  // bytes read at most
    } cases[] = {
        {"first line", "", '\0', "header: longer than 1048576 bytes", (1u << 20) + (3u << 16)},
        {"data row", "x,y,h,sd_h,n\n155000,463000,1,1,5\n", 'x', "row 2: longer than 67108864 bytes",
         (64u << 20) + (3u << 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Endless buf(c.start, c.fill);
        std::istream in(&buf);
        std::ostringstream out;
        const outcome::Checked<table::Totals> s = table::run(in, out, example_set(), {});
        EXPECT_EQ(ended(s), "points");
        // Rows are numbered from 1 after the header. The start of the second case holds one
        // complete row, so the endless one is row 2.
        EXPECT_EQ(message(s), c.message);
        EXPECT_LE(buf.given, c.most);
    }
}

// One input row with the id and status expected of it. The id is what the output shows, which for
// an empty or unreadable id is the number of the row.
struct RowCase {
    const char* name;
    std::string row;  // fields x,y,h,sd_h,n,id,for
    const char* id;
    std::string status;
};

// Builds a valid row of seven fields in which a case changes just what it is about. The default
// position can be computed, so any status other than ok comes from the changed field.
std::string point_row(const std::string& n, const std::string& id, const std::string& x = "155000",
                      const std::string& y = "463000") {
    return x + "," + y + ",2.5,0.05," + n + "," + id + ",voor\n";
}

// Each row gets its own status, later rows go on, and only ok rows have figures.
TEST(Table, EveryRowGetsAStatus) {
    // A number of 1,000,001 digits, below the field limit of 1,048,576 bytes, so it reaches the
    // number parser and is refused there as out of range. The case with 1,048,577 digits is one
    // byte over the limit and gets the message on length instead.
    const std::string mib_digits = "1" + std::string(1'000'000, '0');
    // The order of the cases matters, because an id that is not given becomes the row number: "d"
    // is row 4, the empty id is row 21 and the blank one is row 23. A case inserted above these
    // shifts the numbers. Row 22 takes 23 as its own id, so the same id comes twice, which is
    // allowed as long as no sheets are written.
    const RowCase cases[] = {
        {"complete", point_row("20", "a"), "a", "ok"},
        {"short row", "155000,463000,2.5,0.05,20,b\n", "b", "row: 6 fields, the header has 7"},
        {"long row", "155000,463000,2.5,0.05,20,c,voor,extra\n", "c", "row: 8 fields, the header has 7"},
        {"one field", "d\n", "4", "row: 1 field, the header has 7"},
        {"x not a number", point_row("20", "e", "abc"), "e", "x: not a number"},
        {"y nan", point_row("20", "f", "155000", "nan"), "f", "y: not a finite number"},
        {"x beyond the doubles", point_row("20", "g", "1e400"), "g", "x: out of range"},
        {"a megabyte of digits", point_row("20", "h", mib_digits), "h", "x: out of range"},
        {"field over the limit", point_row("20", "i", std::string(1'048'577, '1')), "i",
         "x: longer than 1048576 bytes"},
        {"NUL in a number", point_row("20", "j", std::string("155\0" "00", 6)), "j", "x: not a number"},
        {"n zero", point_row("0", "k"), "k", "n: must be 1 to 50"},
        {"n 51", point_row("51", "l"), "l", "n: must be 1 to 50"},
        {"n not whole", point_row("2.5", "m"), "m", "n: not a whole number"},
        {"n empty: missing", point_row("", "n"), "n", "n: missing"},
        {"quoted and padded numbers", "\"155000\",\" 463000 \",2.5,0.05,20,o,\"a, \"\"b\"\"\"\n", "o", "ok"},
        {"stray quote", point_row("20", "p", "155\"000"), "p",
         "x: a quote inside a field that is not quoted, or after its closing quote"},
        {"same id: no sheets, so no matter", point_row("20", "a"), "a", "ok"},
        {"same id but for case", point_row("20", "A"), "A", "ok"},
        {"slash in id", point_row("20", "../x"), "../x", "id: only A-Z a-z 0-9 . _ - allowed"},
        {"dot dot", point_row("20", ".."), "..", "id: must not start with a dot"},
        {"empty id is the row number", point_row("20", ""), "21", "ok"},
        {"id 23 given", point_row("20", "23"), "23", "ok"},
        {"row number given by row 22 too", point_row("20", " "), "23", "ok"},
        {"line end in a text", "155000,463000,2.5,0.05,20,q,\"a\nb\"\n", "q", "for: holds a line end"},
        {"a megabyte of text", "155000,463000,2.5,0.05,20,r," + std::string(1'000'000, 't') + "\n", "r", "ok"},
        {"window alternates", point_row("5", "s", "0", "0"), "s", "zoekvenster blijft wisselen, geen 65 tot 799 punten"},
        {"radius passes 1 degree", point_row("50", "t", "53.7", "3.0"), "t", "rp >>>"},
        {"position not finite", point_row("5", "u", "1e300", "1e300"), "u", "positie van het punt is ongeldig"},
        {"quote not closed", "155000,463000,2.5,0.05,20,v,\"voor\n", "v",
         "for: a quoted field not closed before the end of the input"},
    };
    // Statuses name columns in lower case, however the header writes them.
    std::string csv = "X,y,h,SD_H,n,id,For\n";
    for (const RowCase& c : cases) csv += c.row;
    const Table t = run_table(csv);
    EXPECT_EQ(ended(t.sum), "") << message(t.sum);
    // One output row for each input row, whatever was wrong with it. The loop relies on this to
    // pair them by position.
    ASSERT_EQ(t.rows.size(), std::size(cases));
    std::size_t ok = 0;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        const RowCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::vector<std::string>& f = t.rows[i].fields;
        ASSERT_EQ(f.size(), 20u);
        EXPECT_EQ(f[0], c.id);
        EXPECT_EQ(f[1], c.status);
        // The codes of the README's table of statuses; any other status is a refused input.
        const std::map<std::string, std::string> codes = {
            {"ok", "0"}, {"positie van het punt is ongeldig", "1"},
            {"zoekvenster blijft wisselen, geen 65 tot 799 punten", "5"}, {"rp >>>", "6"}};
        const bool is_ok = c.status == "ok";
        // The statuses in `codes` are those of points that reached the computation. The others
        // were refused for their input and share the code 10.
        const bool computed = codes.contains(c.status);
        EXPECT_EQ(f[2], computed ? codes.at(c.status) : "10");
        ok += is_ok ? 1 : 0;
        for (std::size_t k = 3; k < 20; ++k) {
            // An early end keeps the row's own h, sd_h and n.
            const std::string_view name = points::column_names[k];
            const bool input = name == "h" || name == "sd_h" || name == "n";
            // A figure must be present exactly when the row is ok, or when the column repeats an
            // input and the row got as far as the computation. A row ending in "rp >>>" thus has
            // columns 5, 6 and 7 filled and the rest from 3 on empty, while one refused for its
            // input has all of them empty.
            EXPECT_EQ(f[k].empty(), !(is_ok || (computed && input))) << name;
        }
        if (computed && !is_ok) {
            // The rows that end early are all built by `point_row`, which gives 2.5 and 0.05, so
            // the same two texts are expected for each of them.
            EXPECT_EQ(f[5], "2.5");
            EXPECT_EQ(f[6], "0.05");
        }
    }
    EXPECT_EQ(totals(t.sum).rows, std::size(cases));
    EXPECT_EQ(totals(t.sum).ok, ok);
}

TEST(Table, PointsOptionFillsRowsWithoutN) {
    table::Options o;
    o.points = 7;
    const Table without = run_table("x,y,h,sd_h\n155000,463000,2.5,0.05\n", o);
    ASSERT_EQ(without.rows.size(), 1u);
    // Column 7 of the output is n, the number asked for; the number of stations used is a column
    // of its own after it.
    EXPECT_EQ(without.rows[0].fields[7], "7");
    // An empty n is missing, not --points.
    const Table with = run_table("x,y,h,sd_h,n\n155000,463000,2.5,0.05,\n155000,463000,2.5,0.05,3\n", o);
    ASSERT_EQ(with.rows.size(), 2u);
    EXPECT_EQ(with.rows[0].fields[1], "n: missing");
    EXPECT_EQ(with.rows[1].fields[7], "3");
}

// The output is the same, row for row and byte for byte, whatever the
// number of threads and the size of the chunks.
TEST(Table, OutputInInputOrderWhateverTheThreadsAndChunks) {
    Rng rng(7);
    std::string csv = "id,x,y,h,sd_h,n\n";
    // About half the points are in RD metres and half in degrees, some of them near or over the
    // edge of the area. Of the 53 possible values of n, three are invalid. Neighbouring rows
    // therefore differ in cost and outcome, which is what would bring rows out of order if results
    // were written as they are finished.
    for (std::size_t k = 0; k < 300; ++k) {
        const bool grid = rng.below(2) == 0;
        const double x = grid ? rng.uniform(10000, 290000) : rng.uniform(50.5, 53.8);
        const double y = grid ? rng.uniform(300000, 630000) : rng.uniform(3.0, 7.5);
        csv += join({point_id(k), points::format_number(x), points::format_number(y), "1", "0.1",
                     std::to_string(rng.below(53))});
    }
    const auto with = [&](unsigned jobs, std::size_t chunk) {
        table::Options o;
        o.jobs = jobs;
        o.chunk_rows = chunk;
        return run_table(csv, o);
    };
    // The reference has one thread and a chunk larger than the table, so nothing in it can be
    // reordered.
    const Table one = with(1, 4096);
    EXPECT_EQ(one.rows.size(), 300u);
    // Guards against a comparison that says little: the table must hold both computed rows and
    // rows without a result.
    EXPECT_GT(totals(one.sum).ok, 100u);
    EXPECT_LT(totals(one.sum).ok, 300u);  // n = 0, 51 and 52 among them
    // The sizes leave different remainders. Chunks of 7 give 42 full ones and a last of 6 rows,
    // chunks of 64 give four and a last of 44, and chunks of 1 make each row its own.
    for (const auto& [jobs, chunk] : {std::pair{3u, std::size_t{7}}, std::pair{2u, std::size_t{1}}, std::pair{4u, std::size_t{64}}}) {
        const Table t = with(jobs, chunk);
        EXPECT_EQ(t.out, one.out) << jobs << " threads, chunks of " << chunk;
        EXPECT_EQ(totals(t.sum).ok, totals(one.sum).ok);
    }
}

TEST(Table, AtMostMaxRows) {
    // Both rows fail their check with n = 0, and they count all the same: the limit is on rows
    // read, not on rows computed.
    const std::string csv = "x,y,h,sd_h,n\n" + std::string("155000,463000,1,1,0\n") + "155000,463000,1,1,0\n";
    table::Options o;
    o.max_rows = 2;
    EXPECT_EQ(ended(run_table(csv, o).sum), "");
    // A table of exactly the limit is accepted, as above with 2. The run ends at the first row
    // beyond it, so the message names the limit and not the size of the table.
    o.max_rows = 1;
    const Table t = run_table(csv, o);
    EXPECT_EQ(ended(t.sum), "rows");
    EXPECT_EQ(message(t.sum), "more than 1 rows");
}

// Millions of rows stream through in memory that does not grow with them.
TEST(Table, MillionsOfRowsInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory hides the run's";
#endif
    // A points file made as it is read: rows that fail their check at once
    // (n = 0), so that the run measures the streaming, not the computation.
    class Rows : public std::streambuf {
    public:
        explicit Rows(std::uint64_t n) : left_(n) {}

    protected:
        int_type underflow() override {
            if (left_ == 0) return traits_type::eof();
            // The header goes out with the first refill, in front of its rows. After that the
            // string is filled anew for each 1000 rows, so the input itself takes no growing part
            // of the memory measured.
            line_ = header_ ? "" : "x,y,h,sd_h,n\n";
            header_ = true;
            for (int k = 0; k < 1000 && left_ > 0; ++k, --left_) line_ += "155000,463000,2.5,0.05,0\n";
            // Set after the appends, since growing the string may move its bytes and leave the
            // read area pointing at the old ones.
            setg(line_.data(), line_.data(), line_.data() + line_.size());
            return traits_type::to_int_type(line_[0]);
        }

    private:
        std::uint64_t left_;
        std::string line_;
        bool header_ = false;
    };
    // Output only counted.
    class Count : public std::streambuf {
    public:
        std::uint64_t lines = 0;

    protected:
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            // Counts line ends and drops the bytes, reporting all of them as written so that the
            // stream stays good. Single characters arrive through `overflow` below, which does not
            // count, so the total relies on the rows being written in blocks.
            lines += static_cast<std::uint64_t>(std::count(s, s + n, '\n'));
            return n;
        }
        int_type overflow(int_type c) override { return c; }
    };
    const auto status_kb = [](const char* key) {
        std::ifstream f("/proc/self/status");
        // Gives the figure of the line in kB: `stoll` skips the blanks before the number and stops
        // at the unit behind it. Without the file or the key the result is -1, which the test
        // takes as a reason to skip.
        for (std::string line; std::getline(f, line);)
            if (line.starts_with(key)) return std::stoll(line.substr(std::string_view(key).size()));
        return -1LL;
    };
    // Writing 5 resets the peak to the present size.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Taken after the reset of the peak, so that the difference below is what this run added and
    // not what earlier tests had used.
    const long long before = status_kb("VmRSS:");
    constexpr std::uint64_t rows = 3'000'000;
    Rows buf(rows);
    std::istream in(&buf);
    Count counted;
    std::ostream out(&counted);
    const outcome::Checked<table::Totals> s = table::run(in, out, example_set(), {});
    EXPECT_EQ(ended(s), "");
    EXPECT_EQ(totals(s).rows, rows);
    // The header is one more line than the rows. This is checked before the memory, so a system
    // without the status file still tests that every row came out.
    EXPECT_EQ(counted.lines, rows + 1);
    // A chunk's worth is held, within the ordering's budget of 256 MiB.
    // Without sheets no id is kept (a set of a million such ids took 40 MB),
    // and the items of all the rows alone would take 400 MB.
    const long long peak = status_kb("VmHWM:");
    if (before < 0 || peak < 0) GTEST_SKIP() << "no /proc/self/status";
    // The budget is turned into kB and 8 MiB is added for the rest. With a budget of 256 MiB that
    // is 262,144 + 8,192 = 270,336 kB.
    EXPECT_LT(peak - before, static_cast<long long>(engine::order_budget_bytes / 1024) + 8 * 1024) << "kB";
}

// ------------------------------------------------------------- sheets

TEST(Sheets, OnlyOkRowsEachInItsOwnFileInsideTheFolder) {
    TempDir tmp;
    const fs::path dir = tmp / "a" / "b";
    fs::create_directories(dir);
    // The names that the sheets will want are taken beforehand in three ways: p1.out is a link to
    // a file outside the folder, p3.out an older regular file and p4.out a folder. The first two
    // have to be replaced and the third left alone.
    write_file(tmp / "outside.txt", "keep");
    fs::create_symlink(tmp / "outside.txt", dir / "p1.out");
    write_file(dir / "p3.out", std::string(5000, 'o'));
    fs::create_directory(dir / "p4.out");
    table::Options o;
    o.sheets = dir;
    // A fixed date and time, because the sheet prints it and is compared byte for byte further
    // down.
    o.stamp = engine::make_stamp(17, 11, 2024, 14, 30);
    const Table t = run_table(
        "id,x,y,h,sd_h,n\np1,155000,463000,2.5,0.05,20\np2,155000,463000,2.5,0.05,0\np3,52.1,5.3,1,0.1,5\n"
        "p4,155000,463000,2.5,0.05,20\np5,0,0,1,1,5\n",
        o);
    ASSERT_EQ(t.rows.size(), 5u);
    EXPECT_EQ(t.rows[0].fields[1], "ok");
    EXPECT_EQ(t.rows[2].fields[1], "ok");
    // A sheet that cannot be written: the figures stay, the status says why.
    EXPECT_EQ(t.rows[3].fields[1], "sheet: p4.out is not a regular file");
    // The status code stays filled although the sheet failed, since the point itself was computed.
    EXPECT_FALSE(t.rows[3].fields[2].empty());
    // Only p1 and p3 count as ok. p4 has its figures but no sheet, p2 is refused for n = 0, and p5
    // ends early in the search for a window.
    EXPECT_EQ(totals(t.sum).ok, 2u);

    // Had the sheet been written through the link, this text would be gone. The link itself has to
    // give way to a regular file, which the loop below checks.
    EXPECT_EQ(read_file(tmp / "outside.txt"), "keep");
    const std::pair<const char*, engine::Answers> written[] = {
        {"p1.out", std::get<engine::Answers>(points::answers_from({"155000", "463000", "2.5", "0.05", "20", "", ""}, 0))},
        {"p3.out", std::get<engine::Answers>(points::answers_from({"52.1", "5.3", "1", "0.1", "5", "", ""}, 0))}};
    for (const auto& [name, a] : written) {
        EXPECT_FALSE(fs::is_symlink(dir / name)) << name;
        EXPECT_EQ(read_file(dir / name), report::sheet(engine::compute(example_set(), a), a, o.stamp)) << name;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The exact listing shows two things at once: rows without a result have left no sheet, and no
    // temporary name has stayed behind.
    EXPECT_EQ(names, (std::vector<std::string>{"p1.out", "p3.out", "p4.out"}));
    EXPECT_TRUE(fs::is_empty(dir / "p4.out"));
}

// Two rows that would write one sheet: the first that gets one keeps it, the
// others keep their figures and say why they have none. Rows without a sheet
// take no id. The same in chunks of one row and on several threads.
TEST(Sheets, RepeatedIdsOnlyWhereTwoSheetsWouldCollide) {
    // The expected statuses follow from who really got a sheet. Row 1 holds "a", so rows 2 and 3
    // are refused. Row 4 fails for its n and leaves "b" to row 5, and row 6 ends early and leaves
    // "c" to row 7. Row 8 has no id and takes 8, which row 9 then asks for in vain.
    const struct {
        std::string row;  // id,x,y,h,sd_h,n
        const char* status;
    } rows[] = {
        {"a,155000,463000,2.5,0.05,20", "ok"},
        {"A,155000,463000,2.5,0.05,20", "id: same as row 1 but for case"},
        {"a,52.1,5.3,1,0.1,3", "id: same as row 1"},
        {"b,155000,463000,2.5,0.05,0", "n: must be 1 to 50"},
        {"b,52.1,5.3,1,0.1,5", "ok"},
        {"c,53.7,3.0,1,1,50", "rp >>>"},
        {"C,52.1,5.3,1,0.1,5", "ok"},
        {",52.1,5.3,1,0.1,5", "ok"},
        {"8,52.1,5.3,1,0.1,5", "id: same as row 8"},
        {"x,52.1,5.3,1,0.1,5", "sheet: x.out is not a regular file"},
    };
    std::string csv = "id,x,y,h,sd_h,n\n";
    for (const auto& r : rows) csv += r.row + "\n";
    std::string first;
    // First all rows in one chunk on one thread, then each row in its own chunk on two. Which row
    // keeps an id must depend on the order of the input and not on which thread is done first.
    for (const auto& [jobs, chunk] : {std::pair{1u, std::size_t{4096}}, std::pair{2u, std::size_t{1}}}) {
        SCOPED_TRACE(chunk);
        TempDir tmp;
        // A FIFO is never renamed over (nor opened: that would wait for a reader).
        const std::string blocked = "x.out";
        ASSERT_EQ(::mkfifo((tmp / blocked).c_str(), 0600), 0);
        table::Options o;
        o.sheets = tmp.path();
        o.jobs = jobs;
        o.chunk_rows = chunk;
        const Table t = run_table(csv, o);
        ASSERT_EQ(t.rows.size(), std::size(rows));
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(rows[i].row);
            EXPECT_EQ(t.rows[i].fields[1], rows[i].status);
            // Whether figures are expected is read from the first letter of the status: "i" for a
            // repeated id, "s" for a sheet that could not be written. Those rows were computed.
            // "n: ..." and "rp >>>" were not completed and have no latitude in column 3. A new
            // case with another status starting with one of these letters would be misjudged.
            const bool computed = rows[i].status == std::string("ok") || rows[i].status[0] == 'i' ||
                                  rows[i].status[0] == 's';
            EXPECT_EQ(t.rows[i].fields[3].empty(), !computed);
        }
        // The first round stores its output and is compared with itself; the second is the real
        // comparison.
        if (first.empty()) first = t.out;
        EXPECT_EQ(t.out, first);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        // Sorted by byte value, so digits come before capitals and capitals before small letters.
        // There is no A.out, since that name would collide with a.out where case is ignored.
        EXPECT_EQ(names, (std::vector<std::string>{"8.out", "C.out", "a.out", "b.out", blocked}));
        EXPECT_TRUE(fs::is_fifo(tmp / blocked));
        // a.out is row 1's, not replaced by row 3's.
        const engine::Answers a =
            std::get<engine::Answers>(points::answers_from({"155000", "463000", "2.5", "0.05", "20", "", ""}, 0));
        // Rows 1 and 3 have the same id but different points, so the contents tell whose sheet it
        // is.
        EXPECT_EQ(read_file(tmp / "a.out"), report::sheet(engine::compute(example_set(), a), a, o.stamp));
    }
}

TEST(Sheets, FolderThatCannotBeMade) {
    TempDir tmp;
    write_file(tmp / "file", "");
    table::Options o;
    // The folder asked for is an existing regular file, so it can be neither used nor made. The
    // run then ends before the output's header is written, as the empty output shows.
    o.sheets = tmp / "file";
    const Table t = run_table("x,y,h,sd_h,n\n155000,463000,1,1,5\n", o);
    EXPECT_EQ(ended(t.sum), "sheets");
    EXPECT_EQ(t.out, "");
}

// ------------------------------------------------------------ the program

// A point given under an EPSG code, in the GIS order, is computed as velmora
// computes it entered its own way: the same row, byte for byte.
TEST(Program, EachCrsGivesVelmorasRow) {
    TempDir dir;
    // The runs name no station file, so the program takes velmora3.in from its working folder. The
    // same copy stands in most of the program tests for this reason.
    fs::copy_file(source_path("examples/velmora3.in"), dir / "velmora3.in");
    const struct {
        const char* crs;
        std::string x, y;  // under crs
        std::string auto_x, auto_y;  // the same point as velmora's first question takes it
    } cases[] = {
        {"EPSG:4326", "5.3", "52.1", "52.1", "5.3"},
        {"epsg:4326", "4.9", "52.37", "52.37", "4.9"},
        {"EPSG:28992", "155000", "463000", "155000", "463000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crs);
        // The two files describe one point: under the code, x is the easting or longitude, while
        // velmora's own order for degrees is latitude first. The outputs can be equal as a whole
        // because they hold no x or y, just the position in phi and lab.
        write_file(dir / "gis.csv", "id,x,y,h,sd_h,n\np," + c.x + "," + c.y + ",1,0.1,12\n");
        write_file(dir / "own.csv", "id,x,y,h,sd_h,n\np," + c.auto_x + "," + c.auto_y + ",1,0.1,12\n");
        const RunResult gis = run_batch(dir.path(), {"--crs", c.crs, "gis.csv"});
        const RunResult own = run_batch(dir.path(), {"own.csv"});
        EXPECT_EQ(gis.status, 0) << gis.err;
        EXPECT_EQ(gis.out, own.out);
        // Two runs that failed alike would also give equal output, so the row has to be a computed
        // one.
        EXPECT_TRUE(own.out.find("\np,ok,0,") != std::string::npos) << own.out;
    }
    const RunResult bad = run_batch(dir.path(), {"--crs", "EPSG:3857", "gis.csv"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "velmora-batch: --crs: unknown 'EPSG:3857' (EPSG:28992, EPSG:4326 or auto)\n");
}

TEST(Program, OptionsMessagesAndExitStatuses) {
    TempDir dir;
    fs::copy_file(source_path("examples/velmora3.in"), dir / "velmora3.in");
    write_file(dir / "ok.csv", "x,y,h,sd_h,n\n155000,463000,2.5,0.05,20\n");
    write_file(dir / "mixed.csv", "x,y,h,sd_h,n\n155000,463000,2.5,0.05,20\n155000,463000,2.5,0.05,0\n");
    write_file(dir / "header-only.csv", "x,y,h,sd_h,n\n");
    write_file(dir / "bad-header.csv", "x,y,h,sd_h,n,g\n");
    write_file(dir / "damaged.in", read_file(source_path("examples/velmora3.in")) + "12345ABCDE\n");
    // The exit statuses follow one scheme: 2 when the run was refused or could not be done, 1 when
    // it was done but something in it has no result, and 0 otherwise. A file with nothing but a
    // header is done and gives 0, with a note.
    const struct {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;  // contained in standard error
    } cases[] = {
        {{}, "", 2, "POINTS is required"},
        {{"--points", "0", "ok.csv"}, "", 2, "--points"},
        {{"-j", "0", "ok.csv"}, "", 2, "--jobs"},
        {{"--unknown", "ok.csv"}, "", 2, "--unknown"},
        {{"missing.csv"}, "", 2, "velmora-batch: cannot open missing.csv: No such file or directory\n"},
        {{"."}, "", 2, "velmora-batch: . is a folder, not a CSV file\n"},
        {{"--stations", "none.in", "ok.csv"}, "", 2,
         "velmora-batch: cannot open the station file none.in: No such file or directory\n"},
        {{"bad-header.csv"}, "", 2,
         "velmora-batch: bad-header.csv: column 'g' is not read but the output has a column g too; rename it\n"},
        {{"-"}, "", 2, "velmora-batch: standard input: empty: no header line\n"},
        {{"-o", "/dev/full", "ok.csv"}, "", 2, "velmora-batch: /dev/full cannot be written: No space left on device\n"},
        {{"--sheets", "ok.csv", "ok.csv"}, "", 2, "velmora-batch: cannot make the sheet folder ok.csv"},
        {{"--sheets", "", "ok.csv"}, "", 2, "--sheets: must not be empty"},
        {{"-o", "", "ok.csv"}, "", 2, "--output: must not be empty"},
        {{"/dev/zero"}, "", 2, "velmora-batch: /dev/zero: header: longer than 1048576 bytes\n"},
        {{"ok.csv"}, "", 0, ""},
        // A spreadsheet's dialect: refused as a whole before any work, even the station file's.
        {{"--stations", "none.in", "--decimal", ",", "ok.csv"}, "", 2,
         "velmora-batch: --decimal ',' needs another --delimiter (';' as a spreadsheet writes)\n"},
        {{"--delimiter", ":", "ok.csv"}, "", 2, "velmora-batch: --delimiter :: must be ',', ';', '|' or tab\n"},
        {{"--decimal", "x", "ok.csv"}, "", 2, "velmora-batch: --decimal x: must be '.' or ','\n"},
        {{"-"}, "id;x;y;h\np1;155000;463000;2,5\n", 2,
         "velmora-batch: standard input: header: 'id;x;y;h' holds ';' but the fields are separated by ','; for such "
         "a file use --delimiter ';' (and --decimal ',' for decimal commas)\n"},
        {{"--field", "q=lon", "ok.csv"}, "", 2,
         "velmora-batch: --field q=lon: must be INPUT=NAME, INPUT one of x, y, h, sd_h, n, id, for, by\n"},
        {{"--field", "x=", "ok.csv"}, "", 2,
         "velmora-batch: --field x=: must be INPUT=NAME, INPUT one of x, y, h, sd_h, n, id, for, by\n"},
        {{"--field", "x=a", "--field", "X=b", "ok.csv"}, "", 2, "velmora-batch: --field X=b: x is named twice\n"},
        {{"--field", "h=nap", "ok.csv"}, "", 2,
         "velmora-batch: ok.csv: column 'h' is not read but the output has a column h too; rename it\n"},
        {{"-", "-j", "1"}, "x,y,h,sd_h,n\n155000,463000,2.5,0.05,20\n", 0, ""},
        {{"header-only.csv"}, "", 0, "velmora-batch: header-only.csv: no rows after the header\n"},
        {{"mixed.csv"}, "", 1, "velmora-batch: 1 of 2 rows without a result (see status)\n"},
        {{"--stations", "damaged.in", "ok.csv"}, "", 1,
         "velmora-batch: damaged.in: line 4061 cannot be read; points whose station window reaches it get status "
         "'fout bij lezen van file velmora3.in'\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const RunResult r = run_batch(dir.path(), c.args, c.input);
        EXPECT_EQ(r.status, c.status);
        // An empty expectation asks for silence, not for anything at all; a text is looked for
        // within standard error, so the usage lines round it may change.
        if (c.err.empty()) EXPECT_EQ(r.err, "");  // and no progress when standard error is no terminal
        else EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    const RunResult help = run_batch(dir.path(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: velmora-batch [OPTIONS] POINTS"), std::string::npos);
    EXPECT_NE(help.out.find("Any other column is carried"), std::string::npos);
    EXPECT_EQ(run_batch(dir.path(), {"--version"}).out, "velmora-batch 1.0\n");
    // -o writes what standard output would show.
    const RunResult to_stdout = run_batch(dir.path(), {"ok.csv"});
    EXPECT_EQ(run_batch(dir.path(), {"-o", "out.csv", "ok.csv"}).status, 0);
    EXPECT_EQ(read_file(dir / "out.csv"), to_stdout.out);
    // The point file has no id column, so the row starts with its number, followed by the status,
    // the code and the latitude.
    EXPECT_TRUE(to_stdout.out.starts_with(header_line + "1,ok,0,52.155174"));
}

// The forms a CSV of points comes in, read as the plain file of the same
// points: velmora's columns are the plain run's, bit for bit on every figure
// (numbers with a decimal comma for --decimal ','), after the columns it does
// not read, carried as they are.
TEST(Program, CsvFormsGiveThePlainFilesFigures) {
    TempDir dir;
    fs::copy_file(source_path("examples/velmora3.in"), dir / "velmora3.in");
    // Row c has an empty height on purpose. Each form must carry such a cell over as empty and not
    // as 0, so every run here is expected to end with status 1.
    const std::string rd_plain = "id,x,y,h,sd_h,n\na,155000,463000,2.5,0.05,20\nb,190000.5,520000.25,-1.5,0.1,7\n"
                                 "c,155000,463000,,0.05,20\n";
    const std::string degrees_plain = "id,x,y,h,sd_h,n\na,5.3,52.1,1,0.1,12\nb,4.9,52.37,0,0,25\nc,5.3,52.1,,0.1,12\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string csv;
        bool degrees;  // the points of degrees_plain under EPSG:4326, else rd_plain's
        char delimiter;
        std::vector<std::string> carried_names;
        // Listed for each data row in the order of the file, after unquoting. The names of the
        // same columns are given apart, as they are expected in the header row.
        std::vector<std::vector<std::string>> carried;  // each row's
    } forms[] = {
        {"other columns, one quoted with the delimiter, one over two lines",
         {},
         "name,id,x,y,h,sd_h,n,remark\nDom,a,155000,463000,2.5,0.05,20,\"quoted, with \"\"comma\"\"\"\n"
         ",b,190000.5,520000.25,-1.5,0.1,7,\n\"two\r\nlines\",c,155000,463000,,0.05,20,x\n",
         false, ',', {"name", "remark"}, {{"Dom", "quoted, with \"comma\""}, {"", ""}, {"two\r\nlines", "x"}}},
        {"upper case X,Y as GIS software writes them",
         {},
         "X,Y,ID,H,SD_H,N,fid\r\n155000,463000,a,2.5,0.05,20,1\r\n190000.5,520000.25,b,-1.5,0.1,7,2\r\n"
         "155000,463000,c,,0.05,20,3\r\n",
         false, ',', {"fid"}, {{"1"}, {"2"}, {"3"}}},
        {"lon, lat named with --field",
         {"--crs", "EPSG:4326", "--field", "x=lon", "--field", "y=LAT"},
         "id,lon,lat,h,sd_h,n\na,5.3,52.1,1,0.1,12\nb,4.9,52.37,0,0,25\nc,5.3,52.1,,0.1,12\n",
         true, ',', {}, {{}, {}, {}}},
        {"a spreadsheet's ';' and decimal commas",
         {"--delimiter", ";", "--decimal", ","},
         "id;x;y;h;sd_h;n;opmerking\na;155000;463000;2,5;0,05;20;\"met ; erin\"\n"
         "b;190000,5;520000,25;-1,5;0,1;7;\nc;155000;463000;;0,05;20;\"\"\"citaat\"\"\"\n",
         false, ';', {"opmerking"}, {{"met ; erin"}, {""}, {"\"citaat\""}}},
        {"the same with sheets, whose rows are written another way",
         {"--delimiter", ";", "--decimal", ",", "--sheets", "sheets"},
         "id;x;y;h;sd_h;n;opmerking\na;155000;463000;2,5;0,05;20;\"met ; erin\"\n"
         "b;190000,5;520000,25;-1,5;0,1;7;\nc;155000;463000;;0,05;20;\"\"\"citaat\"\"\"\n",
         false, ';', {"opmerking"}, {{"met ; erin"}, {""}, {"\"citaat\""}}},
        {"tabs",
         {"--delimiter", "tab"},
         "id\tx\ty\th\tsd_h\tn\tnote\na\t155000\t463000\t2.5\t0.05\t20\t\"a\tb\"\n"
         "b\t190000.5\t520000.25\t-1.5\t0.1\t7\tc\nc\t155000\t463000\t\t0.05\t20\td\n",
         false, '\t', {"note"}, {{"a\tb"}, {"c"}, {"d"}}},
    };
    // Keyed by whether the points are in degrees. Each form is compared with the plain run of the
    // same points, so its own figures need not be written out here.
    std::map<bool, std::vector<CsvRecord>> plain;
    for (const bool degrees : {false, true}) {
        write_file(dir / "plain.csv", degrees ? degrees_plain : rd_plain);
        const RunResult r = run_batch(dir.path(), degrees ? std::vector<std::string>{"--crs", "EPSG:4326", "plain.csv"}
                                                          : std::vector<std::string>{"plain.csv"});
        ASSERT_EQ(r.status, 1) << r.err;  // row c: h missing
        plain[degrees] = read_all(r.out);
        ASSERT_EQ(plain[degrees].size(), 4u);
        ASSERT_EQ(plain[degrees][3].fields[1], "h: missing");
    }
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        write_file(dir / "form.csv", form.csv);
        std::vector<std::string> args = form.args;
        args.push_back("form.csv");
        const RunResult r = run_batch(dir.path(), args);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::vector<CsvRecord> got = read_all(r.out, {}, form.delimiter);
        const std::vector<CsvRecord>& want = plain[form.degrees];
        ASSERT_EQ(got.size(), want.size());
        // The carried columns come first in the output, so velmora's column c stands at k + c.
        // With "name" and "remark" carried, k is 2 and the id is at 2.
        const std::size_t k = form.carried_names.size();
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].fields.size(), k + points::row_size) << i;
            const std::vector<std::string> carried(got[i].fields.begin(), got[i].fields.begin() + static_cast<std::ptrdiff_t>(k));
            EXPECT_EQ(carried, i == 0 ? form.carried_names : form.carried[i - 1]);
            for (std::size_t c = 0; c < points::row_size; ++c) {
                // The figures' texts with a decimal comma.
                std::string expected = want[i].fields[c];
                // The forms with a semicolon are those run with a decimal comma. The change
                // applies to the data rows from column 3 on: 2.5 is expected as 2,5, while the
                // header, the id and the status keep their text.
                if (i > 0 && c >= 3 && form.delimiter == ';') std::replace(expected.begin(), expected.end(), '.', ',');
                EXPECT_EQ(got[i].fields[k + c], expected) << "row " << i << ", " << points::column_names[c];
            }
        }
    }
}

// An optional input without a column takes its default, said once on
// standard error; an empty cell in its column is missing (status 10).
TEST(Program, LeftOutIsTheDefaultEmptyIsMissing) {
    TempDir dir;
    fs::copy_file(source_path("examples/velmora3.in"), dir / "velmora3.in");
    // Each of h, sd_h and n is tested left out, empty and given. The first takes the default and
    // is announced, the second is refused, and the third passes in silence. A default taken for an
    // empty cell would give a plausible figure for the wrong height.
    const struct {
        const char* name;
        std::string csv;
        std::string status, h, sd_h, n;  // of the row
        std::string err;
    } cases[] = {
        {"h left out", "x,y,sd_h,n\n155000,463000,0.05,20\n", "ok", "0", "0.05", "20",
         "velmora-batch: no column h: every height is 0 m\n"},
        {"h empty", "x,y,h,sd_h,n\n155000,463000,,0.05,20\n", "h: missing", "", "", "", ""},
        {"h given", "x,y,h,sd_h,n\n155000,463000,2.5,0.05,20\n", "ok", "2.5", "0.05", "20", ""},
        {"sd_h left out", "x,y,h,n\n155000,463000,2.5,20\n", "ok", "2.5", "0", "20",
         "velmora-batch: no column sd_h: every height's standard deviation is 0 m\n"},
        {"sd_h empty", "x,y,h,sd_h,n\n155000,463000,2.5, ,20\n", "sd_h: missing", "", "", "", ""},
        {"sd_h given", "x,y,h,sd_h,n\n155000,463000,2.5,0.25,20\n", "ok", "2.5", "0.25", "20", ""},
        {"n left out", "x,y,h,sd_h\n155000,463000,2.5,0.05\n", "ok", "2.5", "0.05", "25",
         "velmora-batch: no column n: every point uses 25 support points\n"},
        {"n empty", "x,y,h,sd_h,n\n155000,463000,2.5,0.05,\n", "n: missing", "", "", "", ""},
        {"n given", "x,y,h,sd_h,n\n155000,463000,2.5,0.05,7\n", "ok", "2.5", "0.05", "7", ""},
        {"all left out", "x,y\n155000,463000\n", "ok", "0", "0", "25",
         "velmora-batch: no column h: every height is 0 m\n"
         "velmora-batch: no column sd_h: every height's standard deviation is 0 m\n"
         "velmora-batch: no column n: every point uses 25 support points\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_batch(dir.path(), {"-"}, c.csv);
        const bool ok = c.status == "ok";
        EXPECT_EQ(r.status, ok ? 0 : 1);
        // Compared whole, so a note for a column that does exist, or a note repeated, fails as
        // well. A refused row gives the closing line alone, because its file has all the columns.
        EXPECT_EQ(r.err, ok ? c.err : "velmora-batch: 1 of 1 rows without a result (see status)\n");
        const std::vector<CsvRecord> rows = read_all(r.out);
        ASSERT_EQ(rows.size(), 2u);
        const std::vector<std::string>& f = rows[1].fields;
        EXPECT_EQ(f[1], c.status);
        EXPECT_EQ(f[2], ok ? "0" : "10");
        // Positions 5 to 7 are h, sd_h and n. In a refused row all three stay empty, also the ones
        // that were given correctly.
        EXPECT_EQ(std::vector<std::string>(f.begin() + 5, f.begin() + 8), (std::vector<std::string>{c.h, c.sd_h, c.n}));
    }
    // --points is the n of a file without n, and the note says so.
    const RunResult points = run_batch(dir.path(), {"--points", "12", "-"}, "x,y,h,sd_h\n155000,463000,2.5,0.05\n");
    EXPECT_EQ(points.err, "velmora-batch: no column n: every point uses 12 support points (--points)\n");
}

// An output that is a file the run reads, or another output of the run, is
// never written, whether named directly, through a symlink or through a hard
// link: -o is refused before anything is read or written, a sheet takes a
// status. A device is written directly. The inputs stay byte for byte.
TEST(Program, OutputThatIsAFileOfTheRunIsRefused) {
    TempDir dir;
    fs::copy_file(source_path("examples/velmora3.in"), dir / "velmora3.in");
    // The names are chosen to collide. The stations are also in st.out and the points in pts.out,
    // which are the very sheets that the rows with the ids st and pts would write into this
    // folder.
    fs::copy_file(source_path("examples/velmora3.in"), dir / "st.out");
    const std::string points = "id,x,y,h,sd_h,n\nst,155000,463000,2.5,0.05,20\npts,52.1,5.3,1,0.1,5\n"
                               "a,52.1,5.3,1,0.1,5\n";
    write_file(dir / "q.csv", points);
    write_file(dir / "pts.out", points);
    fs::create_symlink("q.csv", dir / "q-link.csv");
    fs::create_symlink("velmora3.in", dir / "st-link.in");
    fs::create_hard_link(dir / "q.csv", dir / "q-hard.csv");
    fs::create_directory(dir / "s");
    // The bytes before any run. They are compared after each case, since the cases share one
    // folder and a damaged input would also spoil the cases after it.
    const std::map<std::string, std::string> inputs = {
        {"velmora3.in", read_file(dir / "velmora3.in")}, {"st.out", read_file(dir / "st.out")},
        {"q.csv", points}, {"pts.out", points}};
    const std::string refused = ".out is an input or output of this run";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;                  // after "velmora-batch: "; empty: none
        std::vector<std::string> statuses;  // of the rows, when they are written
    } cases[] = {
        {{"-o", "q.csv", "q.csv"}, 2, "-o q.csv: it is the points file; nothing done\n", {}},
        {{"-o", "q-link.csv", "q.csv"}, 2, "-o q-link.csv: it is the points file; nothing done\n", {}},
        {{"-o", "q.csv", "q-link.csv"}, 2, "-o q.csv: it is the points file; nothing done\n", {}},
        {{"-o", "q-hard.csv", "q.csv"}, 2, "-o q-hard.csv: it is the points file; nothing done\n", {}},
        {{"-o", "velmora3.in", "q.csv"}, 2, "-o velmora3.in: it is the station file; nothing done\n", {}},
        {{"-o", "st-link.in", "q.csv"}, 2, "-o st-link.in: it is the station file; nothing done\n", {}},
        {{"-o", "/dev/null", "q.csv"}, 0, "", {}},
        {{"--stations", "st.out", "--sheets", ".", "pts.out"}, 1, "2 of 3 rows without a result (see status)\n",
         {"sheet: st" + refused, "sheet: pts" + refused, "ok"}},
        {{"-o", "s/a.out", "--sheets", "s", "q.csv"}, 1, "1 of 3 rows without a result (see status)\n",
         {"ok", "ok", "sheet: a" + refused}},
    };
    for (const auto& c : cases) {
        // The second argument tells the cases apart: it is the output, or in one case the station
        // file.
        SCOPED_TRACE(c.args[1]);
        const RunResult r = run_batch(dir.path(), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err.empty() ? "" : "velmora-batch: " + c.err);
        std::string written = r.out;
        // In this case the table goes to a file inside the sheet folder, so standard output is
        // empty and the rows are read from there. That file is also what the sheet of row a would
        // be called, which is why that row alone is refused its sheet.
        if (c.args[1] == "s/a.out") written = read_file(dir / "s" / "a.out");
        std::vector<CsvRecord> rows = read_all(written);
        if (!rows.empty()) rows.erase(rows.begin());
        // The refused runs and the one to /dev/null leave nothing to read, and they list no
        // statuses, so zero rows are expected of them.
        ASSERT_EQ(rows.size(), c.statuses.size());
        for (std::size_t i = 0; i < c.statuses.size(); ++i) EXPECT_EQ(rows[i].fields[1], c.statuses[i]);
        for (const auto& [name, bytes] : inputs) EXPECT_EQ(read_file(dir / name), bytes) << name;
        EXPECT_TRUE(fs::is_symlink(dir / "q-link.csv"));
        EXPECT_TRUE(fs::is_symlink(dir / "st-link.in"));
        // An output in the making has a name that begins with a dot, so no such name may be left
        // anywhere below the folder, whether the run was refused or done.
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A finished run replaces an older output whole, through a symlink too, and
// keeps its permissions; a failed run leaves it as it was.
TEST(Program, OutputReplacedOnlyByACompleteRun) {
    TempDir dir;
    fs::copy_file(source_path("examples/velmora3.in"), dir / "velmora3.in");
    write_file(dir / "ok.csv", "x,y,h,sd_h,n\n155000,463000,2.5,0.05,20\n");
    write_file(dir / "bad.csv", "x,h\n1,3\n");
    write_file(dir / "out.csv", "older\n");
    // A mode that a newly made file would hardly have by itself, so the check at the end shows
    // that it was taken over from the older output.
    fs::permissions(dir / "out.csv", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("out.csv", dir / "link.csv");
    // The failing run goes first, through the link and over the older file. Doing it after the
    // good run would leave no older content to tell apart from new.
    EXPECT_EQ(run_batch(dir.path(), {"-o", "link.csv", "bad.csv"}).status, 2);
    EXPECT_EQ(read_file(dir / "out.csv"), "older\n");
    const RunResult to_stdout = run_batch(dir.path(), {"ok.csv"});
    EXPECT_EQ(run_batch(dir.path(), {"-o", "link.csv", "ok.csv"}).status, 0);
    // The replacement must happen at the link's target. Replacing the name given would leave a
    // regular file in place of the link and the old content in out.csv.
    EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
    EXPECT_EQ(read_file(dir / "out.csv"), to_stdout.out);
    EXPECT_EQ(fs::status(dir / "out.csv").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // The station file, the two points files, the output and the link. A sixth entry would be
    // something a run left behind.
    EXPECT_EQ(entries, 5u);
}

// velmora-batch started in `dir` with its standard input a pipe the caller
// writes and its output to /dev/null.
struct Started {
    // The caller owns both: it has to wait for the process and close the writing end of the pipe.
    // As long as that end is open, the program sees no end of its input.
    pid_t pid = -1;
    int input = -1;
};
Started start_batch(const fs::path& dir, const std::vector<std::string>& args) {
    int p[2];
    // Close-on-exec keeps both pipe ends out of the started program. Were the writing end
    // inherited, the program would hold its own input open and wait for an end that cannot come.
    // The copy that `dup2` makes on descriptor 0 does not have the flag and survives.
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> all{VELMORA_BATCH_EXE};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, which must not change after this. The list is
    // built before the fork so that the child has nothing left to allocate.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        // The folder is changed in the child, so the test's own working folder stays. `_exit` is
        // used because `exit` would run the handlers and flush the buffers that the child copied
        // from the test program.
        if (::dup2(p[0], 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(p[0]);
    return {pid, p[1]};
}

// Blocks until a file under `dir` (the stage of an output is a folder in it)
// whose path there starts with `prefix` holds `lines` lines, told by inotify
// each time a file there changes.
bool wait_for_lines(const fs::path& dir, const std::string& prefix, std::size_t lines) {
    const int in = ::inotify_init1(IN_CLOEXEC);
    // The watch is set before the first look at the files. A change made between a look and the
    // wait below is then queued and wakes it, instead of being missed.
    if (in < 0 || ::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MODIFY) < 0) return false;
    bool found = false;
    while (!found) {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
            if (!fs::relative(e.path(), dir).string().starts_with(prefix)) continue;
            // A folder that appears is watched too; adding a watch twice keeps one.
            if (e.is_directory(ec)) ::inotify_add_watch(in, e.path().c_str(), IN_CREATE | IN_MODIFY);
            else found = found || static_cast<std::size_t>(std::ranges::count(read_file(e.path()), '\n')) >= lines;
        }
        pollfd p{in, POLLIN, 0};
        // Nothing is looked at again until something changes, and 60 seconds without any change
        // ends the wait with false, so that a program that hangs fails the test instead of
        // blocking it.
        if (found || ::poll(&p, 1, 60'000) != 1) break;
        std::array<char, 4096> events;
        // The events are read to empty the queue and their contents are not used: each just leads
        // to another look at all files. A folder found in that look is watched before the iterator
        // enters it, so a file made there is either seen or announced.
        if (::read(in, events.data(), events.size()) <= 0) break;
    }
    ::close(in);
    return found;
}

// A run stopped halfway (the first chunk written, the next rows awaited)
// leaves the older output as it was; on SIGINT or SIGTERM it also removes
// what it had begun, and ends by that signal.
TEST(Program, InterruptedRunLeavesTheOlderOutput) {
    // If the program ends early, writing to the pipe would otherwise kill the whole test program;
    // with the signal ignored the write gives an error and the expectation fails.
    std::signal(SIGPIPE, SIG_IGN);
    for (const int sig : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        write_file(dir / "out.csv", "older\n");
        const Started b = start_batch(dir.path(), {"--stations", source_path("examples/velmora3.in").string(), "-o",
                                                   "out.csv", "--sheets", "sheets", "-j", "2", "-"});
        // One row with a sheet, then rows that fail at once: more than two
        // chunks (with sheets, some 40,000 rows), so that the first is
        // written while the next is read. The input stays open, so the run
        // waits for the rest.
        std::string csv = "id,x,y,h,sd_h,n\np1,155000,463000,2.5,0.05,20\n";
        for (std::size_t k = 2; k <= 100000; ++k) csv += point_id(k) + ",155000,463000,2.5,0.05,0\n";
        // A false result means that everything was written. The rows are far more than a pipe
        // holds, so this returns only after the program has read most of them, which means that it
        // is well into its work.
        EXPECT_FALSE(output::write_all(b.input, csv));
        // Waits for the header and 4096 rows in the unfinished output, whose name is the final one
        // with a dot in front and more behind. Without this wait the signal could arrive before
        // the program had anything to clean up.
        EXPECT_TRUE(wait_for_lines(dir.path(), ".out.csv.", 1 + 4096));
        EXPECT_EQ(::kill(b.pid, sig), 0);
        int status = 0;
        // The program is waited for while its input is still open, so it cannot have ended by
        // reaching the end of its points. The checks below then tell an end by the signal from a
        // normal exit.
        ASSERT_EQ(::waitpid(b.pid, &status, 0), b.pid);
        ::close(b.input);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(read_file(dir / "out.csv"), "older\n");
        if (sig == SIGKILL) continue;  // nothing can be removed: a hidden file is left
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            names.push_back(fs::relative(e.path(), dir.path()).string());
        std::sort(names.begin(), names.end());
        // The sheet of row 1 was complete before the signal and stays, as does the older output.
        // The unfinished output is gone, since the listing would show it.
        EXPECT_EQ(names, (std::vector<std::string>{"out.csv", "sheets", "sheets/p1.out"}));
    }
}

// ------------------------------------------- the same results as velmora

// What velmora printed for one point: its status, the console and the sheet.
struct VelmoraRun {
    std::string status;
    std::string console;
    std::string sheet;
    bool same_minute = false;  // the run lay in the minute of the batch run's stamp
};

VelmoraRun run_velmora_once(const fs::path& stations, const std::string& answers, const std::string& batch_stamp) {
    TempDir dir;
    // An empty path leaves the station file out on purpose, which is how the status for a file
    // that cannot be opened is brought about.
    if (!stations.empty()) fs::copy_file(stations, dir / "velmora3.in");
    const auto now = [] {
        const engine::Text t = engine::stamp_now();
        return std::string(t.begin(), t.end());
    };
    // The time is taken on both sides of the run. Just when both equal the batch's stamp is the
    // stamp printed in between sure to be the same, so a run that crosses into the next minute is
    // not compared on its date.
    const std::string before = now();
    const RunResult r = run_velmora(dir.path(), answers);
    const std::string after = now();
    VelmoraRun v;
    v.console = r.out;
    v.same_minute = before == batch_stamp && after == batch_stamp;
    // velmora writes this file when it completes a point, so its presence stands for ok. The other
    // ends have to be recognised by their messages.
    if (fs::exists(dir / "velmora.out")) {
        v.status = "ok";
        v.sheet = read_file(dir / "velmora.out");
        return v;
    }
    // A message counts when it fills a record of its own, between two line ends, so that a part of
    // another text is not taken for it. The radius end is not in this list, since velmora reports
    // it on standard error, where it is looked for below.
    for (const engine::End e : {engine::End::position_invalid, engine::End::open_failed, engine::End::read_failed,
                                engine::End::too_few, engine::End::alternating, engine::End::distance,
                                engine::End::singular}) {
        if (r.out.find("\r\n" + std::string(engine::message(e)) + "\r\n") != std::string::npos) v.status = points::status(e);
    }
    if (r.err.find("STOP  rp >>> ") != std::string::npos) v.status = points::status(engine::End::radius);
    // An end that none of the texts matches must not pass as an empty status, so it fails here,
    // with what velmora printed.
    EXPECT_FALSE(v.status.empty()) << r.out << r.err;
    return v;
}

// `width` characters after `label` in `text`.
std::string after(const std::string& text, const std::string& label, std::size_t width) {
    // Takes the first place where the label occurs and fails the test when there is none. The
    // empty string returned then lets the comparisons go on instead of throwing. Near the end of
    // the text fewer characters may come back.
    const std::size_t at = text.find(label);
    EXPECT_NE(at, std::string::npos) << label;
    return at == std::string::npos ? "" : text.substr(at + label.size(), width);
}
// `width` characters before `label`.
std::string before(const std::string& text, const std::string& label, std::size_t width) {
    // For a figure that stands in front of its unit, as in the m/s^2 line. With fewer than `width`
    // characters before the label it gives an empty string.
    const std::size_t at = text.find(label);
    EXPECT_NE(at, std::string::npos) << label;
    return at == std::string::npos || at < width ? "" : text.substr(at - width, width);
}

double number(const std::string& text) {
    // The value stays NaN when the text does not begin with a number. NaN equals nothing, not even
    // itself, so an empty or broken column cannot pass a comparison as zero. `from_chars` also
    // ignores the locale and skips no blanks.
    double v = std::nan("");
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

std::vector<std::string> records_of(const std::string& s) {
    std::vector<std::string> r;
    std::size_t i = 0;
    for (std::size_t j; (j = s.find("\r\n", i)) != std::string::npos; i = j + 2) r.push_back(s.substr(i, j - i));
    // What follows the last line end is kept as a record too, so a text ending in CR LF gives an
    // empty one at the end, and a lost final line end shows as a difference in the number of
    // records.
    r.push_back(s.substr(i));
    return r;
}

// One row of the batch against velmora's console and sheet: every figure
// rounds to what velmora prints, and the sheet is velmora's byte for byte
// (its Datum row too when both runs fell in one minute).
void expect_same_as_velmora(const std::vector<std::string>& row, const std::string& sheet, const VelmoraRun& v,
                            const std::string& h_text, const std::string& sd_text, const std::string& n_text) {
    ASSERT_EQ(row.size(), points::row_size);
    EXPECT_EQ(row[1], v.status);
    // Without a result there are no figures to compare. The line above has already failed if just
    // one of the two programs completed the point.
    if (v.status != "ok" || row[1] != "ok") return;
    std::map<std::string, std::string> f;
    for (std::size_t k = 0; k < points::row_size; ++k) f[std::string(points::column_names[k])] = row[k];
    // The batch gives full precision and velmora a fixed number of decimals, so the batch's figure
    // is written by velmora's own formatting before comparing. This also tests the rounding: two
    // doubles that differ slightly can agree in print, but a different digit cannot pass. `scale`
    // divides first, for a figure that velmora prints in a larger unit.
    const auto fixed = [&](const char* column, int w, int d, double scale = 1) {
        return text::render_fixed(number(f[column]) / scale, w, d);
    };
    const std::string& c = v.console;
    const std::string& s = v.sheet;
    EXPECT_EQ(fixed("phi", 10, 5), after(s, "phi :", 10));
    EXPECT_EQ(fixed("lab", 10, 5), after(s, "lab :", 10));
    // Compared as numbers, because the typed text may have forty decimals while the batch writes
    // the shortest one. Both have to be the same double, so the parser is held to correct rounding
    // here.
    EXPECT_EQ(number(f["h"]), std::strtod(h_text.c_str(), nullptr));
    EXPECT_EQ(fixed("h", 10, 3), after(s, " ||      H-NAP : ", 10));
    EXPECT_EQ(number(f["sd_h"]), std::strtod(sd_text.c_str(), nullptr));
    EXPECT_EQ(f["n"], n_text);
    // velmora's integer is right-aligned in its field; `stoi` skips the blanks before it, and
    // turning it back into text gives the batch's form.
    EXPECT_EQ(f["support_points"], std::to_string(std::stoi(after(c, "  nsup      = ", 6))));
    EXPECT_EQ(f["support_points"], std::to_string(std::stoi(after(s, "aantal gebruikte punten : ", 10))));
    EXPECT_EQ(fixed("anomaly", 10, 3), after(c, "  geprediceerde anomalie  : ", 10));
    EXPECT_EQ(fixed("sd_anomaly", 10, 3), after(c, "  standaardafwijking      : ", 10));
    EXPECT_EQ(fixed("normal_gravity", 10, 3), after(c, "  normaalzwaartekracht    : ", 10));
    EXPECT_EQ(fixed("height_correction", 10, 3), after(c, "  hoogtecorrectie         : ", 10));
    EXPECT_EQ(fixed("sd_height", 10, 3), after(s, "standaardafwijking h    : ", 10));
    EXPECT_EQ(fixed("g", 10, 3), after(c, "  zwaartekracht           : ", 10));
    EXPECT_EQ(fixed("sd_g", 10, 3), after(s, "standaardafwijking g    : ", 10));
    // The same figure is printed twice with different precision, with 8 decimals on the console
    // and 7 on the sheet, and each has to follow from the batch's value by itself.
    EXPECT_EQ(fixed("g_ms2", 10, 8), before(c, " m/s^2", 10));
    EXPECT_EQ(fixed("g_ms2", 10, 7), after(s, "|  g  =", 10));
    EXPECT_EQ(fixed("two_sd_ms2", 10, 7), after(s, "| 2sd =", 10));
    EXPECT_EQ(f["nearest_station"], after(c, "  puntcode                :   ", 8));
    EXPECT_EQ(fixed("nearest_distance", 8, 4, 1000), after(c, "  kleinste afstand        :   ", 8));

    // With equal stamps the whole sheet can be compared at once. Otherwise it goes record by
    // record and leaves out the one with the date.
    if (v.same_minute) {
        EXPECT_EQ(sheet, v.sheet);
        return;
    }
    const std::vector<std::string> got = records_of(sheet), want = records_of(v.sheet);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k)
        if (want[k].find("|| Datum ") == std::string::npos) {
            EXPECT_EQ(got[k], want[k]) << "record " << k;
        }
}

// A number as text in one of the forms a user may type.
std::string number_text(Rng& rng, double v) {
    char buf[128];
    // From here on the text is the point. Both programs get the same characters, so it does no
    // harm that a form rounds the value: 155000.4 may become 155000, and both then compute that.
    switch (rng.below(5)) {
        case 0: std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng.below(7)), v); break;
        case 1: std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(rng.below(12)), v); break;
        case 2: std::snprintf(buf, sizeof buf, "%.40f", v); break;  // more digits than a double holds
        case 3: std::snprintf(buf, sizeof buf, "%s", points::format_number(v).c_str()); break;
        default: std::snprintf(buf, sizeof buf, "%+.3f", v); break;
    }
    return buf;
}

// The answers as they are typed, kept as text so that parsing is part of the comparison. `voor`
// and `door` go to the columns `for` and `by` of the batch.
struct Point {
    std::string x, y, h, sd, n, voor, door;
};

Point random_point(Rng& rng) {
    Point p;
    double x = 0, y = 0;
    // Three of the twenty outcomes give points outside the area, to reach the early ends; the
    // other seventeen are split about evenly between RD metres and degrees in or near it.
    switch (rng.below(20)) {
        case 0:  // far, as RD
            x = rng.uniform(300000, 900000);
            y = rng.uniform(650000, 1200000);
            break;
        case 1:  // far, as latitude and longitude
            x = rng.uniform(-80, 40);
            y = rng.uniform(-50, 50);
            break;
        case 2:  // a position that converts to no finite latitude
            x = 1e300;
            y = rng.uniform(1e299, 1e300);
            break;
        default:
            if (rng.below(2) == 0) {
                x = rng.uniform(10000, 290000);
                y = rng.uniform(300000, 630000);
            } else {
                x = rng.uniform(50.6, 53.7);
                y = rng.uniform(3.2, 7.4);
            }
    }
    p.x = number_text(rng, x);
    p.y = number_text(rng, y);
    p.h = number_text(rng, rng.uniform(-7, 320));
    p.sd = number_text(rng, rng.uniform(0, 2));
    p.n = std::to_string(1 + rng.below(50));
    // é as a whole: a text that is not UTF-8 is refused, where velmora takes any bytes.
    const auto text = [&](std::size_t n) {
        std::string t = rng.bytes(n, "abcdefghij XYZ,\"'-.;/0123456789#");
        for (std::size_t at; (at = t.find('#')) != std::string::npos;) t.replace(at, 1, "\xC3\xA9");
        return t;
    };
    // Up to 79 characters are drawn, more than the 61 that the answers keep, so the cutting of a
    // long text is compared with velmora's as well.
    p.voor = text(rng.below(80));
    p.door = text(rng.below(45));
    return p;
}

// Runs `points` through the built velmora-batch with `stations` and through
// velmora once each; gives how often each status came.
std::map<std::string, int> compare_with_velmora(const fs::path& stations, const std::vector<Point>& points) {
    TempDir dir;
    std::string csv = "id,x,y,h,sd_h,n,for,by\n";
    for (std::size_t k = 0; k < points.size(); ++k) {
        const Point& p = points[k];
        csv += join({point_id(k), p.x, p.y, p.h, p.sd, p.n, p.voor, p.door});
    }
    write_file(dir / "points.csv", csv);
    std::vector<std::string> args = {"points.csv", "--sheets", "sheets", "-o", "out.csv"};
    if (!stations.empty()) args.insert(args.end(), {"--stations", stations.string()});
    const RunResult r = run_batch(dir.path(), args);
    // Some of the points are meant to fail, so 1 is as good as 0; 2 would mean that the run itself
    // was refused.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    std::vector<CsvRecord> rows = read_all(read_file(dir / "out.csv"));
    EXPECT_EQ(rows.size(), points.size() + 1);
    // The expectation above does not stop the function, and the loop below indexes the rows by
    // point, so a wrong number has to return here.
    if (rows.size() != points.size() + 1) return {};
    rows.erase(rows.begin());
    std::string stamp;
    for (const auto& e : fs::directory_iterator(dir / "sheets")) {
        // One sheet is enough, as the stamp belongs to the run. The 18 characters printed are
        // filled up with 43 blanks to 61, to compare with the full text of `stamp_now`. If no
        // point gave a sheet the stamp stays empty and no run counts as in the same minute.
        stamp = after(read_file(e.path()), "|| Datum           : ", 18) + std::string(43, ' ');
        break;
    }
    std::map<std::string, int> tally;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const Point& p = points[k];
        SCOPED_TRACE(point_id(k) + ": " + p.x + " " + p.y + " n " + p.n);
        // One line for each question of the dialogue, with both coordinates on the first. The
        // order is that of the CSV columns written above, without the id.
        const std::string answers = p.x + " " + p.y + "\n" + p.h + "\n" + p.sd + "\n" + p.n + "\n" + p.voor + "\n" +
                                    p.door + "\n";
        const VelmoraRun v = run_velmora_once(stations, answers, stamp);
        const fs::path sheet = dir / "sheets" / (point_id(k) + ".out");
        // A sheet must exist exactly for the points velmora completed, so one written for a failed
        // point is found as well as one left out.
        EXPECT_EQ(fs::exists(sheet), v.status == "ok");
        expect_same_as_velmora(rows[k].fields, fs::exists(sheet) ? read_file(sheet) : "", v, p.h, p.sd, p.n);
        ++tally[v.status];
    }
    return tally;
}

std::string right5(int v) {
    // The number may have at most five characters: 42 becomes three blanks and 42. With more, the
    // unsigned difference would wrap to a huge count and the string could not be made.
    const std::string s = std::to_string(v);
    return std::string(5 - s.size(), ' ') + s;
}
// A record of the station file in fixed columns: two numbers of five columns each, then the same
// remainder for all. `station(20000, 50000)` gives 200005000030500TESTSTN.
std::string station(int iy, int ix) { return right5(iy) + right5(ix) + "30500TESTSTN\n"; }
std::string repeat(const std::string& line, int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += line;
    return s;
}

TEST(SameAsVelmora, RandomPointsOverTheExampleStations) {
    Rng rng(4711);
    std::vector<Point> points;
    // The seed is fixed, so the mix of points is too. Each of the 120 points takes a separate run
    // of velmora, while the batch computes them all in one.
    for (int k = 0; k < 120; ++k) points.push_back(random_point(rng));
    const auto tally = compare_with_velmora(source_path("examples/velmora3.in"), points);
    // Agreement on statuses says little for ends that did not occur, so the four that these
    // stations can bring about must each have come at least once. A change to `random_point` or to
    // the seed may need to be checked against this list.
    for (const char* s : {"ok", "rp >>>", "zoekvenster blijft wisselen, geen 65 tot 799 punten",
                          "positie van het punt is ongeldig"})
        EXPECT_GT(tally.count(s), 0u) << s;
}

// The other ends come from station files made for them: an unreadable record,
// too few stations, and none.
TEST(SameAsVelmora, StationFilesThatEndEarly) {
    TempDir files;
    write_file(files / "damaged.in", read_file(source_path("examples/velmora3.in")) + "12345ABCDE\n");
    // Three equal stations, fewer than any search can be content with, so that the points end for
    // lack of stations.
    write_file(files / "few.in", repeat(station(20000, 50000), 3));
    Rng rng(99);
    std::vector<Point> points;
    for (int k = 0; k < 8; ++k) points.push_back(random_point(rng));
    const auto damaged = compare_with_velmora(files / "damaged.in", points);
    // The unreadable record is reached by some points and not by others; this asks for at least
    // one that met it, while the comparison itself covers them all.
    EXPECT_GT(damaged.count("fout bij lezen van file velmora3.in"), 0u);
    const auto few = compare_with_velmora(files / "few.in", points);
    EXPECT_GT(few.count("te weinig punten in file velmora3.in"), 0u);

    // No station file: velmora says so for the point, velmora-batch stops at
    // once, and run() gives every row velmora's status.
    const VelmoraRun v = run_velmora_once("", "155000 463000\n1\n1\n5\n\n\n", "");
    // A station set made by default stands for a file that was not opened. The driver then still
    // writes a row for the point, and its status has to be the text that velmora shows.
    const Table t = run_table("x,y,h,sd_h,n\n155000,463000,1,1,5\n", {}, engine::StationSet{});
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0].fields[1], v.status);
    EXPECT_EQ(v.status, "fout bij openen file velmora3.in");
}

}  // namespace
