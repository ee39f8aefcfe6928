// velmora-stations: check a station file, test every station against its
// neighbours, convert the file to and from GIS formats.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <tuple>

#include "frontend/frontend.hpp"
#include "frontend/options.hpp"
#include "output/output.hpp"
#include "stationtool/stationtool.hpp"
#include "table/table.hpp"

namespace {

// Goes to the parser, the version, the voice and the command that refused_vector_file suggests, so
// all of them show the same name.
constexpr const char* program = "velmora-stations";
constexpr frontend::Voice voice(program);

// These codes are returned by run_check, run_crossval and run; a status changed there must be
// changed in this text too.
constexpr const char* footer = R"(Exit status: check 0 nothing found, 1 findings, 2 the file cannot be opened,
holds no readable station or is a vector file; crossval 0 every station predicted, 1 some not (see status),
2 nothing done (also for such a file); convert 0 converted, 2 refused.)";

void say(const std::string& line) { voice.say(line); }

// A path as one word of a shell's command line.
std::string shell_word(const std::string& s) {
    // Anything outside this list gets quotes. The empty string does as well, since unquoted it
    // would vanish from the command line and shift the words after it.
    const bool plain = !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                         "0123456789._/+-=:@%,") == std::string::npos;
    if (plain) return s;
    std::string quoted = "'";
    // No escape works inside single quotes, so a quote in the path closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (const char ch : s) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

// A vector file read as a station file is thousands of unreadable records:
// refused, with the command that makes a station file of it.
bool refused_vector_file(const std::string& path) {
    const std::optional<std::string> format = stationtool::vector_format(path);
    if (!format) return false;
    // data/net.shp gives data/net.in. A path that already ends in .in comes back unchanged and
    // takes the fixed name instead.
    std::string target = std::filesystem::path(path).replace_extension(".in").string();
    if (target == path) target = "stations.in";
    say(path + " is a vector file (" + *format + "), not a station file in velmora3.in's fixed columns; " +
        "make one of it first: " + program + " convert " + shell_word(path) + " " + shell_word(target));
    return true;
}

// Takes a fraction, not a percentage: 0.683 gives "68.3 %".
std::string percent(double share) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", share * 100);
    return buf;
}

std::string fixed(double v, int decimals) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Prints the findings through the callback given to check_file, then the summary built from the
// returned counts and ranges. The status is settled only after the output has been flushed.
int run_check(const std::string& path, bool csv, const output::Stopper& stopper) {
    // Written before the file is looked at, so a refused file still leaves the header line on
    // standard output.
    if (csv) std::cout << "line,kind,message\n";
    // Kept outside the callback so that its storage is reused from one finding to the next;
    // append_row adds to it, hence the clear before each use.
    std::string row;
    const auto found = [&](const stationtool::Finding& f) {
        row.clear();
        if (csv) table::append_row(row, std::array<std::string, 3>{std::to_string(f.line), std::string(kind_name(f.kind)), f.text});
        else row = path + ":" + std::to_string(f.line) + ": " + std::string(kind_name(f.kind)) + ": " + f.text + "\n";
        std::cout << row;
    };
    if (refused_vector_file(path)) return 2;
    auto checked = stationtool::check_file(path, stationtool::compute_area(), found, &stopper.stop());
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&checked)) {
        // After a stop the problem's text is held back; the status is 2 either way.
        if (!stopper.stop()) say(p->text);
        return 2;
    }
    const stationtool::Check& c = std::get<stationtool::Check>(checked);
    std::string summary = path + ": " + std::to_string(c.records) + " records, " + std::to_string(c.readable) + " readable";
    // Without a readable record there are no extremes to show, so the ranges are left out and only
    // the counts appear.
    if (c.readable > 0)
        summary += "; latitude " + fixed(c.lat_min, 4) + " to " + fixed(c.lat_max, 4) + ", longitude " + fixed(c.lon_min, 4) +
                   " to " + fixed(c.lon_max, 4) + "; anomaly " + fixed(c.anomaly_min, 3) + " to " +
                   fixed(c.anomaly_max, 3) + " mGal";
    summary += "; " + std::to_string(c.findings) + (c.findings == 1 ? " finding" : " findings");
    // With --csv standard output holds the CSV alone.
    if (csv) say(summary);
    else std::cout << summary << "\n";
    // Flushing first brings a failed write, such as one to a full disk, into the stream's state
    // before it is tested. The failure flag stays set, so the test covers the findings printed
    // earlier too.
    std::cout << std::flush;
    if (!std::cout) {
        say("standard output cannot be written");
        return 2;
    }
    // Comes before the count of findings: a file of 5 records, none readable, ends with 2 and not
    // 1, however many findings it gave.
    if (c.readable == 0) {
        say(path + (c.records == 0 ? " is empty: " : ": ") + "no station velmora can read");
        return 2;
    }
    return c.findings == 0 ? 0 : 1;
}

