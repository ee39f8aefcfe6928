#include "stations/stations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "geodesy/geodesy.hpp"
#include "fixtures.hpp"
#include "reference_window.hpp"
#include "report/report.hpp"
#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using stations::Load;
using stations::LoadEnd;
using stations::Pass;
using stations::PassEnd;
using stations::StationTable;
using testing_support::write_file;

std::string code_of(const StationTable& t, std::size_t k) { return {t.stat[k].begin(), t.stat[k].end()}; }

using fixtures::station_line;

std::string repeat(const std::string& line, int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += line;
    return s;
}

// The point of the load tests lies at 52 N 5 E: codes 20000 and 50000.
constexpr double phi = 52.0, lab = 5.0;
const std::string centre = station_line(20000, 50000);

// ------------------------------------------------------------- decoding

struct DecodeCase {
    const char* name;
    std::string record;
    double yi, xi, zi;  // degrees, degrees, mGal
    const char* stat;
};

// Each expected value is the decimal quotient of the integer codes; the
// correctly rounded division gives the double nearest to it, as the literal does.
TEST(DecodeRecord, FixedColumnFields) {
    const DecodeCase cases[] = {
        {"worked example", "212345123430500AB12345", 52.1234, 5.1234, 0.5, "0AB12345"},
        {"worked example: anomaly code 25000", "212345123425000AB12345", 52.1234, 5.1234, -5, "0AB12345"},
        {"line of 15 characters: code all blanks", "212345123430500", 52.1234, 5.1234, 0.5, "0       "},
        {"empty line: all fields 0", "", 50, 0, -30, "0       "},
        {"line ending inside the code field", "21234512343050012", 52.1234, 5.1234, 0.5, "012     "},
        {"blank inside a field is ignored", "212345 12330500AB12345", 52.1234, 0.5123, 0.5, "0AB12345"},
        {"blank fields read 0", "          30500AB12345", 50, 0, 0.5, "0AB12345"},
        {"signs before the digits", "-1234 +123-1000AB12345", 49.8766, 0.0123, -31, "0AB12345"},
        {"commas end fields early", "12,34,5,AB12345", 50.0012, 0.0034, -29.995, "0AB12345"},
        {"code field taken as it stands", "212345123430500 a,b- ", 52.1234, 5.1234, 0.5, "0 a,b-  "},
        {"characters after column 22 ignored", "212345123430500AB12345XYZ", 52.1234, 5.1234, 0.5, "0AB12345"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        StationTable t;
        ASSERT_TRUE(stations::decode_record(c.record, 3, t));
        EXPECT_EQ(t.yi[3], c.yi);
        EXPECT_EQ(t.xi[3], c.xi);
        EXPECT_EQ(t.zi[3], c.zi);
        EXPECT_EQ(t.si[3], 0.3);
        EXPECT_EQ(code_of(t, 3), c.stat);
    }
}

TEST(DecodeRecord, StrayCharacterInAnIntegerFieldIsUnreadable) {
    const std::string records[] = {
        "2123A5123430500AB12345",             // letter in the latitude code
        "212345123430.00AB12345",             // decimal point in the anomaly code
        "    -5123430500AB12345",             // sign in the last column of its field
        std::string("21234\0" "123430500AB12345", 22),  // NUL byte in the longitude code
        "\xff" "2345123430500AB12345",        // byte above 127
    };
    for (const std::string& r : records) {
        SCOPED_TRACE(r);
        StationTable t;
        t.yi[0] = 7;
        t.stat[0] = {'k', 'e', 'p', 't', ' ', ' ', ' ', ' '};
        EXPECT_FALSE(stations::decode_record(r, 0, t));
        EXPECT_EQ(t.yi[0], 7);
        EXPECT_EQ(code_of(t, 0), "kept    ");
    }
}

// ---------------------------------------------------- the station file

// The records velmora shows for a load: the message of every pass that moved
// the window (each but the last, which settled or failed the load; after an
// alternating load each one), then for a loaded table the count record.
std::string window_records(const Load& load) {
    return fixtures::records([&](text::Unit& u) {
        report::write_adaptations(u, load);
        if (load.end == LoadEnd::loaded) report::write_count(u, load);
    });
}

// Runs in a fresh working directory holding the station file.
class StationFile : public testing::Test {
protected:
    StationFile() { fs::current_path(dir_.path()); }
    ~StationFile() override { fs::current_path(previous_); }

    void stations_file(const std::string& bytes) { write_file("velmora3.in", bytes); }
    static stations::StationSet station_set(stations::Index index = stations::Index::grid) {
        return stations::read_station_set("velmora3.in", index);
    }

    Pass pass(double dp, double dl) { return stations::window_pass(station_set(), phi, lab, dp, dl, table_); }

    fs::path previous_ = fs::current_path();
    testing_support::TempDir dir_;
    StationTable table_;
};

struct WindowCase {
    const char* name;
    int iy, ix;      // codes of the one station
    double dp, dl;   // degrees
    bool kept;
};

// All differences here are exact in binary, so equality is equality.
TEST_F(StationFile, KeepsOnlyStationsStrictlyInsideTheWindow) {
    const WindowCase cases[] = {
        {"latitude 52.25: difference equals dp", 22500, 50000, 0.25, 0.406, false},
        {"latitude 51.75: difference equals dp", 17500, 50000, 0.25, 0.406, false},
        {"latitude 52.2499: just inside", 22499, 50000, 0.25, 0.406, true},
        {"longitude 5.5: difference equals dl", 20000, 55000, 0.25, 0.5, false},
        {"longitude 4.5: difference equals dl", 20000, 45000, 0.25, 0.5, false},
        {"longitude 4.5001: just inside", 20000, 45001, 0.25, 0.5, true},
        {"the point itself", 20000, 50000, 0.25, 0.406, true},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        stations_file(station_line(c.iy, c.ix));
        const Pass p = pass(c.dp, c.dl);
        EXPECT_EQ(p.end, PassEnd::end_of_file);
        EXPECT_EQ(p.ninp, c.kept ? 1 : 0);
        EXPECT_EQ(p.all_inside, c.kept);
    }
}

TEST_F(StationFile, KeptStationsFillPositionsInFileOrderWithoutGaps) {
    stations_file(station_line(20000, 50000, 30000, "AAAAAAA") + station_line(30000, 50000) +
                  station_line(20100, 50100, 31000, "BBBBBBB") + station_line(20000, 60000) + "\n" +
                  station_line(19900, 49900, 29000, "CCCCCCC"));
    const Pass p = pass(0.25, 0.406);
    EXPECT_EQ(p.end, PassEnd::end_of_file);
    ASSERT_EQ(p.ninp, 3);
    EXPECT_FALSE(p.all_inside);
    EXPECT_EQ(code_of(table_, 0), "0AAAAAAA");
    EXPECT_EQ(code_of(table_, 1), "0BBBBBBB");
    EXPECT_EQ(code_of(table_, 2), "0CCCCCCC");
    EXPECT_EQ(table_.yi[1], 52.01);
    EXPECT_EQ(table_.xi[1], 5.01);
    EXPECT_EQ(table_.zi[1], 1);
    EXPECT_EQ(table_.zi[2], -1);
}

// The 800th kept station ends the pass before the unreadable line after it is
// read; one station fewer and the pass reaches that line.
TEST_F(StationFile, EightHundredthKeptStationEndsThePassAtOnce) {
    const std::string bad = "ABCDE\n";
    stations_file(repeat(centre, 800) + bad);
    Pass p = pass(0.25, 0.406);
    EXPECT_EQ(p.end, PassEnd::full);
    EXPECT_EQ(p.ninp, 800);

    stations_file(repeat(centre, 799) + bad);
    p = pass(0.25, 0.406);
    EXPECT_EQ(p.end, PassEnd::read_failed);
}

struct BytesCase {
    const char* name;
    std::string bytes;
    PassEnd end;
    std::int32_t ninp;
};

TEST_F(StationFile, AnyBytesGiveAnOrdinaryPassOrAReadFailure) {
    const std::string in = "200005000030000ABCDEFG";
    const BytesCase cases[] = {
        {"empty file", "", PassEnd::end_of_file, 0},
        {"line ends CR", in + "\r" + in + "\r", PassEnd::end_of_file, 2},
        {"line ends CR LF", in + "\r\n" + in + "\r\n", PassEnd::end_of_file, 2},
        {"no line end after the last line", in + "\n" + in, PassEnd::end_of_file, 2},
        {"blank lines between", "\n\n" + in + "\n\r\n", PassEnd::end_of_file, 1},
        {"NUL and high bytes in the code field", in.substr(0, 15) + std::string("\0\xff\x01 ab", 7) + "\n",
         PassEnd::end_of_file, 1},
        {"a line of one million digits", in + "\n" + std::string(1000000, '9') + "\n" + in, PassEnd::end_of_file, 2},
        {"one million bytes without a line end", std::string(1000000, ' '), PassEnd::end_of_file, 0},
        {"NUL byte in an integer field", std::string(1000, '\0'), PassEnd::read_failed, 0},
        {"text", in + "\nvelmora station file\n", PassEnd::read_failed, 1},
    };
    for (const BytesCase& c : cases) {
        SCOPED_TRACE(c.name);
        stations_file(c.bytes);
        const Pass p = pass(0.25, 0.406);
        EXPECT_EQ(p.end, c.end);
        EXPECT_EQ(p.ninp, c.ninp);
    }
}

TEST_F(StationFile, MissingFileFailsToOpen) {
    const stations::StationSet set = station_set();
    EXPECT_FALSE(set.opened);
    EXPECT_FALSE(set.open_failure.empty());
    EXPECT_EQ(stations::window_pass(set, phi, lab, 0.25, 0.406, table_).end, PassEnd::open_failed);
}

// ------------------------------------------ the pass against the reference

// Random station files: a cluster round a centre, stations spread over the
// country, a few far outside any window, odd but readable line forms, and in
// some files one unreadable record somewhere.
class RandomStations {
public:
    explicit RandomStations(std::uint64_t seed) : g_(seed) {}

    int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g_); }
    bool one_in(int n) { return in(1, n) == 1; }
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g_); }

    struct File {
        std::string bytes;
        int cy = 0, cx = 0;             // codes of the cluster centre
        int spread = 0;                 // the cluster's half-width in codes
        std::vector<int> iy, ix;        // codes of the stations before any unreadable record
        bool unreadable = false;
    };

    // Mixed: a cluster, stations over the country and a few far outside. Even:
    // spread evenly over a square with nothing outside it, so that the grid's
    // cells are small next to a window and many lie wholly inside it.
    enum class Spread { mixed, even };

    File file(Spread kind = Spread::mixed) {
        const bool even = kind == Spread::even;
        File f;
        f.cy = in(5000, 35000);
        f.cx = in(33000, 72000);
        const int spread = f.spread = even ? in(1000, 10000) : in(5, 3000);
        const int lines = even ? in(2000, 5000) : in(300, 4000);
        const int clustered = even ? lines : in(0, lines);
        const int bad_at = one_in(3) ? in(0, lines) : -1;
        for (int k = 0; k < lines; ++k) {
            if (k == bad_at) {
                f.bytes += one_in(2) ? "12a45 5000030000ABCDEFG\n" : "velmora\n";
                f.unreadable = true;
            }
            int iy = 0, ix = 0;
            if (!even && one_in(100)) {
                iy = one_in(2) ? 99999 : -9999;  // far outside
                ix = one_in(2) ? 99999 : -9999;
            } else if (k < clustered || one_in(4)) {
                iy = std::clamp(f.cy + in(-spread, spread), -9999, 99999);
                ix = std::clamp(f.cx + in(-spread, spread), -9999, 99999);
            } else {
                iy = in(7000, 35000);
                ix = in(33000, 73000);
            }
            const int form = in(even ? 2 : 1, 20);
            const std::string code = "S" + std::to_string(100000 + k);
            std::string line;
            if (form == 1) {
                line = "\n";  // all fields blank: latitude 50, longitude 0
                iy = ix = 0;
            } else if (form == 2) {
                line = station_line(iy, ix, in(0, 60000), code).substr(0, 15) + "\r\n";
            } else {
                line = station_line(iy, ix, in(0, 60000), code);
            }
            f.bytes += line;
            if (!f.unreadable) {
                f.iy.push_back(iy);
                f.ix.push_back(ix);
            }
            // Some stations twice in a row.
            if (one_in(30)) {
                f.bytes += line;
                if (!f.unreadable) {
                    f.iy.push_back(iy);
                    f.ix.push_back(ix);
                }
            }
        }
        return f;
    }

    struct Window {
        double phi, lab, dp, dl;
    };

    double half_width() {
        switch (in(1, 12)) {
            case 1: return 0.0;
            case 2: return std::numeric_limits<double>::denorm_min();
            case 3: return std::numeric_limits<double>::infinity();
            case 4: return 1e300;
            case 5: return 0.0001 * in(1, 3000);  // edges on station codes
            case 6: return 0.25 * std::pow(0.9, in(-10, 40));
            default: return std::pow(10.0, uniform(-5.0, 1.5));
        }
    }

    Window window(const File& f) {
        Window w{};
        const auto lat = [](int iy) { return static_cast<double>(iy + 500000) / 10000.0; };
        const auto lon = [](int ix) { return static_cast<double>(ix) / 10000.0; };
        switch (in(1, 5)) {
            case 1:  // the cluster centre
                w.phi = lat(f.cy);
                w.lab = lon(f.cx);
                break;
            case 2:  // a station of the file
                if (!f.iy.empty()) {
                    const auto k = static_cast<std::size_t>(in(0, static_cast<int>(f.iy.size()) - 1));
                    w.phi = lat(f.iy[k]);
                    w.lab = lon(f.ix[k]);
                    break;
                }
                [[fallthrough]];
            case 3:  // anywhere in the country
                w.phi = uniform(50.7, 53.5);
                w.lab = uniform(3.3, 7.3);
                break;
            case 4:  // far from every station
                w.phi = one_in(2) ? uniform(-80.0, 40.0) : uniform(61.0, 89.0);
                w.lab = uniform(-180.0, 180.0);
                break;
            default:  // at the origin of the codes, subnormal or zero
                w.phi = one_in(2) ? 0.0 : std::numeric_limits<double>::denorm_min();
                w.lab = one_in(2) ? -0.0 : std::numeric_limits<double>::denorm_min();
                break;
        }
        w.dp = half_width();
        w.dl = one_in(3) ? w.dp * 1.624 : half_width();
        // Edges through a station: its differences are not below the half-widths.
        if (!f.iy.empty() && one_in(4)) {
            const auto k = static_cast<std::size_t>(in(0, static_cast<int>(f.iy.size()) - 1));
            if (one_in(2)) w.dp = std::fabs(lat(f.iy[k]) - w.phi);
            if (one_in(2)) w.dl = std::fabs(lon(f.ix[k]) - w.lab);
        }
        return w;
    }

