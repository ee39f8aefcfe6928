// What the world outside does to the programs: outputs behind symlinks, GDAL's side files beside inputs,
// FIFOs that have no writer, signals, a file size limit. Each program is run as a user would run it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

const std::string stations_in = source_path("examples/velmora3.in").string();
// A small grid inside the example's stations.
const std::vector<std::string> small_grid = {"-te", "150000", "450000", "152000", "452000", "-tr", "500", "500"};

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An ENVI DEM d.img with its header d.hdr, 5 m everywhere round the small grid, written by GDAL's own tool.
void write_envi_dem(const fs::path& dir) {
    const RunResult r = run_program("/usr/bin/gdal_create",
                                    {"-q", "-of", "ENVI", "-outsize", "10", "10", "-bands", "1", "-burn", "5", "-ot",
                                     "Float32", "-a_srs", "EPSG:28992", "-a_ullr", "140000", "460000", "160000",
                                     "440000", "d.img"},
                                    dir, "");
    ASSERT_EQ(r.status, 0) << r.err;
}

// Each case: the folder as set up, the command, and the file that must come out of it as it went in. No
// output of the refused run is left: the folder holds afterwards what it held before.
TEST(Outputs, NoLinkOrSideFileReplacesAFileOfTheRun) {
    const struct Case {
        std::string name;
        std::function<void(const fs::path&)> setup;
        std::string exe;
        std::vector<std::string> args;  // relative to the folder
        std::string kept;               // a file that must be as it was
        std::string said;               // in the message
    } cases[] = {
        {"a dangling --png link to the raster", [](const fs::path& d) { fs::create_symlink("g.tif", d / "gl.png"); },
         VELMORA_GRID_EXE, joined({"--stations", "s.in", "--png", "gl.png"}, joined(small_grid, {"g.tif"})), "s.in",
         "--png gl.png: it is the raster (OUTPUT)"},
        {"the station file as the ENVI header", [](const fs::path& d) { fs::copy_file(stations_in, d / "g.hdr"); },
         VELMORA_GRID_EXE, joined({"--stations", "g.hdr", "-of", "ENVI"}, joined(small_grid, {"g.img"})), "g.hdr",
         "g.hdr, written beside it, is the station file"},
        {"the station file as GDAL's .aux.xml",
         [](const fs::path& d) { fs::copy_file(stations_in, d / "g.tif.aux.xml"); }, VELMORA_GRID_EXE,
         joined({"--stations", "g.tif.aux.xml", "-co", "COMPRESS=DEFLATE"}, joined(small_grid, {"g.tif"})),
         "g.tif.aux.xml", "g.tif.aux.xml, written beside it, is the station file"},
        {"the DEM's own header", write_envi_dem, VELMORA_GRID_EXE,
         joined({"--stations", "s.in", "--dem", "d.img", "-of", "ENVI"}, joined(small_grid, {"d.dat"})), "d.hdr",
         "d.hdr, written beside it, is a file of the DEM"},
        {"the picture as the raster's header", [](const fs::path&) {}, VELMORA_GRID_EXE,
         joined({"--stations", "s.in", "--png", "e.hdr", "-of", "ENVI"}, joined(small_grid, {"e.img"})), "s.in",
         "e.hdr, written beside it, is the picture (--png)"},
        {"a dangling --png link to the residuals", [](const fs::path& d) { fs::create_symlink("r.csv", d / "m.png"); },
         VELMORA_STATIONS_EXE, {"crossval", "s.in", "-o", "r.csv", "--png", "m.png"}, "s.in",
         "--png m.png: it is the residuals (-o)"},
        {"-o a link to the station file", [](const fs::path& d) { fs::create_symlink("s.in", d / "o.csv"); },
         VELMORA_BATCH_EXE, {"p.csv", "--stations", "s.in", "-o", "o.csv"}, "s.in", "-o o.csv: it is the station file"},
        {"convert's output a link to its input", [](const fs::path& d) { fs::create_symlink("s.in", d / "o.geojson"); },
         VELMORA_STATIONS_EXE, {"convert", "s.in", "o.geojson"}, "s.in", "OUT o.geojson: it is the input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::copy_file(stations_in, dir / "s.in");
        write_file(dir / "p.csv", "x,y\n150000,450000\n");
        c.setup(dir.path());
        const std::vector<std::string> before = names_in(dir.path());
        const std::string kept = read_file(dir / c.kept);
        const RunResult r = run_program(c.exe, c.args, dir.path(), "");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir / c.kept), kept);
        EXPECT_EQ(names_in(dir.path()), before);
    }
}

