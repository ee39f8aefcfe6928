// velmora-grid: small grids read back with GDAL against velmora-batch on the
// same cells, bit for bit in every band; the kept inverse switched off and on;
// the DEM warped from another CRS; the file's layout and the cells computed at
// a time; the bad options and what they leave behind.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "grid/grid.hpp"
#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

const std::string example_stations = source_path("examples/velmora3.in").string();

RunResult run_grid(const fs::path& dir, const std::vector<std::string>& args) {
    return run_program(VELMORA_GRID_EXE, args, dir, "", 120);
}

std::string text(double v) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

struct CloseDataset {
    void operator()(GDALDataset* d) const { GDALClose(GDALDataset::ToHandle(d)); }
};
using Dataset = std::unique_ptr<GDALDataset, CloseDataset>;

// A new GeoTIFF DEM of one band, cols x rows cells of `type`, with the geotransform `t` in EPSG:`epsg`; null when
// GDAL makes none.
Dataset new_dem(const fs::path& p, int cols, int rows, GDALDataType type, int epsg, std::array<double, 6> t) {
    GDALAllRegister();
    Dataset dem(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(p.c_str(), cols, rows, 1, type, nullptr));
    if (!dem) return dem;
    dem->SetGeoTransform(t.data());
    OGRSpatialReference srs;
    srs.importFromEPSG(epsg);
    dem->SetSpatialRef(&srs);
    return dem;
}

Dataset open_raster(const fs::path& p) {
    GDALAllRegister();
    return Dataset(GDALDataset::Open(p.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
}

// A raster read back: its geometry and every band.
struct Raster {
    int cols = 0, rows = 0;
    std::array<double, 6> transform{};
    std::string epsg;
    std::map<std::string, std::vector<double>> band;  // by description
    std::map<std::string, std::string> unit;
    std::map<std::string, bool> nan_nodata;
    std::map<int, std::string> status;  // code -> text, from the metadata
};

Raster read_raster(const fs::path& p) {
    Raster r;
    const Dataset ds = open_raster(p);
    EXPECT_TRUE(ds) << p;
    if (!ds) return r;
    r.cols = ds->GetRasterXSize();
    r.rows = ds->GetRasterYSize();
    ds->GetGeoTransform(r.transform.data());
    if (const OGRSpatialReference* srs = ds->GetSpatialRef(); srs != nullptr && srs->GetAuthorityCode(nullptr))
        r.epsg = srs->GetAuthorityCode(nullptr);
    for (int b = 1; b <= ds->GetRasterCount(); ++b) {
        GDALRasterBand* band = ds->GetRasterBand(b);
        std::vector<double> v(static_cast<std::size_t>(r.cols) * static_cast<std::size_t>(r.rows));
        EXPECT_EQ(band->RasterIO(GF_Read, 0, 0, r.cols, r.rows, v.data(), r.cols, r.rows, GDT_Float64, 0, 0, nullptr),
                  CE_None);
        const std::string name = band->GetDescription();
        int has = 0;
        const double nodata = band->GetNoDataValue(&has);
        r.nan_nodata[name] = has != 0 && std::isnan(nodata);
        r.unit[name] = band->GetUnitType();
        r.band[name] = std::move(v);
    }
    for (int s = 0; s < 10; ++s)
        if (const char* t = ds->GetMetadataItem(("STATUS_" + std::to_string(s)).c_str())) r.status[s] = t;
    return r;
}

// The output rows of velmora-batch, by id.
std::map<std::string, std::map<std::string, std::string>> batch_rows(const std::string& csv) {
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::istringstream in(csv);
    std::string line;
    std::vector<std::string> names;
    const auto split = [](const std::string& l) {
        std::vector<std::string> f;
        std::stringstream s(l);
        for (std::string x; std::getline(s, x, ',');) f.push_back(x);
        if (!l.empty() && l.back() == ',') f.emplace_back();
        return f;
    };
    std::getline(in, line);
    names = split(line);
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line);
        auto& row = rows[f[0]];
        for (std::size_t i = 0; i < f.size() && i < names.size(); ++i) row[names[i]] = f[i];
    }
    return rows;
}