private:
    std::mt19937_64 g_;
};

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Every entry of the two tables, bit for bit.
// Entries 0 .. count-1 bit for bit; all of them unless told.
constexpr double unwritten_mark = -777.0;

testing::AssertionResult same_entries(const StationTable& want, const StationTable& got,
                                      std::size_t count = stations::nmxinp) {
    for (std::size_t e = 0; e < count; ++e) {
        if (!same_bits(want.xi[e], got.xi[e]) || !same_bits(want.yi[e], got.yi[e]) ||
            !same_bits(want.zi[e], got.zi[e]) || !same_bits(want.si[e], got.si[e]) || want.stat[e] != got.stat[e])
            return testing::AssertionFailure() << "entry " << e << " differs";
        // The place kept beside a station is the one worked out from its
        // latitude; an entry no pass wrote keeps its marks (see unwritten).
        const geodesy::Place p = got.xi[e] == unwritten_mark ? geodesy::Place{unwritten_mark, unwritten_mark, unwritten_mark}
                                                             : geodesy::place(got.xi[e], got.yi[e]);
        if (!same_bits(p.sin_y, got.sin_yi[e]) || !same_bits(p.cos_y, got.cos_yi[e]))
            return testing::AssertionFailure() << "entry " << e << ": the sine or cosine of its latitude differs";
    }
    return testing::AssertionSuccess();
}

