// The engine as a value: every early end, the example sheet, and calls at once
// on one station set.
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fixtures.hpp"
#include "report/report.hpp"
#include "run_program.hpp"

namespace {

using testing_support::read_file;
using testing_support::source_path;
using testing_support::TempDir;
using testing_support::write_file;

using fixtures::station_line;

// A station file of `bytes` read into a set.
engine::StationSet set_of(const std::string& bytes) {
    TempDir dir;
    write_file(dir / "velmora3.in", bytes);
    return engine::read_station_set((dir / "velmora3.in").string());
}

engine::Answers answers(double rdx, double rdy, std::int32_t nsupa = 5) {
    engine::Answers a;
    a.rdx = rdx;
    a.rdy = rdy;
    a.hnap = 1.25;
    a.sh = 0.05;
    a.nsupa = nsupa;
    return a;
}

// 100 stations in a 10 x 10 block of 0.001 degree round 52 N 5 E.
std::string block() {
    std::string s;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) s += station_line(20000 + 10 * (i - 5), 50000 + 10 * (j - 5));
    return s;
}

const engine::StationSet& example_set() {
    static const engine::StationSet set =
        engine::read_station_set(source_path("tests/data/example-sheet/velmora3.in").string());
    return set;
}

engine::Answers example_answers() {
    engine::Answers a = answers(121000, 487000, 25);
    a.stropd = engine::make_text("waterschap, peilmerk 24");
    a.strrek = engine::make_text("afdeling landmeten");
    return a;
}

TEST(Engine, EveryEarlyEndAsAValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::string bad_far = block();
    bad_far += "99x99" + station_line(0, 0).substr(5);  // far outside the window, still reached by every pass
    std::string eight_hundred;
    for (int k = 0; k < 800; ++k) eight_hundred += station_line(20000, 50000);
    std::string far_away;  // 70 stations some 3 degrees from the point: the window grows to them
    for (int k = 0; k < 70; ++k) far_away += station_line(45000 + k, 80000 + k);
    struct Case {
        const char* name;
        engine::StationSet set;
        engine::Answers a;
        engine::End end;
        std::string_view message;
    };
    const Case cases[] = {
        {"NaN position: the set is not looked at", engine::StationSet{}, answers(nan, nan),
         engine::End::position_invalid, "  positie van het punt is ongeldig "},
        {"file not opened", engine::StationSet{}, answers(52, 5), engine::End::open_failed,
         "  fout bij openen file velmora3.in "},
        {"unreadable record after the kept ones", set_of(bad_far), answers(52, 5), engine::End::read_failed,
         "  fout bij lezen van file velmora3.in "},
        {"64 stations in all", set_of(block().substr(0, 64 * 23)), answers(52, 5), engine::End::too_few,
         "  te weinig punten in file velmora3.in "},
        {"800 stations on the point: the window shrinks to nothing and repeats", set_of(eight_hundred),
         answers(52, 5), engine::End::alternating, "  zoekvenster blijft wisselen, geen 65 tot 799 punten "},
        {"every station 3 degrees away: the radius passes 1 degree", set_of(far_away), answers(52, 5),
         engine::End::radius, " rp >>> "},
        {"the block round the point: complete", set_of(block()), answers(52, 5), engine::End::complete, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const engine::Result r = engine::compute(c.set, c.a);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(engine::message(r.end), c.message);
    }
}

// What a front end shows for a station file: the failure or the warning in
// the words README gives for velmora-batch.
TEST(Engine, StationFileWithItsWarningOrWhyNot) {
    TempDir dir;
    write_file(dir / "good.in", block());
    write_file(dir / "damaged.in", block() + "12345ABCDE\n" + station_line(20000, 50000));
    const std::string good = (dir / "good.in").string(), damaged = (dir / "damaged.in").string(),
                      none = (dir / "none.in").string();
    struct Case {
        std::string path;
        std::string failure;                 // empty: loaded
        std::optional<std::string> warning;
        std::int32_t stations = 0;
    };
    const Case cases[] = {
        {good, "", std::nullopt, 100},
        {damaged, "",
         damaged + ": line 101 cannot be read; points whose station window reaches it get status "
                   "'fout bij lezen van file velmora3.in'",
         100},
        {none, "cannot open the station file " + none + ": No such file or directory", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto loaded = engine::load_station_file(c.path);
        if (!c.failure.empty()) {
            ASSERT_TRUE(std::holds_alternative<outcome::Problem>(loaded));
            EXPECT_EQ(std::get<outcome::Problem>(loaded).text, c.failure);
            EXPECT_EQ(std::get<outcome::Problem>(loaded).subject, c.path);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<engine::StationFile>(loaded)) << std::get<outcome::Problem>(loaded).text;
        const engine::StationFile& f = std::get<engine::StationFile>(loaded);
        EXPECT_EQ(f.warning, c.warning);
        EXPECT_EQ(f.set.size(), c.stations);
    }
}

TEST(Engine, ExampleSheetByteForByte) {
    const engine::Answers a = example_answers();
    const engine::Result r = engine::compute(example_set(), a);
    ASSERT_EQ(r.end, engine::End::complete);
    EXPECT_TRUE(r.point.grid);
    EXPECT_EQ(r.search.nsup, 25);
    EXPECT_EQ(report::sheet(r, a, engine::make_stamp(17, 11, 2024, 14, 30)),
              read_file(source_path("tests/data/example-sheet/expected-velmora.out")));
}

TEST(Engine, LatitudeLongitudeInputIsTakenAsEntered) {
    const engine::Point p = engine::locate(52.1, 5.3);
    EXPECT_FALSE(p.grid);
    EXPECT_EQ(p.phi, 52.1);
    EXPECT_EQ(p.lab, 5.3);
    EXPECT_EQ(p.rdx, -1);
    EXPECT_EQ(p.rdy, -1);
}

// Every figure of two results, bit for bit.
void expect_same(const engine::Result& x, const engine::Result& y) {
    ASSERT_EQ(x.end, y.end);
    EXPECT_EQ(x.load.passes, y.load.passes);
    EXPECT_EQ(x.load.ninp, y.load.ninp);
    ASSERT_EQ(x.search.nsup, y.search.nsup);
    // The same stations, by their codes: a result from compute_next numbers
    // them in its smaller table.
    for (std::int32_t i = 0; i < x.search.nsup; ++i) {
        EXPECT_EQ(engine::station_code(x, x.search.isup[static_cast<std::size_t>(i)]),
                  engine::station_code(y, y.search.isup[static_cast<std::size_t>(i)]));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(x.search.psup[static_cast<std::size_t>(i)]),
                  std::bit_cast<std::uint64_t>(y.search.psup[static_cast<std::size_t>(i)]));
    }
    EXPECT_EQ(engine::nearest_code(x), engine::nearest_code(y));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(x.solution.zo), std::bit_cast<std::uint64_t>(y.solution.zo));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(x.solution.so), std::bit_cast<std::uint64_t>(y.solution.so));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(x.gravity.synthesis.zw), std::bit_cast<std::uint64_t>(y.gravity.synthesis.zw));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(x.gravity.synthesis.st), std::bit_cast<std::uint64_t>(y.gravity.synthesis.st));
}

