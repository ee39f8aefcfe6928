// velmora-stations: the leave-one-out against a copy of the file without the
// station's line, the check's findings, the summary's figures, the
// conversions and the program's exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "engine/engine.hpp"
#include "engine/workers.hpp"
#include "fixtures.hpp"
#include "points/points.hpp"
#include "run_program.hpp"
#include "stationtool/stationtool.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::source_path;
using testing_support::TempDir;
using testing_support::write_file;

std::vector<std::string> lines_of(const std::string& bytes) {
    std::vector<std::string> lines;
    std::istringstream in(bytes);
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    return lines;
}

// The file without line `skip` (from 0).
std::string without(const std::vector<std::string>& lines, std::size_t skip) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (i != skip) out += lines[i];
    return out;
}

engine::Answers answers(std::int32_t n) {
    engine::Answers a;
    a.nsupa = n;
    return a;
}

// The prediction at station k's position from the set, without it, and from
// a copy of the file without its line, the same in every double and pass.
void expect_same_as_copy(const std::string& bytes, std::size_t k, std::int32_t n, engine::Index index) {
    TempDir dir;
    const auto lines = lines_of(bytes);
    write_file(dir / "all.in", bytes);
    write_file(dir / "copy.in", without(lines, k));
    const engine::StationSet all = engine::read_station_set((dir / "all.in").string(), index);
    const engine::StationSet copy = engine::read_station_set((dir / "copy.in").string(), index);
    auto carry = std::make_unique<engine::Carry>(), copy_carry = std::make_unique<engine::Carry>();
    const auto got = std::make_unique<engine::Result>(
        engine::compute_left_out(all, static_cast<std::int32_t>(k), answers(n), *carry));
    const stations::Station s = stations::station(all, static_cast<std::int32_t>(k));
    const auto want = std::make_unique<engine::Result>(engine::compute_at(copy, engine::degree_point(s.lat, s.lon), answers(n)));
    SCOPED_TRACE("station " + std::to_string(k));
    EXPECT_EQ(got->end, want->end);
    EXPECT_EQ(got->load.passes, want->load.passes);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got->load.dp), std::bit_cast<std::uint64_t>(want->load.dp));
    EXPECT_EQ(got->load.ninp, want->load.ninp);
    if (want->end != engine::End::complete) return;
    EXPECT_EQ(got->search.nsup, want->search.nsup);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got->solution.zo), std::bit_cast<std::uint64_t>(want->solution.zo));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got->solution.so), std::bit_cast<std::uint64_t>(want->solution.so));
}

// A cluster of `size` stations round 52 N 5 E, 0.002 degree apart, and 100
// stations far from it, at 53.5 N and beyond.
std::string cluster_file(int size) {
    std::string bytes;
    for (int i = 0; i < size; ++i) bytes += fixtures::station_line(20000 + (i / 30) * 20, 50000 + (i % 30) * 20, 30000 + i, "C" + std::to_string(1000000 + i).substr(1));
    for (int i = 0; i < 100; ++i) bytes += fixtures::station_line(35000 + (i / 10) * 500, 40000 + (i % 10) * 500, 31000, "F" + std::to_string(1000000 + i).substr(1));
    return bytes;
}

// Where the station left out decides the window: 800 stations fill the first
// window and 799 do not; 65 load it and 64 make it grow.
TEST(LeaveOneOut, WindowCountsWithoutTheStation) {
    struct Case {
        int size;
        std::size_t station;
    };
    for (const Case c : {Case{800, 415}, Case{801, 0}, Case{65, 64}, Case{65, 3}}) {
        for (const engine::Index index : {engine::Index::grid, engine::Index::none}) {
            SCOPED_TRACE("cluster " + std::to_string(c.size) + (index == engine::Index::grid ? ", grid" : ", sweep"));
            expect_same_as_copy(cluster_file(c.size), c.station, 25, index);
        }
    }
    // The cases matter: with the station, the window's passes differ.
    TempDir dir;
    write_file(dir / "all.in", cluster_file(800));
    const engine::StationSet all = engine::read_station_set((dir / "all.in").string());
    const stations::Station s = stations::station(all, 415);
    auto carry = std::make_unique<engine::Carry>();
    const auto with = std::make_unique<engine::Result>(engine::compute_at(all, engine::degree_point(s.lat, s.lon), answers(25)));
    const auto left = std::make_unique<engine::Result>(engine::compute_left_out(all, 415, answers(25), *carry));
    EXPECT_NE(with->load.passes, left->load.passes);
}