// A table whose every entry shows whether a pass wrote it.
void unwritten(StationTable& t) {
    for (auto* column : {&t.xi, &t.yi, &t.zi, &t.si, &t.sin_yi, &t.cos_yi}) column->fill(unwritten_mark);
    for (auto& code : t.stat) code.fill('#');
}

// Differences of one kind: how many, and where the first one was.
struct Differences {
    int count = 0;
    std::string first;
    void note(bool differs, const std::string& where) {
        if (differs && count++ == 0) first = where;
    }
};

TEST_F(StationFile, PassOverTheSetMatchesThePassOverTheFile) {
    RandomStations rng(20000919);
    auto want_table = std::make_unique<StationTable>();
    auto got_table = std::make_unique<StationTable>();
    Differences end, ninp, all_inside, entries;
    int full_before_unreadable = 0, reached_unreadable = 0, kept_all = 0, kept_some = 0;
    for (int file = 0; file < 40; ++file) {
        const RandomStations::File f = rng.file();
        stations_file(f.bytes);
        // With the grid and without it.
        const stations::StationSet sets[] = {station_set(stations::Index::grid), station_set(stations::Index::none)};
        ASSERT_EQ(sets[0].size(), static_cast<std::int32_t>(f.iy.size())) << "file " << file;
        for (int w = 0; w < 30; ++w) {
            const stations::StationSet& set = sets[w % 2];
            const RandomStations::Window win = rng.window(f);
            unwritten(*want_table);
            unwritten(*got_table);
            const Pass want = reference::window_pass(win.phi, win.lab, win.dp, win.dl, *want_table);
            const Pass got = stations::window_pass(set, win.phi, win.lab, win.dp, win.dl, *got_table);
            const std::string where = (testing::Message()
                                       << "file " << file << ", window " << w << (w % 2 ? " without" : " with") << " the grid (phi " << win.phi << " lab "
                                       << win.lab << " dp " << win.dp << " dl " << win.dl << "): pass over the file "
                                       << static_cast<int>(want.end) << "/" << want.ninp << "/" << want.all_inside
                                       << ", over the set " << static_cast<int>(got.end) << "/" << got.ninp << "/"
                                       << got.all_inside)
                                          .GetString();
            end.note(got.end != want.end, where);
            ninp.note(got.ninp != want.ninp, where);
            // all_inside is not given for a full pass.
            if (want.end != PassEnd::full) all_inside.note(got.all_inside != want.all_inside, where);
            // A full pass leaves the table unspecified.
            if (want.end != PassEnd::full) entries.note(!same_entries(*want_table, *got_table), where);

            if (want.end == PassEnd::full && f.unreadable) ++full_before_unreadable;
            if (want.end == PassEnd::read_failed) ++reached_unreadable;
            if (want.end == PassEnd::end_of_file && want.all_inside) ++kept_all;
            if (want.ninp > 0 && !want.all_inside) ++kept_some;
        }
    }
    EXPECT_EQ(end.count, 0) << end.first;
    EXPECT_EQ(ninp.count, 0) << ninp.first;
    EXPECT_EQ(all_inside.count, 0) << all_inside.first;
    EXPECT_EQ(entries.count, 0) << entries.first;
    // The draws reach every kind of pass.
    EXPECT_GT(full_before_unreadable, 0);
    EXPECT_GT(reached_unreadable, 0);
    EXPECT_GT(kept_all, 0);
    EXPECT_GT(kept_some, 0);
}