std::string summary_text(const engine::StationSet& set, const stationtool::CrossVal& cv, std::int32_t n,
                         const std::string& path) {
    const stationtool::Summary& s = cv.summary;
    std::ostringstream o;
    o << path << ": " << s.stations << " stations, " << s.predicted << " predicted without themselves (n = " << n << ")\n";
    for (const auto& [code, count] : s.not_predicted)
        o << "  not predicted: " << count << " with status '" << points::status_text(code) << "'\n";
    // Means and shares over no residuals have no meaning, so the text ends after the reasons.
    if (s.predicted == 0) return o.str();
    o << "residual (observed - predicted): mean " << fixed(s.mean, 4) << " mGal, RMS " << fixed(s.rms, 4) << " mGal\n";
    o << "|z| <= 1: " << percent(s.within_1) << " (a fair sd gives " << percent(stationtool::fair_within_1) << ")\n";
    o << "|z| <= 2: " << percent(s.within_2) << " (a fair sd gives " << percent(stationtool::fair_within_2) << ")\n";
    o << "suspects, largest |z| first, ranked as numbered on the map:\n";
    o << "rank     line  code         lat       lon    anomaly  predicted   residual        z\n";
    for (std::size_t k = 0; k < s.suspects.size(); ++k) {
        // A suspect is an index into cv.rows, not a station number; the row's own station field
        // then leads to the record in set.
        const stationtool::Row& r = cv.rows[static_cast<std::size_t>(s.suspects[k])];
        const stations::Station st = stations::station(set, r.station);
        char buf[160];
        std::snprintf(buf, sizeof buf, "%4zu  %7d  %-7s %9.4f %9.4f %10.3f %10.3f %10.3f %8.2f\n", k + 1, r.station + 1,
                      stationtool::code_text(set, r.station).c_str(), st.lat, st.lon, st.anomaly, r.predicted,
                      r.residual, r.z);
        o << buf;
    }
    return o.str();
}

// Filled by the parser in run. An empty output or png means that file was not asked for.
struct CrossvalOptions {
    std::string path, output, png;
    std::int32_t n = points::default_n;
    unsigned jobs = 0;
};

int run_crossval(const CrossvalOptions& o, const output::Stopper& stopper) {
    // The input is registered first, then both targets are put to the claims before any station is
    // read, so a refused target costs no computing.
    output::Claims claims;
    claims.input(o.path, "the station file");
    for (const auto& [target, option, role] : {std::tuple{o.output, "-o", "the residuals (-o)"},
                                              std::tuple{o.png, "--png", "the map (--png)"}}) {
        if (target.empty()) continue;
        if (const outcome::Failure refused = claims.output(target, option, role)) {
            say(refused->text + "; nothing done");
            return 2;
        }
    }
    if (refused_vector_file(o.path)) return 2;
    // The loader is given the voice, so a failure adds no message here.
    const std::optional<engine::StationFile> loaded = frontend::load_stations(voice, o.path, &stopper);
    if (!loaded) return 2;
    const engine::StationFile& file = *loaded;
    // Tested before the -o file is opened, so an empty station file does not get as far as
    // touching an earlier result.
    if (file.set.size() == 0) {
        say(o.path + ": no station read, nothing to predict; nothing done");
        return 2;
    }
    engine::Workers workers(o.jobs);
    const std::optional<stationtool::CrossVal> cv = stationtool::crossval(file.set, o.n, workers, &stopper.stop());
    if (!cv) return 2;
    if (!o.output.empty()) {
        auto made = output::File::open(claims, o.output, output::Writer::descriptor);
        if (const outcome::Problem* p = std::get_if<outcome::Problem>(&made)) {
            say("cannot create " + o.output + ": " + p->text);
            return 2;
        }
        output::File out = std::move(std::get<output::File>(made));
        std::string csv;
        std::array<std::string, 9> header;
        // append_row is given strings, so the column names are copied into an array of them.
        // std::copy does not check the room: row_columns may hold at most nine names.
        std::copy(stationtool::row_columns.begin(), stationtool::row_columns.end(), header.begin());
        table::append_row(csv, header);
        for (const stationtool::Row& r : cv->rows) table::append_row(csv, stationtool::row_texts(file.set, r));
        outcome::Failure f = output::write_all(out.fd(), csv);
        // Commit follows only a complete write; f then carries the failure of either step to the
        // one message below.
        if (!f) f = out.commit();
        if (f) {
            say(o.output + " cannot be written: " + f->text);
            return 2;
        }
    }
    if (!o.png.empty()) {
        // The CSV has been committed by now, so a map that fails leaves it in place, though the
        // status is 2 and no summary is printed.
        if (const outcome::Failure f = stationtool::draw_residuals(file.set, *cv, o.n, claims, o.png)) {
            say("--png " + o.png + ": " + f->text);
            return 2;
        }
    }
    std::cout << summary_text(file.set, *cv, o.n, o.path) << std::flush;
    // One station without a prediction is enough for 1: 118 of 120 predicted gives 1.
    return cv->summary.predicted == cv->summary.stations ? 0 : 1;
}