TEST(LeaveOneOut, ExampleStationsAsOnACopy) {
    const std::string bytes = read_file(source_path("examples/velmora3.in"));
    for (const std::size_t k : {std::size_t{0}, std::size_t{1234}, std::size_t{2999}, std::size_t{4059}})
        for (const std::int32_t n : {1, 25, 50}) expect_same_as_copy(bytes, k, n, engine::Index::grid);
}

// velmora-batch on a copy of the file without the line, at the position as
// printed, height 0: the same texts as the residual CSV.
TEST(LeaveOneOut, ResidualRowsAreVelmoraBatchOnACopy) {
    TempDir dir;
    const std::string bytes = read_file(source_path("examples/velmora3.in"));
    write_file(dir / "velmora3.in", bytes);
    const auto r = run_program(VELMORA_STATIONS_EXE, {"crossval", "velmora3.in", "-n", "20", "-o", "res.csv", "-j", "2"}, dir.path(), "", 120);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    const auto rows = lines_of(read_file(dir / "res.csv"));
    ASSERT_EQ(rows[0], "code,lat,lon,anomaly,predicted,sd_predicted,residual,z,status\n");
    const auto lines = lines_of(bytes);
    for (const std::size_t k : {std::size_t{7}, std::size_t{2048}, std::size_t{4000}}) {
        std::vector<std::string> f;
        std::istringstream row(rows[k + 1]);
        for (std::string field; std::getline(row, field, ',');) f.push_back(field);
        ASSERT_EQ(f.size(), 9u);
        TempDir copy;
        write_file(copy / "velmora3.in", without(lines, k));
        write_file(copy / "p.csv", "x,y,h,n\n" + f[2] + "," + f[1] + ",0,20\n");
        const auto b = run_program(VELMORA_BATCH_EXE, {"p.csv", "--crs", "EPSG:4326"}, copy.path(), "", 60);
        ASSERT_EQ(b.status, 0) << b.err;
        const auto out = lines_of(b.out);
        std::vector<std::string> g;
        std::istringstream brow(out[1]);
        for (std::string field; std::getline(brow, field, ',');) g.push_back(field);
        EXPECT_EQ(g[9], f[4]) << "anomaly, station " << k;
        EXPECT_EQ(g[10], f[5]) << "sd_anomaly, station " << k;
        EXPECT_EQ(f[8], "ok\n");
        // residual = observed - predicted, from the texts.
        EXPECT_EQ(std::stod(f[6]), std::stod(f[3]) - std::stod(f[4]));
    }
}

// ---------------------------------------------------------------- summary