// Windows just short of full and just full, found by halving a scale over the
// pass over the file: there one station more or less counted through the grid
// changes the outcome.
TEST_F(StationFile, WindowsAtTheEdgeOfFullMatchThePassOverTheFile) {
    RandomStations rng(4242);
    auto want_table = std::make_unique<StationTable>();
    auto got_table = std::make_unique<StationTable>();
    for (int file = 0; file < 6; ++file) {
        const RandomStations::File f = rng.file(RandomStations::Spread::even);
        stations_file(f.bytes);
        const stations::StationSet set = station_set(stations::Index::grid);
        for (int w = 0; w < 8; ++w) {
            const double py = static_cast<double>(f.cy + rng.in(-f.spread, f.spread) + 500000) / 10000.0;
            const double px = static_cast<double>(f.cx + rng.in(-f.spread, f.spread)) / 10000.0;
            const auto full = [&](double scale) {
                return reference::window_pass(py, px, scale, scale * 1.624, *want_table).end == PassEnd::full;
            };
            double short_of = 1e-5, at = 2.0;  // a scale short of full and one full
            if (!full(at)) continue;           // too few stations in all
            for (int step = 0; step < 60; ++step) {
                const double mid = (short_of + at) / 2;
                (full(mid) ? at : short_of) = mid;
            }
            for (const double scale : {short_of, at}) {
                SCOPED_TRACE(testing::Message() << "file " << file << ", point " << py << " " << px << ", scale " << scale);
                unwritten(*want_table);
                unwritten(*got_table);
                const Pass want = reference::window_pass(py, px, scale, scale * 1.624, *want_table);
                const Pass got = stations::window_pass(set, py, px, scale, scale * 1.624, *got_table);
                ASSERT_EQ(got.end, want.end);
                ASSERT_EQ(got.ninp, want.ninp);
                if (want.end != PassEnd::full) {
                    ASSERT_TRUE(same_entries(*want_table, *got_table));
                }
            }
        }
    }
}

