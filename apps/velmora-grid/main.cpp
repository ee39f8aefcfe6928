// velmora-grid: a raster of gravity and its standard deviation, each cell
// computed as velmora computes one point.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "frontend/frontend.hpp"
#include "frontend/options.hpp"
#include "grid/grid.hpp"
#include "output/output.hpp"
#include "stationtool/stationtool.hpp"

namespace {

// Shared by the messages, the help, the version and the progress line.
constexpr const char* program = "velmora-grid";
constexpr frontend::Voice voice(program);

// The grid library's subjects as this program's options, GDAL's names.
constexpr frontend::Spelling spellings[] = {
    {"crs", "-t_srs", ": "},  {"extent", "-te", ": "},   {"resolution", "-tr", ": "}, {"format", "-of", ": "},
    {"creation", "-co", " "}, {"dem", "--dem", " "},     {"range", "--png-range", ": "},
};

// Shown by --help with its line breaks as they are here. The exit statuses at its end are the ones
// run returns, so the two must be changed together.
constexpr const char* footer = R"(Each cell is computed at its centre as velmora-batch computes a row with the
same x, y, h, sd_h and n. The bands, Float64: g, sd_g, anomaly, sd_anomaly
(mGal), h (m, the height used) and status (0 ok; the codes and velmora's texts
are in the file's metadata as STATUS_0 .. STATUS_9). A cell without a result is
NaN in its first four bands. -of netCDF writes netCDF-4 variables named as the
bands, the status uint8 with CF flag_values and flag_meanings. A cell the DEM
gives no value, or does not reach, has status 9. -te, -tr, -t_srs, -of and -co
are GDAL's names; they may also be written with two dashes.

Exit status: 0 every cell ok, 1 some cells without a result (counted by status),
2 bad options or input (nothing is left at OUTPUT).)";

void say(const std::string& line) { voice.say(line); }

// Longitudes and latitudes under EPSG:28992, or RD metres under EPSG:4326,
// give a raster without one result: an extent that does not meet the area of
// use of its CRS is refused. One partly over the sea is a grid like any other.
bool refused_extent(grid::Crs crs, const std::array<double, 4>& te) {
    // The area is in degrees of longitude and latitude for either CRS, so the extent has to be
    // brought to degrees before the two can be compared.
    const stationtool::Area a = stationtool::area_of_use(crs == grid::Crs::rd ? 28992 : 4326);
    // Holds west, south, east, north in that order. Nothing comes back when the extent has no such
    // bounds, and that counts as outside.
    const std::optional<std::array<double, 4>> b = grid::lonlat_bounds(crs, te);
    // Two boxes meet when each begins before the other ends, on both axes. For an area of 3 to 7,
    // bounds of 6 to 9 pass (6 <= 7 and 9 >= 3) and 8 to 9 fail (8 > 7). Touching edges count as
    // meeting.
    if (b && (*b)[0] <= a.east && (*b)[2] >= a.west && (*b)[1] <= a.north && (*b)[3] >= a.south) return false;
    const auto n = [](double v) { return points::format_number(v); };
    // The name is followed by a colon in the message, so a closing full stop is dropped.
    const std::string name = a.name.ends_with('.') ? a.name.substr(0, a.name.size() - 1) : a.name;
    say("-te " + n(te[0]) + " " + n(te[1]) + " " + n(te[2]) + " " + n(te[3]) + ": outside the area of use of " +
        std::string(grid::crs_name(crs)) + " (" + name + ": longitude " + n(a.west) + " to " + n(a.east) +
        ", latitude " + n(a.south) + " to " + n(a.north) + "); the extent is in the CRS of -t_srs: " +
        (crs == grid::Crs::rd ? "for longitudes and latitudes give -t_srs EPSG:4326"
                              : "for RD metres give -t_srs EPSG:28992"));
    return true;
}

// "N of M rows, R cells/s, about M:SS left".
frontend::Progress::Line progress_line(const grid::Counters& c, std::int64_t rows, std::int64_t cells) {
    // Holds the counters by reference, so they must outlive the Progress; rows and cells are
    // copied. Both must be above zero, with cells a whole multiple of rows, for the division below
    // to give the number of columns.
    return [&c, rows, cells](double s) {
        // For 100 rows of 200 cells, 5000 cells done show as 5000 / (20000 / 100) = 25 rows,
        // whichever rows they lie in.
        const std::int64_t done = c.cells.load(std::memory_order_relaxed);
        const auto d = static_cast<double>(done);
        // Rows as cells of a row: a block's rows are computed at once.
        std::string line = std::string(program) + ": " + std::to_string(done / (cells / rows)) + " of " +
                           std::to_string(rows) + " rows, " + std::to_string(static_cast<long long>(d / s)) +
                           " cells/s";
        // In the same example 5000 cells in 3 s leave 15000 * 3 / 5000 = 9 s. Before the first
        // cell is done there is no speed to divide by, so the time is left out.
        if (d > 0) line += ", about " + frontend::minutes_seconds((static_cast<double>(cells) - d) * s / d) + " left";
        return line;
    };
}

// GDAL's one-dash option names, as CLI11 takes them.
std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> args;
    // Runs from the last argument down to 1, which leaves out the program's name and gives the
    // reversed order that CLI11's parse of a vector expects.
    for (int i = argc - 1; i >= 1; --i) {
        std::string a = argv[i];
        // With one dash CLI11 would read -te as the short option t with the value e. Only these
        // exact words are changed, so a negative coordinate such as -1.5 passes untouched.
        if (a == "-te" || a == "-tr" || a == "-t_srs" || a == "-of" || a == "-co") a = "-" + a;
        args.push_back(std::move(a));
    }
    return args;  // CLI11 takes them last first
}