TEST(Summary, FiguresOfHandMadeRows) {
    // sd 0.4 and noise 0.3 give a difference sd of 0.5.
    EXPECT_DOUBLE_EQ(stationtool::difference_sd(0.4), 0.5);
    // A variance that is not positive counts as none.
    EXPECT_DOUBLE_EQ(stationtool::difference_sd(-0.01), 0.3);
    std::vector<stationtool::Row> rows;
    const std::array<double, 5> z = {0.5, -1.5, 2.5, 0.9, -3};
    for (std::size_t i = 0; i < z.size(); ++i)
        rows.push_back({static_cast<std::int32_t>(i), engine::End::complete, 0, 0.4, z[i] / 2, z[i]});
    rows.push_back({5, engine::End::radius, 0, 0, 0, 0});
    const stationtool::Summary s = stationtool::summarise(rows);
    EXPECT_EQ(s.stations, 6);
    EXPECT_EQ(s.predicted, 5);
    EXPECT_DOUBLE_EQ(s.mean, (0.25 - 0.75 + 1.25 + 0.45 - 1.5) / 5);
    EXPECT_DOUBLE_EQ(s.rms, std::sqrt((0.0625 + 0.5625 + 1.5625 + 0.2025 + 2.25) / 5));
    EXPECT_DOUBLE_EQ(s.within_1, 2.0 / 5);
    EXPECT_DOUBLE_EQ(s.within_2, 3.0 / 5);
    EXPECT_EQ(s.suspects, (std::vector<std::int32_t>{4, 2, 1, 3, 0}));
    EXPECT_EQ(s.not_predicted.at(points::status_code(engine::End::radius)), 1);
}

// ------------------------------------------------------------------ check

// The check of a file with its findings as they were handed over.
struct CheckRun {
    stationtool::Check check;
    std::vector<stationtool::Finding> findings;
};

CheckRun check_of(const fs::path& path) {
    CheckRun run;
    const auto got = stationtool::check_file(path.string(), stationtool::Area{50.75, 3.2, 53.7, 7.22, "the Netherlands"},
                                             [&](const stationtool::Finding& f) { run.findings.push_back(f); });
    EXPECT_TRUE(std::holds_alternative<stationtool::Check>(got));
    if (const auto* c = std::get_if<stationtool::Check>(&got)) run.check = *c;
    return run;
}

TEST(Check, FindsEachKind) {
    TempDir dir;
    using fixtures::station_line;
    write_file(dir / "s.in", station_line(20000, 50000, 30000, "A000001") +  // 1 clean
                                 station_line(20010, 50000, 30000, "A000001") +  // 2 code again
                                 station_line(20000, 50000, 31000, "A000003") +  // 3 position of 1, other anomaly
                                 "2x000 50000 30000A000004\n" +                   // 4 unreadable latitude
                                 station_line(-1000, 50000, 30000, "A000005") +  // 5 49.9 N: outside
                                 station_line(20020, 50000, 99999, "A000006") +  // 6 fill value
                                 "20000500003x000A000007\n");                   // 7 unreadable anomaly
    const CheckRun run = check_of(dir / "s.in");
    const stationtool::Check& c = run.check;
    using K = stationtool::Kind;
    std::vector<std::pair<std::int64_t, K>> got;
    for (const auto& f : run.findings) got.emplace_back(f.line, f.kind);
    const std::vector<std::pair<std::int64_t, K>> want = {
        {2, K::duplicate_code}, {3, K::same_position}, {4, K::unreadable}, {5, K::outside}, {6, K::fill_value}, {7, K::unreadable}};
    ASSERT_EQ(got, want);
    EXPECT_EQ(run.findings[0].text, "code 'A000001' also on line 1");
    EXPECT_EQ(run.findings[1].text, "same position as line 1, anomaly 0 mGal there, 1 mGal here");
    EXPECT_EQ(run.findings[2].text, "the latitude code (columns 1-5) is not a whole number; velmora reads no station from this line on");
    EXPECT_EQ(run.findings[5].text, "the anomaly code (columns 11-15) is not a whole number");
    EXPECT_EQ(c.findings, 6);
    EXPECT_EQ(c.records, 7);
    EXPECT_EQ(c.readable, 5);
    EXPECT_DOUBLE_EQ(c.lat_min, 49.9);
    EXPECT_DOUBLE_EQ(c.lat_max, 52.002);
    EXPECT_DOUBLE_EQ(c.anomaly_max, 69.999);
}