// ------------------------------------------------------------------- load

struct LoadCase {
    const char* name;
    std::string file;
    std::string records;  // the adaptation messages and the count record
    std::int32_t ninp;
    double dp, dl;        // degrees
};

// Window values from python3 with plain floats: 0.25/0.9 = 0.2777777777777778,
// 0.406/0.9 = 0.45111111111111113, 0.25*0.9 = 0.225, 0.406*0.9 = 0.36540000000000006;
// their F8.5 renderings from python's "%8.5f".
// The load as it was made pass by pass over the file: the reference for the
// load over the set, which skips runs of full windows by halving.
stations::Load reference_load(double at_phi, double at_lab, StationTable& t) {
    stations::Load load;
    std::vector<std::array<double, 2>> earlier;
    for (;;) {
        if (std::find_if(earlier.begin(), earlier.end(), [&](const std::array<double, 2>& w) {
                return std::bit_cast<std::uint64_t>(w[0]) == std::bit_cast<std::uint64_t>(load.dp) &&
                       std::bit_cast<std::uint64_t>(w[1]) == std::bit_cast<std::uint64_t>(load.dl);
            }) != earlier.end()) {
            load.end = LoadEnd::alternating;
            return load;
        }
        earlier.push_back({load.dp, load.dl});
        const Pass p = reference::window_pass(at_phi, at_lab, load.dp, load.dl, t);
        load.passes.push_back(p.end);
        if (p.end == PassEnd::open_failed || p.end == PassEnd::read_failed) {
            load.end = p.end == PassEnd::open_failed ? LoadEnd::open_failed : LoadEnd::read_failed;
            return load;
        }
        if (p.end == PassEnd::full) {
            load.dp = load.dp * 0.9;
            load.dl = load.dl * 0.9;
            continue;
        }
        t.ninp = p.ninp;
        if (p.ninp > 64) return load;
        if (p.all_inside) {
            load.end = LoadEnd::too_few;
            return load;
        }
        load.dp = load.dp / 0.9;
        load.dl = load.dl / 0.9;
    }
}

