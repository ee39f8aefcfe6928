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
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "certificate/certificate.hpp"
#include "frontend/frontend.hpp"
#include "frontend/options.hpp"
#include "output/output.hpp"
#include "table/table.hpp"

namespace {

// The same name goes into the messages, the help, the version and the progress line, so they agree
// after a change here.
constexpr const char* program = "velmora-batch";
constexpr frontend::Voice voice(program);

// The raw string goes into the help as it stands, so its line breaks are the layout the user sees.
// It ends at the first closing parenthesis followed directly by a double quote, so the text must
// not hold that pair.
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
    // One read takes at most 1 << 16 = 65536 bytes. No get area is set here, so the first
    // character asked for goes through underflow.
    FdInput(int fd, int wake) : fd_(fd), wake_(wake), buf_(1 << 16) {}

protected:
    // Called when the buffer is used up. The istream functions catch what is thrown here and set
    // badbit, while a plain end sets only eofbit (and failbit when nothing was read), so a reader
    // can tell a broken input from a complete one.
    int_type underflow() override {
        // Waiting on both descriptors keeps a stop effective while read would block: an empty pipe
        // wakes nothing, but a byte on wake_ does.
        std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {wake_, POLLIN, 0}}};
        // The timeout of -1 waits without limit. A signal handler that interrupts the wait gives
        // EINTR, which starts it again; whether the run stops is decided by wake_ alone.
        while (::poll(fds.data(), fds.size(), -1) < 0)
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        // Tested before the read, so a stop wins even when data is ready too. The byte on wake_ is
        // not consumed, so a later call throws again.
        if (fds[1].revents != 0) throw std::system_error(EINTR, std::generic_category(), "read");
        ssize_t n;
        // A short read is normal for a pipe or terminal: n may be far below the buffer size, and
        // only those n bytes become readable.
        do n = ::read(fd_, buf_.data(), buf_.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0) return traits_type::eof();
        // The start and the current position are the same, so nothing from the previous block can
        // be put back. The old contents are overwritten by then.
        setg(buf_.data(), buf_.data(), buf_.data() + n);
        // to_int_type keeps a byte of 0xFF from being taken for the end: a plain char of -1
        // converted to int would equal eof().
        return traits_type::to_int_type(buf_[0]);
    }

private:
    // Both descriptors are borrowed: the class has no destructor and closes neither.
    int fd_, wake_;
    std::vector<char> buf_;
};

// The output through its descriptor, each write passed on at once; after a
// failure nothing more is written.
class FdOutput : public std::streambuf {
public:
    // No put area is set, so the stream holds nothing back: a single character arrives in overflow
    // and a run of them in xsputn, and no flush is needed before the file is committed.
    explicit FdOutput(int fd) : fd_(fd) {}
    // Why a write failed, if one did.
    const outcome::Failure& error() const { return error_; }

protected:
    // A failure returns 0 even when some bytes went out, which makes the ostream set badbit. The
    // first error stays in error_, so its reason is still there for say_failure after later calls
    // have been turned away.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (!error_) error_ = output::write_all(fd_, {s, static_cast<std::size_t>(n)});
        return error_ ? 0 : n;
    }
    // A call with eof carries no character and must report success, hence not_eof. Any other value
    // is written as a string of one, so it follows the same failure rule as xsputn.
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
    // Indexed by the value of points::Column. An empty string means that the input keeps its own
    // column name.
    std::array<std::string, 8> called;
    for (const std::string& f : fields) {
        // Only the first = divides the text, so a column name may contain one: x=a=b reads x from
        // the column a=b.
        const std::size_t eq = f.find('=');
        const std::optional<points::Column> c =
            eq == std::string::npos ? std::nullopt : points::input_named(std::string_view(f).substr(0, eq));
        const std::string name = eq == std::string::npos ? "" : f.substr(eq + 1);
        if (!c || name.empty())
            return outcome::Problem{"--field " + f + ": must be INPUT=NAME, INPUT one of x, y, h, sd_h, n, id, for, by"};
        std::string& at = called[static_cast<std::size_t>(*c)];
        // An empty name was refused above, so a filled place can only come from an earlier --field
        // for the same input.
        if (!at.empty()) return outcome::Problem{"--field " + f + ": " + std::string(points::name_of(*c)) + " is named twice"};
        at = name;
    }
    return called;
}

