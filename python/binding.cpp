// _velmora: the engine for Python. The package velmora (velmora/__init__.py)
// turns array-likes into float64 arrays of one broadcast shape and gives them
// here; this file checks them, computes every point with the GIL released, and
// returns the figures of a velmora-batch row as numpy arrays. A problem of the
// layers below becomes a ValueError named by the Python parameter.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/order.hpp"
#include "engine/workers.hpp"
#include "grid/grid.hpp"
#include "outcome/outcome.hpp"
#include "points/points.hpp"
#include "report/report.hpp"
#include "stationtool/stationtool.hpp"

namespace py = pybind11;

namespace {

// A station file read once; shared read-only by every call and thread.
struct Stations {
    std::shared_ptr<const engine::StationSet> set;
    std::optional<std::string> warning;  // for the package to give as a RuntimeWarning
};

// The layers below name a problem by their parameter or column; Python calls these two otherwise.
constexpr std::pair<std::string_view, std::string_view> parameters[] = {{"for", "for_whom"}, {"by", "by_whom"}};

// "(1,)" or "(0, 2)": the index in `shape` of the flat index `at`, as numpy writes one.
std::string index_text(const std::vector<py::ssize_t>& shape, std::uint64_t at) {
    std::vector<std::uint64_t> index(shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
        const auto extent = static_cast<std::uint64_t>(shape[d]);
        index[d] = at % extent;
        at /= extent;
    }
    std::string text = "(";
    for (std::size_t d = 0; d < index.size(); ++d) text += (d ? ", " : "") + std::to_string(index[d]);
    return text + (index.size() == 1 ? ",)" : ")");
}

// The ValueError of a problem: its text, named by the Python parameter, with
// the point's index in `shape` when it has one.
[[noreturn]] void raise_problem(const outcome::Problem& p, const std::vector<py::ssize_t>& shape = {}) {
    std::string text = p.text;
    const std::string name = p.subject.empty() ? text.substr(0, text.find(": ")) : p.subject;
    std::string python = name;
    for (const auto& [below, called] : parameters)
        if (name == below) python = called;
    // A point's problem begins with its column's name; the grid's (extent, resolution, crs) does not.
    if (text.starts_with(name + ": ")) text.replace(0, name.size(), python);
    else if (!p.subject.empty()) text = python + ": " + text;
    if (p.at && !shape.empty()) text += " (at " + index_text(shape, *p.at) + ")";
    throw py::value_error(text);
}

// The value, or the ValueError of its problem.
template <typename T>
T checked(outcome::Checked<T> c) {
    if (const auto* p = std::get_if<outcome::Problem>(&c)) raise_problem(*p);
    return std::get<T>(std::move(c));
}

// An element of one input: its flat index in the broadcast shape taken apart
// by the strides of its (possibly broadcast) array.
struct Input {
    const char* data = nullptr;
    std::vector<py::ssize_t> strides;
    double at(const std::vector<py::ssize_t>& shape, std::size_t flat) const {
        const char* p = data;
        for (std::size_t d = shape.size(); d-- > 0;) {
            const auto extent = static_cast<std::size_t>(shape[d]);
            p += static_cast<py::ssize_t>(flat % extent) * strides[d];
            flat /= extent;
        }
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
};

Input input(const py::array_t<double>& a) {
    return {reinterpret_cast<const char*>(a.data()), std::vector<py::ssize_t>(a.strides(), a.strides() + a.ndim())};
}

// What each figure of the points layer's table is: its getter always gives
// the same alternative, so a result without stations shows it.
enum class Kind { real, count, code };
std::vector<Kind> figure_kinds() {
    const auto none = std::make_unique<engine::Result>();
    std::vector<Kind> kinds;
    for (const points::Figure& f : points::figures) {
        const points::Value v = f.of(*none, engine::Answers{});
        kinds.push_back(std::holds_alternative<double>(v) ? Kind::real
                        : std::holds_alternative<std::int32_t>(v) ? Kind::count
                                                                  : Kind::code);
    }
    return kinds;
}
constexpr std::size_t code_width = 8;

// The answers of a point, checked by the points layer as a table's row is:
// each double goes in as its shortest text, which reads back to the same
// double, and NaN (pandas' missing value) as an empty cell, a missing value.
using Numbers = std::array<double, 5>;  // x, y, h, sd_h, n
points::Checked<engine::Answers> answers(const Numbers& v, points::Crs crs, std::string_view for_whom = "",
                                         std::string_view by_whom = "") {
    std::string t[5];
    for (std::size_t k = 0; k < 5; ++k) t[k] = std::isnan(v[k]) ? "" : points::format_number(v[k]);
    return points::answers_from({t[0], t[1], t[2], t[3], t[4], for_whom, by_whom}, 0, crs);
}

Numbers numbers_at(const Input (&in)[5], const std::vector<py::ssize_t>& shape, std::size_t i) {
    return {in[0].at(shape, i), in[1].at(shape, i), in[2].at(shape, i), in[3].at(shape, i), in[4].at(shape, i)};
}

// Point i's figures into the output arrays: every figure of a complete
// computation; after an early end the kept inputs, NaN, 0 and "" for the
// rest; for a point whose inputs are refused (no result), none.
void put_figures(const std::vector<Kind>& kinds, const std::vector<char*>& out_data, std::size_t i,
                 const engine::Result* r, const engine::Answers& a) {
    for (std::size_t c = 0; c < kinds.size(); ++c) {
        const bool has = r != nullptr && points::gives(r->end, points::figures[c]);
        const points::Value v = has ? points::figures[c].of(*r, a) : points::Value{};
        if (kinds[c] == Kind::real) {
            const double d = has ? std::get<double>(v) : std::nan("");
            std::memcpy(out_data[c] + i * sizeof d, &d, sizeof d);
        } else if (kinds[c] == Kind::count) {
            const std::int32_t k = has ? std::get<std::int32_t>(v) : 0;
            std::memcpy(out_data[c] + i * sizeof k, &k, sizeof k);
        } else {
            // UCS-4, one code point per byte of the file (Latin-1).
            std::uint32_t u[code_width] = {};
            const std::string_view code = has ? std::get<std::string_view>(v) : "";
            for (std::size_t j = 0; j < code.size() && j < code_width; ++j) u[j] = static_cast<unsigned char>(code[j]);
            std::memcpy(out_data[c] + i * sizeof u, u, sizeof u);
        }
    }
}

// Every point of the broadcast inputs x, y, h, sd_h, n under `crs`: a dict of
// the figures by name, each an array of their shape, and status_code (the
// points layer's codes); and the points whose inputs are refused, as (flat
// index, the row's status text "h: not a finite number"), with status_input
// and no figures, as velmora-batch gives such a row. The points are computed
// along a curve over their positions, as many at a time as the ordering's
// memory budget holds.
py::tuple gravity(const Stations& s, const py::array_t<double>& x, const py::array_t<double>& y,
                  const py::array_t<double>& h, const py::array_t<double>& sd_h, const py::array_t<double>& n,
                  const std::string& crs_name, unsigned threads) {
    static const std::vector<Kind> kinds = figure_kinds();
    const points::Crs crs = checked(points::parse_crs(crs_name));
    const std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
    for (const py::array_t<double>* a : {&y, &h, &sd_h, &n}) {
        if (a->ndim() != x.ndim() || !std::equal(shape.begin(), shape.end(), a->shape()))
            throw py::value_error("inputs of different shapes");
    }
    const std::size_t size = static_cast<std::size_t>(x.size());
    const Input in[5] = {input(x), input(y), input(h), input(sd_h), input(n)};

    py::array_t<points::StatusCode> status(shape);
    std::vector<py::array> outs;
    std::vector<char*> out_data;
    for (const Kind k : kinds) {
        py::array a = k == Kind::real    ? py::array(py::array_t<double>(shape))
                      : k == Kind::count ? py::array(py::array_t<std::int32_t>(shape))
                                         : py::array(py::dtype("<U8"), shape);
        out_data.push_back(static_cast<char*>(a.mutable_data()));
        outs.push_back(std::move(a));
    }
    points::StatusCode* status_data = status.mutable_data();

    std::vector<std::pair<std::size_t, std::string>> refused;
    {
        py::gil_scoped_release unlocked;
        const engine::StationSet& set = *s.set;
        // The answers are made again where a point is computed: the window
        // holds only each point's place on the curve.
        const std::size_t window = engine::order_window(sizeof(engine::Placed));
        const std::size_t runs = (std::min(size, window) + engine::curve_run - 1) / engine::curve_run;
        // A thread for a run at most: each costs a carry.
        engine::Workers workers(static_cast<unsigned>(std::clamp<std::size_t>(runs, 1, engine::thread_count(threads))));
        std::vector<engine::Placed> placed;
        for (std::size_t first = 0; first < size; first += window) {
            placed.clear();
            for (std::size_t i = first; i < std::min(size, first + window); ++i) {
                const auto a = answers(numbers_at(in, shape, i), crs);
                if (const auto* p = std::get_if<points::Problem>(&a)) {
                    refused.emplace_back(i, p->text);
                    status_data[i] = points::status_input;
                    put_figures(kinds, out_data, i, nullptr, engine::Answers{});
                } else {
                    placed.push_back({engine::curve_key(points::point_of(crs, std::get<engine::Answers>(a))), i});
                }
            }
            engine::run_along_curve(workers, placed, [&](std::size_t i, engine::Carry& carry) {
                const engine::Answers a = std::get<engine::Answers>(answers(numbers_at(in, shape, i), crs));
                const engine::Result r = engine::compute_next(set, points::point_of(crs, a), a, carry);
                status_data[i] = points::status_code(r.end);
                put_figures(kinds, out_data, i, &r, a);
            });
        }
    }

    py::dict figures;
    figures["status_code"] = status;
    for (std::size_t c = 0; c < kinds.size(); ++c) figures[py::str(std::string(points::figures[c].name))] = outs[c];
    return py::make_tuple(figures, refused);
}

// One point's sheet under `crs`: (status code, sheet bytes); the bytes are
// empty for an early end.
py::tuple sheet(const Stations& s, double x, double y, double h, double sd_h, double n, const std::string& crs_name,
                const std::string& for_whom, const std::string& by_whom, std::optional<std::array<int, 5>> when) {
    const points::Crs crs = checked(points::parse_crs(crs_name));
    const engine::Answers a = checked(answers({x, y, h, sd_h, n}, crs, for_whom, by_whom));
    const engine::Text stamp =
        when ? engine::make_stamp((*when)[0], (*when)[1], (*when)[2], (*when)[3], (*when)[4]) : engine::stamp_now();
    engine::End end;
    std::string bytes;
    {
        py::gil_scoped_release unlocked;
        const auto r = std::make_unique<engine::Result>(engine::compute_at(*s.set, points::point_of(crs, a), a));
        end = r->end;
        if (end == engine::End::complete) bytes = report::sheet(*r, a, stamp);
    }
    return py::make_tuple(points::status_code(end), py::bytes(bytes));
}

// The grid of extent te and cell size tr in `crs`, checked by the grid tool.
// A grid has one CRS for all its cells: auto, decided point by point, is none.
grid::Geometry geometry(const std::string& crs_name, const std::array<double, 4>& te, const std::array<double, 2>& tr) {
    const points::Crs crs = checked(points::parse_crs(crs_name));
    if (crs == points::Crs::automatic)
        raise_problem({"crs: a grid needs EPSG:28992 or EPSG:4326, not auto", "crs"});
    return checked(grid::make_geometry(crs == points::Crs::rd ? grid::Crs::rd : grid::Crs::wgs84, te, tr));
}

// The grid's rows and columns, before anything of its size is allocated.
std::array<std::int64_t, 2> grid_shape(const std::string& crs, const std::array<double, 4>& te,
                                       const std::array<double, 2>& tr) {
    const grid::Geometry g = geometry(crs, te, tr);
    return {g.rows, g.cols};
}

// What a grid looks like: its size, the coordinates of the cell centres, the
// geotransform, the CRS, the bands with their units and the statuses by code.
py::dict grid_geometry(const std::string& crs, const std::array<double, 4>& te, const std::array<double, 2>& tr) {
    const grid::Geometry g = geometry(crs, te, tr);
    py::array_t<double> x(g.cols), y(g.rows);
    for (std::int64_t c = 0; c < g.cols; ++c) x.mutable_at(c) = grid::cell_x(g, c);
    for (std::int64_t r = 0; r < g.rows; ++r) y.mutable_at(r) = grid::cell_y(g, r);
    py::list bands, statuses;
    for (const grid::BandInfo& b : grid::bands)
        bands.append(py::make_tuple(std::string(b.name), std::string(b.unit), std::string(b.long_name)));
    for (int s = 0; s < grid::status_count; ++s) statuses.append(grid::status_text(static_cast<grid::Status>(s)));
    py::dict d;
    d["rows"] = g.rows;
    d["cols"] = g.cols;
    d["x"] = x;
    d["y"] = y;
    d["geotransform"] = grid::geotransform(g);
    d["crs"] = std::string(grid::crs_name(g.crs));
    d["wkt"] = grid::crs_wkt(g.crs);
    d["bands"] = bands;
    d["statuses"] = statuses;
    d["flag_meanings"] = grid::status_flag_meanings();
    return d;
}

// The DEM at `path` as velmora-grid --dem warps it to the grid; a problem is
// the ValueError of dem.
grid::Dem open_dem(const grid::Geometry& g, const std::string& path) {
    if (path.find('\0') != std::string::npos) raise_problem({"dem: holds a NUL character", "dem"});
    outcome::Checked<grid::Dem> dem = outcome::Problem{};
    {
        py::gil_scoped_release unlocked;
        dem = grid::Dem::open(path, g);
    }
    if (const auto* p = std::get_if<outcome::Problem>(&dem)) raise_problem({"dem: " + p->text, "dem"});
    return std::get<grid::Dem>(std::move(dem));
}

// Whether velmora-grid would take the DEM at `path` for this grid.
void grid_dem_check(const std::string& crs, const std::array<double, 4>& te, const std::array<double, 2>& tr,
                    const std::string& path) {
    open_dem(geometry(crs, te, tr), path);
}

// The heights of a block of the grid's cells, rows by cols from (first_row,
// first_col), from the DEM at `path` read by velmora-grid's own code, so the
// same doubles as --dem: NaN where the DEM has no value or does not reach.
py::array_t<double> grid_dem_heights(const std::string& crs, const std::array<double, 4>& te,
                                     const std::array<double, 2>& tr, const std::string& path, std::int64_t first_row,
                                     std::int64_t first_col, std::int64_t rows, std::int64_t cols) {
    const grid::Geometry g = geometry(crs, te, tr);
    if (first_row < 0 || first_col < 0 || rows < 1 || cols < 1 || first_row + rows > g.rows || first_col + cols > g.cols)
        throw py::value_error("the block lies outside the grid");
    grid::Dem dem = open_dem(g, path);
    grid::Block block{first_row, first_col, rows, cols, {}};
    py::array_t<double> heights({rows, cols});
    outcome::Failure failed;
    {
        py::gil_scoped_release unlocked;
        block.values.assign(static_cast<std::size_t>(grid::band_count * rows * cols), 0.0);
        failed = dem.read(block);
        if (!failed) std::copy_n(block.band(4), rows * cols, heights.mutable_data());
    }
    if (failed) raise_problem({"dem: " + failed->text, "dem"});
    return heights;
}

// The cells of a block of the grid, the rows and columns of `heights` from
// (first_row, first_col), as the grid tool computes them (work reused from
// cell to cell along a row): an array (bands, rows, cols) in the grid tool's
// band order, the status band as its codes. A height that is NaN gives the
// cell no result.
py::array_t<double> grid_block(const Stations& s, const std::string& crs, const std::array<double, 4>& te,
                               const std::array<double, 2>& tr, const py::array_t<double, py::array::c_style>& heights,
                               double sd_h, double n, std::int64_t first_row, std::int64_t first_col, unsigned threads) {
    const grid::Geometry g = geometry(crs, te, tr);
    if (heights.ndim() != 2) throw py::value_error("h: a 2-D array of the grid's shape");
    grid::Block block;
    block.first_row = first_row;
    block.first_col = first_col;
    block.rows = heights.shape(0);
    block.cols = heights.shape(1);
    if (first_row < 0 || first_col < 0 || first_row + block.rows > g.rows || first_col + block.cols > g.cols)
        throw py::value_error("the block lies outside the grid");
    // sd_h and n as the points layer checks a row's.
    const grid::Setting setting{sd_h, checked(answers({0, 0, 0, sd_h, n}, points::Crs::rd)).nsupa};
    const auto cells = static_cast<std::size_t>(block.rows * block.cols);
    // A height is a number as the points layer reads one, or NaN for none; a
    // problem gives the cell's place in the whole grid.
    for (std::size_t i = 0; i < cells; ++i) {
        const double h = heights.data()[i];
        if (std::isnan(h)) continue;
        const points::Checked<double> c = points::parse_number(points::format_number(h));
        if (const auto* p = std::get_if<points::Problem>(&c)) {
            const auto row = static_cast<std::uint64_t>(first_row) + i / static_cast<std::size_t>(block.cols);
            const auto col = static_cast<std::uint64_t>(first_col) + i % static_cast<std::size_t>(block.cols);
            raise_problem({"h: " + p->text, "h", row * static_cast<std::uint64_t>(g.cols) + col}, {g.rows, g.cols});
        }
    }
    py::array_t<double> out({static_cast<py::ssize_t>(grid::band_count), block.rows, block.cols});
    {
        py::gil_scoped_release unlocked;
        block.values.assign(static_cast<std::size_t>(grid::band_count) * cells, 0.0);
        std::copy(heights.data(), heights.data() + cells, block.band(4));
        engine::Workers workers(threads);
        grid::compute_block(*s.set, g, setting, grid::Reuse::on, workers, block);
        std::copy(block.values.begin(), block.values.end(), out.mutable_data());
    }
    return out;
}

// The findings of velmora-stations check: (line, kind, message) in line order.
std::vector<std::tuple<std::int64_t, std::string, std::string>> check_station_file(const std::string& path) {
    outcome::Checked<stationtool::Check> got;
    std::vector<std::tuple<std::int64_t, std::string, std::string>> rows;
    {
        py::gil_scoped_release unlocked;
        got = stationtool::check_file(path, stationtool::compute_area(), [&](const stationtool::Finding& f) {
            rows.emplace_back(f.line, std::string(stationtool::kind_name(f.kind)), f.text);
        });
    }
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&got)) {
        PyErr_SetString(PyExc_OSError, p->text.c_str());
        throw py::error_already_set();
    }
    return rows;
}

