#include "stations/stations.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using stations::Pass;
using stations::PassEnd;
using stations::StationTable;
using testing_support::read_file;
using testing_support::write_file;

std::string code_of(const StationTable& t, std::size_t k) { return {t.stat[k].begin(), t.stat[k].end()}; }

std::string right5(int v) {
    std::string s = std::to_string(v);
    return std::string(5 - s.size(), ' ') + s;
}

// One station line: latitude, longitude and anomaly codes in five columns each,
// then the seven characters of the station code.
std::string station(int iy, int ix, int iz = 30000, const std::string& code = "ABCDEFG") {
    return right5(iy) + right5(ix) + right5(iz) + code + "\n";
}

std::string repeat(const std::string& line, int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += line;
    return s;
}

// The point of the load tests lies at 52 N 5 E: codes 20000 and 50000.
constexpr double phi = 52.0, lab = 5.0;
const std::string centre = station(20000, 50000);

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

// Runs in a fresh working directory holding the station file and the run log.
class StationFile : public testing::Test {
protected:
    StationFile() { fs::current_path(dir_.path()); }
    ~StationFile() override { fs::current_path(previous_); }

    void stations_file(const std::string& bytes) { write_file("velmora3.in", bytes); }

    Pass pass(double dp, double dl) { return stations::window_pass(phi, lab, dp, dl, table_); }

    struct Loaded {
        std::string console, log;
    };
    // A whole load from the window dp, dl; gives the console bytes and the run log.
    Loaded load(double& dp, double& dl) {
        text::Unit log;
        std::string reason;
        EXPECT_TRUE(text::open(log, "velmora.log", text::Mode::create_or_replace, reason)) << reason;
        testing::internal::CaptureStdout();
        stations::load_window(phi, lab, dp, dl, table_, log);
        Loaded r;
        r.console = testing::internal::GetCapturedStdout();
        text::close(log);
        r.log = read_file("velmora.log");
        return r;
    }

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
        stations_file(station(c.iy, c.ix));
        const Pass p = pass(c.dp, c.dl);
        EXPECT_EQ(p.end, PassEnd::end_of_file);
        EXPECT_EQ(p.ninp, c.kept ? 1 : 0);
        EXPECT_EQ(p.all_inside, c.kept);
    }
}

TEST_F(StationFile, KeptStationsFillPositionsInFileOrderWithoutGaps) {
    stations_file(station(20000, 50000, 30000, "AAAAAAA") + station(30000, 50000) +
                  station(20100, 50100, 31000, "BBBBBBB") + station(20000, 60000) + "\n" +
                  station(19900, 49900, 29000, "CCCCCCC"));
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

TEST_F(StationFile, MissingFileFailsToOpen) { EXPECT_EQ(pass(0.25, 0.406).end, PassEnd::open_failed); }

struct LoadCase {
    const char* name;
    std::string file;
    std::string console;  // the log holds the last record only
    std::int32_t ninp;
    double dp, dl;        // degrees
};

// Window values from python3 with plain floats: 0.25/0.9 = 0.2777777777777778,
// 0.406/0.9 = 0.45111111111111113, 0.25*0.9 = 0.225, 0.406*0.9 = 0.36540000000000006;
// their F8.5 renderings from python's "%8.5f".
TEST_F(StationFile, LoadAdaptsTheWindowAndWritesTheCountRecord) {
    const std::string ring = station(22600, 50000);  // 0.26 from the point: outside 0.25, inside 0.25/0.9
    const std::string edge = station(22400, 50000);  // 0.24 from the point: inside 0.25, outside 0.225
    const LoadCase cases[] = {
        {"65 in the first window", repeat(centre, 65) + station(30000, 50000),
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
        double dp = 0.25, dl = 0.406;
        const Loaded r = load(dp, dl);
        EXPECT_EQ(r.console, c.console);
        EXPECT_EQ(r.log, c.console.substr(c.console.rfind("  aantal")));
        EXPECT_EQ(table_.ninp, c.ninp);
        EXPECT_EQ(dp, c.dp);
        EXPECT_EQ(dl, c.dl);
    }
}

// ---------------------------------------------------------- stops

class StationFileDeathTest : public StationFile {
protected:
    // A load from the start window with the console sent to "console.txt", so
    // its bytes can be compared after the stop.
    void load_to_file(double point_phi, double point_lab, text::Unit& log) {
        if (std::freopen("console.txt", "wb", stdout) == nullptr) std::abort();
        double dp = 0.25, dl = 0.406;
        stations::load_window(point_phi, point_lab, dp, dl, table_, log);
    }
};

struct StopCase {
    const char* name;
    bool has_file;
    std::string file;
    double phi, lab;  // degrees
    std::string console;
};

// Each load ends in the stop with one message on the console; the run log
// keeps what it held before the load.
TEST_F(StationFileDeathTest, LoadsThatCannotSucceedStopWithTheirMessage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string ring = station(22600, 50000);  // 0.26 from the point
    const std::string edge = station(22400, 50000);  // 0.24 from the point
    const std::string far = station(30000, 50000);   // latitude 53
    // Sequences from a python3 model of the passes with plain floats: 0.25/0.9*0.9
    // gives 0.25 and 0.406/0.9*0.9 gives 0.406 again, so the third window is the first.
    const StopCase cases[] = {
        {"latitude not a number", true, repeat(centre, 65), nan, lab,
         "\r\n  positie van het punt is ongeldig \r\n"},
        {"longitude infinite", true, repeat(centre, 65), phi, -inf,
         "\r\n  positie van het punt is ongeldig \r\n"},
        {"no station file", false, "", phi, lab, "\r\n  fout bij openen file velmora3.in \r\n"},
        {"letter in a line far outside the window", true, repeat(centre, 65) + "9999X99999ABCDEFGHIJKL\n", phi, lab,
         "\r\n  fout bij lezen van file velmora3.in \r\n"},
        {"unreadable line reached in the second pass", true, repeat(edge, 100) + repeat(centre, 700) + "ABCDE\n",
         phi, lab,
         "  dp en dl * 0.9 \r\n\r\n  fout bij lezen van file velmora3.in \r\n"},
        {"empty file", true, "", phi, lab, "\r\n  te weinig punten in file velmora3.in \r\n"},
        {"3 stations, all inside", true, repeat(centre, 3), phi, lab,
         "\r\n  te weinig punten in file velmora3.in \r\n"},
        {"4 stations, all inside after two growths", true, repeat(centre, 3) + station(23000, 50000), phi, lab,
         "  dp en dl / 0.9 \r\n  dp en dl / 0.9 \r\n\r\n  te weinig punten in file velmora3.in \r\n"},
        {"64 inside, 864 after one growth", true, repeat(centre, 64) + repeat(ring, 800) + far, phi, lab,
         "  dp en dl / 0.9 \r\n  dp en dl * 0.9 \r\n"
         "\r\n  zoekvenster blijft wisselen, geen 65 tot 799 punten \r\n"},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove("velmora3.in", ec);
        if (c.has_file) stations_file(c.file);
        text::Unit log;
        std::string reason;
        ASSERT_TRUE(text::open(log, "velmora.log", text::Mode::create_or_replace, reason)) << reason;
        text::write(log, {text::lit("banner")});
        std::fflush(log.fp);
        EXPECT_EXIT(load_to_file(c.phi, c.lab, log), testing::ExitedWithCode(0), "^(Note: [^\n]*\n)?STOP  \n$");
        text::close(log);
        EXPECT_EQ(read_file("console.txt"), c.console);
        EXPECT_EQ(read_file("velmora.log"), "banner\r\n");
    }
}

}  // namespace