// The dialect of --delimiter and --decimal, or why not.
outcome::Checked<table::Dialect> dialect_of(const std::string& delimiter, const std::string& decimal) {
    table::Dialect d;
    // The second spelling is the two characters backslash and t, as a shell passes '\t' on. A real
    // tab character is taken by the next branch.
    if (delimiter == "tab" || delimiter == "\\t") d.delimiter = '\t';
    else if (delimiter.size() == 1 && std::string_view(",;|\t").find(delimiter[0]) != std::string_view::npos)
        d.delimiter = delimiter[0];
    else return outcome::Problem{"--delimiter " + delimiter + ": must be ',', ';', '|' or tab"};
    if (decimal != "." && decimal != ",") return outcome::Problem{"--decimal " + decimal + ": must be '.' or ','"};
    d.decimal_comma = decimal == ",";
    // With a comma in both roles 2,5 could be one number or two fields. The default delimiter is a
    // comma, so --decimal ',' given alone ends here.
    if (d.decimal_comma && d.delimiter == ',')
        return outcome::Problem{"--decimal ',' needs another --delimiter (';' as a spreadsheet writes)"};
    return d;
}

// What every row takes for an input the header has no column for.
void say_defaults(std::span<const points::Column> left_out, std::int32_t points) {
    // Columns other than h, sd_h and n are passed over without a message. For n, a points of 0
    // means that --points was not given: 0 reports default_n, while 10 reports 10 with
    // "(--points)" after it.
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
    // The counters are captured by reference and read at each call, so they must outlive the
    // Progress that holds this function.
    return [&c, input_size](double s) {
        // Relaxed loads are enough for an estimate: the three values may come from slightly
        // different moments, and no other data is read on the strength of them.
        const auto done = static_cast<double>(c.done.load(std::memory_order_relaxed));
        const auto read = static_cast<double>(c.read.load(std::memory_order_relaxed));
        const auto bytes = static_cast<double>(c.bytes.load(std::memory_order_relaxed));
        std::string line = std::string(program) + ": " + std::to_string(static_cast<long long>(done)) + " points, " +
                           std::to_string(static_cast<long long>(done / s)) + "/s";
        // The size is 0 for a pipe or terminal, which leaves the time out. The other two tests
        // keep the divisions below from dividing by zero.
        if (input_size > 0 && bytes > 0 && done > 0) {
            // With 2000 rows read from 100000 of 1000000 bytes, the whole file is put at 20000
            // rows. If 1500 of them are done after 3 s, 18500 * 3 / 1500 = 37 s are left.
            const double rows = read * static_cast<double>(input_size) / bytes;
            // Rows that grow longer towards the end make the estimate too low, and done can then
            // pass it; max keeps the time from going negative.
            line += ", about " + frontend::minutes_seconds(std::max(0.0, rows - done) * s / done) + " left";
        }
        return line;
    };
}

// The command line as given.
struct Arguments {
    // The values set here are also the defaults the help shows, because capture_default_str reads
    // them when the options are added.
    std::string points_path, stations = "velmora3.in", output, sheets, lang = "nl", crs = "auto";
    // 0 stands for "not given", outside the 1 to 50 the option describes; say_defaults relies on
    // it to tell --points from the built-in number.
    std::int32_t points = 0;
    unsigned jobs = 0;
    bool pdf = false;
    std::vector<std::string> fields;
    std::string delimiter = ",", decimal = ".";
};