// A record is 22 columns (I5 I5 I5 A7); velmora reads the columns a shorter
// one lacks as blanks, so a record cut short still reads as a station.
TEST(Check, ShortRecords) {
    struct Case {
        std::string record;  // without its line end
        std::size_t ends_at; // 0: not short
    };
    const std::vector<Case> cases = {{"2000050000300000A00001", 0},
                                     {"2001050000300000A00002  more", 0},  // what follows column 22 is never read
                                     {"200205000031000A2", 17},            // the code's blanks cut off
                                     {"200305000030000", 15},              // no code
                                     {"20040500003", 11}};                 // the last, with no line end
    std::string bytes;
    for (std::size_t i = 0; i < cases.size(); ++i) bytes += cases[i].record + (i + 1 < cases.size() ? "\n" : "");
    TempDir dir;
    write_file(dir / "s.in", bytes);
    const CheckRun run = check_of(dir / "s.in");
    std::vector<std::string> got, want;
    for (const auto& f : run.findings)
        if (f.kind == stationtool::Kind::short_record) got.push_back(std::to_string(f.line) + ": " + f.text);
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].ends_at != 0)
            want.push_back(std::to_string(i + 1) + ": the record ends at column " + std::to_string(cases[i].ends_at) +
                           " of 22 (I5 I5 I5 A7); velmora reads columns " + std::to_string(cases[i].ends_at + 1) +
                           "-22 as blanks");
    EXPECT_EQ(got, want);
    EXPECT_EQ(run.check.readable, 5);
    // "3" in column 11 and blanks after it: anomaly code 3, -29.997 mGal.
    EXPECT_DOUBLE_EQ(run.check.anomaly_min, 0.003 - 30);
}

TEST(Check, AreaIsTheRdGridsAreaOfUse) {
    // EPSG:28992's area of use starts at 50.75 N and ends at 7.22 E (the EPSG
    // registry) and holds the example stations (50.76 to 53.44 N, 3.41 to
    // 7.20 E, examples/README.md).
    const stationtool::Area a = stationtool::compute_area();
    EXPECT_NEAR(a.south, 50.75, 0.01);
    EXPECT_NEAR(a.east, 7.22, 0.01);
    EXPECT_LT(a.west, 3.4);
    EXPECT_GT(a.north, 53.4);
}

TEST(Program, ExitStatuses) {
    TempDir dir;
    write_file(dir / "clean.in", read_file(source_path("examples/velmora3.in")));
    write_file(dir / "twice.in", fixtures::station_line(20000, 50000) + fixtures::station_line(20000, 50000));
    write_file(dir / "empty.in", "");
    // An output that is the input under another name.
    fs::create_hard_link(dir / "clean.in", dir / "linked.gpkg");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    for (const Case& c : {Case{{"check", "clean.in"}, 0}, Case{{"check", "twice.in"}, 1}, Case{{"check", "none.in"}, 2},
                          Case{{"check", "--csv", "twice.in"}, 1}, Case{{"crossval", "none.in"}, 2},
                          Case{{"check", "empty.in"}, 2}, Case{{"crossval", "empty.in"}, 2},
                          Case{{"crossval", "clean.in", "-o", "clean.in"}, 2}, Case{{"convert", "clean.in", "clean.in"}, 2},
                          Case{{"convert", "clean.in", "linked.gpkg"}, 2},
                          Case{{"--version"}, 0}}) {
        const auto r = run_program(VELMORA_STATIONS_EXE, c.args, dir.path(), "", 60);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << ": " << r.err;
    }
    const auto csv = run_program(VELMORA_STATIONS_EXE, {"check", "--csv", "twice.in"}, dir.path(), "", 60);
    EXPECT_EQ(csv.out, "line,kind,message\n2,duplicate code,code 'ABCDEFG' also on line 1\n"
                       "2,same position,\"same position as line 1, the same anomaly\"\n");
    // The station file is never overwritten.
    EXPECT_EQ(read_file(dir / "clean.in"), read_file(source_path("examples/velmora3.in")));
}

// ---------------------------------------------------------------- convert