TEST_F(StationFile, LoadOverTheSetMatchesTheLoadOverTheFileAlsoCountedAndNear) {
    RandomStations rng(17);
    int long_shrinks = 0, near_tables = 0;
    // Points round a cluster's centre, where the window shrinks most, and anywhere
    // over an even spread, where the counts of the shrinking windows pass 800
    // through cells wholly inside.
    const struct {
        RandomStations::Spread kind;
        int files;
    } kinds[] = {{RandomStations::Spread::mixed, 30}, {RandomStations::Spread::even, 8}};
    for (const auto& kind : kinds)
    for (int file = 0; file < kind.files; ++file) {
        const RandomStations::File f = rng.file(kind.kind);
        stations_file(f.bytes);
        const stations::StationSet sets[] = {station_set(stations::Index::grid), station_set(stations::Index::none)};
        const int reach = kind.kind == RandomStations::Spread::even ? f.spread : 20;
        for (int w = 0; w < 12; ++w) {
            const stations::StationSet& set = sets[w % 2];
            const double py = static_cast<double>(f.cy + rng.in(-reach, reach) + 500000) / 10000.0;
            const double px = static_cast<double>(f.cx + rng.in(-reach, reach)) / 10000.0;
            SCOPED_TRACE(testing::Message() << "file " << file << ", point " << py << " " << px);
            auto want_table = std::make_unique<StationTable>();
            const stations::Load want = reference_load(py, px, *want_table);
            const stations::Load got = stations::load_window(set, py, px);
            ASSERT_EQ(got.end, want.end);
            ASSERT_EQ(got.passes, want.passes);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got.dp), std::bit_cast<std::uint64_t>(want.dp));
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got.dl), std::bit_cast<std::uint64_t>(want.dl));
            if (want.end == LoadEnd::loaded) {
                ASSERT_EQ(got.table.ninp, want_table->ninp);
                ASSERT_TRUE(same_entries(*want_table, got.table, static_cast<std::size_t>(want_table->ninp)));
            }
            // The same load with its passes counted, from any hint, and a table
            // of the window's stations within the reach, in file order.
            const double near_reach = rng.in(1, 3000) / 10000.0;
            auto near = std::make_unique<stations::Load>();
            stations::load_near_into(set, py, px, near_reach, rng.in(0, 12), *near);
            ASSERT_EQ(near->end, want.end);
            ASSERT_EQ(near->passes, want.passes);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(near->dp), std::bit_cast<std::uint64_t>(want.dp));
            ASSERT_EQ(std::bit_cast<std::uint64_t>(near->dl), std::bit_cast<std::uint64_t>(want.dl));
            if (want.end == LoadEnd::loaded) {
                ASSERT_EQ(near->ninp, want_table->ninp);
                auto within = std::make_unique<StationTable>();
                for (std::size_t e = 0; e < static_cast<std::size_t>(want_table->ninp); ++e) {
                    if (!(std::fabs(want_table->yi[e] - py) < near->reach && std::fabs(want_table->xi[e] - px) < near->reach))
                        continue;
                    fixtures::add_station(*within, want_table->xi[e], want_table->yi[e], want_table->zi[e],
                                          want_table->si[e], std::string_view(want_table->stat[e].data(), 8));
                }
                ASSERT_EQ(near->table.ninp, within->ninp);
                ASSERT_TRUE(same_entries(*within, near->table, static_cast<std::size_t>(within->ninp)));
                near_tables += near->table.ninp < want_table->ninp;
            }
            long_shrinks += std::count(want.passes.begin(), want.passes.end(), PassEnd::full) >= 4;
        }
    }
    EXPECT_GT(long_shrinks, 0);
    EXPECT_GT(near_tables, 0);
}