// The arguments, or the exit status when the parse ends the run (--help, --version: 0; a bad option: 2).
std::variant<Arguments, int> parse(int argc, char** argv) {
    Arguments a;
    // An empty name would quietly mean standard output, or no sheets.
    const CLI::Validator named(
        [](std::string& v) { return v.empty() ? std::string("must not be empty") : std::string(); }, "", "NAMED");
    CLI::App app{"Computes absolute gravity for every point of a CSV table, as velmora does for one.", program};
    app.add_option("POINTS", a.points_path, "CSV file of points, or - for standard input")->required();
    app.add_option("--stations", a.stations, "station file")->capture_default_str()->type_name("FILE");
    frontend::add_output(app, a.output, "output CSV file (default: standard output)")->check(named);
    app.add_option("--sheets", a.sheets, "folder for the result sheet ID.out of every ok point (made when needed)")
        ->type_name("DIR")
        ->check(named);
    app.add_flag("--pdf", a.pdf, "with --sheets: the certificate ID.pdf beside every ID.out");
    app.add_option("--lang", a.lang, "the language of the certificates: nl or en")->capture_default_str()->type_name("LANG");
    app.add_option("--crs", a.crs, "what x and y are: EPSG:28992 (RD x, y), EPSG:4326 (longitude, latitude) or auto "
                                   "(as velmora's first question)")
        ->capture_default_str()
        ->type_name("CRS");
    frontend::add_points(app, a.points, "support points for every row without n, 1 to 50 (default 25)");
    frontend::add_jobs(app, a.jobs, "threads (default: one per core)");
    app.add_option("--field", a.fields, "the column of an input under another name: x=lon, h=NAP_HEIGHT, ...")
        ->type_name("INPUT=NAME");
    app.add_option("--delimiter", a.delimiter, "between fields, of the input and the output: ',', ';', '|' or tab")
        ->capture_default_str()
        ->type_name("CHAR");
    app.add_option("--decimal", a.decimal, "the decimal sign of numbers, in the input and the output: '.' or ','")
        ->capture_default_str()
        ->type_name("CHAR");
    frontend::add_version(app, program);
    app.footer(footer);
    try {
        // CLI11 reports --help and --version by exceptions too. exit prints the text and returns 0
        // for those; its various error codes all become 2, the status the footer promises.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    return a;
}

// What the arguments make of a run, checked before anything is read.
struct Prepared {
    // Filled in two stages: prepare sets what follows from the arguments, then run and compute add
    // the stop flag, the claims, the certificates and the counters.
    table::Options options;
    certificate::Language language{};
};

// The run's options from the arguments; else why not, in the option's words.
outcome::Checked<Prepared> prepare(const Arguments& a) {
    // Each check returns at once, so the user hears of one problem at a time, in this order.
    // Nothing here opens a file.
    const points::Checked<points::Crs> crs = points::parse_crs(a.crs);
    // Only the two dashes are put in front, so the problem's text has to begin with the option's
    // name.
    if (const points::Problem* p = std::get_if<points::Problem>(&crs)) return outcome::Problem{"--" + p->text};
    const outcome::Checked<certificate::Language> language = certificate::parse_language(a.lang);
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&language)) return outcome::Problem{"--" + p->text};
    if (a.pdf && a.sheets.empty()) return outcome::Problem{"--pdf needs --sheets DIR: the certificates go beside the sheets"};
    const auto called = header_names(a.fields);
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&called)) return *p;
    const auto dialect = dialect_of(a.delimiter, a.decimal);
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&dialect)) return *p;
    Prepared r;
    r.language = std::get<certificate::Language>(language);
    table::Options& options = r.options;
    // The run's date and time, on every sheet.
    options.stamp = engine::stamp_now();
    options.points = a.points;
    options.crs = std::get<points::Crs>(crs);
    options.jobs = a.jobs;
    options.sheets = a.sheets;
    options.called = std::get<std::array<std::string, 8>>(called);
    options.dialect = std::get<table::Dialect>(dialect);
    // The closure holds its own copy of the number, so it stays valid without the Arguments.
    options.left_out = [points = a.points](std::span<const points::Column> left_out) { say_defaults(left_out, points); };
    return r;
}