// The options are bound to local variables that app.parse fills, so these must be declared before
// it and outlive it. Nothing is done with a file until parsing has succeeded.
int run(int argc, char** argv, const output::Stopper& stopper) {
    CLI::App app{"Checks a station file, tests every station against its neighbours, and converts the file.", program};
    frontend::add_version(app, program);
    app.footer(footer);
    // Exactly one subcommand must be given, so once check and crossval are ruled out below, what
    // remains is convert.
    app.require_subcommand(1);

    std::string check_path;
    bool csv = false;
    CLI::App* check = app.add_subcommand("check", "report the records velmora cannot read, repeated codes and positions, "
                                                  "positions outside the area, likely fill values");
    check->add_option("FILE", check_path, "station file")->required();
    check->add_flag("--csv", csv, "the findings as CSV (line,kind,message); the summary then on standard error");

    CrossvalOptions cvo;
    CLI::App* crossval = app.add_subcommand("crossval", "predict every station from the others (leave-one-out)");
    crossval->add_option("FILE", cvo.path, "station file")->required();
    // The help shows the value cvo.n has at this moment, so its default must already be in place.
    frontend::add_points(*crossval, cvo.n, "support points, 1 to 50")->capture_default_str();
    frontend::add_output(*crossval, cvo.output, "CSV file of the residuals, one row per station");
    crossval->add_option("--png", cvo.png, "PNG map of the residuals")->type_name("FILE");
    frontend::add_jobs(*crossval, cvo.jobs, "threads (default: one per core)");

    stationtool::Convert conv;
    std::vector<std::string> fields;
    CLI::App* convert = app.add_subcommand("convert", "between velmora3.in and a vector file GDAL/OGR reads or writes");
    convert->add_option("IN", conv.in, "input: a station file (*.in) or a vector file")->required();
    convert->add_option("OUT", conv.out, "output: a vector file or a station file (*.in)")->required();
    convert->add_option("-f,--format", conv.format, "GDAL driver of a vector output (default: from OUT's extension)");
    convert->add_option("--field", fields, "another name for a field: code=NAME or anomaly=NAME")->type_name("FIELD=NAME");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help, with exit code 0. Its various error codes are folded into
        // 2, the status the footer gives for nothing done.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // Lives to the end of run, so an input it holds stays held while the subcommand works on it.
    frontend::HeldInputs held;
    if (check->parsed()) return held.hold(check_path, &stopper) ? 2 : run_check(check_path, csv, stopper);
    if (crossval->parsed()) return run_crossval(cvo, stopper);
    for (const std::string& f : fields) {
        const std::size_t eq = f.find('=');
        // Split at the first '=': code=A=B gives the name A=B. Without one, substr takes the whole
        // text as key and the name stays empty, which is refused below.
        const std::string key = f.substr(0, eq), name = eq == std::string::npos ? "" : f.substr(eq + 1);
        // Checked before IN is touched. When a field is named twice, the later name replaces the
        // earlier.
        if (name.empty() || (key != "code" && key != "anomaly")) {
            say("--field " + f + ": must be code=NAME or anomaly=NAME");
            return 2;
        }
        (key == "code" ? conv.fields.code : conv.fields.anomaly) = name;
    }
    // GDAL or the station file's reader opens IN by name: a FIFO is waited for here, with the stop in view.
    if (held.hold(conv.in, &stopper)) return 2;
    auto converted = stationtool::convert(conv, &stopper.stop());
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&converted)) {
        if (!stopper.stop()) say(p->text);
        return 2;
    }
    say(std::to_string(std::get<std::int64_t>(converted)) + " stations written to " + conv.out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // run_main supplies the stopper, which run hands down to the long operations so that they can
    // end early.
    return frontend::run_main(voice, [&](output::Stopper& stopper) { return run(argc, argv, stopper); });
}