TEST_F(StationFile, LoadAdaptsTheWindowAndGivesTheCountRecord) {
    const std::string ring = station_line(22600, 50000);  // 0.26 from the point: outside 0.25, inside 0.25/0.9
    const std::string edge = station_line(22400, 50000);  // 0.24 from the point: inside 0.25, outside 0.225
    const LoadCase cases[] = {
        {"65 in the first window", repeat(centre, 65) + station_line(30000, 50000),
         "  aantal ingelezen punten :   65 0.25000 0.40600\r\n", 65, 0.25, 0.406},
        {"799 in the first window", repeat(centre, 799),
         "  aantal ingelezen punten :  799 0.25000 0.40600\r\n", 799, 0.25, 0.406},
        {"64 in the first window, 65 after one growth", repeat(centre, 64) + ring,
         "  dp en dl / 0.9 \r\n"
         "  aantal ingelezen punten :   65 0.27778 0.45111\r\n",
         65, 0.2777777777777778, 0.45111111111111113},
        {"800th kept station on the last line, 700 after one shrink", repeat(edge, 100) + repeat(centre, 700),
         "  dp en dl * 0.9 \r\n"
         "  aantal ingelezen punten :  700 0.22500 0.36540\r\n",
         700, 0.225, 0.36540000000000006},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        stations_file(c.file);
        const Load load = stations::load_window(station_set(), phi, lab);
        EXPECT_EQ(load.end, LoadEnd::loaded);
        EXPECT_EQ(window_records(load), c.records);
        EXPECT_EQ(load.table.ninp, c.ninp);
        EXPECT_EQ(load.dp, c.dp);
        EXPECT_EQ(load.dl, c.dl);
    }
}

