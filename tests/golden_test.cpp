// A golden corpus: the exact bytes of a few hundred runs of velmora, recorded
// from the program itself as it was before the computation moved into an
// engine. These files are no independent truth; they are a recording of the
// program as it was, kept to catch any change of bytes during the refactor.
// A difference here means the refactor changed behaviour, not that the
// recording was wrong.
//
// tests/data/golden/cases.txt lists the cases, one a line, in groups that
// each run as one test (a line "== group" starts a group):
//   name  stations  setup  "answers"
// stations: `example` (examples/velmora3.in), `none`, `dir` (a directory of
// that name), or one of the generated files below; setup: `-`, or what lies in
// the folder before the run (`log`, `sheet`, `log+sheet`, `sheetdir`); answers:
// standard input with \n \r \t \\ \" \xHH escapes.
// tests/data/golden/expected/<name>.txt holds the case line, "status N", then
// standard output, standard error, velmora.log and velmora.out, each as a
// section "-- what size" followed by exactly that many bytes and a line end,
// or "-- what absent" / "-- what directory". The run stamp of every Datum row
// is masked.
//
// To record (only ever from the program as it was):
//   GOLDEN_RECORD=1 build/velmora_tests --gtest_filter='*Golden*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ station files

std::string station(int iy, int ix, int iz, int number) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%5d%5d%5dGD%05d\n", iy, ix, iz, number);
    return buf;
}

// An anomaly code of a few mGal that varies from station to station.
int anomaly(int k) { return 30000 + (k * 7919) % 4001 - 2000; }

// `n` stations on a square grid with `spacing` (0.0001 degree) round the code
// position (iy0, ix0), row by row.
std::string grid(int n, int spacing, int iy0 = 20000, int ix0 = 55000) {
    int cols = 1;
    while (cols * cols < n) ++cols;
    const int rows = (n + cols - 1) / cols;
    std::string s;
    for (int k = 0; k < n; ++k)
        s += station(iy0 + (k / cols - rows / 2) * spacing, ix0 + (k % cols - cols / 2) * spacing, anomaly(k), k + 1);
    return s;
}

// `file` with its line `at` (from 0) replaced by `line`.
std::string with_line(const std::string& file, std::size_t at, const std::string& line) {
    std::size_t begin = 0;
    for (std::size_t k = 0; k < at; ++k) begin = file.find('\n', begin) + 1;
    const std::size_t end = file.find('\n', begin);
    return file.substr(0, begin) + line + file.substr(end);
}

std::string example_stations() {
    static const std::string s = read_file(source_path("examples/velmora3.in"));
    return s;
}

// 90 stations round 52.0 N 5.5 E, then readable lines of every odd shape, with
// all three line ends in turn and no line end after the last line.
std::string format_variety() {
    std::string s;
    const char* const ends[] = {"\n", "\r\n", "\r"};
    for (int k = 0; k < 90; ++k) {
        std::string line = station(19500 + (k / 10) * 111, 54500 + (k % 10) * 97, anomaly(k), k + 1);
        line.pop_back();
        s += line + ends[k % 3];
    }
    // Near 52.0 N 5.5 E: the window's edges, and fields of five digits.
    // Near 50.2 N 0.55 E: fields of four digits, which leave room for blanks,
    // signs and commas.
    const std::string odd[] = {
        "225005500030000BORDERN",  // exactly 0.25 north of 52.0: outside
        "175005500030000BORDERS",  // exactly 0.25 south: outside
        "200005906030000BORDERE",  // 0.406 east
        "200005094030000BORDERW",  // 0.406 west
        "224995500030000INSIDEN",
        "2001055010-9999NEGATIV",
        "200115501199999MAXIMUM",
        "2001255012    0ZERO  ",
        "20013550133000012345678",
        "20014550143001",          // short: code of blanks
        "2001555015",              // shorter: anomaly -30, code of blanks
        "2 0015 5013 100BLANKS",   // blanks inside the fields
        "+2002+5502+3200SIGNS",
        "-2003-5503-3300NEGS",
        "2004,5504,3400,COMMAS",   // commas end the fields early
        "2005,,3500,EMPTY",        // an empty field between commas: longitude 0
        ",5506,3600,LEADING",
        "2009 5509 3900 TAIL that is long and never read",
        "2011 5511 3911 TAB\tCODE",
        "  2010  5510  3910",      // fields out of line
        "",                        // latitude 50, longitude 0
        std::string(5000, ' ') + "LONG",
        "    0    0    0",
    };
    for (std::size_t k = 0; k < std::size(odd); ++k) s += odd[k] + ends[k % 3];
    s += station(20020, 55020, 30123, 9999);
    s.pop_back();
    return s;
}