// Calls at once on one station set give what the same calls give one after
// another (the suite's ThreadSanitizer build runs this too).
TEST(EngineThreads, CallsAtOnceOnOneSetAgreeWithCallsInTurn) {
    const engine::StationSet set = engine::read_station_set(source_path("examples/velmora3.in").string());
    std::vector<engine::Answers> points;
    for (int k = 0; k < 24; ++k) {
        points.push_back(answers(100000 + 5000.0 * k, 400000 + 7000.0 * k, 1 + 2 * k));  // RD
        points.push_back(answers(51.0 + 0.1 * k, 4.0 + 0.12 * k, 50 - k));                // latitude/longitude
    }
    std::vector<engine::Result> alone;
    for (const engine::Answers& a : points) alone.push_back(engine::compute(set, a));
    std::vector<engine::Result> together(points.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t k = t; k < points.size(); k += 4) together[k] = engine::compute(set, points[k]);
        });
    for (std::thread& t : threads) t.join();
    for (std::size_t k = 0; k < points.size(); ++k) {
        SCOPED_TRACE(k);
        expect_same(alone[k], together[k]);
    }
}

// About 4000 stations spread over 0.8 by 1.2 degrees round 52.2 N 5.4 E: the
// first window holds more than 800, so loads shrink it over several passes.
std::string dense() {
    std::string s;
    std::uint32_t r = 12345;
    const auto next = [&r](int range) {
        r = r * 1664525u + 1013904223u;
        return static_cast<int>((r >> 8) % static_cast<std::uint32_t>(range));
    };
    for (int k = 0; k < 4000; ++k) s += station_line(18000 + next(8000), 48000 + next(12000), 25000 + next(10000));
    return s;
}

// Along rows of points 100 m or 0.001 degree apart, each result with the work
// carried from the points before is the fresh one, bit for bit: inland, out to
// sea where the radius passes 1 degree, where the window shrinks several
// times, and over a block of rows whose support sets come back from the row
// before. The kept inverse is taken on the way.
TEST(EngineCarry, RowsOfPointsGiveTheDoublesOfFreshComputations) {
    const engine::StationSet example = engine::read_station_set(source_path("examples/velmora3.in").string());
    const engine::StationSet crowded = set_of(dense());
    struct Row {
        const char* name;
        const engine::StationSet& set;
        bool grid;
        double x0, y0, dx, dy;
        std::int32_t n;
        int wrap = 400;  // points a row; the next row starts 100 m or 0.001 degree to the south
    };
    const Row rows[] = {
        {"Amersfoort, RD", example, true, 150000, 463000, 100, 0, 25},
        {"out to sea, degrees", example, false, 53.0, 4.0, 0, -0.004, 10},
        {"crowded, RD", crowded, true, 140000, 460000, 100, 30, 40},
        {"a block of 20 rows, RD", example, true, 120000, 480000, 100, 0, 25, 20},
        {"a block of 20 rows, degrees", example, false, 52.3, 5.0, 0, 0.0015, 15, 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto carry = std::make_unique<engine::Carry>();
        int kept_inverse = 0, ends = 0;
        collocation::Inverse before;
        bool inverted = false;
        for (int k = 0; k < 400; ++k) {
            const int along = k % row.wrap, down = k / row.wrap;
            const double south = row.grid ? -100.0 * down : -0.001 * down;
            const double x = row.x0 + row.dx * along + (row.grid ? 0 : south), y = row.y0 + row.dy * along + (row.grid ? south : 0);
            const engine::Point p = row.grid ? engine::rd_point(x, y) : engine::degree_point(x, y);
            engine::Answers a = answers(0, 0, row.n);
            const engine::Result fresh = engine::compute_at(row.set, p, a);
            const engine::Result carried = engine::compute_next(row.set, p, a, *carry);
            SCOPED_TRACE(k);
            expect_same(fresh, carried);
            ends += fresh.end != engine::End::complete;
            if (!fresh.searched()) continue;
            kept_inverse += inverted && collocation::same_support(before, fresh.load.table, fresh.search);
            collocation::invert(fresh.load.table, fresh.search, before);
            inverted = true;
        }
        EXPECT_GT(kept_inverse, 0);
        if (std::string_view(row.name).starts_with("out to sea")) {
            EXPECT_GT(ends, 0);
        }
    }
}

}  // namespace
