/*
 * Checks the text the report module writes: the nearest-station lines, the summary block and the
 * result sheet, compared with records worked out by hand and with a stored sheet. The tests start
 * from a fresh example(), set the values a case needs, capture the written records through
 * fixtures::records and compare them as text. Results are set directly and not computed, so a
 * changed value does not carry through to the sums that would depend on it, except where at_height
 * sets a height and its correction together.
 */
#include "report/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "fixtures.hpp"
#include "geodesy/geodesy.hpp"
#include "run_program.hpp"

namespace {

using testing_support::read_file;

// A computation as the report module gets it.
struct Example {
    engine::Result r;
    engine::Answers a;
    engine::Text strdat = engine::make_text("");
};

// The answers' height and the correction the computation forms from it.
void at_height(Example& e, double hnap) {
    // The sheet shows the height and the correction in separate rows, and the correction is held
    // in the result, so both are set here. For 1.25 m the correction is -0.3086 * 1.25 = -0.38575
    // mGal. The gravity value zw is left as it was.
    e.a.hnap = hnap;
    e.r.gravity.height_correction = geodesy::height_correction(hnap);
}

// The values of the example sheet (RD 121000 487000, 1.25 m +- 0.05 m, 25
// support points, 17 November 2024 14:30), and a station table of six codes
// whose support set runs through the positions 4 2 6 1 3 again and again, so
// that a code taken by support-set position instead of table position shows.
std::unique_ptr<Example> example() {
    auto e = std::make_unique<Example>();
    e->a.rdx = 121000;
    e->a.rdy = 487000;
    e->a.sh = 0.05;
    e->a.nsupa = 25;
    e->a.strrek = engine::make_text("afdeling landmeten");
    e->a.stropd = engine::make_text("waterschap, peilmerk 24");
    e->strdat = engine::make_text("17-11-2024   14:30");

    engine::Result& r = e->r;
    r.point = {true, 121000, 487000, 52.36982873178756, 4.887967910204905};
    for (std::string_view code : {"0AB12345", "0   7 42", "0       ", "0ZZ00004", "0XY99999", "0LAST006"})
        fixtures::add_station(r.load.table, 0, 0, 0, 0, code);
    // Table positions count from 1: position 4 is 0ZZ00004, position 2 is 0   7 42. Weight and
    // position share the index i % 5, so a code is always paired with the same weight.
    const std::int32_t cycle[] = {4, 2, 6, 1, 3};
    const double weights[] = {0.5, -0.12, 0.02, 10.0, 0.99};
    // The whole support set is filled, not just the 25 points in use, so a test can choose another
    // number of points by changing nsup alone.
    for (std::size_t i = 0; i < engine::nmxsup; ++i) {
        r.search.isup[i] = cycle[i % 5];
        r.solution.ctmp[i] = weights[i % 5];
    }
    r.search.nsup = 25;
    // A table position, not a place in the support set: it points at the last station, 0LAST006.
    r.search.imin = 6;
    r.search.psimin = 0.001;
    r.solution.zo = -3.427;
    r.solution.so = 0.618;
    geodesy::Synthesis& g = r.gravity.synthesis;
    // The height deviation of 0.05 m expressed in mGal: 0.05 * 0.3086 = 0.01543.
    g.sh = 0.05 * 0.3086;
    g.gamma = 981280.0129856991;
    // Agrees with the other values: 981280.01299 - 3.427 - 0.38575 = 981276.20024. Likewise st is
    // the root of 0.618 squared plus 0.01543 squared.
    g.zw = 981276.2002356991;
    g.st = 0.6181925953;
    g.sumw = 0.98;
    at_height(*e, 1.25);
    return e;
}

// The five pairs of a full weights line for the support set above: codes of
// table positions 4 2 6 1 3; -0.12 has no room for its "0", 10.00 overflows.
constexpr std::string_view full_weights_line =
    "  0ZZ00004 0.50" "  0   7 42 -.12" "  0LAST006 0.02" "  0AB12345 ****" "  0        0.99" "\r\n";

// Records 1 to 7 of the summary block for the example values.
constexpr std::string_view summary_head =
    "  geprediceerde anomalie  :     -3.427 mgal\r\n"
    "  standaardafwijking      :      0.618 mgal\r\n"
    "  normaalzwaartekracht    : 981280.013 mgal\r\n"
    "  hoogtecorrectie         :     -0.386 mgal\r\n"
    "  zwaartekracht           : 981276.200 mgal\r\n"
    "                            9.81276200 m/s^2\r\n"
    "\r\n"
    "  gebruikte punten met gewicht :  0.98\r\n";

// The terminators are dropped and an empty record becomes an empty string. A terminator at the
// very end adds no extra entry, so the size of the result is the number of records.
std::vector<std::string> split_records(const std::string& bytes) {
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < bytes.size();) {
        const std::size_t end = bytes.find("\r\n", from);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(from));  // an unterminated last line
            break;
        }
        lines.push_back(bytes.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

// Steps back over n + 1 terminators: the first one found closes the last record, the last one
// found closes the record just before the wanted ones. With three records and n = 1 it stops at
// the end of the second and returns the third, terminator included. There must be more than n
// records.
std::string last_records(const std::string& bytes, std::size_t n) {
    std::size_t from = bytes.size();
    for (std::size_t k = 0; k <= n && from > 0; ++k) from = bytes.rfind("\r\n", from - 1);
    return bytes.substr(from + 2);
}

std::string summary_of(const engine::Result& r) {
    return fixtures::records([&](text::Unit& u) { report::write_summary(u, r); });
}

std::string sheet_of(const Example& e) {
    return fixtures::records([&](text::Unit& u) { report::write_sheet_file(u, e.r, e.a, e.strdat); });
}

// ------------------------------------------------------- nearest station

struct NearestCase {
    const char* name;
    double psimin;  // degrees
    std::int32_t nsup, imin;
    std::string_view records;
};

// The distance is psimin * 111.19 km, so 0.5 degree gives 55.595. With nsup 0 the code must be
// blank whatever imin holds: 900 lies far beyond the six stations in the table and must not be
// used to look up a code.
TEST(Report, NearestStation) {
    const NearestCase cases[] = {
        {"0.001 deg * 111.19 = 0.11119 km (python3 '%8.4f'), table position 6", 0.001, 6, 6,
         "  kleinste afstand        :     0.1112 km\r\n"
         "  puntcode                :   0LAST006\r\n"},
        {"code with blanks in it, table position 2", 0.5, 6, 2,
         "  kleinste afstand        :    55.5950 km\r\n"
         "  puntcode                :   0   7 42\r\n"},
        {"empty support set: distance 9.9e50 overflows, code blank", 9.9e50, 0, 0,
         "  kleinste afstand        :   ******** km\r\n"
         "  puntcode                :           \r\n"},
        {"empty support set with imin left outside the table", 9.9e50, 0, 900,
         "  kleinste afstand        :   ******** km\r\n"
         "  puntcode                :           \r\n"},
    };
    for (const NearestCase& n : cases) {
        SCOPED_TRACE(n.name);
        const auto e = example();
        e->r.search.psimin = n.psimin;
        e->r.search.nsup = n.nsup;
        e->r.search.imin = n.imin;
        EXPECT_EQ(fixtures::records([&](text::Unit& u) { report::write_nearest(u, e->r); }), n.records);
    }
}

// --------------------------------------------------------------- summary

TEST(Report, SummaryBlock) {
    // Six points run one past a full line, so the block must show a full line, a line with a
    // single pair and the closing empty line.
    const auto e = example();
    e->r.search.nsup = 6;
    EXPECT_EQ(summary_of(e->r),
              std::string(summary_head) + std::string(full_weights_line) + "  0ZZ00004 0.50\r\n" + "\r\n");
}

struct WeightsCase {
    const char* name;
    std::int32_t nsup;
    std::string weights;  // the records between the sum of weights and the closing empty line
};

// The support set repeats after five points, so every full line has the same text and ten of them
// make up the 50-point case. With 0 points the block ends in two empty records: the one from the
// empty list and the closing one.
TEST(Report, WeightsListFivePairsToARecord) {
    std::string fifty;
    for (int k = 0; k < 10; ++k) fifty += full_weights_line;
    const WeightsCase cases[] = {
        {"0 points: the write gives an empty line", 0, "\r\n"},
        {"5 points: one full line", 5, std::string(full_weights_line)},
        {"6 points: the sixth pair starts a line and ends it", 6,
         std::string(full_weights_line) + "  0ZZ00004 0.50\r\n"},
        {"50 points: ten full lines, no empty line after them", 50, fifty},
    };
    for (const WeightsCase& w : cases) {
        SCOPED_TRACE(w.name);
        const auto e = example();
        e->r.search.nsup = w.nsup;
        EXPECT_EQ(summary_of(e->r), std::string(summary_head) + w.weights + "\r\n");
    }
}

struct HeightCase {
    const char* name;
    double hnap;  // m
    std::string_view record;
};

// A height of zero gives -0.3086 * 0 = -0.0, and the sign has to survive the formatting. Below NAP
// the correction turns positive.
TEST(Report, SummaryHeightCorrectionFormedFromHeight) {
    const HeightCase cases[] = {
        {"1.25 m: -0.38575 mGal", 1.25, "  hoogtecorrectie         :     -0.386 mgal"},
        {"0 m: negative zero keeps its sign", 0.0, "  hoogtecorrectie         :     -0.000 mgal"},
        {"-2 m below NAP: +0.6172 mGal", -2.0, "  hoogtecorrectie         :      0.617 mgal"},
    };
    for (const HeightCase& h : cases) {
        SCOPED_TRACE(h.name);
        const auto e = example();
        at_height(*e, h.hnap);
        const auto records = split_records(summary_of(e->r));
        // Stops the case here if the block is too short, since records[3] would otherwise be read
        // past the end.
        ASSERT_GE(records.size(), 4u);
        EXPECT_EQ(records[3], h.record);
    }
}

// ---------------------------------------------------------- result sheet

const std::string& example_sheet() {
    // Read from disk at the first call and kept for the rest of the run, so the returned reference
    // stays valid.
    static const std::string bytes =
        read_file(testing_support::source_path("tests/data/example-sheet/expected-velmora.out"));
    return bytes;
}

// The sheet file holds 11 empty records and the box; the run log gets the box alone.
TEST(Report, SheetIsTheExampleByteForByteAndTheBoxIsItsEnd) {
    const auto e = example();
    const std::string sheet = sheet_of(*e);
    EXPECT_EQ(sheet, example_sheet());
    EXPECT_EQ(report::sheet(e->r, e->a, e->strdat), example_sheet());

    // 11 empty lines, then 37 lines: 70 columns each but the empty second one.
    EXPECT_EQ(sheet.size(), 2616u);
    // The size above is 36 rows of 70 characters plus 48 terminators of two: 2520 + 96 = 2616.
    // Equal counts of both characters, together with the 48 records found below, rule out a stray
    // CR or LF.
    EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '\n'), 48);
    EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '\r'), 48);
    const auto lines = split_records(sheet);
    ASSERT_EQ(lines.size(), 48u);
    // Index 11 is the rule that opens the box and index 12 its empty second row.
    for (std::size_t k = 0; k < 48; ++k) EXPECT_EQ(lines[k].size(), k < 11 || k == 12 ? 0u : 70u) << k;

    EXPECT_EQ(fixtures::records([&](text::Unit& u) { report::write_box(u, e->r, e->a, e->strdat); }),
              last_records(example_sheet(), 37));
}