// A link at -o that leads nowhere yet is followed: the file is made where it points, and the link stays.
TEST(Outputs, ADanglingLinkIsFollowedAndKept) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    fs::create_symlink("sub/new.csv", dir / "o.csv");
    write_file(dir / "p.csv", "x,y\n150000,450000\n");
    const RunResult r =
        run_program(VELMORA_BATCH_EXE, {"p.csv", "--stations", stations_in, "-o", "o.csv"}, dir.path(), "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "o.csv"));
    EXPECT_TRUE(read_file(dir / "sub" / "new.csv").starts_with("id,status,"));
    EXPECT_EQ(names_in(dir / "sub"), std::vector<std::string>{"new.csv"});
}

// How many descriptors of the process `pid` have `path` open.
int opened(pid_t pid, const fs::path& path) {
    std::error_code ec;
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        n += fs::read_symlink(e.path(), ec) == path ? 1 : 0;
    return n;
}

bool has_open(pid_t pid, const fs::path& path) { return opened(pid, path) > 0; }

// A program that waits to open a FIFO nobody writes is ended by SIGINT, SIGTERM and SIGHUP alike, as the
// shell expects (by the signal), and leaves nothing behind. Each run would otherwise wait until the
// Background's alarm ends it.
TEST(Signals, AWaitForAFifosWriterEndsOnEachSignal) {
    const struct Case {
        std::string name;
        std::string exe;
        std::string fifo;
        std::vector<std::string> args;  // in the test's folder, given as absolute names
    } cases[] = {
        {"batch points", VELMORA_BATCH_EXE, "f.csv", {"f.csv", "--stations", stations_in, "-o", "o.csv"}},
        {"batch station file", VELMORA_BATCH_EXE, "f.in", {"p.csv", "--stations", "f.in", "-o", "o.csv"}},
        {"grid DEM", VELMORA_GRID_EXE, "f.tif",
         joined({"--stations", stations_in, "--dem", "f.tif"}, joined(small_grid, {"o.tif"}))},
        {"convert input", VELMORA_STATIONS_EXE, "f.geojson", {"convert", "f.geojson", "o.in"}},
        {"check", VELMORA_STATIONS_EXE, "f.in", {"check", "f.in"}},
        {"crossval", VELMORA_STATIONS_EXE, "f.in", {"crossval", "f.in", "-o", "o.csv"}},
    };
    for (const Case& c : cases) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(c.name + ", signal " + std::to_string(sig));
            TempDir dir;
            ASSERT_EQ(::mkfifo((dir / c.fifo).c_str(), 0600), 0);
            write_file(dir / "p.csv", "x,y\n150000,450000\n");
            std::vector<std::string> args;
            for (const std::string& a : c.args)
                args.push_back(a == c.fifo || a == "p.csv" || a.starts_with("o.") ? (dir / a).string() : a);
            Background run(c.exe, args, 30);
            while (!has_open(run.pid(), dir / c.fifo)) ::usleep(1000);
            run.signal(sig);
            const RunResult r = run.wait();
            EXPECT_EQ(r.signal, sig) << run.read_rest();
            EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{c.fifo, "p.csv"}));
        }
    }
}

// A file grown past the process's size limit is a failed write, as a full disk is: said, status 2, and
// nothing left of the output.
TEST(Signals, AFileSizeLimitIsAFailedWrite) {
    TempDir dir;
    std::string points = "x,y\n";
    for (int k = 0; k < 40; ++k) points += std::to_string(150000 + 50 * k) + ",450000\n";
    write_file(dir / "p.csv", points);
    const std::string limited = "ulimit -f 1 && exec \"$0\" p.csv --stations \"$1\" -o o.csv";
    const RunResult r = run_program("/bin/bash", {"-c", limited, VELMORA_BATCH_EXE, stations_in}, dir.path(), "");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("o.csv"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"p.csv"});
}

