#include "report/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.hpp"

namespace {

using testing_support::read_file;

template <std::size_t N>
void set_text(char (&t)[N], std::string_view s) {
    std::fill(std::begin(t), std::end(t), ' ');
    std::copy_n(s.begin(), std::min(s.size(), N), t);
}

void set_code(std::array<char, 8>& code, std::string_view s) { std::copy_n(s.begin(), 8, code.begin()); }

// The values of the example sheet (RD 121000 487000, 1.25 m +- 0.05 m, 25
// support points, 17 November 2024 14:30), and a station table of six codes
// whose support set runs through the positions 4 2 6 1 3 again and again, so
// that a code taken by support-set position instead of table position shows.
std::unique_ptr<run::RunContext> example_context() {
    auto c = std::make_unique<run::RunContext>();
    c->rdx = 121000;
    c->rdy = 487000;
    c->phi = 52.36982873178756;
    c->lab = 4.887967910204905;
    c->hnap = 1.25;
    c->sh = 0.05 * 0.3086;
    c->zo = -3.427;
    c->so = 0.618;
    c->gamma = 981280.0129856991;
    c->zw = 981276.2002356991;
    c->st = 0.6181925953;
    c->sumw = 0.98;
    set_text(c->strdat, "17-11-2024   14:30");
    set_text(c->strrek, "afdeling landmeten");
    set_text(c->stropd, "waterschap, peilmerk 24");
    std::fill(std::begin(c->str), std::end(c->str), '_');

    const std::string_view codes[] = {"0AB12345", "0   7 42", "0       ", "0ZZ00004", "0XY99999", "0LAST006"};
    for (std::size_t k = 0; k < 6; ++k) set_code(c->table.stat[k], codes[k]);
    c->table.ninp = 6;
    const std::int32_t cycle[] = {4, 2, 6, 1, 3};
    const double weights[] = {0.5, -0.12, 0.02, 10.0, 0.99};
    for (std::size_t i = 0; i < run::nmxsup; ++i) {
        c->isup[i] = cycle[i % 5];
        c->ctmp[i] = weights[i % 5];
    }
    c->nsup = 25;
    c->imin = 6;
    c->psimin = 0.001;
    return c;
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

std::string last_records(const std::string& bytes, std::size_t n) {
    std::size_t from = bytes.size();
    for (std::size_t k = 0; k <= n && from > 0; ++k) from = bytes.rfind("\r\n", from - 1);
    return bytes.substr(from + 2);
}

template <class F>
std::string console_of(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Each test runs in a fresh folder with the example context and a run log.
class Report : public testing::Test {
protected:
    void SetUp() override {
        home_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        c_ = example_context();
        open_log();
    }
    void TearDown() override {
        text::close(c_->log);
        std::filesystem::current_path(home_);
    }
    void open_log() {
        std::string reason;
        ASSERT_TRUE(text::open(c_->log, "velmora.log", text::Mode::create_or_replace, reason)) << reason;
    }
    std::string log_bytes() {
        text::close(c_->log);
        return read_file("velmora.log");
    }

    testing_support::TempDir dir_;
    std::filesystem::path home_;
    std::unique_ptr<run::RunContext> c_;
};

// ------------------------------------------------------- nearest station

struct NearestCase {
    const char* name;
    double psimin;  // degrees
    std::int32_t nsup, imin;
    std::string_view records;
};

TEST_F(Report, NearestStationSameOnConsoleAndLog) {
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
        open_log();
        c_->psimin = n.psimin;
        c_->nsup = n.nsup;
        c_->imin = n.imin;
        EXPECT_EQ(console_of([&] { report::write_nearest(*c_, c_->log); }), n.records);
        EXPECT_EQ(log_bytes(), n.records);
    }
}

// --------------------------------------------------------------- summary

TEST_F(Report, SummaryBlockWholeToConsoleThenSameToLog) {
    c_->nsup = 6;
    const std::string expected =
        std::string(summary_head) + std::string(full_weights_line) + "  0ZZ00004 0.50\r\n" + "\r\n";
    EXPECT_EQ(console_of([&] { report::write_summary(*c_, c_->log); }), expected);
    EXPECT_EQ(log_bytes(), expected);
}

struct WeightsCase {
    const char* name;
    std::int32_t nsup;
    std::string weights;  // the records between the sum of weights and the closing empty line
};

TEST_F(Report, WeightsListFivePairsToARecord) {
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
        c_->nsup = w.nsup;
        const std::string block = console_of([&] { report::write_summary(*c_, c_->log); });
        EXPECT_EQ(block, std::string(summary_head) + w.weights + "\r\n");
    }
}

struct HeightCase {
    const char* name;
    double hnap;  // m
    std::string_view record;
};

TEST_F(Report, SummaryHeightCorrectionFormedFromHeight) {
    const HeightCase cases[] = {
        {"1.25 m: -0.38575 mGal", 1.25, "  hoogtecorrectie         :     -0.386 mgal"},
        {"0 m: negative zero keeps its sign", 0.0, "  hoogtecorrectie         :     -0.000 mgal"},
        {"-2 m below NAP: +0.6172 mGal", -2.0, "  hoogtecorrectie         :      0.617 mgal"},
    };
    for (const HeightCase& h : cases) {
        SCOPED_TRACE(h.name);
        c_->hnap = h.hnap;
        const auto records = split_records(console_of([&] { report::write_summary(*c_, c_->log); }));
        ASSERT_GE(records.size(), 4u);
        EXPECT_EQ(records[3], h.record);
    }
}

// ---------------------------------------------------------- result sheet

const std::string& example_sheet() {
    static const std::string bytes =
        read_file(testing_support::source_path("tests/data/example-sheet/expected-velmora.out"));
    return bytes;
}

TEST_F(Report, SheetIsTheExampleByteForByteAndItsBoxEndsTheLog) {
    report::write_sheet(*c_);
    const std::string sheet = read_file("velmora.out");
    EXPECT_EQ(sheet, example_sheet());

    // 11 empty lines, then 37 lines: 70 columns each but the empty second one.
    EXPECT_EQ(sheet.size(), 2616u);
    EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '\n'), 48);
    EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '\r'), 48);
    const auto lines = split_records(sheet);
    ASSERT_EQ(lines.size(), 48u);
    for (std::size_t k = 0; k < 48; ++k) EXPECT_EQ(lines[k].size(), k < 11 || k == 12 ? 0u : 70u) << k;

    EXPECT_EQ(c_->log.fp, nullptr);
    EXPECT_EQ(log_bytes(), last_records(example_sheet(), 37));
}

