// make_stations: writes the example station file velmora3.in.
//
// The stations are SYNTHETIC. Their positions are random points over a coarse
// outline of the Dutch land area, denser round a few towns, and their gravity
// anomalies come from an invented smooth field (a gentle trend plus a few broad
// bumps) with a little noise. They are no measurements of any kind and serve
// only to run and demonstrate the program.
//
// Output: one station per line, 22 characters, LF line ends, fixed columns
//   1-5   latitude code   (latitude - 50 degrees) in 0.0001 degree
//   6-10  longitude code  longitude in 0.0001 degree
//   11-15 anomaly code    (anomaly + 30 mGal) in 0.001 mGal
//   16-22 station code    "SY" and five digits
// sorted by latitude code, then longitude code; codes numbered in that order.
//
// Usage: make_stations [output file]   (standard output without an argument)
//        make_stations --national COUNT [output file]
//
// The second form makes a file of national size for benchmarks: COUNT stations,
// half spread evenly over the land and half round Amersfoort (spread 0.15
// degree), so the first station window round Amersfoort holds tens of
// thousands of stations and shrinks some twenty times.
//
// The generator is deterministic: it has its own random number generator
// (splitmix64) and draws normal-like numbers as sums of uniforms, so the file
// does not depend on the standard library's distributions.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <span>
#include <string>
#include <utility>

namespace {

struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1), 53 random bits.
    double uni() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uni(double lo, double hi) { return lo + (hi - lo) * uni(); }
    // Approximately standard normal: sum of 12 uniforms minus 6.
    double gauss() {
        double t = 0.0;
        for (int k = 0; k < 12; ++k) t += uni();
        return t - 6.0;
    }
};

struct LonLat { double lon, lat; };

// Coarse outline of the land, clockwise from Den Helder; leaves out the
// North Sea, the Wadden islands and the IJsselmeer/Markermeer.
constexpr std::array<LonLat, 30> land{{
    {4.73, 52.96}, {5.05, 52.93}, {5.12, 52.60}, {5.30, 52.35}, {5.62, 52.72},
    {5.38, 52.90}, {5.42, 53.18}, {6.10, 53.42}, {6.85, 53.45}, {7.21, 53.24},
    {7.20, 52.98}, {7.05, 52.64}, {6.72, 52.56}, {7.06, 52.23}, {6.80, 51.97},
    {6.17, 51.84}, {5.95, 51.75}, {6.22, 51.37}, {5.90, 51.05}, {6.03, 50.76},
    {5.70, 50.76}, {5.77, 51.10}, {5.55, 51.24}, {5.05, 51.47}, {4.25, 51.37},
    {3.80, 51.21}, {3.37, 51.37}, {3.85, 51.83}, {4.12, 51.99}, {4.62, 52.70},
}};

// Even-odd rule point-in-polygon test.
bool on_land(double lon, double lat) {
    bool inside = false;
    for (std::size_t i = 0, j = land.size() - 1; i < land.size(); j = i++) {
        const LonLat& a = land[i];
        const LonLat& b = land[j];
        if ((a.lat > lat) != (b.lat > lat) &&
            lon < (b.lon - a.lon) * (lat - a.lat) / (b.lat - a.lat) + a.lon)
            inside = !inside;
    }
    return inside;
}

// Towns round which stations cluster: centre, spread in latitude (degrees)
// and number of stations drawn round it.
struct Town { double lon, lat, spread; int count; };
constexpr std::array<Town, 10> towns{{
    {4.90, 52.37, 0.05, 260},  // Amsterdam
    {4.48, 51.92, 0.05, 220},  // Rotterdam
    {5.12, 52.09, 0.04, 160},  // Utrecht
    {5.39, 52.16, 0.04, 200},  // Amersfoort
    {5.48, 51.44, 0.06, 180},  // Eindhoven
    {6.57, 53.22, 0.05, 170},  // Groningen
    {6.09, 52.51, 0.04, 110},  // Zwolle
    {5.91, 51.98, 0.05, 150},  // Arnhem
    {5.69, 50.86, 0.03, 90},   // Maastricht
    {6.89, 52.22, 0.04, 120},  // Enschede
}};
constexpr int background = 2400;  // stations spread evenly over the land