TEST(Convert, RoundTripsGiveTheSameBytes) {
    TempDir dir;
    const std::string bytes = read_file(source_path("examples/velmora3.in"));
    write_file(dir / "velmora3.in", bytes);
    for (const std::string name : {"s.gpkg", "s.geojson", "s.csv", "s.shp"}) {
        const auto there = run_program(VELMORA_STATIONS_EXE, {"convert", "velmora3.in", name}, dir.path(), "", 60);
        ASSERT_EQ(there.status, 0) << name << ": " << there.err;
        const auto back = run_program(VELMORA_STATIONS_EXE, {"convert", name, "back.in"}, dir.path(), "", 60);
        ASSERT_EQ(back.status, 0) << name << ": " << back.err;
        EXPECT_TRUE(read_file(dir / "back.in") == bytes) << name;
    }
}

TEST(Convert, RefusesWhatDoesNotFit) {
    TempDir dir;
    const auto feature = [](const std::string& code, const std::string& anomaly, const std::string& lon, const std::string& lat) {
        return R"({"type":"Feature","properties":{"code":")" + code + R"(","anomaly":)" + anomaly +
               R"(},"geometry":{"type":"Point","coordinates":[)" + lon + "," + lat + "]}}";
    };
    struct Case {
        std::string second;  // the second feature
        std::string message;
    };
    for (const Case& c : {Case{feature("B1", "1.0005", "5.1", "52.1"), "feature 2 (FID 1): anomaly 1.0005 does not fit"},
                          Case{feature("B1", "1", "5.12345", "52.1"), "feature 2 (FID 1): longitude 5.12345 does not fit"},
                          Case{feature("B1", "1", "5.1", "48"), "feature 2 (FID 1): latitude 48 does not fit"},
                          Case{feature("B1234567", "1", "5.1", "52.1"), "feature 2 (FID 1): code 'B1234567' is longer than 7"}}) {
        write_file(dir / "in.geojson", R"({"type":"FeatureCollection","features":[)" + feature("A1", "-2.5", "5", "52") +
                                           "," + c.second + "]}");
        const auto r = run_program(VELMORA_STATIONS_EXE, {"convert", "in.geojson", "out.in"}, dir.path(), "", 60);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.in"));
    }
    // A layer in another CRS.
    write_file(dir / "in.geojson", R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::28992"}},"features":[)" +
                                       feature("A1", "1", "155000", "463000") + "]}");
    const auto rd = run_program(VELMORA_STATIONS_EXE, {"convert", "in.geojson", "out.in"}, dir.path(), "", 60);
    EXPECT_EQ(rd.status, 2);
    EXPECT_NE(rd.err.find("not in EPSG:4326"), std::string::npos) << rd.err;
    // Other field names, and a code shorter than seven characters padded.
    write_file(dir / "in.geojson", R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"naam":"A1","g":-2.5},)"
                                   R"("geometry":{"type":"Point","coordinates":[5.0001,52]}}]})");
    const auto r = run_program(VELMORA_STATIONS_EXE, {"convert", "in.geojson", "out.in", "--field", "code=naam", "--field", "anomaly=g"}, dir.path(), "", 60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out.in"), fixtures::station_line(20000, 50001, 27500, "A1     "));
}

std::string feature_collection(const std::vector<std::string>& codes, const std::string& anomaly = "1") {
    std::string json = R"({"type":"FeatureCollection","features":[)";
    for (std::size_t i = 0; i < codes.size(); ++i)
        json += (i == 0 ? "" : ",") + std::string(R"({"type":"Feature","properties":{"code":")") + codes[i] +
                R"(","anomaly":)" + anomaly + R"(},"geometry":{"type":"Point","coordinates":[5,52]}})";
    return json + "]}";
}

bool stage_left(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp")) return true;
    }
    return false;
}