// `n` stations on one spot, 52.1234 N 5.1234 E.
std::string on_point(int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += station(21234, 51234, anomaly(k), k + 1);
    return s;
}

// 64 stations round the point and 800 in a row 0.26 degree north of it: one
// growth of the window takes the count from 64 to more than 800.
std::string alternating() {
    std::string s = grid(64, 20);
    for (int k = 0; k < 800; ++k) s += station(22600, 51000 + k * 10, anomaly(k), 1000 + k);
    return s;
}

// 900 stations evenly over nearly the whole first window round 52.0 N 5.5 E,
// then an unreadable line: the first pass ends full before the line, the
// second pass keeps fewer than 800 and reaches it.
std::string bad_after_800() {
    std::string s;
    for (int r = 0; r < 30; ++r)
        for (int c = 0; c < 30; ++c) s += station(17600 + r * 165, 51100 + c * 269, anomaly(r * 30 + c), r * 30 + c + 1);
    return s + "20000550003x000GDBAD01\n";
}

std::string example_crlf() {
    std::string s;
    for (const char c : example_stations()) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
    s.resize(s.size() - 2);
    return s;
}

struct StationFile {
    const char* name;
    std::string (*make)();
};

const StationFile station_files[] = {
    {"example", [] { return example_stations(); }},
    {"example_crlf", [] { return example_crlf(); }},
    {"example_bad_end", [] { return example_stations() + "4123451234300x0XY 0001\n"; }},
    {"empty", [] { return std::string(); }},
    {"few40", [] { return grid(40, 20); }},
    {"grid64", [] { return grid(64, 20); }},
    {"grid65", [] { return grid(65, 20); }},
    {"grid799", [] { return grid(799, 50); }},
    {"grid800", [] { return grid(800, 50); }},
    {"on_point_100", [] { return on_point(100); }},
    {"on_point_800", [] { return on_point(800); }},
    {"alternating", [] { return alternating(); }},
    {"far_cluster", [] { return grid(100, 50, 34000, 71000); }},
    {"format_variety", [] { return format_variety(); }},
    {"bad_before", [] { return with_line(grid(300, 50), 150, "2000055000300x0GDBAD01"); }},
    {"bad_after_800", [] { return bad_after_800(); }},
    {"bad_lat_letter", [] { return with_line(grid(100, 50), 50, "2000a5500030000GDBAD02"); }},
    {"bad_lon_letter", [] { return with_line(grid(100, 50), 50, "20000550b030000GDBAD03"); }},
    {"bad_tab", [] { return with_line(grid(100, 50), 50, "20000\t550030000GDBAD04"); }},
    {"bad_sign_last", [] { return with_line(grid(100, 50), 50, "2000-5500030000GDBAD05"); }},
    {"bad_point", [] { return with_line(grid(100, 50), 50, "20000550.030000GDBAD06"); }},
    {"bad_first_line", [] { return with_line(example_stations(), 0, "x6086001531633SY00001"); }},
};

const StationFile* station_file(const std::string& name) {
    for (const StationFile& f : station_files)
        if (name == f.name) return &f;
    return nullptr;
}

// ------------------------------------------------------------ the case list

struct Case {
    std::string name, stations, setup, answers;
    std::string line;  // the line of the case list, as recorded
};

std::string unescape(const std::string& s, bool& ok) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i >= s.size()) {
            ok = false;
            break;
        }
        switch (s[i]) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'x':
                if (i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                    out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                    break;
                }
                [[fallthrough]];
            default: ok = false;
        }
    }
    return out;
}

const std::set<std::string> setups = {"-", "log", "sheet", "log+sheet", "sheetdir"};

struct Group {
    std::string name;
    std::vector<Case> cases;
};

// Test listings name a group rather than dump its bytes.
void PrintTo(const Group& g, std::ostream* os) { *os << g.name << " (" << g.cases.size() << " cases)"; }

struct CaseList {
    std::vector<Group> groups;
    std::string error;  // the first fault of the list, if any
};

