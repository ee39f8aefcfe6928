#include "basemap/basemap.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using basemap::Point;

// The European Netherlands lies within 50.75 N (Vaalserberg) to 53.56 N
// (Rottumeroog) and 3.36 E (Cadzand) to 7.23 E (Bad Nieuweschans).
bool in_the_netherlands(Point p) {
    return p.lat > 50.70 && p.lat < 53.60 && p.lon > 3.30 && p.lon < 7.25;
}

TEST(Basemap, EveryPointLiesWithinTheCountrysBounds) {
    for (const basemap::Line& line : basemap::lines()) {
        for (Point p : line.points) EXPECT_TRUE(in_the_netherlands(p)) << p.lat << ' ' << p.lon;
    }
    for (const basemap::Province& province : basemap::provinces()) {
        for (auto ring : province.rings) {
            for (Point p : ring) EXPECT_TRUE(in_the_netherlands(p)) << province.name << ' ' << p.lat << ' ' << p.lon;
        }
    }
}

TEST(Basemap, RingsCloseAndLinesHaveTwoPoints) {
    ASSERT_EQ(basemap::provinces().size(), 12u);
    for (const basemap::Province& province : basemap::provinces()) {
        SCOPED_TRACE(province.name);
        ASSERT_FALSE(province.rings.empty());
        for (auto ring : province.rings) {
            ASSERT_GE(ring.size(), 4u);
            EXPECT_EQ(ring.front().lat, ring.back().lat);
            EXPECT_EQ(ring.front().lon, ring.back().lon);
        }
    }
    bool seen[3] = {};
    for (const basemap::Line& line : basemap::lines()) {
        EXPECT_GE(line.points.size(), 2u);
        seen[static_cast<int>(line.kind)] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]) << "coast, land border and province border all present";
}

// Simplifying each province on its own would leave slivers and gaps between
// neighbours: every point of a border between two provinces is a point of both.
TEST(Basemap, NeighboursShareTheirBordersPoints) {
    auto rings_holding = [](Point p) {
        int count = 0;
        for (const basemap::Province& province : basemap::provinces()) {
            bool found = false;
            for (auto ring : province.rings) {
                for (Point q : ring) found = found || (q.lat == p.lat && q.lon == p.lon);
            }
            count += found;
        }
        return count;
    };
    for (const basemap::Line& line : basemap::lines()) {
        if (line.kind != basemap::LineKind::province_border) continue;
        for (Point p : line.points) EXPECT_GE(rings_holding(p), 2) << p.lat << ' ' << p.lon;
    }
}

struct PlaceCase {
    const char* name;
    Point where;
    std::optional<std::string_view> province;
};

// Town centres from the atlas, each a few kilometres or more from a border.
TEST(Basemap, ProvinceAtTownsSeaAndAbroad) {
    const PlaceCase cases[] = {
        {"Amersfoort, the tower at the grid origin", {52.15517, 5.38720}, "Utrecht"},
        {"Groningen", {53.219, 6.567}, "Groningen"},
        {"Leeuwarden", {53.201, 5.799}, "Friesland"},
        {"Assen", {52.993, 6.562}, "Drenthe"},
        {"Zwolle", {52.512, 6.094}, "Overijssel"},
        {"Lelystad", {52.518, 5.471}, "Flevoland"},
        {"Arnhem", {51.985, 5.899}, "Gelderland"},
        {"Haarlem", {52.381, 4.637}, "Noord-Holland"},
        {"Den Burg on Texel, an island", {53.053, 4.797}, "Noord-Holland"},
        {"Rotterdam", {51.922, 4.479}, "Zuid-Holland"},
        {"Middelburg on Walcheren", {51.499, 3.614}, "Zeeland"},
        {"'s-Hertogenbosch", {51.690, 5.304}, "Noord-Brabant"},
        {"Maastricht", {50.851, 5.691}, "Limburg"},
        {"North Sea off Noordwijk", {52.5, 3.5}, std::nullopt},
        {"Wadden Sea", {53.25, 5.20}, std::nullopt},
        {"Antwerp, Belgium", {51.22, 4.40}, std::nullopt},
        {"Cologne, Germany", {50.94, 6.96}, std::nullopt},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(basemap::province_at(c.where), c.province);
    }
}

}  // namespace