// A code must come back from velmora3.in as the same station: a line end
// would start another record, a NUL cuts the text short in GDAL.
TEST(Convert, RefusesCodesThatWouldNotReadBack) {
    struct Case {
        std::string code;     // as JSON writes it, the second feature's
        std::string message;  // empty: converted
    };
    const std::vector<Case> cases = {
        {R"(A\n21234)", "feature 2 (FID 1): code holds a control character (0x0A) at character 2"},
        {R"(A\r2)", "feature 2 (FID 1): code holds a control character (0x0D) at character 2"},
        {R"(AB\t2)", "feature 2 (FID 1): code holds a control character (0x09) at character 3"},
        {R"(A\u007f2)", "feature 2 (FID 1): code holds a control character (0x7F) at character 2"},
        {R"(\u001b2)", "feature 2 (FID 1): code holds a control character (0x1B) at character 1"},
        {R"(A\u00002)", "a text holds a NUL character"},
        {R"(ABCDEFGH)", "feature 2 (FID 1): code 'ABCDEFGH' is longer than 7 characters"},
        {R"(A\\u0000)", ""},  // a backslash and "u0000": seven characters, no NUL
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        write_file(dir / "in.geojson", feature_collection({"A1", c.code}));
        const auto r = run_program(VELMORA_STATIONS_EXE, {"convert", "in.geojson", "out.in"}, dir.path(), "", 60);
        EXPECT_FALSE(stage_left(dir.path()));
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir / "out.in"), fixtures::station_line(20000, 50000, 31000, "A1     ") +
                                                     fixtures::station_line(20000, 50000, 31000, "A\\u0000"));
            fs::remove(dir / "out.in");
            continue;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.in"));
    }
    // The other way: a station file's code with a control character.
    for (const char ch : {'\t', '\x7f', '\x01'}) {
        write_file(dir / "s.in", fixtures::station_line(20000, 50000) + fixtures::station_line(20010, 50000, 30000, std::string("AB") + ch + "DEFG"));
        const auto r = run_program(VELMORA_STATIONS_EXE, {"convert", "s.in", "out.geojson"}, dir.path(), "", 60);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("line 2: code holds a control character"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.geojson"));
        EXPECT_FALSE(stage_left(dir.path()));
    }
}