int run(int argc, char** argv, const output::Stopper& stopper) {
    std::string stations, output, crs_text(grid::crs_name(grid::Crs::rd)), dem;
    std::vector<double> te, tr;
    grid::Output out;
    grid::Setting setting;
    double height = 0;
    unsigned jobs = 0;
    bool no_reuse = false;
    grid::Picture picture;
    CLI::App app{"Computes a raster of absolute gravity and its standard deviation, each cell as velmora computes "
                 "one point.",
                 program};
    app.add_option("--stations", stations, "station file")->required()->type_name("FILE");
    app.add_option("--te", te, "extent: XMIN YMIN XMAX YMAX in the CRS of -t_srs, meeting its area of use")
        ->required()
        ->expected(4)
        ->type_name("XMIN YMIN XMAX YMAX");
    app.add_option("--tr", tr, "cell size: XRES YRES")->required()->expected(2)->type_name("XRES YRES");
    app.add_option("--t_srs", crs_text, "EPSG:28992 (RD New, metres) or EPSG:4326 (longitude, latitude in degrees)")
        ->capture_default_str()->type_name("CRS");
    app.add_option("--of", out.format, "GDAL raster format (e.g. GTiff, COG, netCDF)")->capture_default_str()
        ->type_name("FORMAT");
    // A vector option would otherwise go on taking words, OUTPUT among them. expected(1) takes one
    // value each time and TakeAll gathers them, so --co A=1 --co B=2 out.tif gives two options and
    // leaves out.tif.
    app.add_option("--co", out.creation, "creation option for the format, may be given again")
        ->type_name("NAME=VALUE")->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    frontend::add_points(app, setting.n, "support points, 1 to 50")->capture_default_str();
    // The option is kept so that --dem can exclude it: the height comes from one number or from a
    // raster, not both.
    auto* height_option = app.add_option("--height", height, "NAP height of every cell, m")->capture_default_str()
        ->type_name("M");
    app.add_option("--sd-height", setting.sd_h, "standard deviation of the height, m")->capture_default_str()
        ->type_name("M");
    auto* dem_option = app.add_option("--dem", dem, "NAP heights from a raster GDAL reads, resampled bilinearly to the cell centres")
        ->excludes(height_option)->type_name("FILE");
    frontend::add_jobs(app, jobs, "threads (default: one per core)");
    app.add_flag("--no-reuse", no_reuse, "compute every cell from the start (the same doubles, slower)");
    app.add_option("--png", picture.path, "also draw a map picture of one band")->type_name("FILE");
    app.add_option("--png-band", picture.band, "the band of the picture")
        ->check(CLI::IsMember({"anomaly", "sd_g", "g"}))->capture_default_str()->type_name("BAND");
    app.add_flag("--png-stations", picture.stations, "the stations as dots in the picture");
    std::vector<double> png_range;
    app.add_option("--png-range", png_range, "the picture's colours from LOW to HIGH (default: the 2nd to the 98th "
                   "percentile of the cells on land)")->expected(2)->type_name("LOW HIGH");
    app.add_option("OUTPUT", out.path, "the raster file to write")->required();
    frontend::add_version(app, program);
    app.footer(footer);
    try {
        // Must be the reversed list from arguments, not argc and argv, or the GDAL spellings are
        // not recognised.
        app.parse(arguments(argc, argv));
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    // Text such as nan or inf can be read as a double, so the parse alone does not keep such a
    // height out.
    if (!std::isfinite(height)) {
        say("--height: not a finite number");
        return 2;
    }
    if (!std::isfinite(setting.sd_h)) {
        say("--sd-height: not a finite number");
        return 2;
    }
    // The option takes exactly two values, so the vector has two or is empty. Empty leaves the
    // range unset, and the percentiles named in the help apply.
    if (png_range.size() == 2) picture.range = std::array<double, 2>{png_range[0], png_range[1]};
    // The library names its problems by subject, such as range; spelled turns that into this
    // program's option through spellings.
    if (const outcome::Failure p = grid::check_range(picture)) {
        say(frontend::spelled(*p, spellings));
        return 2;
    }
    const grid::Checked<grid::Crs> crs = grid::parse_crs(crs_text);
    if (const grid::Problem* p = std::get_if<grid::Problem>(&crs)) {
        say(frontend::spelled(*p, spellings));
        return 2;
    }
    // The parse has ended the run unless --te had four values and --tr two, so these indices
    // exist.
    const grid::Checked<grid::Geometry> geometry =
        grid::make_geometry(std::get<grid::Crs>(crs), {te[0], te[1], te[2], te[3]}, {tr[0], tr[1]});
    if (const grid::Problem* p = std::get_if<grid::Problem>(&geometry)) {
        say(frontend::spelled(*p, spellings));
        return 2;
    }
    const grid::Geometry& g = std::get<grid::Geometry>(geometry);
    // Comes after make_geometry, so the extent tested here belongs to a grid that could be made.
    if (refused_extent(g.crs, {te[0], te[1], te[2], te[3]})) return 2;

    if (!picture.path.empty()) {
        // A bare file name has an empty parent path and means the current folder, so it is not
        // tested. The test is made now because the picture is drawn last, after the whole raster
        // has been computed.
        const std::filesystem::path folder = std::filesystem::path(picture.path).parent_path();
        std::error_code ec;
        if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
            say("--png " + picture.path + ": the folder " + folder.string() + " does not exist");
            return 2;
        }
    }

    // An output that is a file the run reads, or the other output, is refused before any work.
    output::Claims claims;
    // The inputs go first: an output is compared with the claims made before it.
    claims.input(stations, "the station file");
    // Declared outside the block so that it lasts to the end of run, past write_grid, which is
    // given the DEM by name.
    frontend::HeldInputs held;
    if (!dem.empty()) {
        // GDAL opens the DEM by name: a FIFO is waited for here, with the stop in view.
        if (held.hold(dem, &stopper)) return 2;
        // GDAL's DEM may be several files, its header beside its data.
        claims.input(dem, "the DEM");
        for (const std::string& f : grid::raster_files(dem)) claims.input(f, "a file of the DEM");
    }
    outcome::Failure refused = claims.output(out.path, "OUTPUT", "the raster (OUTPUT)");
    // Claimed after OUTPUT, so a picture with the raster's own name is refused as well. After a
    // first refusal this is skipped, and the user gets one message.
    if (!refused && !picture.path.empty()) refused = claims.output(picture.path, "--png", "the picture (--png)");
    if (refused) {
        say(refused->text);
        return 2;
    }

    const std::optional<engine::StationFile> station_file = frontend::load_stations(voice, stations, &stopper);
    if (!station_file) return 2;
    const engine::StationSet& set = station_file->set;

    grid::Counters counters;
    grid::Options options;
    options.jobs = jobs;
    options.reuse = no_reuse ? grid::Reuse::off : grid::Reuse::on;
    options.counters = &counters;
    // Like the counters and the claims, the flag is passed by address, so write_grid sees a stop
    // that comes while it works.
    options.stop = &stopper.stop();
    options.claims = &claims;
    // What the raster was computed with, as text in its metadata. With a DEM no single height
    // applies, so its path takes the number's place.
    options.metadata = {{"VELMORA_N", std::to_string(setting.n)},
                        {"VELMORA_HEIGHT", dem.empty() ? points::format_number(height) : "from " + dem},
                        {"VELMORA_SD_HEIGHT", points::format_number(setting.sd_h)},
                        {"VELMORA_STATIONS", stations}};
    // Declared outside the inner scope because that scope must end, and the progress line with it,
    // before the result is reported.
    grid::Checked<grid::Counts> written;
    {
        frontend::Progress progress(::isatty(STDERR_FILENO) == 1 ? stderr : nullptr,
                                progress_line(counters, g.rows, g.rows * g.cols));
        const grid::Heights heights{height, dem_option->count() > 0 ? std::optional(dem) : std::nullopt};
        written = grid::write_grid(set, g, setting, heights, out, options);
    }
    // Tested before the result: a stopped run ends with 2 and no message about the grid, and no
    // picture is begun even when the raster was finished.
    if (stopper.stop()) return 2;
    if (const grid::Problem* p = std::get_if<grid::Problem>(&written)) {
        say(frontend::spelled(*p, spellings));
        return 2;
    }
    const grid::Counts& count = std::get<grid::Counts>(written);
    if (!picture.path.empty()) {
        // The picture is made from the raster at out.path, not from values kept in memory, so it
        // can only come after write_grid has succeeded.
        if (const outcome::Failure f = grid::draw_picture(out.path, g, setting, set, picture, claims)) {
            say("cannot write the picture " + picture.path + ": " + f->text);
            return 2;
        }
    }
    std::int64_t missing = 0;
    std::string parts;
    // Starts at 1 because status 0 is an ok cell. With 3 cells of status 2 and 5 of status 9 in a
    // grid of 20000, the message says 8 of 20000 and lists both counts with their texts; statuses
    // without cells are left out.
    for (int s = 1; s < grid::status_count; ++s) {
        const std::int64_t n = count[static_cast<std::size_t>(s)];
        if (n == 0) continue;
        missing += n;
        parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + grid::status_text(static_cast<grid::Status>(s));
    }
    if (missing == 0) return 0;
    say(std::to_string(missing) + " of " + std::to_string(g.rows * g.cols) + " cells without a result: " + parts);
    return 1;
}

}  // namespace

// The lambda fits run, which needs the command line, to run_main, which supplies only the Stopper.
// The value run returns is the status the footer describes.
int main(int argc, char** argv) {
    return frontend::run_main(voice, [&](output::Stopper& stopper) { return run(argc, argv, stopper); });
}
