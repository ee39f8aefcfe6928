#include "basemap/basemap.hpp"

namespace basemap {

namespace {

// Even-odd rule: a ray from p towards the east crosses the ring's edges an odd
// number of times when p lies inside.
bool inside(std::span<const Point> ring, Point p) {
    bool odd = false;
    for (std::size_t i = 1; i < ring.size(); ++i) {
        Point a = ring[i - 1];
        Point b = ring[i];
        if ((a.lat > p.lat) != (b.lat > p.lat)) {
            double crossing = a.lon + (p.lat - a.lat) / (b.lat - a.lat) * (b.lon - a.lon);
            if (p.lon < crossing) odd = !odd;
        }
    }
    return odd;
}

}  // namespace

std::optional<std::string_view> province_at(Point p) {
    for (const Province& province : provinces()) {
        bool odd = false;
        for (std::span<const Point> ring : province.rings) {
            if (inside(ring, p)) odd = !odd;
        }
        if (odd) return province.name;
    }
    return std::nullopt;
}

bool in_lakes(Point p) {
    bool odd = false;
    for (const Line& line : lines())
        if (line.kind == LineKind::lake_shore && inside(line.points, p)) odd = !odd;
    return odd;
}

}  // namespace basemap
