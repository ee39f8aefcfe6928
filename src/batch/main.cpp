// velmora-batch: the points of a CSV table computed as velmora computes one.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <system_error>
#include <thread>
#include <variant>

#include "table/table.hpp"
#include "text/text.hpp"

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
         dot (default: the row number). With --sheets, of rows whose ids
         differ at most in case only the first gets a sheet.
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
DIR/ID.out is replaced. -o FILE is replaced only by a complete run, and must
not be the points or the station file.

Exit status: 0 every row ok, 1 some rows not ok, 2 nothing computed (bad
options, no station file, POINTS unreadable or its header wrong).)";

// Standard input or a file read through its descriptor, so that a read error
// marks the stream bad instead of looking like its end. A byte on `wake`
// ends the reading too, even while a pipe holds nothing to read.
class FdInput : public std::streambuf {
public:
    FdInput(int fd, int wake) : fd_(fd), wake_(wake), buf_(1 << 16) {}

protected:
    int_type underflow() override {
        std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {wake_, POLLIN, 0}}};
        while (::poll(fds.data(), fds.size(), -1) < 0)
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        if (fds[1].revents != 0) throw std::system_error(EINTR, std::generic_category(), "read");
        ssize_t n;
        do n = ::read(fd_, buf_.data(), buf_.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0) return traits_type::eof();
        setg(buf_.data(), buf_.data(), buf_.data() + n);
        return traits_type::to_int_type(buf_[0]);
    }

private:
    int fd_, wake_;
    std::vector<char> buf_;
};

// The output through its descriptor, each write passed on at once; after a
// failure nothing more is written.
class FdOutput : public std::streambuf {
public:
    explicit FdOutput(int fd) : fd_(fd) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (error_ == 0) error_ = text::write_all(fd_, {s, static_cast<std::size_t>(n)});
        return error_ == 0 ? n : 0;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

private:
    int fd_;
    int error_ = 0;
};

// -o FILE. A plain file is written under a hidden name in its folder (the
// folder of what a symlink points to) and renamed over FILE only when the run
// is complete, so an older FILE stays whole until then and a failed or
// stopped run leaves it as it was. A device, a pipe or a socket is written
// directly.
struct Output {
    int fd = -1;
    std::string temp;    // the hidden file, while there is one
    std::string target;  // what it replaces
};

std::variant<Output, std::string> create_output(const std::string& name) {
    struct stat st {};
    const bool exists = ::stat(name.c_str(), &st) == 0;
    Output o;
    if (exists && !S_ISREG(st.st_mode)) {
        o.fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (o.fd < 0) return std::string(std::strerror(errno));
        return o;
    }
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::weakly_canonical(name, ec);
    if (ec) return ec.message();
    o.target = target.string();
    for (int k = 0; o.fd < 0; ++k) {
        o.temp = (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) +
                                          "." + std::to_string(k) + ".tmp")).string();
        o.fd = ::open(o.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (o.fd < 0 && errno != EEXIST) return std::string(std::strerror(errno));
    }
    // The new file keeps the permissions of the one it replaces.
    if (exists) ::fchmod(o.fd, st.st_mode & 07777);
    return o;
}

// Puts the complete output in place: 0, or the errno of the step that failed.
int finish_output(Output& o) {
    if (o.temp.empty()) return ::close(o.fd) == 0 ? 0 : errno;
    // On disk before the rename, or a crash could leave FILE empty.
    const int err = ::fsync(o.fd) != 0 || ::close(o.fd) != 0 || ::rename(o.temp.c_str(), o.target.c_str()) != 0
                        ? errno
                        : 0;
    if (err != 0) ::unlink(o.temp.c_str());
    o.temp.clear();
    return err;
}

void abandon_output(Output& o) {
    ::close(o.fd);
    if (!o.temp.empty()) ::unlink(o.temp.c_str());
    o.temp.clear();
}

// SIGINT and SIGTERM are taken by a thread of their own, which stops the run
// (each thread finishes the point it computes, the hidden output is removed);
// main then ends the process by the same signal.
struct Stopper {
    std::atomic<bool> stop{false};
    std::atomic<int> signal{0};
    std::array<int, 2> wake{-1, -1};  // a pipe: a byte on it ends the reading of the points
};

void take_signals(Stopper& s, const sigset_t& set) {
    std::thread([&s, set] {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) return;
        s.signal = sig;
        s.stop = true;
        const char byte = 0;
        text::write_all(s.wake[1], {&byte, 1});
    }).detach();
}

void say(const std::string& line) { std::cerr << program << ": " << line << '\n' << std::flush; }