double number(const std::string& s) {
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Every cell of the raster against velmora-batch on its centre with the
// raster's own height: the same status, and the same doubles in g, sd_g,
// anomaly and sd_anomaly; NaN there for a cell without a result.
void expect_as_batch(const Raster& r, bool degrees, double sd_h, int n, const fs::path& dir) {
    std::string csv = "id,x,y,h,sd_h,n\n";
    std::vector<std::size_t> asked;
    for (int row = 0; row < r.rows; ++row)
        for (int col = 0; col < r.cols; ++col) {
            const auto i = static_cast<std::size_t>(row * r.cols + col);
            const double x = r.transform[0] + (col + 0.5) * r.transform[1];
            const double y = r.transform[3] + (row + 0.5) * r.transform[5];
            const double h = r.band.at("h")[i];
            if (std::isnan(h)) continue;
            // velmora-batch takes latitude first.
            csv += std::to_string(i) + "," + (degrees ? text(y) + "," + text(x) : text(x) + "," + text(y)) + "," +
                   text(h) + "," + text(sd_h) + "," + std::to_string(n) + "\n";
            asked.push_back(i);
        }
    ASSERT_FALSE(asked.empty());
    write_file(dir / "cells.csv", csv);
    const RunResult b = run_program(VELMORA_BATCH_EXE, {"--stations", example_stations, "cells.csv"}, dir, "", 120);
    ASSERT_LE(b.status, 1) << b.err;
    const auto rows = batch_rows(b.out);
    for (const std::size_t i : asked) {
        SCOPED_TRACE("cell " + std::to_string(i));
        const auto& row = rows.at(std::to_string(i));
        const auto code = static_cast<int>(r.band.at("status")[i]);
        EXPECT_EQ(r.status.at(code), row.at("status"));
        for (const char* name : {"g", "sd_g", "anomaly", "sd_anomaly"}) {
            const double v = r.band.at(name)[i];
            if (row.at("status") == "ok") EXPECT_EQ(bits(v), bits(number(row.at(name)))) << name;
            else EXPECT_TRUE(std::isnan(v)) << name;
        }
    }
}

void expect_described(const Raster& r, const std::string& epsg) {
    EXPECT_EQ(r.epsg, epsg);
    for (const char* name : {"g", "sd_g", "anomaly", "sd_anomaly"}) {
        EXPECT_EQ(r.unit.at(name), "mGal");
        EXPECT_TRUE(r.nan_nodata.at(name));
    }
    EXPECT_EQ(r.unit.at("h"), "m");
    EXPECT_EQ(r.status.at(0), "ok");
    EXPECT_EQ(r.status.at(6), "rp >>>");
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A grid in RD round Amersfoort and out to the coast, and one in degrees from
// land out to sea: every cell as velmora-batch computes it, early ends included;
// the geotransform puts each cell where its centre was computed. The kept
// inverse switched off gives the same bytes.
TEST(Grid, CellsAreVelmoraBatchRowsBitForBit) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool degrees;
        std::array<double, 6> transform;
        int cols, rows;
        int status;  // of the program
    };
    const Case cases[] = {
        {"RD round Amersfoort", {"-te", "150000", "460000", "152000", "461500", "-tr", "100", "100", "-n", "20",
          "--height", "2.5", "--sd-height", "0.05"}, false, {150000, 100, 0, 461500, 0, -100}, 20, 15, 0},
        {"degrees, land to sea", {"-t_srs", "EPSG:4326", "-te", "2.0", "52.2", "4.6", "52.3", "-tr", "0.1", "0.025",
          "-n", "10", "--height", "1", "--sd-height", "0.1"}, true, {2.0, 0.1, 0, 52.3, 0, -0.025}, 26, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args = {"--stations", example_stations};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<std::string> fresh = args;
        args.push_back("kept.tif");
        fresh.push_back("--no-reuse");
        fresh.push_back("fresh.tif");
        const RunResult kept = run_grid(dir.path(), args);
        ASSERT_EQ(kept.status, c.status) << kept.err;
        const RunResult plain = run_grid(dir.path(), fresh);
        ASSERT_EQ(plain.status, c.status) << plain.err;
        EXPECT_EQ(read_file(dir / "kept.tif"), read_file(dir / "fresh.tif"));

        const Raster r = read_raster(dir / "kept.tif");
        EXPECT_EQ(r.cols, c.cols);
        EXPECT_EQ(r.rows, c.rows);
        for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(r.transform[k], c.transform[k], 1e-12) << k;
        expect_described(r, c.degrees ? "4326" : "28992");
        const int n = c.degrees ? 10 : 20;
        expect_as_batch(r, c.degrees, c.degrees ? 0.1 : 0.05, n, dir.path());
        if (c.status == 1) {
            const auto& status = r.band.at("status");
            const auto sea = std::count(status.begin(), status.end(), 6.0);
            EXPECT_GT(sea, 0);
            EXPECT_NE(kept.err.find(std::to_string(sea) + " rp >>>"), std::string::npos) << kept.err;
        }
    }
}

// A DEM in latitude and longitude holding a plane, with a hole of nodata:
// bilinear resampling of a plane gives the plane at each cell centre (worked
// out here through PROJ), the hole's cells get no result, and the other cells
// are velmora-batch's with that height.
TEST(Grid, HeightsFromADemInAnotherCrs) {
    TempDir dir;
    GDALAllRegister();
    const int w = 80, h = 40;
    const double lon0 = 5.1, lat1 = 52.2, step = 0.005;
    const auto plane = [](double lon, double lat) { return 10.0 + 20.0 * (lon - 5.3) - 30.0 * (lat - 52.1); };
    {
        const Dataset dem = new_dem(dir / "dem.tif", w, h, GDT_Float32, 4326, {lon0, step, 0, lat1, 0, -step});
        ASSERT_TRUE(dem);
        std::vector<float> v(w * h);
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col) {
                const bool hole = col >= 25 && col < 35 && row >= 15 && row < 25;
                v[static_cast<std::size_t>(row * w + col)] =
                    hole ? -9999.0f : static_cast<float>(plane(lon0 + (col + 0.5) * step, lat1 - (row + 0.5) * step));
            }
        dem->GetRasterBand(1)->SetNoDataValue(-9999);
        ASSERT_EQ(dem->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, w, h, v.data(), w, h, GDT_Float32, 0, 0, nullptr),
                  CE_None);
    }
    const RunResult run = run_grid(dir.path(), {"--stations", example_stations, "-te", "142000", "455000", "150000",
                                               "461000", "-tr", "250", "250", "--dem", "dem.tif", "--sd-height",
                                               "0.02", "-n", "15", "out.tif"});
    ASSERT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("h: no value in the DEM"), std::string::npos) << run.err;
    const Raster r = read_raster(dir / "out.tif");
    ASSERT_EQ(r.cols, 32);
    ASSERT_EQ(r.rows, 24);

    OGRSpatialReference rd, wgs;
    rd.importFromEPSG(28992);
    wgs.importFromEPSG(4326);
    wgs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const std::unique_ptr<OGRCoordinateTransformation> to_wgs(OGRCreateCoordinateTransformation(&rd, &wgs));
    int holes = 0;
    for (int row = 0; row < r.rows; ++row)
        for (int col = 0; col < r.cols; ++col) {
            const auto i = static_cast<std::size_t>(row * r.cols + col);
            double x = 142000 + (col + 0.5) * 250, y = 461000 - (row + 0.5) * 250;
            ASSERT_TRUE(to_wgs->Transform(1, &x, &y));
            const double hv = r.band.at("h")[i];
            if (r.band.at("status")[i] == 9) {
                EXPECT_TRUE(std::isnan(hv));
                ++holes;
                continue;
            }
            // Away from the hole the four DEM values round the centre are the plane's.
            const double col_dem = (x - lon0) / step, row_dem = (lat1 - y) / step;
            if (col_dem > 23 && col_dem < 37 && row_dem > 13 && row_dem < 27) continue;
            EXPECT_NEAR(hv, plane(x, y), 1e-4) << row << " " << col;
        }
    EXPECT_GT(holes, 0);
    expect_as_batch(r, false, 0.02, 15, dir.path());
}

