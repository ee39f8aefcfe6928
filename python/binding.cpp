// _velmora: the engine for Python. The package velmora (velmora/__init__.py)
// turns array-likes into float64 arrays of one broadcast shape and gives them
// here; this file checks them, computes every point with the GIL released, and
// returns the figures of a velmora-batch row as numpy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch.hpp"
#include "engine/engine.hpp"

namespace py = pybind11;

namespace {

// A station file read once; shared read-only by every call and thread.
struct Stations {
    std::shared_ptr<const engine::StationSet> set;
};

// How each call ends, by code: the status column holds these texts.
constexpr engine::End ends[] = {engine::End::complete,    engine::End::position_invalid, engine::End::open_failed,
                                engine::End::read_failed, engine::End::too_few,          engine::End::alternating,
                                engine::End::radius,      engine::End::distance,         engine::End::singular};
constexpr std::size_t end_count = sizeof ends / sizeof ends[0];

std::int8_t end_code(engine::End e) {
    return static_cast<std::int8_t>(std::find(std::begin(ends), std::end(ends), e) - std::begin(ends));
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

// The figures of a velmora-batch row after id and status, in its order.
enum class Kind { real, integer, code };
struct Column {
    std::string_view name;
    Kind kind;
    double batch::Figures::*real = nullptr;
    std::int32_t batch::Figures::*integer = nullptr;
};
using F = batch::Figures;
const Column columns[] = {
    {"phi", Kind::real, &F::phi},
    {"lab", Kind::real, &F::lab},
    {"h", Kind::real, &F::h},
    {"sd_h", Kind::real, &F::sd_h},
    {"n", Kind::integer, nullptr, &F::n},
    {"support_points", Kind::integer, nullptr, &F::support_points},
    {"anomaly", Kind::real, &F::anomaly},
    {"sd_anomaly", Kind::real, &F::sd_anomaly},
    {"normal_gravity", Kind::real, &F::normal_gravity},
    {"height_correction", Kind::real, &F::height_correction},
    {"sd_height", Kind::real, &F::sd_height},
    {"g", Kind::real, &F::g},
    {"sd_g", Kind::real, &F::sd_g},
    {"g_ms2", Kind::real, &F::g_ms2},
    {"two_sd_ms2", Kind::real, &F::two_sd_ms2},
    {"nearest_station", Kind::code},
    {"nearest_distance", Kind::real, &F::nearest_distance},
};
constexpr std::size_t code_width = 8;

// The first problem of one point's numbers, "name: reason", as the batch tool
// words it; none when the point can be computed.
std::optional<std::string> problem(const double (&v)[4], double n) {
    static constexpr const char* names[] = {"x", "y", "h", "sd_h"};
    for (std::size_t k = 0; k < 4; ++k) {
        if (!std::isfinite(v[k])) return std::string(names[k]) + ": not a finite number";
    }
    if (!std::isfinite(n) || n != std::floor(n)) return std::string("n: not a whole number");
    if (n < 1 || n > engine::nmxsup) return "n: must be 1 to " + std::to_string(engine::nmxsup);
    return std::nullopt;
}

// Every point of the broadcast inputs x, y, h, sd_h, n: a dict of the figures
// by name, each an array of their shape. Raises ValueError (message
// "name: reason|flat index") for the first point that cannot be computed.
py::dict gravity(const Stations& s, const py::array_t<double>& x, const py::array_t<double>& y,
                 const py::array_t<double>& h, const py::array_t<double>& sd_h, const py::array_t<double>& n,
                 unsigned threads) {
    const std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
    for (const py::array_t<double>* a : {&y, &h, &sd_h, &n}) {
        if (a->ndim() != x.ndim() || !std::equal(shape.begin(), shape.end(), a->shape()))
            throw py::value_error("inputs of different shapes");
    }
    const std::size_t size = static_cast<std::size_t>(x.size());
    const Input in[5] = {input(x), input(y), input(h), input(sd_h), input(n)};

    py::array_t<std::int8_t> status(shape);
    std::vector<py::array> outs;
    std::vector<char*> out_data;
    for (const Column& c : columns) {
        py::array a = c.kind == Kind::real      ? py::array(py::array_t<double>(shape))
                      : c.kind == Kind::integer ? py::array(py::array_t<std::int32_t>(shape))
                                                : py::array(py::dtype("<U8"), shape);
        out_data.push_back(static_cast<char*>(a.mutable_data()));
        outs.push_back(std::move(a));
    }
    auto* status_data = status.mutable_data();

    std::optional<std::string> bad;
    std::size_t bad_at = 0;
    {
        py::gil_scoped_release unlocked;
        for (std::size_t i = 0; i < size && !bad; ++i) {
            const double v[4] = {in[0].at(shape, i), in[1].at(shape, i), in[2].at(shape, i), in[3].at(shape, i)};
            bad = problem(v, in[4].at(shape, i));
            bad_at = i;
        }
        if (!bad) {
            const engine::StationSet& set = *s.set;
            std::atomic<std::size_t> next{0};
            // Points are handed out a few at a time: a point's cost varies with
            // its station window, so fixed slices would leave threads idle.
            constexpr std::size_t step = 16;
            const auto work = [&] {
                for (std::size_t b; (b = next.fetch_add(step)) < size;) {
                    for (std::size_t i = b; i < std::min(size, b + step); ++i) {
                        engine::Answers a;
                        a.rdx = in[0].at(shape, i);
                        a.rdy = in[1].at(shape, i);
                        a.hnap = in[2].at(shape, i);
                        a.sh = in[3].at(shape, i);
                        a.nsupa = static_cast<std::int32_t>(in[4].at(shape, i));
                        const engine::Result r = engine::compute(set, a);
                        status_data[i] = end_code(r.end);
                        const bool complete = r.end == engine::End::complete;
                        const batch::Figures f = complete ? batch::figures(r, a) : batch::Figures{};
                        for (std::size_t c = 0; c < std::size(columns); ++c) {
                            const Column& col = columns[c];
                            if (col.kind == Kind::real) {
                                const double d = complete ? f.*col.real : std::nan("");
                                std::memcpy(out_data[c] + i * sizeof d, &d, sizeof d);
                            } else if (col.kind == Kind::integer) {
                                const std::int32_t k = complete ? f.*col.integer : 0;
                                std::memcpy(out_data[c] + i * sizeof k, &k, sizeof k);
                            } else {
                                // UCS-4, one code point per byte of the file (Latin-1).
                                std::uint32_t u[code_width] = {};
                                for (std::size_t j = 0; j < f.nearest_station.size() && j < code_width; ++j)
                                    u[j] = static_cast<unsigned char>(f.nearest_station[j]);
                                std::memcpy(out_data[c] + i * sizeof u, u, sizeof u);
                            }
                        }
                    }
                }
            };
            const unsigned count = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
            std::vector<std::thread> helpers;
            for (unsigned t = 1; t < count && t < size; ++t) helpers.emplace_back(work);
            work();  // the calling thread takes part
            for (std::thread& t : helpers) t.join();
        }
    }
    if (bad) throw py::value_error(*bad + "|" + std::to_string(bad_at));

    py::dict figures;
    figures["status_code"] = status;
    for (std::size_t c = 0; c < std::size(columns); ++c) figures[py::str(std::string(columns[c].name))] = outs[c];
    return figures;
}

// One point's sheet: (status, sheet bytes); the bytes are empty for an early end.
py::tuple sheet(const Stations& s, double x, double y, double h, double sd_h, double n, const std::string& for_whom,
                const std::string& by_whom, std::optional<std::array<int, 5>> when) {
    const double v[4] = {x, y, h, sd_h};
    if (const auto p = problem(v, n)) throw py::value_error(*p + "|0");
    for (const auto& [name, text] : {std::pair{"for_whom", &for_whom}, std::pair{"by_whom", &by_whom}}) {
        if (text->find_first_of("\r\n") != std::string::npos)
            throw py::value_error(std::string(name) + ": holds a line end|0");
    }
    engine::Answers a;
    a.rdx = x;
    a.rdy = y;
    a.hnap = h;
    a.sh = sd_h;
    a.nsupa = static_cast<std::int32_t>(n);
    a.stropd = engine::make_text(for_whom);
    a.strrek = engine::make_text(by_whom);
    const engine::Text stamp =
        when ? engine::make_stamp((*when)[0], (*when)[1], (*when)[2], (*when)[3], (*when)[4]) : engine::stamp_now();
    engine::End end;
    std::string bytes;
    {
        py::gil_scoped_release unlocked;
        const engine::Result r = engine::compute(*s.set, a);
        end = r.end;
        if (end == engine::End::complete) bytes = engine::sheet(r, a, stamp);
    }
    return py::make_tuple(batch::status(end), py::bytes(bytes));
}

}  // namespace

PYBIND11_MODULE(_velmora, m) {
    m.doc() = "The engine of velmora; use the package velmora.";
    m.attr("max_support_points") = engine::nmxsup;
    py::list statuses;
    for (const engine::End e : ends) statuses.append(batch::status(e));
    m.attr("statuses") = statuses;
    py::list names;
    for (std::size_t c = 0; c < std::size(columns); ++c) {
        // The batch tool's order; its first two columns are id and status.
        if (columns[c].name != batch::column_names[c + 2]) throw py::import_error("figures out of the batch order");
        names.append(std::string(columns[c].name));
    }
    m.attr("figure_names") = names;

    py::class_<Stations>(m, "Stations")
        .def(py::init([](const std::string& path) {
            Stations s{};
            auto set = std::make_shared<engine::StationSet>();
            {
                py::gil_scoped_release unlocked;
                *set = engine::read_station_set(path);
            }
            if (!set->opened) {
                const std::string why = "cannot open the station file " + path + ": " + set->open_failure;
                PyErr_SetString(PyExc_OSError, why.c_str());
                throw py::error_already_set();
            }
            s.set = std::move(set);
            return s;
        }))
        .def_property_readonly("size", [](const Stations& s) { return s.set->size(); })
        .def_property_readonly("unreadable_line", [](const Stations& s) -> std::optional<std::int64_t> {
            if (s.set->unreadable_line == 0) return std::nullopt;
            return s.set->unreadable_line;
        });
    m.def("gravity", &gravity);
    m.def("sheet", &sheet);
}