// A case is one change to the example and the one row it should show. The change is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct SheetCase {
    const char* name;
    void (*change)(Example&);
    std::size_t row;  // 1 .. 37 in the box
    std::string_view record;
};

// Sets what rows 9, 10 and 11 show for an empty support set. The remaining results, such as the
// sum of weights, keep their example values, which is enough because a case compares only one
// row's content.
void empty_support_set(Example& e) {
    e.r.search.nsup = 0;
    e.r.solution.zo = -999.999;
    e.r.solution.so = -999.999;
}

// Fields keep their columns whatever the values: one changed value per case,
// its row by hand from the field widths, and the borders checked on every row.
TEST(Report, SheetRowsKeepTheirColumns) {
    // The two zw cases meet the field width from both sides. As mgal the value rounds to
    // 1000000.000, 11 characters for a field of 10, so asterisks appear. As m/s^2 it is
    // 9.999999995, which rounds to 10.0000000 and just fits in 10.
    const SheetCase cases[] = {
        {"lat/lon input: rdx -1 as 4 blanks and -1.000, phi as entered",
         [](Example& e) { e.r.point.grid = false; e.r.point.rdx = -1; e.r.point.phi = 52.37; }, 5,
         "         ||      RD-X  :     -1.000         phi :  52.37000         ||"},
        {"lat/lon input: rdy -1, lab as entered",
         [](Example& e) { e.r.point.grid = false; e.r.point.rdy = -1; e.r.point.lab = 4.89; }, 6,
         "         ||      RD-Y  :     -1.000         lab :   4.89000         ||"},
        {"hnap 0: height row", [](Example& e) { at_height(e, 0); }, 7,
         "         ||      H-NAP :      0.000 m                               ||"},
        {"hnap 0: correction is negative zero", [](Example& e) { at_height(e, 0); }, 13,
         "         ||      hoogtecorrectie         :     -0.000 mgal          ||"},
        {"hnap -2 below NAP: correction +0.6172 mGal", [](Example& e) { at_height(e, -2); }, 13,
         "         ||      hoogtecorrectie         :      0.617 mgal          ||"},
        {"negative height deviation stays negative", [](Example& e) { e.r.gravity.synthesis.sh = -0.01543; }, 14,
         "         ||      standaardafwijking h    :     -0.015 mgal          ||"},
        {"nsup 50: 8 blanks and 50", [](Example& e) { e.r.search.nsup = 50; }, 11,
         "         ||      aantal gebruikte punten :         50               ||"},
        {"empty support set: zo -999.999", empty_support_set, 9,
         "         ||      geprediceerde anomalie  :   -999.999 mgal          ||"},
        {"empty support set: so -999.999", empty_support_set, 10,
         "         ||      standaardafwijking pred :   -999.999 mgal          ||"},
        {"empty support set: nsup 9 blanks and 0", empty_support_set, 11,
         "         ||      aantal gebruikte punten :          0               ||"},
        {"zw 999999.9995 rounds to 1000000.000 (python3 '%10.3f'): asterisks",
         [](Example& e) { e.r.gravity.synthesis.zw = 999999.9995; }, 15,
         "         ||      zwaartekracht g         : ********** mgal          ||"},
        {"zw 999999.9995: g 10.0000000 fills its field (python3 '%.7f')",
         [](Example& e) { e.r.gravity.synthesis.zw = 999999.9995; }, 21,
         "         ||               |  g  =10.0000000  m/s^2 |                ||"},
        {"strrek of 61 characters: its first 37",
         [](Example& e) {
             // 10 digits, 26 small letters and 25 capitals make 61; the first 37 end at the
             // capital A.
             e.a.strrek = engine::make_text("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY");
         },
         33, "         || Berekening door : 0123456789abcdefghijklmnopqrstuvwxyzA ||"},
        {"empty stropd: 37 blanks", [](Example& e) { e.a.stropd = engine::make_text(""); }, 35,
         "         || Berekening voor :                                       ||"},
    };
    // The rule is as wide as the other rows: 9 + 61 = 70 columns.
    const std::string rule = std::string(9, ' ') + std::string(61, '_');
    for (const SheetCase& s : cases) {
        SCOPED_TRACE(s.name);
        const auto e = example();
        s.change(*e);
        const auto lines = split_records(sheet_of(*e));
        ASSERT_EQ(lines.size(), 48u);
        // Drops the 11 empty records before the box, leaving 37 rows. Row numbers in the cases
        // count from 1, hence the s.row - 1 below.
        const std::vector<std::string> box(lines.begin() + 11, lines.end());
        EXPECT_EQ(box[s.row - 1], s.record);
        EXPECT_EQ(box[0], rule);
        EXPECT_EQ(box[1], "");
        EXPECT_EQ(box[36], rule);
        // Rows 3 to 36 must keep their width and both borders in every case, so a value that
        // spills out of its field shows up even in a row the case does not name. Rows 1, 2 and 37
        // have no borders and are compared whole above.
        for (std::size_t k = 2; k < 36; ++k) {
            EXPECT_EQ(box[k].size(), 70u) << "row " << k + 1;
            EXPECT_TRUE(box[k].starts_with("         ||") && box[k].ends_with("||")) << "row " << k + 1;
        }
    }
}

}  // namespace