TEST_F(Report, SheetReplacesAnOlderLongerOne) {
    std::string older;
    for (int k = 0; k < 100; ++k) older += std::string(80, 'x') + "\r\n";
    testing_support::write_file("velmora.out", older);
    report::write_sheet(*c_);
    EXPECT_EQ(read_file("velmora.out"), example_sheet());
}

TEST_F(Report, SheetNameTakenByADirectoryEndsTheRunWithExit2) {
    std::filesystem::create_directory("velmora.out");
    text::write(c_->log, {text::lit("summary")});
    // Written out before the fork, so the child's exit does not write it again.
    std::fflush(c_->log.fp);
    EXPECT_EXIT(report::write_sheet(*c_), testing::ExitedWithCode(2), "is a directory");
    EXPECT_EQ(log_bytes(), "summary\r\n");  // the box never reaches the log
}

struct SheetCase {
    const char* name;
    void (*change)(run::RunContext&);
    std::size_t row;  // 1 .. 37 in the box
    std::string_view record;
};

// Fields keep their columns whatever the values: one changed value per case,
// its row by hand from the field widths, and the borders checked on every row.
TEST_F(Report, SheetRowsKeepTheirColumns) {
    const SheetCase cases[] = {
        {"lat/lon input: rdx -1 as 4 blanks and -1.000, phi as entered",
         [](run::RunContext& c) { c.rdx = -1; c.phi = 52.37; }, 5,
         "         ||      RD-X  :     -1.000         phi :  52.37000         ||"},
        {"lat/lon input: rdy -1, lab as entered",
         [](run::RunContext& c) { c.rdy = -1; c.lab = 4.89; }, 6,
         "         ||      RD-Y  :     -1.000         lab :   4.89000         ||"},
        {"hnap 0: height row", [](run::RunContext& c) { c.hnap = 0; }, 7,
         "         ||      H-NAP :      0.000 m                               ||"},
        {"hnap 0: correction is negative zero", [](run::RunContext& c) { c.hnap = 0; }, 13,
         "         ||      hoogtecorrectie         :     -0.000 mgal          ||"},
        {"hnap -2 below NAP: correction +0.6172 mGal", [](run::RunContext& c) { c.hnap = -2; }, 13,
         "         ||      hoogtecorrectie         :      0.617 mgal          ||"},
        {"negative height deviation stays negative", [](run::RunContext& c) { c.sh = -0.01543; }, 14,
         "         ||      standaardafwijking h    :     -0.015 mgal          ||"},
        {"nsup 50: 8 blanks and 50", [](run::RunContext& c) { c.nsup = 50; }, 11,
         "         ||      aantal gebruikte punten :         50               ||"},
        {"empty support set: zo -999.999",
         [](run::RunContext& c) { c.nsup = 0; c.zo = -999.999; c.so = -999.999; }, 9,
         "         ||      geprediceerde anomalie  :   -999.999 mgal          ||"},
        {"empty support set: so -999.999",
         [](run::RunContext& c) { c.nsup = 0; c.zo = -999.999; c.so = -999.999; }, 10,
         "         ||      standaardafwijking pred :   -999.999 mgal          ||"},
        {"empty support set: nsup 9 blanks and 0",
         [](run::RunContext& c) { c.nsup = 0; c.zo = -999.999; c.so = -999.999; }, 11,
         "         ||      aantal gebruikte punten :          0               ||"},
        {"zw 999999.9995 rounds to 1000000.000 (python3 '%10.3f'): asterisks",
         [](run::RunContext& c) { c.zw = 999999.9995; }, 15,
         "         ||      zwaartekracht g         : ********** mgal          ||"},
        {"zw 999999.9995: g 10.0000000 fills its field (python3 '%.7f')",
         [](run::RunContext& c) { c.zw = 999999.9995; }, 21,
         "         ||               |  g  =10.0000000  m/s^2 |                ||"},
        {"strrek of 61 characters: its first 37",
         [](run::RunContext& c) {
             set_text(c.strrek, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY");
         },
         33, "         || Berekening door : 0123456789abcdefghijklmnopqrstuvwxyzA ||"},
        {"empty stropd: 37 blanks", [](run::RunContext& c) { set_text(c.stropd, ""); }, 35,
         "         || Berekening voor :                                       ||"},
    };
    const std::string rule = std::string(9, ' ') + std::string(61, '_');
    for (const SheetCase& s : cases) {
        SCOPED_TRACE(s.name);
        c_ = example_context();
        open_log();
        s.change(*c_);
        report::write_sheet(*c_);
        const auto lines = split_records(read_file("velmora.out"));
        ASSERT_EQ(lines.size(), 48u);
        const std::vector<std::string> box(lines.begin() + 11, lines.end());
        EXPECT_EQ(box[s.row - 1], s.record);
        EXPECT_EQ(box[0], rule);
        EXPECT_EQ(box[1], "");
        EXPECT_EQ(box[36], rule);
        for (std::size_t k = 2; k < 36; ++k) {
            EXPECT_EQ(box[k].size(), 70u) << "row " << k + 1;
            EXPECT_TRUE(box[k].starts_with("         ||") && box[k].ends_with("||")) << "row " << k + 1;
        }
    }
}

}  // namespace