// A DEM that covers only the east half of the extent, in whole cells: the
// cells west of its edge get status 9 and no height, as a hole in it gives;
// the others its height, and velmora-batch's figures.
TEST(Grid, CellsBeyondThePartOfTheExtentADemCoversHaveNoHeight) {
    TempDir dir;
    GDALAllRegister();
    {
        const Dataset dem = new_dem(dir / "east.tif", 10, 20, GDT_Float32, 28992, {150500, 100, 0, 461500, 0, -100});
        ASSERT_TRUE(dem);
        dem->GetRasterBand(1)->Fill(4.0);
    }
    const RunResult run = run_grid(dir.path(), {"--stations", example_stations, "-te", "150000", "460000", "151000",
                                               "461000", "-tr", "100", "100", "--dem", "east.tif", "out.tif"});
    ASSERT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("50 of 100 cells without a result: 50 h: no value in the DEM"), std::string::npos)
        << run.err;
    const Raster r = read_raster(dir / "out.tif");
    ASSERT_EQ(r.cols, 10);
    ASSERT_EQ(r.rows, 10);
    for (int row = 0; row < r.rows; ++row)
        for (int col = 0; col < r.cols; ++col) {
            const auto i = static_cast<std::size_t>(row * r.cols + col);
            const bool covered = 150000 + (col + 0.5) * 100 > 150500;
            EXPECT_EQ(r.band.at("status")[i], covered ? 0 : 9) << row << " " << col;
            if (covered) EXPECT_EQ(r.band.at("h")[i], 4.0) << row << " " << col;
            else EXPECT_TRUE(std::isnan(r.band.at("h")[i]) && std::isnan(r.band.at("g")[i])) << row << " " << col;
        }
    expect_as_batch(r, false, 0, 25, dir.path());
}

// A DEM value that is not a finite number (+inf, -inf, or NaN where the
// nodata is another value) is no height: status 9, as nodata is, never a
// figure computed from it. Cells whose bilinear window misses those values
// keep the DEM's height.
TEST(Grid, NonFiniteDemValuesAreNoHeight) {
    TempDir dir;
    GDALAllRegister();
    const double inf = std::numeric_limits<double>::infinity();
    // On the grid's own cells: 10 by 10 of 100 m from 150000 461000.
    const struct {
        int row, col;
        double value;
    } bad[] = {{2, 2, inf}, {2, 7, -inf}, {7, 4, std::numeric_limits<double>::quiet_NaN()}};
    {
        const Dataset dem = new_dem(dir / "dem.tif", 10, 10, GDT_Float64, 28992, {150000, 100, 0, 461000, 0, -100});
        ASSERT_TRUE(dem);
        dem->GetRasterBand(1)->SetNoDataValue(-9999);
        std::vector<double> v(100, 4.0);
        for (const auto& b : bad) v[static_cast<std::size_t>(b.row * 10 + b.col)] = b.value;
        ASSERT_EQ(dem->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 10, 10, v.data(), 10, 10, GDT_Float64, 0, 0, nullptr),
                  CE_None);
    }
    const RunResult run = run_grid(dir.path(), {"--stations", example_stations, "-te", "150000", "460000", "151000",
                                               "461000", "-tr", "100", "100", "--dem", "dem.tif", "out.tif"});
    ASSERT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("h: no value in the DEM"), std::string::npos) << run.err;
    const Raster r = read_raster(dir / "out.tif");
    ASSERT_EQ(r.cols, 10);
    ASSERT_EQ(r.rows, 10);
    for (int row = 0; row < 10; ++row)
        for (int col = 0; col < 10; ++col) {
            SCOPED_TRACE(std::to_string(row) + " " + std::to_string(col));
            const auto i = static_cast<std::size_t>(row * 10 + col);
            const double status = r.band.at("status")[i];
            int nearest = 10;  // to a bad value, in cells either way
            for (const auto& b : bad) nearest = std::min(nearest, std::max(std::abs(b.row - row), std::abs(b.col - col)));
            if (nearest == 0) {
                EXPECT_EQ(status, 9);
            }
            if (nearest > 1) {
                EXPECT_EQ(r.band.at("h")[i], 4.0);
            }
            // Either no height and no figures, or a finite height and finite figures.
            if (status == 9) {
                EXPECT_TRUE(std::isnan(r.band.at("h")[i]) && std::isnan(r.band.at("g")[i]));
            } else {
                EXPECT_EQ(status, 0);
                EXPECT_TRUE(std::isfinite(r.band.at("h")[i]) && std::isfinite(r.band.at("g")[i]));
            }
        }
    expect_as_batch(r, false, 0, 25, dir.path());
}