// Names the output cannot hold, or that make the two fields one, are refused
// before the input is looked at: here it does not exist.
TEST(Convert, RefusesFieldNamesThatWouldNotReadBack) {
    struct Case {
        std::vector<std::string> fields;
        std::string in, out, message;
    };
    const std::vector<Case> cases = {
        {{"code=anomaly"}, "none.in", "o.gpkg", "code and anomaly must be two fields, not both 'anomaly'"},
        {{"anomaly=Code"}, "none.in", "o.geojson", "not both 'code'"},
        {{"code=x", "anomaly=x"}, "none.geojson", "o.in", "not both 'x'"},
        {{"code= "}, "none.in", "o.gpkg", "--field code= : a blank name"},
        {{"anomaly= g"}, "none.geojson", "o.in", "--field anomaly= g: blanks at its ends"},
        {{"anomaly=anomaly_mg1"}, "none.in", "o.shp", "a Shapefile cuts field names to 10 characters"},
        {{"code=LAT"}, "none.in", "o.csv", "the CSV keeps the position in its columns lon and lat"},
        {{"code=fid"}, "none.in", "o.gpkg", "a GeoPackage layer has a column of that name of its own"},
        {{"anomaly=geom"}, "none.in", "o.gpkg", "a GeoPackage layer has a column of that name of its own"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"convert", c.in, c.out};
        for (const std::string& f : c.fields) args.insert(args.end(), {"--field", f});
        const auto r = run_program(VELMORA_STATIONS_EXE, args, dir.path(), "", 60);
        EXPECT_EQ(r.status, 2) << c.fields[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.fields[0];
    }
    // Ten characters a Shapefile holds: there and back the same bytes.
    const std::string bytes = fixtures::station_line(20000, 50000, 31000, "A1     ") + fixtures::station_line(20001, 50002, 29999);
    write_file(dir / "s.in", bytes);
    const auto there = run_program(VELMORA_STATIONS_EXE, {"convert", "s.in", "o.shp", "--field", "anomaly=anomaly_mg"}, dir.path(), "", 60);
    ASSERT_EQ(there.status, 0) << there.err;
    const auto back = run_program(VELMORA_STATIONS_EXE, {"convert", "o.shp", "b.in", "--field", "anomaly=anomaly_mg"}, dir.path(), "", 60);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(read_file(dir / "b.in"), bytes);
}

TEST(Convert, RefusesAnomaliesThatAreNoNumbersAndLayersWithoutFields) {
    TempDir dir;
    write_file(dir / "in.geojson", feature_collection({"A1", "B1"}, "true"));
    const auto boolean = run_program(VELMORA_STATIONS_EXE, {"convert", "in.geojson", "out.in"}, dir.path(), "", 60);
    EXPECT_EQ(boolean.status, 2);
    EXPECT_NE(boolean.err.find("field anomaly holds true or false, not numbers"), std::string::npos) << boolean.err;
    EXPECT_FALSE(fs::exists(dir / "out.in"));
    // A Shapefile without its .dbf: GDAL reads the points and no fields.
    write_file(dir / "s.in", fixtures::station_line(20000, 50000));
    ASSERT_EQ(run_program(VELMORA_STATIONS_EXE, {"convert", "s.in", "s.shp"}, dir.path(), "", 60).status, 0);
    fs::remove(dir / "s.dbf");
    const auto no_dbf = run_program(VELMORA_STATIONS_EXE, {"convert", "s.shp", "out.in"}, dir.path(), "", 60);
    EXPECT_EQ(no_dbf.status, 2);
    EXPECT_NE(no_dbf.err.find("the layer has no fields at all (a Shapefile keeps them in the .dbf"), std::string::npos) << no_dbf.err;
    EXPECT_FALSE(fs::exists(dir / "out.in"));
}

// ------------------------------------------------------- large files

// Runs velmora-stations in `dir`, standard output to /dev/null and standard
// error to err.txt there: its exit status and its peak resident set (kB).
std::pair<int, long> run_measured(const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> all = {VELMORA_STATIONS_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err = (dir / "err.txt").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR), e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null < 0 || e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::dup2(null, 0), ::dup2(null, 1), ::dup2(e, 2);
        ::alarm(120);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage use{};
    if (pid < 0 || ::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status)) return {-1, 0};
    return {WEXITSTATUS(status), use.ru_maxrss};
}

// The check hands each finding on and keeps none: a file of 400,000 copies of
// one line (799,998 findings) takes no more memory than one of 2,000.
TEST(Check, FindingsTakeNoMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory hides the run's";
#endif
    TempDir dir;
    const std::string line = fixtures::station_line(20000, 50000);
    std::string big;
    for (int i = 0; i < 400000; ++i) big += line;
    write_file(dir / "small.in", big.substr(0, 2000 * line.size()));
    write_file(dir / "big.in", big);
    const auto [small_status, small_kb] = run_measured({"check", "--csv", "small.in"}, dir.path());
    EXPECT_EQ(small_status, 1);
    const auto [big_status, big_kb] = run_measured({"check", "--csv", "big.in"}, dir.path());
    EXPECT_EQ(big_status, 1);
    EXPECT_NE(read_file(dir / "err.txt").find("400000 records, 400000 readable;"), std::string::npos);
    EXPECT_NE(read_file(dir / "err.txt").find("; 799998 findings"), std::string::npos);
    // The findings' texts alone are over 60 MB.
    EXPECT_LT(big_kb - small_kb, 16 * 1024) << small_kb << " kB for 2,000 lines, " << big_kb << " kB for 400,000";
}

