// velmora-batch: the points of a CSV table computed as velmora computes one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <system_error>
#include <thread>

#include "points/points.hpp"
#include "table/table.hpp"

namespace {

constexpr const char* program = "velmora-batch";

constexpr const char* footer = R"(POINTS is a CSV file (RFC 4180, UTF-8, LF or CR LF line ends), or - for
standard input. Its first line names the columns, in any order and case:
  x, y   RD x and y in metres, or latitude and longitude in degrees (taken as
         RD when x is above 54 and y above 8, as velmora does)
  h      NAP height in metres          sd_h   its standard deviation in metres
  n      support points, 1 to 50 (may be left out with --points; an empty n
         then takes --points)
  id     the point's name: 1 to 64 of A-Z a-z 0-9 . _ -, not starting with a
         dot, unique in the file without regard to case (default: the row number)
  for, by  the texts of the sheet: for whom, by whom
Any other column name is an error (status 2): nothing is ignored.
Numbers are plain decimals (155000, -1.5, 1.5e2); blanks round names and
numbers are ignored; empty lines are skipped.

The output (LF line ends) has one row per input row, in input order:
  id,status,phi,lab,h,sd_h,n,support_points,anomaly,sd_anomaly,normal_gravity,
  height_correction,sd_height,g,sd_g,g_ms2,two_sd_ms2,nearest_station,
  nearest_distance
in degrees, metres and mGal (g_ms2 and two_sd_ms2 in m/s^2, nearest_distance in
metres), each the shortest text that reads back to velmora's double. status is
ok, velmora's closing message (rp >>>, te weinig punten in file velmora3.in,
...) or what is wrong with the row ("n: must be 1 to 50"); such a row has no
figures and no sheet. --sheets DIR writes DIR/ID.out for every ok row, the bytes
velmora writes to velmora.out, dated with the start of this run; an older
DIR/ID.out is replaced.

Exit status: 0 every row ok, 1 some rows not ok, 2 nothing computed (bad
options, no station file, POINTS unreadable or its header wrong).)";

// Standard input or a file read through its descriptor, so that a read error
// marks the stream bad instead of looking like its end.
class FdInput : public std::streambuf {
public:
    explicit FdInput(int fd) : fd_(fd), buf_(1 << 16) {}

protected:
    int_type underflow() override {
        ssize_t n;
        do n = ::read(fd_, buf_.data(), buf_.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0) return traits_type::eof();
        setg(buf_.data(), buf_.data(), buf_.data() + n);
        return traits_type::to_int_type(buf_[0]);
    }

private:
    int fd_;
    std::vector<char> buf_;
};

void say(const std::string& line) { std::cerr << program << ": " << line << '\n' << std::flush; }

std::string minutes_seconds(double s) {
    const auto t = static_cast<long long>(s + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
    return buf;
}

// Progress on a terminal, a few times a second.
class Progress {
public:
    Progress(const table::Counters& c, std::uint64_t input_size) : c_(c), size_(input_size) {
        if (::isatty(STDERR_FILENO) != 1) return;
        thread_ = std::thread([this] { show(); });
    }
    ~Progress() {
        if (!thread_.joinable()) return;
        done_ = true;
        thread_.join();
        std::fputs("\r\x1b[K", stderr);
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

private:
    void show() {
        const auto start = std::chrono::steady_clock::now();
        while (!done_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto done = static_cast<double>(c_.done.load(std::memory_order_relaxed));
            const auto read = static_cast<double>(c_.read.load(std::memory_order_relaxed));
            const auto bytes = static_cast<double>(c_.bytes.load(std::memory_order_relaxed));
            std::string line = "\r" + std::string(program) + ": " + std::to_string(static_cast<long long>(done)) +
                               " points, " + std::to_string(static_cast<long long>(done / s)) + "/s";
            // The rows still to come, from the bytes a row took so far.
            if (size_ > 0 && bytes > 0 && done > 0) {
                const double rows = read * static_cast<double>(size_) / bytes;
                line += ", about " + minutes_seconds(std::max(0.0, rows - done) * s / done) + " left";
            }
            line += "\x1b[K";
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        }
    }

    const table::Counters& c_;
    std::uint64_t size_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

int run(int argc, char** argv) {
    std::string points_path, stations = "velmora3.in", output, sheets;
    std::int32_t points = 0;
    unsigned jobs = 0;
    CLI::App app{"Computes absolute gravity for every point of a CSV table, as velmora does for one.", program};
    app.add_option("POINTS", points_path, "CSV file of points, or - for standard input")->required();
    app.add_option("--stations", stations, "station file")->capture_default_str()->type_name("FILE");
    app.add_option("-o,--output", output, "output CSV file (default: standard output)")->type_name("FILE");
    app.add_option("--sheets", sheets, "folder for the result sheet ID.out of every ok point (made when needed)")
        ->type_name("DIR");
    app.add_option("--points", points, "support points for every row without n, 1 to 50")
        ->check(CLI::Range(1, 50))
        ->type_name("N");
    app.add_option("-j,--jobs", jobs, "threads (default: one per core)")->check(CLI::Range(1u, 1024u))->type_name("N");
    app.set_version_flag("--version", std::string(program) + " " + VELMORA_VERSION);
    app.footer(footer);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    // The run's date and time, on every sheet.
    table::Options options;
    options.stamp = engine::stamp_now();
    options.points = points;
    options.jobs = jobs;
    options.sheets = sheets;

    const engine::StationSet set = engine::read_station_set(stations);
    if (!set.opened) {
        say("cannot open the station file " + stations + ": " + set.open_failure);
        return 2;
    }
    if (set.unreadable_line != 0)
        say(stations + ": line " + std::to_string(set.unreadable_line) +
            " cannot be read; points whose station window reaches it get status '" + points::status(engine::End::read_failed) + "'");

    int fd = STDIN_FILENO;
    if (points_path != "-") {
        fd = ::open(points_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            say("cannot open " + points_path + ": " + std::strerror(errno));
            return 2;
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        say(points_path + " is a folder, not a CSV file");
        return 2;
    }
    const std::uint64_t input_size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    FdInput input_buf(fd);
    std::istream in(&input_buf);

    std::ofstream file;
    if (!output.empty()) {
        file.open(output, std::ios::binary | std::ios::trunc);
        if (!file) {
            say("cannot create " + output + ": " + std::strerror(errno));
            return 2;
        }
    }
    std::ostream& out = output.empty() ? std::cout : file;

    table::Counters counters;
    options.counters = &counters;
    table::Summary sum;
    {
        Progress progress(counters, input_size);
        sum = table::run(in, out, set, options);
    }
    const std::string input_name = points_path == "-" ? "standard input" : points_path;
    switch (sum.end) {
        case table::Summary::End::done: break;
        case table::Summary::End::input_failed:
        case table::Summary::End::too_many_rows: say(input_name + ": " + sum.message); return 2;
        case table::Summary::End::sheets_failed: say(sum.message); return 2;
        case table::Summary::End::output_failed:
            say((output.empty() ? std::string("standard output") : output) + " " + sum.message);
            return 2;
    }
    if (sum.rows == 0) say(input_name + ": no rows after the header");
    if (sum.ok == sum.rows) return 0;
    say(std::to_string(sum.rows - sum.ok) + " of " + std::to_string(sum.rows) + " rows without a result (see status)");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that has gone away is a failing write, reported like any other.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        say(std::string("stopped: ") + e.what());
        return 2;
    }
}