struct EarlyEndCase {
    const char* name;
    bool has_file;
    std::string file;
    double phi, lab;  // degrees
    LoadEnd end;
    std::string console;  // the adaptation messages, an empty record and the message
};

// Loads that cannot succeed end with their own value, and the computation ends
// with its message; no count record is given.
TEST_F(StationFile, LoadsThatCannotSucceedEndWithTheirMessage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string ring = station_line(22600, 50000);  // 0.26 from the point
    const std::string edge = station_line(22400, 50000);  // 0.24 from the point
    const std::string far = station_line(30000, 50000);   // latitude 53
    // Sequences from a python3 model of the passes with plain floats: 0.25/0.9*0.9
    // gives 0.25 and 0.406/0.9*0.9 gives 0.406 again, so the third window is the first.
    const EarlyEndCase cases[] = {
        {"latitude not a number", true, repeat(centre, 65), nan, lab, LoadEnd::position_invalid,
         "\r\n  positie van het punt is ongeldig \r\n"},
        {"longitude infinite", true, repeat(centre, 65), phi, -inf, LoadEnd::position_invalid,
         "\r\n  positie van het punt is ongeldig \r\n"},
        {"no station file", false, "", phi, lab, LoadEnd::open_failed, "\r\n  fout bij openen file velmora3.in \r\n"},
        {"letter in a line far outside the window", true, repeat(centre, 65) + "9999X99999ABCDEFGHIJKL\n", phi, lab,
         LoadEnd::read_failed, "\r\n  fout bij lezen van file velmora3.in \r\n"},
        {"unreadable line reached in the second pass", true, repeat(edge, 100) + repeat(centre, 700) + "ABCDE\n",
         phi, lab, LoadEnd::read_failed, "  dp en dl * 0.9 \r\n\r\n  fout bij lezen van file velmora3.in \r\n"},
        {"empty file", true, "", phi, lab, LoadEnd::too_few, "\r\n  te weinig punten in file velmora3.in \r\n"},
        {"3 stations, all inside", true, repeat(centre, 3), phi, lab, LoadEnd::too_few,
         "\r\n  te weinig punten in file velmora3.in \r\n"},
        {"4 stations, all inside after two growths", true, repeat(centre, 3) + station_line(23000, 50000), phi, lab,
         LoadEnd::too_few,
         "  dp en dl / 0.9 \r\n  dp en dl / 0.9 \r\n\r\n  te weinig punten in file velmora3.in \r\n"},
        {"64 inside, 864 after one growth", true, repeat(centre, 64) + repeat(ring, 800) + far, phi, lab,
         LoadEnd::alternating,
         "  dp en dl / 0.9 \r\n  dp en dl * 0.9 \r\n"
         "\r\n  zoekvenster blijft wisselen, geen 65 tot 799 punten \r\n"},
    };
    for (const EarlyEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove("velmora3.in", ec);
        if (c.has_file) stations_file(c.file);
        engine::Answers a;  // latitude and longitude input
        a.rdx = c.phi;
        a.rdy = c.lab;
        a.nsupa = 10;
        const engine::Result r = engine::compute(station_set(), a);
        EXPECT_EQ(r.load.end, c.end);
        EXPECT_FALSE(r.loaded());
        EXPECT_EQ(window_records(r.load) + "\r\n" + std::string(engine::message(r.end)) + "\r\n", c.console);
    }
}

// 800 stations at the point itself fill every window, however small: the half-
// widths shrink into the subnormal numbers until 0.9 times them rounds back to
// them. A python3 model with plain floats (dp = dp*0.9, dl = dl*0.9 from 0.25
// and 0.406 until a window repeats) gives 7042 passes and both half-widths
// 5 * 2^-1074 (5 * 0.9 is 4.5000000000000001, which rounds to 5).
TEST_F(StationFile, WindowThatCanShrinkNoFurtherEndsTheLoad) {
    stations_file(repeat(centre, 800));
    const Load load = stations::load_window(station_set(), phi, lab);
    EXPECT_EQ(load.end, LoadEnd::alternating);
    EXPECT_EQ(load.passes, std::vector<PassEnd>(7042, PassEnd::full));
    EXPECT_EQ(load.dp, 5 * std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(load.dl, 5 * std::numeric_limits<double>::denorm_min());
}

}  // namespace
