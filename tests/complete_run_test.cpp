// Complete runs of the built program, from the first answer to the stop,
// compared byte for byte: console, run log, result sheet, stderr, status.
//
// How the expected files under tests/data/runs were made (never by running
// velmora): tests/tools/reference.py is an independent plain-python
// re-computation of a whole run (grid conversion, station window, support
// search, covariances, packed Cholesky inversion, weights, prediction, gravity
// synthesis, and the Fw.d/Iw/Aw rendering with exact decimal rounding). In
// tests/data/runs:
//   python3 ../../tools/reference.py stations rd rd-stations.in
//   python3 ../../tools/reference.py stations latlon latlon-stations.in
//   python3 ../../tools/reference.py run STATIONS CASE/answers.txt CASE
// `reference.py selftest` checks the script against worked values and against
// tests/data/example-sheet/expected-velmora.out. The expected files carry the
// stamp 17-11-2024 14:30; each test puts the stamp of its own run there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.hpp"

using namespace testing_support;

namespace {

const std::string datum_label = "|| Datum           : ";
const std::string crlf = "\r\n";
const std::string stop_line = "STOP  \n";  // no floating-point note: these runs raise no flag

// The run stamp of the current minute: day and hour blank-padded, month and
// minute zero-padded.
std::string stamp_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%2d-%02d-%04d   %2d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min);
    return buf;
}

// `text` with the 18 stamp characters of every Datum row replaced by `stamp`.
std::string with_stamp(std::string text, const std::string& stamp) {
    for (auto at = text.find(datum_label); at != std::string::npos; at = text.find(datum_label, at + 1))
        text.replace(at + datum_label.size(), stamp.size(), stamp);
    return text;
}

std::string stamp_in(const std::string& sheet) {
    const auto at = sheet.find(datum_label);
    return at == std::string::npos ? "" : sheet.substr(at + datum_label.size(), 18);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find(crlf, at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// The 37 records of the sheet box: the sheet without its 11 empty lines.
std::string box_of(const std::string& sheet) { return sheet.substr(11 * crlf.size()); }

struct FinishedRun {
    RunResult r;
    std::string sheet, log, stamp;
};

// Runs velmora in `dir` and reads its files; `stamp` is the stamp shown on the
// sheet when it is the minute just before or just after the run, else empty.
FinishedRun run_in(const TempDir& dir, const std::string& input) {
    FinishedRun run;
    const std::string before = stamp_now();
    run.r = run_velmora(dir.path(), input);
    const std::string after = stamp_now();
    run.sheet = read_file(dir / "velmora.out");
    run.log = read_file(dir / "velmora.log");
    const std::string shown = stamp_in(run.sheet);
    if (shown == before || shown == after) run.stamp = shown;
    return run;
}

std::string data(const std::string& relative) { return read_file(source_path("tests/data/" + relative)); }

TEST(CompleteRun, ExampleSheetOf17November2024) {
    TempDir dir;
    write_file(dir / "velmora3.in", data("example-sheet/velmora3.in"));
    const FinishedRun run = run_in(dir, data("example-sheet/answers.txt"));
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.r.err, stop_line);
    ASSERT_FALSE(run.stamp.empty()) << "Datum row shows '" << stamp_in(run.sheet) << "', not the minute of the run";

    const std::string expected = with_stamp(data("example-sheet/expected-velmora.out"), run.stamp);
    EXPECT_EQ(run.sheet, expected);
    EXPECT_EQ(run.sheet.size(), 2616u);
    EXPECT_EQ(lines_of(run.sheet).size(), 48u);
    const std::string box = box_of(expected);
    ASSERT_GE(run.log.size(), box.size());
    EXPECT_EQ(run.log.substr(run.log.size() - box.size()), box) << "the log ends with the same 37-line box";
}

// One complete run per row, each with every byte derived by the reference.
struct Case {
    const char* name;      // folder under tests/data/runs with answers.txt and expected-*
    const char* stations;  // station file under tests/data/runs
    std::vector<std::size_t> weight_lines;  // widths of the weights list's lines
    bool zero_height;                       // hnap 0: the correction is a negative zero
};

const std::vector<Case> cases = {
    // RD 150000 460000, 84 of 90 stations in the first window; 12 support
    // points; the nearest one enters the search after a farther one, since the
    // box test compares longitude degrees with the radius; a maker text longer
    // than 37 characters is cut on the sheet.
    {"rd", "rd-stations.in", {75, 75, 30}, false},
    // 51.98 5.66 as latitude/longitude: notice, -1 in the RD rows; 60 stations
    // in the first window, so it grows once to 75; CR LF station file without
    // a final line end; negative height; empty maker text.
    {"latlon", "latlon-stations.in", {75, 75, 75, 75}, false},
    // Five wanted, four enter in the same pass: five points, one full line.
    {"weights-5", "rd-stations.in", {75}, true},
    // Five wanted, but the pass that reaches five takes two at once: six points.
    {"weights-6", "rd-stations.in", {75, 15}, false},
    // Fifty: the pass that takes exactly 50 ends the search without counting
    // up; ten full lines, codes of blanks among them.
    {"weights-50", "rd-stations.in", std::vector<std::size_t>(10, 75), false},
};

TEST(CompleteRun, ConsoleLogAndSheetAgreeWithTheReference) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = std::string("runs/") + c.name + "/";
        TempDir dir;
        write_file(dir / "velmora3.in", data(std::string("runs/") + c.stations));
        const FinishedRun run = run_in(dir, data(folder + "answers.txt"));
        EXPECT_EQ(run.r.status, 0);
        EXPECT_EQ(run.r.err, stop_line);
        ASSERT_FALSE(run.stamp.empty()) << "Datum row shows '" << stamp_in(run.sheet) << "'";
        EXPECT_EQ(run.r.out, data(folder + "expected-stdout"));
        EXPECT_EQ(run.log, with_stamp(data(folder + "expected-velmora.log"), run.stamp));
        EXPECT_EQ(run.sheet, with_stamp(data(folder + "expected-velmora.out"), run.stamp));

        // The weights list: five pairs of 15 columns a line, the last line
        // ending after its last weight, then one empty line.
        const auto lines = lines_of(run.r.out);
        std::size_t at = 0;
        while (at < lines.size() && lines[at].rfind("  gebruikte punten met gewicht : ", 0) != 0) ++at;
        std::vector<std::size_t> widths;
        for (++at; at < lines.size() && !lines[at].empty(); ++at) widths.push_back(lines[at].size());
        EXPECT_EQ(widths, c.weight_lines);
        EXPECT_EQ(at + 1, lines.size()) << "the empty line after the list ends the console output";

        if (c.zero_height) {
            const std::string row = "  hoogtecorrectie         :     -0.000 mgal\r\n";
            EXPECT_NE(run.r.out.find(row), std::string::npos);
            EXPECT_NE(run.log.find(row), std::string::npos);
            EXPECT_NE(run.sheet.find("||      hoogtecorrectie         :     -0.000 mgal          ||\r\n"),
                      std::string::npos);
        }
    }
}

