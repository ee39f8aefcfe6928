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
    bool seen[4] = {};
    for (const basemap::Line& line : basemap::lines()) {
        EXPECT_GE(line.points.size(), 2u);
        seen[static_cast<int>(line.kind)] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]) << "coast, land border, province border and lake shore all present";
}

// The shores of the IJsselmeer with the Markermeer: two loops, the lakes' outer
// shore and Flevoland's, within the lakes' extent (about 4.95 to 5.9 E and
// 52.25 to 53.1 N); and the lakes' open water lies inside a province.
TEST(Basemap, LakeShoresAreClosedLoopsRoundTheIJsselmeer) {
    int loops = 0;
    for (const basemap::Line& line : basemap::lines()) {
        if (line.kind != basemap::LineKind::lake_shore) continue;
        ++loops;
        ASSERT_GE(line.points.size(), 4u);
        EXPECT_EQ(line.points.front().lat, line.points.back().lat);
        EXPECT_EQ(line.points.front().lon, line.points.back().lon);
        for (Point p : line.points) {
            EXPECT_TRUE(in_the_netherlands(p)) << p.lat << ' ' << p.lon;
            EXPECT_TRUE(p.lat > 52.25 && p.lat < 53.1 && p.lon > 4.95 && p.lon < 5.9) << p.lat << ' ' << p.lon;
        }
    }
    EXPECT_EQ(loops, 2);
}

struct WaterCase {
    const char* name;
    Point where;
    bool lake;
};

// The lakes lie within provinces, and in_lakes tells their water from the land
// round them and from Flevoland, their hole.
TEST(Basemap, InLakesOnTheWaterNotOnFlevolandNorAshore) {
    const WaterCase cases[] = {
        {"the middle of the IJsselmeer", {52.80, 5.30}, true},
        {"the middle of the Markermeer", {52.55, 5.25}, true},
        {"Lelystad, on Flevoland", {52.5185, 5.4714}, false},
        {"Almere, on Flevoland", {52.3508, 5.2647}, false},
        {"Amersfoort", {52.15517, 5.38720}, false},
        {"Purmerend, west of the Markermeer", {52.5050, 4.9592}, false},
        {"the North Sea", {52.5, 4.0}, false},
    };
    for (const WaterCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(basemap::in_lakes(c.where), c.lake);
        if (c.lake) {
            EXPECT_TRUE(basemap::province_at(c.where).has_value());
        }
    }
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