// The certificate of each sheet, with the station file's fingerprint taken once, from the file as loaded,
// before the first point.
outcome::Failure add_certificates(const std::string& stations, certificate::Language language, table::Options& options) {
    // A failure here ends the run before a point is computed, rather than leaving certificates
    // without a fingerprint.
    const outcome::Checked<std::string> sha = certificate::sha256_of_file(stations);
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&sha))
        return outcome::Problem{"--pdf: cannot take the SHA-256 of " + stations + ": " + p->text};
    // The details are copied into the closure, stamp included, so options.stamp must be set before
    // this call; prepare does that. Sheet and certificate then carry the same moment.
    options.pdf = [details = certificate::Details{options.stamp, std::get<std::string>(sha), language}](
                      const engine::Result& r, const engine::Answers& a) { return certificate::pdf(r, a, details); };
    return std::nullopt;
}

// The points file opened (standard input for "-"), a FIFO waited for with the stop in view; else why not,
// said (nothing when the wait was stopped: the signal ends the run).
std::optional<int> open_points(const std::string& path, const output::Stopper& stopper) {
    // Standard input needs no opening and goes straight to the folder test below.
    int fd = STDIN_FILENO;
    if (path != "-") {
        auto opened = output::open_input(path, stopper.wake_fd());
        if (const outcome::Problem* p = std::get_if<outcome::Problem>(&opened)) {
            // A stop also makes the open fail, and "cannot open" would then blame a file that has
            // nothing wrong with it.
            if (!stopper.stop()) say("cannot open " + path + ": " + p->text);
            return std::nullopt;
        }
        fd = std::get<int>(opened);
    }
    // Opening a folder for reading can succeed and only read then fails, so it is told apart here,
    // also when standard input was redirected from one. A failing fstat is passed over: reading
    // will show whether the descriptor works.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        say(path + " is a folder, not a CSV file");
        return std::nullopt;
    }
    return fd;
}

// The table's failure in the user's words.
void say_failure(const outcome::Problem& p, const std::string& input_name, const std::string& output_name,
                 const FdOutput& output_buf) {
    // The subject says which part failed and so whose name goes in front. A subject not named in
    // this function prints nothing, and compute still returns 2.
    if (p.subject == "points" || p.subject == "rows") say(input_name + ": " + p.text);
    if (p.subject == "delimiter")
        say(input_name + ": " + p.text + "; for such a file use --delimiter ';' (and --decimal ',' for decimal commas)");
    if (p.subject == "sheets") say(p.text);
    if (p.subject == "output")
        say(output_name + " " + p.text + (output_buf.error() ? ": " + output_buf.error()->text : std::string()));
}

