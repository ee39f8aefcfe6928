// velmora-stations: the leave-one-out against a copy of the file without the
// station's line, the check's findings, the summary's figures, the
// conversions and the program's exit statuses.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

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
    const auto checked = stationtool::check_file((dir / "s.in").string(), stationtool::Area{50.75, 3.2, 53.7, 7.22});
    ASSERT_TRUE(std::holds_alternative<stationtool::Check>(checked));
    const auto& c = std::get<stationtool::Check>(checked);
    using K = stationtool::Kind;
    std::vector<std::pair<std::int64_t, K>> got;
    for (const auto& f : c.findings) got.emplace_back(f.line, f.kind);
    const std::vector<std::pair<std::int64_t, K>> want = {
        {2, K::duplicate_code}, {3, K::same_position}, {4, K::unreadable}, {5, K::outside}, {6, K::fill_value}, {7, K::unreadable}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(c.findings[0].text, "code 'A000001' also on line 1");
    EXPECT_EQ(c.findings[1].text, "same position as line 1, anomaly 0 mGal there, 1 mGal here");
    EXPECT_EQ(c.findings[2].text, "the latitude code (columns 1-5) is not a whole number; velmora reads no station from this line on");
    EXPECT_EQ(c.findings[5].text, "the anomaly code (columns 11-15) is not a whole number");
    EXPECT_EQ(c.records, 7);
    EXPECT_EQ(c.readable, 5);
    EXPECT_DOUBLE_EQ(c.lat_min, 49.9);
    EXPECT_DOUBLE_EQ(c.lat_max, 52.002);
    EXPECT_DOUBLE_EQ(c.anomaly_max, 69.999);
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
    // An output that is the input under another name.
    fs::create_hard_link(dir / "clean.in", dir / "linked.gpkg");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    for (const Case& c : {Case{{"check", "clean.in"}, 0}, Case{{"check", "twice.in"}, 1}, Case{{"check", "none.in"}, 2},
                          Case{{"check", "--csv", "twice.in"}, 1}, Case{{"crossval", "none.in"}, 2},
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
    for (const Case& c : {Case{feature("B1", "1.0005", "5.1", "52.1"), "feature 2: anomaly 1.0005 does not fit"},
                          Case{feature("B1", "1", "5.12345", "52.1"), "feature 2: longitude 5.12345 does not fit"},
                          Case{feature("B1", "1", "5.1", "48"), "feature 2: latitude 48 does not fit"},
                          Case{feature("B1234567", "1", "5.1", "52.1"), "feature 2: code 'B1234567' is longer than 7"}}) {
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

TEST(Map, WritesAPng) {
    TempDir dir;
    write_file(dir / "s.in", cluster_file(120));
    const auto r = run_program(VELMORA_STATIONS_EXE, {"crossval", "s.in", "--png", "m.png"}, dir.path(), "", 60);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    EXPECT_EQ(read_file(dir / "m.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
