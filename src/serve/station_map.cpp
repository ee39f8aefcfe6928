// The stations of the file, thinned by squares, as JSON written by nlohmann-json.
#include "serve/station_map.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace serve {
namespace {

// Kilometres in one degree of latitude; square_of also uses it for longitude, after widening the
// cell by the cosine.
constexpr double km_per_degree = 111.19;
constexpr double radians_per_degree = 3.14159265358979323846 / 180;

Reply problem(const std::string& parameter, const std::string& why) {
    std::string text = parameter;
    text.append(": ").append(why);
    const nlohmann::json body = {{"error", text}, {"parameter", parameter}};
    return {400, "application/json", body.dump() + "\n"};
}

// The whole text must be one finite number: empty text, a leading space or plus sign, or trailing
// characters give nullopt. from_chars itself accepts "inf" and "nan", hence the isfinite test.
std::optional<double> number(const std::string& text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// The square of a station: its row by latitude, its cell in the row by longitude.
std::pair<std::int64_t, std::int64_t> square_of(double lat, double lon, double thin_km) {
    // With thin_km 10 a row is about 0.0899 degrees high, so latitude 50 falls in row 555; cells
    // there are about 0.1398 degrees wide, and longitude 10 falls in cell 71.
    const double row_deg = thin_km / km_per_degree;
    const double row = std::floor(lat / row_deg);
    // The row's middle latitude, not the station's own, sets the cell width, so that all stations
    // of a row are measured against the same cell borders.
    const double middle = (row + 0.5) * row_deg;
    const double cell_deg = row_deg / std::cos(middle * radians_per_degree);
    return {static_cast<std::int64_t>(row), static_cast<std::int64_t>(std::floor(lon / cell_deg))};
}

}  // namespace

Reply station_map(const engine::StationSet& set, const Params& params) {
    double thin_km = 0;
    for (const auto& [name, value] : params) {
        if (name != "thin_km") return problem(name.substr(0, 40), "not a parameter");
        if (params.count(name) > 1) return problem(name, "given more than once");
        const std::optional<double> v = number(value);
        if (!v || *v < 0 || *v > max_thin_km)
            return problem(name, "must be a number from 0 to " + std::to_string(static_cast<int>(max_thin_km)));
        thin_km = *v;
    }
    // Parallel arrays: the same index in each means the same station, so the three are appended to
    // together.
    nlohmann::json code = nlohmann::json::array(), lat = nlohmann::json::array(), lon = nlohmann::json::array();
    std::set<std::pair<std::int64_t, std::int64_t>> taken;
    const auto n = static_cast<std::int32_t>(set.code.size());
    for (std::int32_t k = 0; k < n; ++k) {
        const stations::Station s = stations::station(set, k);
        // Zero is tested first because square_of divides by a row height made from thin_km. insert
        // reports false for a square already taken, so the earliest station in file order stays.
        if (thin_km > 0 && !taken.insert(square_of(s.lat, s.lon, thin_km)).second) continue;
        const auto& field = set.code[static_cast<std::size_t>(k)];
        std::string shown(1, '0');  // as the window's table holds a code
        code.push_back(shown.append(field.data(), field.size()));
        lat.push_back(s.lat);
        lon.push_back(s.lon);
    }
    // stations_in_file is the count before thinning.
    const nlohmann::json body = {{"thin_km", thin_km},
                                 {"stations_in_file", n},
                                 {"stations", {{"station", code}, {"lat", lat}, {"lon", lon}}}};
    // By default dump throws on bytes that are not valid UTF-8; with replace, such bytes in a
    // station code become U+FFFD and the map is still sent.
    return {200, "application/json", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"};
}

}  // namespace serve