// Broad bumps of the synthetic anomaly field: centre, width (degrees),
// amplitude (mGal).
struct Bump { double lon, lat, width, amp; };
constexpr std::array<Bump, 6> bumps{{
    {4.60, 52.20, 0.45, -20.0}, {5.80, 51.60, 0.60, 16.0},
    {6.60, 53.00, 0.50, -14.0}, {3.90, 51.45, 0.40, 12.0},
    {6.30, 52.30, 0.35, 10.0},  {5.30, 52.60, 0.30, -8.0},
}};

// Anomaly in mGal: trend, bumps (longitude distances scaled by cos 52 deg).
double field(double lon, double lat) {
    double g = 2.0 + 3.0 * (lat - 52.0) - 2.5 * (lon - 5.0);
    for (const Bump& b : bumps) {
        const double dx = (lon - b.lon) * 0.6157;
        const double dy = lat - b.lat;
        g += b.amp * std::exp(-(dx * dx + dy * dy) / (2.0 * b.width * b.width));
    }
    return g;
}

int code(double v) {
    const long c = std::lround(v);
    return static_cast<int>(c < 0 ? 0 : (c > 99999 ? 99999 : c));
}

}  // namespace

int main(int argc, char** argv) {
    Rng rng{20000919ULL};
    // Keyed by (latitude code, longitude code): sorted, no two at one spot.
    std::set<std::pair<int, int>> stations;
    auto add = [&](double lon, double lat) {
        if (!on_land(lon, lat)) return false;
        return stations.emplace(std::make_pair(code((lat - 50.0) * 1e4), code(lon * 1e4))).second;
    };

    int national = 0;
    if (argc > 2 && std::string(argv[1]) == "--national") {
        national = std::stoi(argv[2]);
        argc -= 2;
        argv += 2;
    }
    const int spread_evenly = national > 0 ? national / 2 : background;
    // Draws are made in separate statements: the order in which function
    // arguments are evaluated differs between compilers.
    for (int n = 0; n < spread_evenly;) {
        const double lon = rng.uni(3.3, 7.3);
        const double lat = rng.uni(50.7, 53.5);
        if (add(lon, lat)) ++n;
    }
    const std::array<Town, 1> amersfoort{{{5.39, 52.16, 0.15, national - spread_evenly}}};
    for (const Town& t : national > 0 ? std::span<const Town>(amersfoort) : std::span<const Town>(towns))
        for (int n = 0; n < t.count;) {
            const double lon = t.lon + rng.gauss() * t.spread / 0.6157;
            const double lat = t.lat + rng.gauss() * t.spread;
            if (add(lon, lat)) ++n;
        }

    std::ofstream file;
    if (argc > 1) {
        file.open(argv[1], std::ios::binary);
        if (!file) {
            std::cerr << "make_stations: cannot open " << argv[1] << '\n';
            return 1;
        }
    }
    std::ostream& out = argc > 1 ? file : std::cout;

    int number = 0;
    for (const auto& pos : stations) {
        const double lat = 50.0 + pos.first / 1e4;
        const double lon = pos.second / 1e4;
        const double anomaly = field(lon, lat) + 0.3 * rng.gauss();
        char line[32];
        std::snprintf(line, sizeof line, "%5d%5d%5dSY%05d\n", pos.first, pos.second,
                      code((anomaly + 30.0) * 1e3), ++number);
        out << line;
    }
    out.flush();
    if (!out) {
        std::cerr << "make_stations: write error\n";
        return 1;
    }
    std::cerr << "make_stations: " << number << " synthetic stations\n";
    return 0;
}
