// The coastline, the land border, the provincial borders and the shores of the
// IJsselmeer and Markermeer of the European Netherlands, compiled in so that
// maps are drawn offline. The data are Natural Earth's 1:10m first-order admin
// areas and lakes (public domain), simplified to 100 m by tools/basemap.py;
// README.md in this folder tells the source and the steps.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace basemap {

// WGS84 degrees, longitude east positive.
struct Point {
    double lat;
    double lon;
};

// coast: the shore of the North Sea, the Wadden Sea and the estuaries;
// land_border: the border with Belgium or Germany; province_border: the border
// between two provinces; lake_shore: the shore of the IJsselmeer with the
// Markermeer and the lakes round Flevoland, a loop each. The lakes lie within
// provinces, as their legal borders do: their shores are no coast and bound no
// province.
enum class LineKind { coast, land_border, province_border, lake_shore };

// A polyline of at least two points; an island's coast is a loop whose last
// point repeats its first.
struct Line {
    LineKind kind;
    std::span<const Point> points;
};

// A province's area as rings, one per part (mainland, islands). Each ring has
// at least four points and closes: its last point repeats its first.
// Neighbouring provinces have the same points along their common border.
struct Province {
    std::string_view name;  // as Natural Earth spells it: "Friesland", "Noord-Holland"
    std::span<const std::span<const Point>> rings;
};

// Every border, coast and lake shore once, each line of one kind: drawing all
// of them draws the map, and the coast and land border together outline the
// country.
std::span<const Line> lines();

// The twelve provinces in alphabetical order.
std::span<const Province> provinces();

// The province whose area holds p; none at sea and abroad. Near a border or
// the coast the answer follows the lines above, which at this scale lie up to
// several hundred metres from the true ones.
std::optional<std::string_view> province_at(Point p);

// Whether p lies on the IJsselmeer or Markermeer: inside the lakes' outer
// shore and not on Flevoland, by the lake_shore lines.
bool in_lakes(Point p);

}  // namespace basemap