// velmora-stations crossval: its columns (numbers NaN where a station has no
// prediction) and its summary.
py::tuple crossval(const Stations& s, std::int32_t n, unsigned threads) {
    if (n < 1 || n > engine::nmxsup) raise_problem({"n: must be 1 to 50", "n"});
    std::optional<stationtool::CrossVal> cv;
    {
        py::gil_scoped_release unlocked;
        engine::Workers workers(threads);
        cv = stationtool::crossval(*s.set, n, workers);
    }
    const auto count = static_cast<py::ssize_t>(cv->rows.size());
    std::array<py::array_t<double>, 7> numbers;
    for (auto& a : numbers) a = py::array_t<double>(count);
    py::list codes, statuses;
    const double none = std::nan("");
    for (py::ssize_t i = 0; i < count; ++i) {
        const stationtool::Row& r = cv->rows[static_cast<std::size_t>(i)];
        const stations::Station st = stations::station(*s.set, r.station);
        const bool done = r.end == engine::End::complete;
        const std::array<double, 7> v = {st.lat, st.lon, st.anomaly, done ? r.predicted : none,
                                         done ? r.sd_predicted : none, done ? r.residual : none, done ? r.z : none};
        for (std::size_t c = 0; c < v.size(); ++c) numbers[c].mutable_at(i) = v[c];
        codes.append(stationtool::code_text(*s.set, r.station));
        statuses.append(points::status_text(points::status_code(r.end)));
    }
    const stationtool::Summary& sum = cv->summary;
    py::dict summary;
    summary["stations"] = sum.stations;
    summary["predicted"] = sum.predicted;
    summary["mean_residual"] = sum.mean;
    summary["rms_residual"] = sum.rms;
    summary["within_1"] = sum.within_1;
    summary["within_2"] = sum.within_2;
    summary["fair_within_1"] = stationtool::fair_within_1;
    summary["fair_within_2"] = stationtool::fair_within_2;
    summary["suspects"] = sum.suspects;
    summary["n"] = n;
    return py::make_tuple(codes, numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5], numbers[6],
                          statuses, summary);
}

}  // namespace