// -of netCDF: one variable per band under the band's name, each holding the
// doubles of the GeoTIFF of the same grid; the status a uint8 with the codes
// as CF flags (their words the statuses of the README's table, blanks and signs
// made underscores); the CRS and geotransform read back by GDAL's raster API as
// the GeoTIFF's.
TEST(Grid, NetcdfVariablesAreNamedAndTyped) {
    TempDir dir;
    const std::vector<std::string> args = {"--stations", example_stations, "-te", "150000", "460000", "151000",
                                           "461000", "-tr", "250", "200"};
    std::vector<std::string> tif = args, nc = args;
    tif.push_back("g.tif");
    nc.insert(nc.end(), {"-of", "netCDF", "-co", "COMPRESS=DEFLATE", "g.nc"});
    for (const auto& a : {tif, nc}) {
        const RunResult r = run_grid(dir.path(), a);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const Raster expected = read_raster(dir / "g.tif");
    const Dataset file(GDALDataset::Open((dir / "g.nc").c_str(), GDAL_OF_MULTIDIM_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(file) << "GDAL reads no netCDF";
    const std::shared_ptr<GDALGroup> root = file->GetRootGroup();
    struct Variable {
        const char* name;
        GDALDataType type;
        const char* units;
    };
    const Variable variables[] = {{"g", GDT_Float64, "mGal"},          {"sd_g", GDT_Float64, "mGal"},
                                  {"anomaly", GDT_Float64, "mGal"},    {"sd_anomaly", GDT_Float64, "mGal"},
                                  {"h", GDT_Float64, "m"},             {"status", GDT_Byte, ""}};
    for (const Variable& v : variables) {
        SCOPED_TRACE(v.name);
        const std::shared_ptr<GDALMDArray> array = root->OpenMDArray(v.name);
        ASSERT_TRUE(array);
        EXPECT_EQ(array->GetDataType().GetNumericDataType(), v.type);
        EXPECT_EQ(array->GetUnit(), v.units);
        ASSERT_EQ(array->GetDimensionCount(), 2u);
        EXPECT_EQ(array->GetDimensions()[0]->GetName(), "y");
        EXPECT_EQ(array->GetDimensions()[1]->GetName(), "x");
        // The user's -co reaches every variable.
        const CPLStringList structure(CSLDuplicate(array->GetStructuralInfo()));
        EXPECT_STREQ(structure.FetchNameValue("COMPRESS"), "DEFLATE");
        const auto long_name = array->GetAttribute("long_name");
        EXPECT_TRUE(long_name && long_name->ReadAsString() != nullptr);
        std::vector<double> values(expected.band.at(v.name).size());
        const GUInt64 start[2] = {0, 0};
        const std::size_t count[2] = {static_cast<std::size_t>(expected.rows), static_cast<std::size_t>(expected.cols)};
        ASSERT_TRUE(array->Read(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), values.data()));
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(bits(values[i]), bits(expected.band.at(v.name)[i])) << i;
    }
    const std::shared_ptr<GDALMDArray> status = root->OpenMDArray("status");
    ASSERT_TRUE(status);
    const auto flag_values = status->GetAttribute("flag_values");
    ASSERT_TRUE(flag_values);
    EXPECT_EQ(flag_values->GetDataType().GetNumericDataType(), GDT_Byte);
    EXPECT_EQ(flag_values->ReadAsIntArray(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    const auto flag_meanings = status->GetAttribute("flag_meanings");
    ASSERT_TRUE(flag_meanings);
    EXPECT_STREQ(flag_meanings->ReadAsString(),
                 "ok positie_van_het_punt_is_ongeldig fout_bij_openen_file_velmora3.in fout_bij_lezen_van_file_velmora3.in "
                 "te_weinig_punten_in_file_velmora3.in zoekvenster_blijft_wisselen_geen_65_tot_799_punten rp cos_psi_1 "
                 "singular_matrix_in_dsinv h_no_value_in_the_DEM");

    // The conventions of the grid mapping's crs_wkt and of the Python module's Dataset, not GDAL's default CF-1.6.
    const auto conventions = root->GetAttribute("Conventions");
    ASSERT_TRUE(conventions);
    EXPECT_STREQ(conventions->ReadAsString(), "CF-1.8");

    // The raster API: a subdataset per variable, each in RD New and placed as the GeoTIFF.
    const Dataset g = open_raster("NETCDF:\"" + (dir / "g.nc").string() + "\":g");
    ASSERT_TRUE(g);
    EXPECT_STREQ(g->GetMetadataItem("NC_GLOBAL#Conventions"), "CF-1.8");
    const OGRSpatialReference* srs = g->GetSpatialRef();
    ASSERT_NE(srs, nullptr);
    EXPECT_STREQ(srs->GetAuthorityCode(nullptr), "28992");
    std::array<double, 6> t{};
    ASSERT_EQ(g->GetGeoTransform(t.data()), CE_None);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(t[k], expected.transform[k], 1e-9) << k;
}

// The GeoTIFF is tiled, the tiles no larger than the grid needs (sides a
// multiple of 16), unless a -co names TILED, BLOCKXSIZE or BLOCKYSIZE in any
// case: then the layout is the user's. A copy-only format copies from such
// tiles. Every layout holds the same doubles.
TEST(Grid, TiledUnlessTheUserChoosesTheLayout) {
    struct Case {
        std::vector<std::string> options;
        int block_x, block_y;  // 0: GDAL's choice, not checked
    };
    // 20 by 15 cells.
    const Case cases[] = {
        {{}, 32, 16},
        {{"-co", "COMPRESS=DEFLATE"}, 32, 16},
        {{"-co", "tiled=no"}, 20, 0},
        {{"-co", "BLOCKYSIZE=4"}, 20, 4},
        {{"-co", "TILED=YES", "-co", "BLOCKXSIZE=16", "-co", "BLOCKYSIZE=48"}, 16, 48},
        {{"-of", "COG"}, 0, 0},
    };
    TempDir dir;
    const std::vector<std::string> args = {"--stations", example_stations, "-te", "150000", "460000", "152000",
                                           "461500", "-tr", "100", "100", "-n", "20"};
    Raster first;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        const std::string name = std::to_string(k) + ".tif";
        SCOPED_TRACE(name);
        std::vector<std::string> run = args;
        run.insert(run.end(), c.options.begin(), c.options.end());
        run.push_back(name);
        const RunResult r = run_grid(dir.path(), run);
        ASSERT_EQ(r.status, 0) << r.err;
        const Dataset ds = open_raster(dir / name);
        ASSERT_TRUE(ds);
        int x = 0, y = 0;
        ds->GetRasterBand(1)->GetBlockSize(&x, &y);
        if (c.block_x != 0) {
            EXPECT_EQ(x, c.block_x);
        }
        if (c.block_y != 0) {
            EXPECT_EQ(y, c.block_y);
        }
        const Raster raster = read_raster(dir / name);
        if (k == 0) first = raster;
        for (const auto& [band, values] : first.band)
            for (std::size_t i = 0; i < values.size(); ++i)
                ASSERT_EQ(bits(raster.band.at(band)[i]), bits(values[i])) << band << " " << i;
    }
}

// The cells computed and written at a time (2^18 here): whole blocks of the
// file, rows of them where the grid is narrow enough, else part of one row of
// them; part of a block only when one block is more than that.
TEST(Grid, CellsAtATimeAreWholeBlocksOfTheFile) {
    struct Case {
        const char* name;
        std::int64_t cols, rows, block_x, block_y;
        std::int64_t want_rows, want_cols;
    };
    const Case cases[] = {
        {"200 by 200, strips of a row", 200, 200, 200, 1, 200, 200},
        {"the country at 100 m, strips of a row", 3000, 3250, 3000, 1, 87, 3000},
        {"the country at 100 m, tiles of 256", 3000, 3250, 256, 256, 256, 1024},
        {"narrow: two rows of tiles", 500, 10000, 256, 256, 512, 500},
        {"4,000,000 by 1, tiles of 256 by 16", 4000000, 1, 256, 16, 1, 16384},
        {"4,000,000 by 1, a strip", 4000000, 1, 4000000, 1, 1, 262144},
        {"tiles larger than the cells at a time", 5000, 5000, 1024, 1024, 1024, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        grid::Geometry g;
        g.cols = c.cols;
        g.rows = c.rows;
        const grid::Window w = grid::block_window(g, c.block_x, c.block_y, std::int64_t{1} << 18);
        EXPECT_EQ(w.rows, c.want_rows);
        EXPECT_EQ(w.cols, c.want_cols);
    }
}

// Whether anything was made in the folder a watch looks at since it began
// (the run has ended: its events are queued).
bool made_anything(int watch) {
    alignas(inotify_event) std::array<char, 4096> events;
    return ::read(watch, events.data(), events.size()) > 0;
}

// Each bad option or input: status 2 and its message, GDAL's own words where
// An extent that does not meet the area of use of its CRS (EPSG:28992: 3.2 to
// 7.22 E, 50.75 to 53.7 N; EPSG:4326: the world; GDAL's database) is refused
// before any work, naming both; one that meets it in part is a grid.
TEST(Grid, AnExtentOutsideTheAreaOfItsCrsIsRefused) {
    const std::string rd_area = "EPSG:28992 (Netherlands - onshore, including Waddenzee, Dutch Wadden Islands and "
                                "12-mile offshore coastal zone: longitude 3.2 to 7.22, latitude 50.75 to 53.7)";
    struct Case {
        std::vector<std::string> args;  // after --stations
        int status;
        std::string err;
    };
    const Case cases[] = {
        // Longitudes and latitudes taken for RD metres: a few metres from RD's origin, south of Paris.
        {{"-te", "4.5", "51.5", "6.5", "53", "-tr", "0.5", "0.5"}, 2,
         "velmora-grid: -te 4.5 51.5 6.5 53: outside the area of use of " + rd_area +
             "; the extent is in the CRS of -t_srs: for longitudes and latitudes give -t_srs EPSG:4326\n"},
        // RD metres taken for degrees.
        {{"-t_srs", "EPSG:4326", "-te", "150000", "460000", "151000", "461000", "-tr", "500", "500"}, 2,
         "velmora-grid: -te 150000 460000 151000 461000: outside the area of use of EPSG:4326 (World: longitude -180 "
         "to 180, latitude -90 to 90); the extent is in the CRS of -t_srs: for RD metres give -t_srs EPSG:28992\n"},
        // RD, all of it south of 50.75 N (y < 300000 is about 50.4 N at most here).
        {{"-te", "150000", "200000", "160000", "260000", "-tr", "5000", "5000"}, 2, "outside the area of use of EPSG:28992"},
        // Half over the North Sea, west of 3.2 E: computed, the cells at sea without a result.
        {{"-t_srs", "EPSG:4326", "-te", "2.0", "51.5", "4.0", "52.0", "-tr", "1", "0.5"}, 1, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> args = {"--stations", example_stations};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("out.tif");
        const RunResult r = run_grid(dir.path(), args);
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_TRUE(fs::is_empty(dir.path()));
        } else {
            EXPECT_TRUE(fs::exists(dir / "out.tif"));
        }
    }
}

// GDAL refuses (as gdalinfo, gdal_translate and gdal_create word them for the
// same file, format or option), and nothing left in the folder. Refused before
// any work, the run makes nothing there, not even the hidden folder the raster
// is computed into; GDAL refusing at its Create comes after that folder.
TEST(Grid, BadInputIsRefusedAndLeavesNothing) {
    struct Case {
        std::vector<std::string> args;  // after --stations
        std::string message;
        bool before_work = true;
    };
    const std::vector<std::string> ok = {"-te", "150000", "460000", "151000", "461000", "-tr", "100", "100"};
    const auto with = [&](std::vector<std::string> extra, std::vector<std::string> base) {
        base.insert(base.end(), extra.begin(), extra.end());
        return base;
    };
    const Case cases[] = {
        {{"-te", "151000", "460000", "150000", "461000", "-tr", "100", "100", "out.tif"}, "empty or inverted"},
        {{"-te", "150000", "460000", "150000", "461000", "-tr", "100", "100", "out.tif"}, "empty or inverted"},
        {{"-te", "150000", "460000", "151000", "nan", "-tr", "100", "100", "out.tif"}, "not a finite number"},
        {{"-te", "150000", "460000", "151000", "461000", "-tr", "0", "100", "out.tif"}, "must be a positive number"},
        {{"-te", "150000", "460000", "151000", "461000", "-tr", "100", "-5", "out.tif"}, "must be a positive number"},
        {{"-te", "150000", "460000", "151000", "461000", "-tr", "nan", "100", "out.tif"}, "must be a positive number"},
        {{"-te", "0", "0", "100000", "100000", "-tr", "0.001", "0.001", "out.tif"}, "more than 2^31"},
        {{"-te", "150000", "460000", "151000", "461000", "-tr", "5000", "100", "out.tif"}, "larger than the extent"},
        {with({"-t_srs", "EPSG:3857", "out.tif"}, ok), "-t_srs: unknown CRS 'EPSG:3857' (EPSG:28992 or EPSG:4326)\n"},
        {with({"-t_srs", "Auto", "out.tif"}, ok),
         "-t_srs: auto is no CRS for a grid: its extent must be in EPSG:28992 or EPSG:4326\n"},
        {with({"-of", "NoSuchFormat", "out.tif"}, ok), "-of: NoSuchFormat is not a raster format"},
        {with({"no-folder/out.tif"}, ok), "the folder no-folder does not exist"},
        {with({"--dem", "missing.tif", "out.tif"}, ok),
         "--dem missing.tif: cannot be read: missing.tif: No such file or directory\n"},
        {with({"--dem", "notes.txt", "out.tif"}, ok),
         "--dem notes.txt: cannot be read: `notes.txt' not recognized as a supported file format.\n"},
        {with({"--dem", "flat.tif", "out.tif"}, ok), "--dem flat.tif: it has no CRS\n"},
        {with({"--dem", "", "out.tif"}, ok), "--dem '': an empty path names no raster\n"},
        {with({"-n", "51", "out.tif"}, ok), "--points"},
        {with({"--height", "nan", "out.tif"}, ok), "--height: not a finite number"},
        // The user's creation options against the driver the user named, not velmora's own (TILED for a
        // GeoTIFF) nor the GeoTIFF a copy-only driver copies from.
        {with({"-co", "COMPRESS=NOSUCH", "out.tif"}, ok),
         "-co COMPRESS=NOSUCH: 'NOSUCH' is an unexpected value for COMPRESS creation option of type string-select.\n"},
        {with({"-co", "GARBAGE=1", "out.tif"}, ok),
         "-co GARBAGE=1: driver GTiff does not support creation option GARBAGE\n"},
        {with({"-of", "netCDF", "-co", "FORMAT=NC", "out.nc"}, ok),
         "-co FORMAT=NC: the status is an unsigned byte, which netCDF holds only as NC4\n"},
        {with({"-of", "netCDF", "-co", "WRITE_BOTTOMUP=YES", "out.nc"}, ok),
         "-co WRITE_BOTTOMUP=YES: GDAL's netCDF writes named variables with the options FORMAT, CONVENTIONS, "
         "BLOCKSIZE, COMPRESS, ZLEVEL, NC_TYPE only\n"},
        {with({"-of", "COG", "-co", "TILED=YES", "out.tif"}, ok),
         "-co TILED=YES: driver COG does not support creation option TILED\n"},
        {with({"-of", "netCDF", "-co", "ZLEVEL=99", "out.nc"}, ok),
         "-co ZLEVEL=99: netCDF's DEFLATE compression level is a whole number from 1 to 9\n"},
        {with({"-of", "netCDF", "-co", "ZLEVEL=0", "out.nc"}, ok),
         "-co ZLEVEL=0: netCDF's DEFLATE compression level is a whole number from 1 to 9\n"},
        // Drivers whose datasets are no file of cells: GDAL would refuse only at the first block written.
        {with({"-of", "VRT", "out.vrt"}, ok), "-of: VRT writes no raster file (it holds no cells of its own)\n"},
        {with({"-of", "MEM", "out.mem"}, ok), "-of: MEM writes no raster file (it holds no cells of its own)\n"},
        // Formats that cannot take six Float64 bands: by GDAL's list of their types, or by GDAL's words.
        {with({"-of", "PNG", "out.png"}, ok),
         "-of: PNG cannot hold the grid's Float64 bands (GDAL's PNG takes Byte UInt16)\n"},
        {with({"-of", "SIGDEM", "out.sigdem"}, ok),
         "-of: SIGDEM cannot write the grid: SIGDEM driver doesn't support 6 bands."},
        {with({"-of", "XYZ", "out.xyz"}, ok),
         "-of: XYZ cannot write the grid: XYZ driver only uses the first band of the dataset.\n"},
        {with({"-of", "GS7BG", "out.grd"}, ok),
         "cannot create out.grd: Unable to create copy, format only supports one raster band.\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        // A DEM placed by its geotransform alone, and a file that is no raster.
        {
            GDALAllRegister();
            const Dataset dem(GetGDALDriverManager()->GetDriverByName("GTiff")->Create((dir / "flat.tif").c_str(), 10,
                                                                                          10, 1, GDT_Float32, nullptr));
            std::array<double, 6> t = {150000, 100, 0, 461000, 0, -100};
            dem->SetGeoTransform(t.data());
        }
        write_file(dir / "notes.txt", "heights to follow\n");
        const auto before = files_in(dir.path());
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
        std::vector<std::string> args = {"--stations", example_stations};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run_grid(dir.path(), args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(made_anything(watch), !c.before_work);
        ::close(watch);
        EXPECT_EQ(files_in(dir.path()), before);
    }
    TempDir dir;
    const RunResult r = run_grid(dir.path(), with(with({"out.tif"}, ok), {"--stations", "none.in"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot open the station file none.in"), std::string::npos) << r.err;
}

// A DEM in RD over the extent 150000 460000 151000 461000, heights 1 m.
void write_dem(const fs::path& p) {
    GDALAllRegister();
    const Dataset dem(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(p.c_str(), 20, 20, 1, GDT_Float32,
                                                                                 nullptr));
    std::array<double, 6> t = {149500, 100, 0, 461500, 0, -100};
    dem->SetGeoTransform(t.data());
    OGRSpatialReference srs;
    srs.importFromEPSG(28992);
    dem->SetSpatialRef(&srs);
    dem->GetRasterBand(1)->Fill(1);
}

// An output that is a file the run reads, or the other output, is refused
// before any work, whether named directly, through a symlink or a hard link;
// so is a raster onto a FIFO. The inputs stay byte for byte and nothing is
// left beside them. A picture may go to a device.
TEST(Grid, OutputThatIsAFileOfTheRunIsRefused) {
    TempDir dir;
    fs::copy_file(example_stations, dir / "velmora3.in");
    write_dem(dir / "dem.tif");
    fs::create_symlink("velmora3.in", dir / "st-link.in");
    fs::create_hard_link(dir / "velmora3.in", dir / "st-hard.in");
    fs::create_symlink("dem.tif", dir / "dem-link.tif");
    ASSERT_EQ(::mkfifo((dir / "fifo.tif").c_str(), 0600), 0);
    const std::map<std::string, std::string> inputs = {{"velmora3.in", read_file(dir / "velmora3.in")},
                                                       {"dem.tif", read_file(dir / "dem.tif")}};
    const auto before = files_in(dir.path());
    const std::vector<std::string> grid = {"--stations", "velmora3.in", "-te", "150000", "460000", "151000",
                                           "461000", "-tr", "500", "500"};
    const struct {
        std::vector<std::string> args;  // after the grid
        std::string err;                // after "velmora-grid: "
    } cases[] = {
        {{"velmora3.in"}, "OUTPUT velmora3.in: it is the station file\n"},
        {{"st-link.in"}, "OUTPUT st-link.in: it is the station file\n"},
        {{"st-hard.in"}, "OUTPUT st-hard.in: it is the station file\n"},
        {{"--dem", "dem.tif", "dem.tif"}, "OUTPUT dem.tif: it is the DEM\n"},
        {{"--dem", "dem-link.tif", "dem.tif"}, "OUTPUT dem.tif: it is the DEM\n"},
        {{"--dem", "dem.tif", "--png", "dem-link.tif", "out.tif"}, "--png dem-link.tif: it is the DEM\n"},
        {{"--png", "velmora3.in", "out.tif"}, "--png velmora3.in: it is the station file\n"},
        {{"--png", "same.tif", "same.tif"}, "--png same.tif: it is the raster (OUTPUT)\n"},
        {{"fifo.tif"}, "fifo.tif: not a regular file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = grid;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run_grid(dir.path(), args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "velmora-grid: " + c.err);
        for (const auto& [name, bytes] : inputs) EXPECT_EQ(read_file(dir / name), bytes) << name;
        EXPECT_EQ(files_in(dir.path()), before);
        EXPECT_TRUE(fs::is_fifo(dir / "fifo.tif"));
    }
    std::vector<std::string> args = grid;
    args.insert(args.end(), {"--png", "/dev/null", "out.tif"});
    EXPECT_EQ(run_grid(dir.path(), args).status, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_FALSE(fs::exists("/dev/null.aux.xml"));
}

// SIGINT or SIGTERM in the middle of a grid (told by its hidden folder
// appearing) stops it within a second, in the middle of a block of hundreds
// of thousands of cells: what it began is removed (GDAL leaves the file's
// unwritten blocks unwritten), an older output stays as it was, and the
// process ends by that signal.
TEST(Grid, StoppedRunLeavesTheOlderOutput) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        write_file(dir / "out.tif", "older\n");
        const int in = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(in, dir.path().c_str(), IN_CREATE), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::chdir(dir.path().c_str()) != 0)
                ::_exit(127);
            // The country at 25 m: an hour of work, a block tens of seconds.
            ::execl(VELMORA_GRID_EXE, VELMORA_GRID_EXE, "--stations", example_stations.c_str(), "-te", "0", "300000",
                    "290000", "630000", "-tr", "25", "25", "out.tif", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        bool staged = false;
        while (!staged) {
            alignas(inotify_event) std::array<char, 4096> events;
            const ssize_t n = ::read(in, events.data(), events.size());
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events.data() + at);
                staged = staged || (e->len > 0 && std::string_view(e->name).starts_with(".out.tif."));
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        ::close(in);
        EXPECT_TRUE(staged);
        EXPECT_EQ(::kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A run that did not stop within the stopper's grace is ended by its thread all the same, its stage
        // left behind: the folder below then holds more than out.tif.
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(read_file(dir / "out.tif"), "older\n");
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"out.tif"});
    }
}

// The picture: 800 pixels on the map's longer side with the margins round it
// (64 left for the y ticks, 136 right for the colour bar; 74 above for three
// title lines, 66 below for the x ticks and the scale bar), and far from
// blank: the colour scale, the coast and the labels give it many colours. A
// band it does not draw is refused before anything is computed.
TEST(Grid, PictureOfABand) {
    TempDir dir;
    const std::vector<std::string> args = {"--stations", example_stations, "-te", "140000", "440000", "180000",
                                           "470000", "-tr", "1000", "1000", "--png", "map.png", "--png-stations",
                                           "--png-band", "sd_g", "out.tif"};
    const RunResult r = run_grid(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Dataset png = open_raster(dir / "map.png");
    ASSERT_TRUE(png);
    // A map of 40 by 30 km: 800 by 600 pixels, 200 more across and 140 more down.
    EXPECT_EQ(png->GetRasterXSize(), 1000);
    EXPECT_EQ(png->GetRasterYSize(), 740);
    std::vector<std::uint8_t> red(1000 * 740);
    ASSERT_EQ(png->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 1000, 740, red.data(), 1000, 740, GDT_Byte, 0, 0, nullptr),
              CE_None);
    std::sort(red.begin(), red.end());
    EXPECT_GT(std::unique(red.begin(), red.end()) - red.begin(), 50);

    const RunResult bad = run_grid(dir.path(), {"--stations", example_stations, "-te", "140000", "440000", "180000",
                                                "470000", "-tr", "1000", "1000", "--png", "b.png", "--png-band", "h",
                                                "b.tif"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--png-band"), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(dir / "b.tif"));
}

// A netCDF opens as one subdataset a variable, without bands of its own: its picture is drawn from the
// variable of the band's name, the same picture as from a GeoTIFF of the same grid.
TEST(Grid, PictureOfANetcdfIsThatOfAGeoTiff) {
    TempDir dir;
    for (const std::string band : {"anomaly", "sd_g", "g"}) {
        SCOPED_TRACE(band);
        std::vector<std::string> args = {"--stations", example_stations, "-te", "140000", "440000", "150000", "448000",
                                         "-tr", "1000", "1000", "--png-band", band, "--png"};
        std::vector<std::string> tif = args, nc = args;
        tif.insert(tif.end(), {"tif.png", "out.tif"});
        nc.insert(nc.end(), {"nc.png", "-of", "netCDF", "out.nc"});
        const RunResult from_tif = run_grid(dir.path(), tif);
        ASSERT_EQ(from_tif.status, 0) << from_tif.err;
        const RunResult from_nc = run_grid(dir.path(), nc);
        ASSERT_EQ(from_nc.status, 0) << from_nc.err;
        EXPECT_EQ(read_file(dir / "tif.png"), read_file(dir / "nc.png"));
        // 10 by 8 km: a map of 800 by 640 pixels, 200 more across and 140 more down.
        const Dataset png = open_raster(dir / "nc.png");
        ASSERT_TRUE(png);
        EXPECT_EQ(png->GetRasterXSize(), 1000);
        EXPECT_EQ(png->GetRasterYSize(), 780);
    }
}

// --png-range sets the colours' ends: cells all below LOW take viridis's
// first colour (68, 1, 84), all above HIGH its last (253, 231, 37), wherever
// no line or dot is drawn over them. A range that is not LOW below HIGH, both
// finite, is refused before any work.
TEST(Grid, PictureRangeSetsTheColours) {
    TempDir dir;
    const std::vector<std::string> grid = {"--stations", example_stations, "-te", "140000", "440000", "150000",
                                           "448000", "-tr", "1000", "1000"};
    struct Case {
        std::string low, high;
        std::array<int, 3> rgb;
    };
    for (const Case& c : {Case{"1000", "2000", {68, 1, 84}}, Case{"-2000", "-1000", {253, 231, 37}}}) {
        SCOPED_TRACE(c.low);
        std::vector<std::string> args = grid;
        args.insert(args.end(), {"--png", "r.png", "--png-range", c.low, c.high, "out.tif"});
        const RunResult r = run_grid(dir.path(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Dataset png = open_raster(dir / "r.png");
        ASSERT_TRUE(png);
        // The map: 800 by 640 pixels from (64, 74).
        std::size_t same = 0;
        std::array<std::vector<std::uint8_t>, 3> bands;
        for (std::size_t b = 0; b < 3; ++b) {
            bands[b].resize(800 * 640);
            ASSERT_EQ(png->GetRasterBand(static_cast<int>(b) + 1)
                          ->RasterIO(GF_Read, 64, 74, 800, 640, bands[b].data(), 800, 640, GDT_Byte, 0, 0, nullptr),
                      CE_None);
        }
        for (std::size_t i = 0; i < bands[0].size(); ++i)
            same += bands[0][i] == c.rgb[0] && bands[1][i] == c.rgb[1] && bands[2][i] == c.rgb[2];
        EXPECT_GT(same, bands[0].size() * 9 / 10);
    }
    struct Refused {
        std::string low, high, message;
    };
    for (const Refused& c : {Refused{"5", "5", "--png-range: LOW must be below HIGH\n"},
                             Refused{"6", "5", "--png-range: LOW must be below HIGH\n"},
                             Refused{"nan", "5", "--png-range: LOW and HIGH must be finite numbers\n"},
                             Refused{"0", "inf", "--png-range: LOW and HIGH must be finite numbers\n"}}) {
        SCOPED_TRACE(c.low + " " + c.high);
        std::vector<std::string> args = grid;
        args.insert(args.end(), {"--png", "bad.png", "--png-range", c.low, c.high, "bad.tif"});
        const RunResult r = run_grid(dir.path(), args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "velmora-grid: " + c.message);
        EXPECT_FALSE(fs::exists(dir / "bad.tif"));
        EXPECT_FALSE(fs::exists(dir / "bad.png"));
    }
}

}  // namespace