bool is_name(const std::string& s) {
    return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

const CaseList& case_list() {
    static const CaseList list = [] {
        CaseList l;
        std::istringstream in(read_file(source_path("tests/data/golden/cases.txt")));
        std::set<std::string> names;
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            if (line.empty() || line[0] == '#') continue;
            const auto fault = [&] {
                if (l.error.empty()) l.error = "cases.txt line " + std::to_string(number) + ": " + line;
            };
            if (line.starts_with("== ")) {
                if (is_name(line.substr(3))) l.groups.push_back({line.substr(3), {}});
                else fault();
                continue;
            }
            std::istringstream fields(line);
            Case c;
            fields >> c.name >> c.stations >> c.setup >> std::ws;
            std::string quoted;
            std::getline(fields, quoted);
            bool ok = quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"';
            if (ok) c.answers = unescape(quoted.substr(1, quoted.size() - 2), ok);
            ok = ok && is_name(c.name) && names.insert(c.name).second && setups.count(c.setup) == 1 &&
                 (c.stations == "none" || c.stations == "dir" || station_file(c.stations) != nullptr) &&
                 !l.groups.empty();
            if (!ok) {
                fault();
                continue;
            }
            c.line = line;
            l.groups.back().cases.push_back(std::move(c));
        }
        return l;
    }();
    return list;
}

// ------------------------------------------------------------ outputs

const std::string datum_label = "|| Datum           : ";
const std::string stamp_mask = "dd-mm-yyyy   hh:mm";  // as wide as the stamp

// A run stamp: day and hour padded with a blank, month and minute with a zero.
bool is_stamp(std::string_view s) {
    constexpr std::string_view shape = "bd-dd-dddd   bd:dd";  // b: blank or digit, d: digit
    if (s.size() != shape.size()) return false;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        const bool digit = s[k] >= '0' && s[k] <= '9';
        const bool fits = shape[k] == 'd' ? digit : shape[k] == 'b' ? digit || s[k] == ' ' : s[k] == shape[k];
        if (!fits) return false;
    }
    return true;
}

// Every Datum row with its stamp replaced by the mask; a row that holds no
// stamp is left as it is, so that it shows as a difference.
std::string masked(std::string text) {
    for (auto at = text.find(datum_label); at != std::string::npos; at = text.find(datum_label, at + 1)) {
        const std::size_t from = at + datum_label.size();
        if (is_stamp(std::string_view(text).substr(from, stamp_mask.size())))
            text.replace(from, stamp_mask.size(), stamp_mask);
    }
    return text;
}

struct Section {
    std::string what;
    std::string state;  // "bytes", "absent" or "directory"
    std::string bytes;
};

Section file_section(const std::string& what, const fs::path& p) {
    const fs::file_status st = fs::symlink_status(p);
    if (!fs::exists(st)) return {what, "absent", ""};
    if (fs::is_directory(st)) return {what, "directory", ""};
    return {what, "bytes", masked(read_file(p))};
}

std::string serialize(const std::string& head, int status, const std::vector<Section>& sections) {
    std::string s = head + "\nstatus " + std::to_string(status) + "\n";
    for (const Section& x : sections) {
        if (x.state == "bytes") s += "-- " + x.what + " " + std::to_string(x.bytes.size()) + "\n" + x.bytes + "\n";
        else s += "-- " + x.what + " " + x.state + "\n";
    }
    return s;
}

struct Recording {
    std::string head;  // "case " and the line of the case list
    std::string status;
    std::vector<Section> sections;
};