// n stations, every code and position its own, in the area.
std::string many_stations(int n) {
    std::string bytes(static_cast<std::size_t>(n) * 23, ' ');
    char line[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "%5d%5d%5d%07d\n", 5000 + i / 2000, 35000 + i % 2000, 30000 + i % 1000, i);
        std::memcpy(bytes.data() + static_cast<std::size_t>(i) * 23, line, 23);
    }
    return bytes;
}

bool has_open(pid_t pid, const fs::path& file) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (fs::read_symlink(e.path(), ec) == file) return true;
    return false;
}

// Polls `ready` every millisecond, up to a minute.
template <typename Ready>
bool wait_for(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// SIGTERM once the work has begun: the run ends by the signal at once, says
// nothing of a result, and leaves the older output as it was.
TEST(Program, SigtermStopsCheckAndConvert) {
    TempDir dir;
    write_file(dir / "big.in", many_stations(2000000));
    write_file(dir / "out.gpkg", "older");
    struct Case {
        std::vector<std::string> args;
        std::string began;   // what shows the work has begun
        std::string result;  // what a finished run says on standard error
    };
    const std::string big = (dir / "big.in").string(), out = (dir / "out.gpkg").string();
    for (const Case& c : {Case{{"convert", big, out}, "stage", "stations written"},
                          Case{{"check", "--csv", big}, "open", "records,"}}) {
        SCOPED_TRACE(c.args[0]);
        testing_support::Background run(VELMORA_STATIONS_EXE, c.args, 120);
        ASSERT_TRUE(wait_for([&] { return c.began == "stage" ? stage_left(dir.path()) : has_open(run.pid(), dir / "big.in"); }));
        const auto sent = std::chrono::steady_clock::now();
        run.signal(SIGTERM);
        const testing_support::RunResult r = run.wait();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        std::cout << "velmora-stations " << c.args[0] << ": ended " << seconds * 1000 << " ms after SIGTERM\n";
        EXPECT_EQ(r.signal, SIGTERM);
        EXPECT_LT(seconds, 5.0);
        EXPECT_EQ(run.read_rest().find(c.result), std::string::npos);
        EXPECT_EQ(read_file(dir / "out.gpkg"), "older");
        EXPECT_FALSE(stage_left(dir.path()));
    }
}

// The map is written, and the summary ranks the suspects as the map numbers
// them: 1 the largest |z|, here the station whose anomaly is 5 mGal off its
// neighbours' (line 46 of a cluster whose anomalies differ by 0.001 mGal), then
// |z| falling with the rank.
TEST(Map, WritesAPngAndRanksTheSuspects) {
    TempDir dir;
    std::string stations = cluster_file(120);
    const std::size_t length = stations.find('\n') + 1;
    stations.replace(45 * length, length, fixtures::station_line(20000 + 20, 50000 + 15 * 20, 30045 + 5000, "C000045"));
    write_file(dir / "s.in", stations);
    const auto r = run_program(VELMORA_STATIONS_EXE, {"crossval", "s.in", "--png", "m.png"}, dir.path(), "", 60);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    EXPECT_EQ(read_file(dir / "m.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    const std::vector<std::string> out = lines_of(r.out);
    const auto header = std::find(out.begin(), out.end(),
                                  "rank     line  code         lat       lon    anomaly  predicted   residual        z\n");
    ASSERT_NE(header, out.end()) << r.out;
    ASSERT_EQ(out.end() - header - 1, 20);
    double previous = std::numeric_limits<double>::infinity();
    for (int rank = 1; rank <= 20; ++rank) {
        std::istringstream row(header[rank]);
        int shown = 0, line = 0;
        std::string code;
        double lat, lon, anomaly, predicted, residual, z;
        row >> shown >> line >> code >> lat >> lon >> anomaly >> predicted >> residual >> z;
        EXPECT_EQ(shown, rank) << header[rank];
        EXPECT_LE(std::fabs(z), previous) << header[rank];
        previous = std::fabs(z);
        if (rank == 1) {
            EXPECT_EQ(line, 46);
            EXPECT_EQ(code, "C000045");
        }
    }
}

}  // namespace