const std::string older_sheet = [] {
    std::string s;
    for (int i = 1; i <= 100; ++i) s += "older result sheet, line " + std::to_string(i) + std::string(50, '.') + crlf;
    return s;
}();

TEST(CompleteRun, OlderLongerSheetIsReplacedWhole) {
    TempDir dir;
    write_file(dir / "velmora3.in", data("runs/rd-stations.in"));
    write_file(dir / "velmora.out", older_sheet);
    const FinishedRun run = run_in(dir, data("runs/rd/answers.txt"));
    EXPECT_EQ(run.r.status, 0);
    ASSERT_FALSE(run.stamp.empty());
    EXPECT_EQ(run.sheet, with_stamp(data("runs/rd/expected-velmora.out"), run.stamp));
}

TEST(CompleteRun, DirectoryNamedLikeTheSheetEndsTheRunWithStatus2) {
    TempDir dir;
    write_file(dir / "velmora3.in", data("runs/rd-stations.in"));
    std::filesystem::create_directory(dir / "velmora.out");
    const RunResult r = run_velmora(dir.path(), data("runs/rd/answers.txt"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, data("runs/rd/expected-stdout")) << "the console is complete before the sheet";
    // Two lines: the place (wording free), then the reason; no note, no stop line.
    const std::string reason = "'velmora.out' is a directory\n";
    ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_TRUE(r.err.size() >= reason.size() && r.err.substr(r.err.size() - reason.size()) == reason) << r.err;
    EXPECT_EQ(r.err.find("STOP"), std::string::npos);
    // The log keeps everything up to and including the summary block.
    const std::string log = data("runs/rd/expected-velmora.log");
    const std::string box = box_of(data("runs/rd/expected-velmora.out"));
    EXPECT_EQ(read_file(dir / "velmora.log"), log.substr(0, log.size() - box.size()));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "velmora.out"));
}

TEST(CompleteRun, EarlierStopLeavesAnOlderSheetUntouched) {
    const std::string stations = data("runs/rd-stations.in");
    const struct {
        const char* name;
        bool with_station_file;
        std::string station_file;
        const char* message;
    } stops[] = {
        {"no station file", false, "", "  fout bij openen file velmora3.in "},
        // The letter stands in a line far outside the window.
        {"letter in a station line", true, stations + "4123451234300x0XY 0001\n",
         "  fout bij lezen van file velmora3.in "},
    };
    const std::string expected_out = data("runs/rd/expected-stdout");
    const std::string dialogue = expected_out.substr(0, expected_out.find("  aantal ingelezen punten"));
    const std::string log = data("runs/rd/expected-velmora.log");
    const std::string banner = log.substr(0, log.find("  aantal ingelezen punten"));
    for (const auto& s : stops) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        if (s.with_station_file) write_file(dir / "velmora3.in", s.station_file);
        write_file(dir / "velmora.out", older_sheet);
        const RunResult r = run_velmora(dir.path(), data("runs/rd/answers.txt"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, stop_line);
        EXPECT_EQ(r.out, dialogue + crlf + s.message + crlf);
        EXPECT_EQ(read_file(dir / "velmora.log"), banner);
        EXPECT_EQ(read_file(dir / "velmora.out"), older_sheet);
    }
}

}  // namespace