// A recording read back; nothing when it is malformed.
std::optional<Recording> parse(const std::string& s) {
    Recording rec;
    const std::size_t first = s.find('\n');
    if (first == std::string::npos) return std::nullopt;
    rec.head = s.substr(0, first);
    const std::size_t second = s.find('\n', first + 1);
    if (second == std::string::npos || s.compare(first + 1, 7, "status ") != 0) return std::nullopt;
    rec.status = s.substr(first + 8, second - first - 8);
    std::size_t at = second + 1;
    std::vector<Section>& out = rec.sections;
    while (at < s.size()) {
        const std::size_t eol = s.find('\n', at);
        if (eol == std::string::npos || s.compare(at, 3, "-- ") != 0) return std::nullopt;
        const std::string header = s.substr(at + 3, eol - at - 3);
        const std::size_t blank = header.rfind(' ');
        if (blank == std::string::npos) return std::nullopt;
        Section x{header.substr(0, blank), header.substr(blank + 1), ""};
        at = eol + 1;
        if (x.state != "absent" && x.state != "directory") {
            if (x.state.empty() || x.state.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
            const std::size_t size = std::stoul(x.state);
            if (at + size + 1 > s.size() || s[at + size] != '\n') return std::nullopt;
            x.bytes = s.substr(at, size);
            x.state = "bytes";
            at += size + 1;
        }
        out.push_back(std::move(x));
    }
    return rec;
}

// Where two texts first part, with the line round that place from each.
std::string first_difference(const std::string& got, const std::string& want) {
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    const auto at = static_cast<std::size_t>(diff.first - got.begin());
    const auto line_at = [at](const std::string& s) {
        const std::size_t begin = at == 0 ? 0 : s.rfind('\n', std::min(at, s.size()) - 1);
        const std::size_t from = begin == std::string::npos || at == 0 ? 0 : begin + 1;
        const std::size_t end = s.find('\n', at);
        std::string line = s.substr(from, (end == std::string::npos ? s.size() : end) - from);
        std::string shown;
        for (const char c : line) shown += c == '\r' ? std::string("\\r") : std::string(1, c);
        return shown;
    };
    return std::to_string(got.size()) + " bytes instead of " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(at) + "\n  now:      [" + line_at(got) +
           "]\n  recorded: [" + line_at(want) + "]";
}

fs::path recording_of(const std::string& name) {
    return source_path("tests/data/golden/expected/" + name + ".txt");
}

bool recording() {
    const char* v = std::getenv("GOLDEN_RECORD");
    return v != nullptr && std::string(v) == "1";
}

// ------------------------------------------------------------ the runs

void prepare(const Case& c, const TempDir& dir) {
    if (c.stations == "dir") fs::create_directory(dir / "velmora3.in");
    else if (c.stations != "none") write_file(dir / "velmora3.in", station_file(c.stations)->make());
    if (c.setup == "log" || c.setup == "log+sheet") write_file(dir / "velmora.log", "run log of an earlier run\r\n");
    if (c.setup == "sheet" || c.setup == "log+sheet")
        write_file(dir / "velmora.out", "result sheet of an earlier run\r\n");
    if (c.setup == "sheetdir") fs::create_directory(dir / "velmora.out");
}

// Runs one case and compares it with its recording, or records it.
void replay(const Case& c) {
    SCOPED_TRACE("case " + c.name);
    TempDir dir;
    prepare(c, dir);
    const RunResult r = run_velmora(dir.path(), c.answers, 30);
    ASSERT_EQ(r.signal, 0) << "ended by a signal";
    const std::string head = "case " + c.line;
    const std::vector<Section> now = {
        {"stdout", "bytes", r.out},
        {"stderr", "bytes", r.err},
        file_section("velmora.log", dir / "velmora.log"),
        file_section("velmora.out", dir / "velmora.out"),
    };
    if (recording()) {
        fs::create_directories(recording_of(c.name).parent_path());
        write_file(recording_of(c.name), serialize(head, r.status, now));
        return;
    }
    const std::string text = read_file(recording_of(c.name));
    ASSERT_FALSE(text.empty()) << "no recording " << recording_of(c.name);
    const auto recorded = parse(text);
    ASSERT_TRUE(recorded.has_value()) << "malformed recording " << recording_of(c.name);
    EXPECT_EQ(recorded->head, head) << "the case changed after it was recorded";
    EXPECT_EQ(std::to_string(r.status), recorded->status) << "exit status";
    ASSERT_EQ(recorded->sections.size(), now.size());
    for (std::size_t k = 0; k < now.size(); ++k) {
        const Section &got = now[k], &want = recorded->sections[k];
        EXPECT_EQ(got.what, want.what);
        EXPECT_EQ(got.state, want.state) << got.what;
        EXPECT_TRUE(got.bytes == want.bytes) << got.what << ": " << first_difference(got.bytes, want.bytes);
    }
}

class GoldenRuns : public testing::TestWithParam<Group> {};

TEST_P(GoldenRuns, SameBytesAsRecorded) {
    for (const Case& c : GetParam().cases) replay(c);
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenRuns, testing::ValuesIn(case_list().groups),
                         [](const testing::TestParamInfo<Group>& p) { return p.param.name; });

TEST(GoldenCorpus, EveryCaseHasOneRecordingAndNoMore) {
    const CaseList& list = case_list();
    EXPECT_EQ(list.error, "");
    ASSERT_FALSE(list.groups.empty());
    if (recording()) return;
    std::set<std::string> names;
    for (const Group& g : list.groups)
        for (const Case& c : g.cases) names.insert(c.name + ".txt");
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(source_path("tests/data/golden/expected")))
        files.insert(e.path().filename().string());
    std::vector<std::string> missing, stray;
    std::set_difference(names.begin(), names.end(), files.begin(), files.end(), std::back_inserter(missing));
    std::set_difference(files.begin(), files.end(), names.begin(), names.end(), std::back_inserter(stray));
    EXPECT_EQ(missing, std::vector<std::string>{}) << "cases without a recording";
    EXPECT_EQ(stray, std::vector<std::string>{}) << "recordings without a case";
}

}  // namespace