// A read that cannot look at the stop (GDAL's, of a DEM from a FIFO whose writer has said a few bytes and then
// nothing) does not hold the program: it ends by the signal all the same, nothing left.
TEST(Signals, AReadFromASilentWriterEndsOnTheSignal) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "f.tif").c_str(), 0600), 0);
    // Read and write: the test holds the FIFO open as its writer without waiting for a reader.
    const int writer = ::open((dir / "f.tif").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "II*\0", 4), 4);
    Background run(VELMORA_GRID_EXE,
                   joined({"--stations", stations_in, "--dem", (dir / "f.tif").string()},
                          joined(small_grid, {(dir / "o.tif").string()})),
                   30);
    // Held open while waited for, and again by GDAL, which then waits in its read.
    while (opened(run.pid(), dir / "f.tif") < 2) ::usleep(1000);
    run.signal(SIGTERM);
    const RunResult r = run.wait();
    ::close(writer);
    EXPECT_EQ(r.signal, SIGTERM) << run.read_rest();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.tif"});
}

}  // namespace

namespace {

// One name for one thing in every program: the support points, the threads,
// the output file and the version. Each option is given a value out of range,
// so the program names the option in its refusal (exit 2) without running.
TEST(Options, TheSameNameForTheSameThingInEveryProgram) {
    struct Case {
        const char* exe;
        std::vector<std::string> args;
        std::string refusal;  // the start of standard error
    };
    const std::vector<Case> cases = {
        {VELMORA_BATCH_EXE, {"-n", "0", "p.csv"}, "--points: Value 0 not in range 1 to 50"},
        {VELMORA_BATCH_EXE, {"--points", "51", "p.csv"}, "--points: Value 51 not in range 1 to 50"},
        {VELMORA_BATCH_EXE, {"-j", "0", "p.csv"}, "--jobs: Value 0 not in range 1 to 1024"},
        {VELMORA_GRID_EXE, joined(small_grid, {"--points", "0", "o.tif"}), "--points: Value 0 not in range 1 to 50"},
        {VELMORA_GRID_EXE, joined(small_grid, {"-n", "51", "o.tif"}), "--points: Value 51 not in range 1 to 50"},
        {VELMORA_GRID_EXE, joined(small_grid, {"--jobs", "0", "o.tif"}), "--jobs: Value 0 not in range 1 to 1024"},
        {VELMORA_STATIONS_EXE, {"crossval", "-n", "0", stations_in}, "--points: Value 0 not in range 1 to 50"},
        {VELMORA_STATIONS_EXE, {"crossval", "-j", "0", stations_in}, "--jobs: Value 0 not in range 1 to 1024"},
        {VELMORA_SERVE_EXE, {"--stations", stations_in, "-j", "0"}, "--jobs: Value 0 not in range 1 to 256"},
        // Its old name, taken for one version.
        {VELMORA_SERVE_EXE, {"--stations", stations_in, "--threads", "257"}, "--jobs: Value 257 not in range 1 to 256"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.exe) + " " + c.args.front());
        const RunResult r = run_program(c.exe, c.args, dir.path(), "");
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.refusal)) << r.err;
    }
    // --version and -o,--output where there is one output file.
    for (const auto& [exe, name] : {std::pair{VELMORA_BATCH_EXE, "velmora-batch"}, {VELMORA_GRID_EXE, "velmora-grid"},
                                    {VELMORA_STATIONS_EXE, "velmora-stations"}, {VELMORA_SERVE_EXE, "velmora-serve"}}) {
        const RunResult r = run_program(exe, {"--version"}, dir.path(), "");
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(std::string(name) + " " + VELMORA_VERSION + "\n", r.out);
    }
    for (const auto& [exe, args] : {std::pair{VELMORA_BATCH_EXE, std::vector<std::string>{"--help"}},
                                    {VELMORA_STATIONS_EXE, std::vector<std::string>{"crossval", "--help"}}}) {
        const RunResult r = run_program(exe, args, dir.path(), "");
        EXPECT_NE(std::string::npos, r.out.find("-o,--output FILE")) << exe;
    }
}

}  // namespace
