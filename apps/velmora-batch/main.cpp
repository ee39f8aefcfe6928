// velmora-batch: the points of a CSV table computed as velmora computes one.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <system_error>
#include <variant>

#include "certificate/certificate.hpp"
#include "frontend/frontend.hpp"
#include "frontend/options.hpp"
#include "output/output.hpp"
#include "table/table.hpp"

namespace {

constexpr const char* program = "velmora-batch";
constexpr frontend::Voice voice(program);

constexpr const char* footer = R"(POINTS is a CSV file (RFC 4180, UTF-8, LF or CR LF line ends), or - for
standard input. Its first line names the columns, in any order and case:
  x, y   the point, as --crs says: with auto (the default) RD x and y in
         metres, or latitude and longitude in degrees (taken as RD when x is
         above 54 and y above 8, as velmora does); with EPSG:28992 RD x, y;
         with EPSG:4326 longitude, latitude
  h      NAP height in metres (not ellipsoidal; default 0)
  sd_h   its standard deviation in metres (default 0)
  n      support points, 1 to 50 (default --points, else 25)
  id     the point's name: 1 to 64 of A-Z a-z 0-9 . _ -, not starting with a
         dot (default: the row number). With --sheets, of rows whose ids
         differ at most in case only the first gets a sheet.
  for, by  the texts of the sheet: for whom, by whom
--field INPUT=NAME reads an input from the column NAME (--field x=lon).
Any other column is carried to the output as it is, before velmora's
columns; one named like an output column (g, status, ...) is an error
(status 2). An empty h, sd_h or n is missing: the row gets status 10 ("h:
missing"); only a column left out takes its default, said on standard error.
Numbers are plain decimals (155000, -1.5, 1.5e2); blanks round names and
numbers are ignored; empty lines are skipped. --delimiter ';' and --decimal
',' read a spreadsheet's CSV (2,5 is two and a half); the output is written
in the same dialect, so that it opens in the same spreadsheet.

The output (LF line ends) has one row per input row, in input order: the
carried columns, then
  id,status,status_code,phi,lab,h,sd_h,n,support_points,anomaly,sd_anomaly,
  normal_gravity,height_correction,sd_height,g,sd_g,g_ms2,two_sd_ms2,
  nearest_station,nearest_distance
in degrees, metres and mGal (g_ms2 and two_sd_ms2 in m/s^2, nearest_distance in
metres), each the shortest text that reads back to velmora's double. status is
ok, velmora's closing message (rp >>>, te weinig punten in file velmora3.in,
...) or what is wrong with the row ("n: must be 1 to 50"), and status_code its
code (0 ok, 1-8 velmora's early ends, 10 a refused input, 11 no sheet); only an
ok row has figures (an early end keeps h, sd_h and n) and a sheet. --sheets DIR writes DIR/ID.out for every ok row, the bytes
velmora writes to velmora.out, dated with the start of this run; an older
DIR/ID.out is replaced, unless it is a file of this run. --pdf writes beside
each ID.out the certificate ID.pdf: one A4 page with the sheet's figures, the
expanded uncertainty (k = 2), a map of the support stations and the SHA-256
of the station file and of the inputs; in Dutch, or English with --lang en.
-o FILE is replaced
only by a complete run, and must not be the points or the station file.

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
    // Why a write failed, if one did.
    const outcome::Failure& error() const { return error_; }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (!error_) error_ = output::write_all(fd_, {s, static_cast<std::size_t>(n)});
        return error_ ? 0 : n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

private:
    int fd_;
    outcome::Failure error_;
};

void say(const std::string& line) { voice.say(line); }

// The header's names of the inputs from --field INPUT=NAME, or why not.
outcome::Checked<std::array<std::string, 8>> header_names(const std::vector<std::string>& fields) {
    std::array<std::string, 8> called;
    for (const std::string& f : fields) {
        const std::size_t eq = f.find('=');
        const std::optional<points::Column> c =
            eq == std::string::npos ? std::nullopt : points::input_named(std::string_view(f).substr(0, eq));
        const std::string name = eq == std::string::npos ? "" : f.substr(eq + 1);
        if (!c || name.empty())
            return outcome::Problem{"--field " + f + ": must be INPUT=NAME, INPUT one of x, y, h, sd_h, n, id, for, by"};
        std::string& at = called[static_cast<std::size_t>(*c)];
        if (!at.empty()) return outcome::Problem{"--field " + f + ": " + std::string(points::name_of(*c)) + " is named twice"};
        at = name;
    }
    return called;
}

// The dialect of --delimiter and --decimal, or why not.
outcome::Checked<table::Dialect> dialect_of(const std::string& delimiter, const std::string& decimal) {
    table::Dialect d;
    if (delimiter == "tab" || delimiter == "\\t") d.delimiter = '\t';
    else if (delimiter.size() == 1 && std::string_view(",;|\t").find(delimiter[0]) != std::string_view::npos)
        d.delimiter = delimiter[0];
    else return outcome::Problem{"--delimiter " + delimiter + ": must be ',', ';', '|' or tab"};
    if (decimal != "." && decimal != ",") return outcome::Problem{"--decimal " + decimal + ": must be '.' or ','"};
    d.decimal_comma = decimal == ",";
    if (d.decimal_comma && d.delimiter == ',')
        return outcome::Problem{"--decimal ',' needs another --delimiter (';' as a spreadsheet writes)"};
    return d;
}

// What every row takes for an input the header has no column for.
void say_defaults(std::span<const points::Column> left_out, std::int32_t points) {
    for (const points::Column c : left_out) {
        if (c == points::Column::h)
            say("no column h: every height is " + points::format_number(points::default_h) + " m");
        if (c == points::Column::sd_h)
            say("no column sd_h: every height's standard deviation is " +
                points::format_number(points::default_sd_h) + " m");
        if (c == points::Column::n)
            say("no column n: every point uses " + std::to_string(points != 0 ? points : points::default_n) +
                " support points" + (points != 0 ? " (--points)" : ""));
    }
}

// "N points, R/s, about M:SS left": the rows still to come estimated from the
// bytes a row took so far.
frontend::Progress::Line progress_line(const table::Counters& c, std::uint64_t input_size) {
    return [&c, input_size](double s) {
        const auto done = static_cast<double>(c.done.load(std::memory_order_relaxed));
        const auto read = static_cast<double>(c.read.load(std::memory_order_relaxed));
        const auto bytes = static_cast<double>(c.bytes.load(std::memory_order_relaxed));
        std::string line = std::string(program) + ": " + std::to_string(static_cast<long long>(done)) + " points, " +
                           std::to_string(static_cast<long long>(done / s)) + "/s";
        if (input_size > 0 && bytes > 0 && done > 0) {
            const double rows = read * static_cast<double>(input_size) / bytes;
            line += ", about " + frontend::minutes_seconds(std::max(0.0, rows - done) * s / done) + " left";
        }
        return line;
    };
}

int run(int argc, char** argv, const output::Stopper& stopper) {
    std::string points_path, stations = "velmora3.in", output, sheets;
    std::int32_t points = 0;
    unsigned jobs = 0;
    // An empty name would quietly mean standard output, or no sheets.
    const CLI::Validator named(
        [](std::string& v) { return v.empty() ? std::string("must not be empty") : std::string(); }, "", "NAMED");
    CLI::App app{"Computes absolute gravity for every point of a CSV table, as velmora does for one.", program};
    app.add_option("POINTS", points_path, "CSV file of points, or - for standard input")->required();
    app.add_option("--stations", stations, "station file")->capture_default_str()->type_name("FILE");
    frontend::add_output(app, output, "output CSV file (default: standard output)")->check(named);
    app.add_option("--sheets", sheets, "folder for the result sheet ID.out of every ok point (made when needed)")
        ->type_name("DIR")
        ->check(named);
    bool pdf = false;
    app.add_flag("--pdf", pdf, "with --sheets: the certificate ID.pdf beside every ID.out");
    std::string lang = "nl";
    app.add_option("--lang", lang, "the language of the certificates: nl or en")->capture_default_str()->type_name("LANG");
    std::string crs_name = "auto";
    app.add_option("--crs", crs_name, "what x and y are: EPSG:28992 (RD x, y), EPSG:4326 (longitude, latitude) or auto "
                                      "(as velmora's first question)")
        ->capture_default_str()
        ->type_name("CRS");
    frontend::add_points(app, points, "support points for every row without n, 1 to 50 (default 25)");
    frontend::add_jobs(app, jobs, "threads (default: one per core)");
    std::vector<std::string> fields;
    app.add_option("--field", fields, "the column of an input under another name: x=lon, h=NAP_HEIGHT, ...")
        ->type_name("INPUT=NAME");
    std::string delimiter = ",", decimal = ".";
    app.add_option("--delimiter", delimiter, "between fields, of the input and the output: ',', ';', '|' or tab")
        ->capture_default_str()
        ->type_name("CHAR");
    app.add_option("--decimal", decimal, "the decimal sign of numbers, in the input and the output: '.' or ','")
        ->capture_default_str()
        ->type_name("CHAR");
    frontend::add_version(app, program);
    app.footer(footer);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    const points::Checked<points::Crs> crs = points::parse_crs(crs_name);
    if (const points::Problem* p = std::get_if<points::Problem>(&crs)) {
        say("--" + p->text);
        return 2;
    }
    const outcome::Checked<certificate::Language> language = certificate::parse_language(lang);
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&language)) {
        say("--" + p->text);
        return 2;
    }
    if (pdf && sheets.empty()) {
        say("--pdf needs --sheets DIR: the certificates go beside the sheets");
        return 2;
    }
    const auto called = header_names(fields);
    const auto dialect = dialect_of(delimiter, decimal);
    for (const outcome::Problem* p : {std::get_if<outcome::Problem>(&called), std::get_if<outcome::Problem>(&dialect)}) {
        if (p == nullptr) continue;
        say(p->text);
        return 2;
    }
    // An output that is a file the run reads or writes is refused before anything is read or written.
    output::Claims claims;
    claims.input(stations, "the station file");
    if (points_path == "-") claims.input_fd(STDIN_FILENO, "the points file (standard input)");
    else claims.input(points_path, "the points file");
    if (!output.empty()) {
        if (const outcome::Failure refused = claims.output(output, "-o", "the output (-o)")) {
            say(refused->text + "; nothing done");
            return 2;
        }
    }

    // The run's date and time, on every sheet.
    table::Options options;
    options.stamp = engine::stamp_now();
    options.points = points;
    options.crs = std::get<points::Crs>(crs);
    options.jobs = jobs;
    options.sheets = sheets;
    options.stop = &stopper.stop();
    options.claims = &claims;
    options.called = std::get<std::array<std::string, 8>>(called);
    options.dialect = std::get<table::Dialect>(dialect);
    options.left_out = [points](std::span<const points::Column> left_out) { say_defaults(left_out, points); };

    const std::optional<engine::StationFile> station_file = frontend::load_stations(voice, stations, &stopper);
    if (!station_file) return 2;
    const engine::StationSet& set = station_file->set;
    if (pdf) {
        // Taken from the file as loaded, before the first point: the one fingerprint of the run.
        const outcome::Checked<std::string> sha = certificate::sha256_of_file(stations);
        if (const outcome::Problem* p = std::get_if<outcome::Problem>(&sha)) {
            say("--pdf: cannot take the SHA-256 of " + stations + ": " + p->text);
            return 2;
        }
        options.pdf = [details = certificate::Details{options.stamp, std::get<std::string>(sha),
                                                      std::get<certificate::Language>(language)}](
                          const engine::Result& r, const engine::Answers& a) { return certificate::pdf(r, a, details); };
    }

    int fd = STDIN_FILENO;
    if (points_path != "-") {
        // A FIFO is waited for with the stop in view.
        auto opened = output::open_input(points_path, stopper.wake_fd());
        if (const outcome::Problem* p = std::get_if<outcome::Problem>(&opened)) {
            if (!stopper.stop()) say("cannot open " + points_path + ": " + p->text);
            return 2;
        }
        fd = std::get<int>(opened);
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        say(points_path + " is a folder, not a CSV file");
        return 2;
    }
    const std::uint64_t input_size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    FdInput input_buf(fd, stopper.wake_fd());
    std::istream in(&input_buf);

    std::optional<output::File> file;
    if (!output.empty()) {
        auto made = output::File::open(claims, output, output::Writer::descriptor);
        if (const outcome::Problem* p = std::get_if<outcome::Problem>(&made)) {
            say("cannot create " + output + ": " + p->text);
            return 2;
        }
        file.emplace(std::move(std::get<output::File>(made)));
    }
    FdOutput output_buf(file ? file->fd() : STDOUT_FILENO);
    std::ostream file_out(&output_buf);
    std::ostream& out = file ? file_out : std::cout;

    table::Counters counters;
    options.counters = &counters;
    outcome::Checked<table::Totals> ran;
    {
        frontend::Progress progress(::isatty(STDERR_FILENO) == 1 ? stderr : nullptr, progress_line(counters, input_size));
        ran = table::run(in, out, set, options);
    }
    const std::string input_name = points_path == "-" ? "standard input" : points_path;
    const std::string output_name = output.empty() ? std::string("standard output") : output;
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&ran)) {
        if (p->subject == "points" || p->subject == "rows") say(input_name + ": " + p->text);
        if (p->subject == "delimiter")
            say(input_name + ": " + p->text + "; for such a file use --delimiter ';' (and --decimal ',' for decimal commas)");
        if (p->subject == "sheets") say(p->text);
        if (p->subject == "output")
            say(output_name + " " + p->text + (output_buf.error() ? ": " + output_buf.error()->text : std::string()));
        return 2;
    }
    const table::Totals& sum = std::get<table::Totals>(ran);
    if (file) {
        if (const outcome::Failure f = file->commit()) {
            say(output_name + " cannot be written: " + f->text);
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
    return frontend::run_main(voice, [&](output::Stopper& stopper) { return run(argc, argv, stopper); });
}