PYBIND11_MODULE(_velmora, m) {
    m.doc() = "The engine of velmora; use the package velmora.";
    m.attr("max_support_points") = engine::nmxsup;
    m.attr("version") = VELMORA_VERSION;
    py::list statuses;
    for (int code = 0; code < points::status_count; ++code)
        statuses.append(points::status_text(static_cast<points::StatusCode>(code)));
    m.attr("status_texts") = statuses;
    m.attr("default_h") = points::default_h;
    m.attr("default_sd_h") = points::default_sd_h;
    m.attr("default_n") = points::default_n;
    py::list names, units;
    for (const points::Figure& f : points::figures) {
        names.append(std::string(f.name));
        units.append(std::string(f.unit));
    }
    m.attr("figure_names") = names;
    m.attr("figure_units") = units;

    py::class_<Stations>(m, "Stations")
        .def(py::init([](const std::string& path) {
            // The C library would read the path only up to its first NUL.
            if (path.find('\0') != std::string::npos) raise_problem({"path: holds a NUL character", "path"});
            outcome::Checked<engine::StationFile> loaded;
            {
                py::gil_scoped_release unlocked;
                loaded = engine::load_station_file(path);
            }
            if (const outcome::Problem* p = std::get_if<outcome::Problem>(&loaded)) {
                PyErr_SetString(PyExc_OSError, p->text.c_str());
                throw py::error_already_set();
            }
            engine::StationFile& file = std::get<engine::StationFile>(loaded);
            return Stations{std::make_shared<const engine::StationSet>(std::move(file.set)), std::move(file.warning)};
        }))
        .def_property_readonly("size", [](const Stations& s) { return s.set->size(); })
        .def_property_readonly("warning", [](const Stations& s) { return s.warning; })
        .def_property_readonly("unreadable_line", [](const Stations& s) -> std::optional<std::int64_t> {
            if (s.set->unreadable_line == 0) return std::nullopt;
            return s.set->unreadable_line;
        });
    m.def("gravity", &gravity);
    m.def("sheet", &sheet);
    m.def("check", [](double x, double y, double h, double sd_h, double n, const std::string& crs) {
        checked(answers({x, y, h, sd_h, n}, checked(points::parse_crs(crs))));
    });
    m.def("identify_wkt", [](const std::string& wkt) {
        const grid::WktCrs c = grid::identify_wkt(wkt);
        return std::pair(c.epsg, c.name);
    });
    m.def("grid_shape", &grid_shape);
    m.def("grid_geometry", &grid_geometry);
    m.def("grid_block", &grid_block);
    m.def("grid_dem_check", &grid_dem_check);
    m.def("grid_dem_heights", &grid_dem_heights);
    m.def("check_station_file", &check_station_file);
    m.def("crossval", &crossval);
}