// Reads the points from `fd`, computes them and writes the output; the exit status.
int compute(const Arguments& a, int fd, const engine::StationSet& set, output::Claims& claims, table::Options& options,
            const output::Stopper& stopper) {
    // Only a regular file has a size that says how much is to come; 0 makes the progress line
    // leave out the time left.
    struct stat st {};
    const std::uint64_t input_size =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    FdInput input_buf(fd, stopper.wake_fd());
    std::istream in(&input_buf);
    std::optional<output::File> file;
    // The output is opened before the first row is read, so a folder that cannot be written to is
    // reported before any computing.
    if (!a.output.empty()) {
        auto made = output::File::open(claims, a.output, output::Writer::descriptor);
        if (const outcome::Problem* p = std::get_if<outcome::Problem>(&made)) {
            say("cannot create " + a.output + ": " + p->text);
            return 2;
        }
        file.emplace(std::move(std::get<output::File>(made)));
    }
    FdOutput output_buf(file ? file->fd() : STDOUT_FILENO);
    std::ostream file_out(&output_buf);
    table::Counters counters;
    // options outlives this function but the counters do not, so the pointer is good only until
    // compute returns.
    options.counters = &counters;
    outcome::Checked<table::Totals> ran;
    {
        // The inner scope ends the progress line before any message below is written, and while
        // the counters it reads still exist. Without a terminal on standard error it gets no
        // stream.
        frontend::Progress progress(::isatty(STDERR_FILENO) == 1 ? stderr : nullptr, progress_line(counters, input_size));
        ran = table::run(in, file ? file_out : std::cout, set, options);
    }
    const std::string input_name = a.points_path == "-" ? "standard input" : a.points_path;
    const std::string output_name = a.output.empty() ? std::string("standard output") : a.output;
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&ran)) {
        say_failure(*p, input_name, output_name, output_buf);
        return 2;
    }
    // Reached only when table::run returned totals. The commit can still fail, and the status is
    // then 2 although every row was computed.
    if (file) {
        if (const outcome::Failure f = file->commit()) {
            say(output_name + " cannot be written: " + f->text);
            return 2;
        }
    }
    const table::Totals& sum = std::get<table::Totals>(ran);
    // A table with only a header is no error: 0 ok of 0 rows passes the next test, so the status
    // is 0 after this message.
    if (sum.rows == 0) say(input_name + ": no rows after the header");
    if (sum.ok == sum.rows) return 0;
    // With 97 of 100 rows ok this says "3 of 100 rows" and the status is 1; the output has been
    // committed by then.
    say(std::to_string(sum.rows - sum.ok) + " of " + std::to_string(sum.rows) + " rows without a result (see status)");
    return 1;
}

// The order matters: options are checked first, then the file names against each other, then the
// stations are loaded, and the points are opened last. A mistake in an option is thus reported
// without waiting for a FIFO.
int run(int argc, char** argv, const output::Stopper& stopper) {
    const std::variant<Arguments, int> parsed = parse(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const Arguments& a = std::get<Arguments>(parsed);
    outcome::Checked<Prepared> prepared = prepare(a);
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&prepared)) {
        say(p->text);
        return 2;
    }
    // A reference into prepared, not a copy: the settings added below land in the object that
    // compute receives.
    table::Options& options = std::get<Prepared>(prepared).options;
    // An output that is a file the run reads or writes is refused before anything is read or written.
    output::Claims claims;
    // The inputs are claimed before the output, because the output is checked against what has
    // been claimed so far.
    claims.input(a.stations, "the station file");
    // Standard input has no name to compare, so it is claimed by descriptor. This covers a call
    // such as velmora-batch - -o p.csv < p.csv, where both are one file.
    if (a.points_path == "-") claims.input_fd(STDIN_FILENO, "the points file (standard input)");
    else claims.input(a.points_path, "the points file");
    if (!a.output.empty()) {
        if (const outcome::Failure refused = claims.output(a.output, "-o", "the output (-o)")) {
            say(refused->text + "; nothing done");
            return 2;
        }
    }
    // options keeps pointers to the stop flag and the claims; both live until compute has
    // returned.
    options.stop = &stopper.stop();
    options.claims = &claims;
    const std::optional<engine::StationFile> station_file = frontend::load_stations(voice, a.stations, &stopper);
    if (!station_file) return 2;
    // Needs options.stamp from prepare, and comes after the load so that a bad station file is
    // reported by load_stations in its own words.
    if (a.pdf) {
        if (const outcome::Failure f = add_certificates(a.stations, std::get<Prepared>(prepared).language, options)) {
            say(f->text);
            return 2;
        }
    }
    const std::optional<int> fd = open_points(a.points_path, stopper);
    if (!fd) return 2;
    // The station set is passed by reference and stays owned by station_file, which lives to the
    // end of run.
    return compute(a, *fd, station_file->set, claims, options, stopper);
}

}  // namespace

// The command line is captured by reference, which is enough as long as run_main calls the
// function before it returns; run sees the Stopper as const and only watches it.
int main(int argc, char** argv) {
    return frontend::run_main(voice, [&](output::Stopper& stopper) { return run(argc, argv, stopper); });
}