// "N points, R/s, about M:SS left": the rows still to come estimated from the
// bytes a row took so far.
text::Progress::Line progress_line(const table::Counters& c, std::uint64_t input_size) {
    return [&c, input_size](double s) {
        const auto done = static_cast<double>(c.done.load(std::memory_order_relaxed));
        const auto read = static_cast<double>(c.read.load(std::memory_order_relaxed));
        const auto bytes = static_cast<double>(c.bytes.load(std::memory_order_relaxed));
        std::string line = std::string(program) + ": " + std::to_string(static_cast<long long>(done)) + " points, " +
                           std::to_string(static_cast<long long>(done / s)) + "/s";
        if (input_size > 0 && bytes > 0 && done > 0) {
            const double rows = read * static_cast<double>(input_size) / bytes;
            line += ", about " + text::minutes_seconds(std::max(0.0, rows - done) * s / done) + " left";
        }
        return line;
    };
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why -o names a file the run reads, or empty: writing it would replace the input.
std::string output_is_input(const std::string& output, const std::string& points, const std::string& stations) {
    struct stat out {}, in {};
    if (::stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return "";
    const bool is_points = points == "-" ? ::fstat(STDIN_FILENO, &in) == 0 : ::stat(points.c_str(), &in) == 0;
    if (is_points && same_file(out, in))
        return "-o " + output + " is the same file as the points " + (points == "-" ? "(standard input)" : points);
    if (::stat(stations.c_str(), &in) == 0 && same_file(out, in))
        return "-o " + output + " is the same file as the station file " + stations;
    return "";
}

int run(int argc, char** argv, Stopper& stopper) {
    std::string points_path, stations = "velmora3.in", output, sheets;
    std::int32_t points = 0;
    unsigned jobs = 0;
    // An empty name would quietly mean standard output, or no sheets.
    const CLI::Validator named(
        [](std::string& v) { return v.empty() ? std::string("must not be empty") : std::string(); }, "", "NAMED");
    CLI::App app{"Computes absolute gravity for every point of a CSV table, as velmora does for one.", program};
    app.add_option("POINTS", points_path, "CSV file of points, or - for standard input")->required();
    app.add_option("--stations", stations, "station file")->capture_default_str()->type_name("FILE");
    app.add_option("-o,--output", output, "output CSV file (default: standard output)")->type_name("FILE")->check(named);
    app.add_option("--sheets", sheets, "folder for the result sheet ID.out of every ok point (made when needed)")
        ->type_name("DIR")
        ->check(named);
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
    if (!output.empty()) {
        const std::string why = output_is_input(output, points_path, stations);
        if (!why.empty()) {
            say(why + "; nothing done");
            return 2;
        }
    }

    // The run's date and time, on every sheet.
    table::Options options;
    options.stamp = engine::stamp_now();
    options.points = points;
    options.jobs = jobs;
    options.sheets = sheets;
    options.stop = &stopper.stop;

    auto loaded = engine::load_station_file(stations);
    if (const std::string* why = std::get_if<std::string>(&loaded)) {
        say(*why);
        return 2;
    }
    const engine::StationFile& station_file = std::get<engine::StationFile>(loaded);
    const engine::StationSet& set = station_file.set;
    if (station_file.warning) say(*station_file.warning);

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
    FdInput input_buf(fd, stopper.wake[0]);
    std::istream in(&input_buf);

    Output file{STDOUT_FILENO, "", ""};
    if (!output.empty()) {
        auto made = create_output(output);
        if (const std::string* why = std::get_if<std::string>(&made)) {
            say("cannot create " + output + ": " + *why);
            return 2;
        }
        file = std::get<Output>(made);
    }
    FdOutput output_buf(file.fd);
    std::ostream file_out(&output_buf);
    std::ostream& out = output.empty() ? std::cout : file_out;

    table::Counters counters;
    options.counters = &counters;
    table::Summary sum;
    {
        text::Progress progress(::isatty(STDERR_FILENO) == 1 ? stderr : nullptr, progress_line(counters, input_size));
        try {
            sum = table::run(in, out, set, options);
        } catch (...) {
            if (!output.empty()) abandon_output(file);
            throw;
        }
    }
    const std::string input_name = points_path == "-" ? "standard input" : points_path;
    const std::string output_name = output.empty() ? std::string("standard output") : output;
    if (sum.end != table::Summary::End::done && !output.empty()) abandon_output(file);
    switch (sum.end) {
        case table::Summary::End::done: break;
        case table::Summary::End::stopped: return 2;
        case table::Summary::End::input_failed:
        case table::Summary::End::too_many_rows: say(input_name + ": " + sum.message); return 2;
        case table::Summary::End::sheets_failed: say(sum.message); return 2;
        case table::Summary::End::output_failed:
            say(output_name + " " + sum.message);
            return 2;
    }
    if (!output.empty()) {
        if (const int err = finish_output(file); err != 0) {
            say(output_name + " cannot be written: " + std::strerror(err));
            return 2;
        }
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
    // Blocked here, before any thread starts, so that every thread inherits
    // the mask and only the stopper's thread takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    Stopper stopper;
    if (::pipe2(stopper.wake.data(), O_CLOEXEC) != 0 || ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        say(std::string("cannot prepare for signals: ") + std::strerror(errno));
        return 2;
    }
    take_signals(stopper, stop_signals);
    int status = 2;
    try {
        status = run(argc, argv, stopper);
    } catch (const std::exception& e) {
        say(std::string("stopped: ") + e.what());
    }
    if (const int sig = stopper.signal; sig != 0) {
        // Ended by the signal, as the shell and the caller expect.
        std::cout.flush();
        std::signal(sig, SIG_DFL);
        ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        ::raise(sig);
    }
    return status;
}
