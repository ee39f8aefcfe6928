// The raster file through GDAL: checks before any cell is computed, the heights
// from a DEM through GDAL's warper, and the blocks of rows written as they are
// computed to a temporary name that is renamed when the file is complete.
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_minixml.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "grid/gdal_messages.hpp"
#include "grid/grid.hpp"
#include "output/output.hpp"

namespace grid {
namespace {

namespace fs = std::filesystem;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct CloseDataset {
    void operator()(GDALDataset* d) const { GDALClose(GDALDataset::ToHandle(d)); }
};
using Dataset = std::unique_ptr<GDALDataset, CloseDataset>;

OGRSpatialReference reference(Crs crs) {
    OGRSpatialReference srs;
    srs.importFromEPSG(crs == Crs::rd ? 28992 : 4326);
    // x first, as in a geotransform: the longitude for EPSG:4326.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

std::string number(double v) { return points::format_number(v); }

}  // namespace

std::string crs_wkt(Crs crs) {
    char* text = nullptr;
    reference(crs).exportToWkt(&text);
    std::string wkt = text != nullptr ? text : "";
    CPLFree(text);
    return wkt;
}

std::optional<std::array<double, 4>> lonlat_bounds(Crs crs, const std::array<double, 4>& te) {
    if (crs == Crs::wgs84) return te;
    const OGRSpatialReference from = reference(crs), to = reference(Crs::wgs84);
    const std::unique_ptr<OGRCoordinateTransformation> t(OGRCreateCoordinateTransformation(&from, &to));
    std::array<double, 4> b{};
    // The edges densified: a rectangle in RD is not one in degrees.
    if (!t || !t->TransformBounds(te[0], te[1], te[2], te[3], &b[0], &b[1], &b[2], &b[3], 21)) return std::nullopt;
    return b;
}

WktCrs identify_wkt(const std::string& wkt) {
    OGRSpatialReference srs;
    if (srs.importFromWkt(wkt.c_str()) != OGRERR_NONE) return {};
    WktCrs found{std::nullopt, srs.GetName() != nullptr ? srs.GetName() : ""};
    // A WKT without an authority: the best match of GDAL's database, when it is
    // a likely one (70 %, as pyproj's to_epsg takes).
    if (srs.GetAuthorityName(nullptr) == nullptr) {
        int count = 0;
        int* confidence = nullptr;
        OGRSpatialReferenceH* matches = srs.FindMatches(nullptr, &count, &confidence);
        if (count > 0 && confidence[0] >= 70) srs = *OGRSpatialReference::FromHandle(matches[0]);
        OSRFreeSRSArray(matches);
        CPLFree(confidence);
    }
    const char* authority = srs.GetAuthorityName(nullptr);
    const char* code = srs.GetAuthorityCode(nullptr);
    if (authority != nullptr && code != nullptr && EQUAL(authority, "EPSG")) found.epsg = std::atoi(code);
    return found;
}

namespace {

// Why the DEM cannot be placed on the grid; empty when it can. Where it does
// not reach the extent its cells get no height, as gdalwarp leaves nodata.
std::string unplaced(GDALDataset& dem) {
    std::array<double, 6> t{};
    if (dem.GetGeoTransform(t.data()) != CE_None) return "it has no geotransform";
    if (dem.GetSpatialRef() == nullptr) return "it has no CRS";
    return "";
}

}  // namespace

struct Dem::Warped {
    Dataset source;
    Dataset warped;  // a VRT: each of its blocks is warped when it is read
};

Dem::Dem(std::unique_ptr<Warped> warped) : warped_(std::move(warped)) {}
Dem::Dem(Dem&&) noexcept = default;
Dem& Dem::operator=(Dem&&) noexcept = default;
Dem::~Dem() = default;

Checked<Dem> Dem::open(const std::string& path, const Geometry& g) {
    GDALAllRegister();
    GdalMessages said;
    const auto bad = [&](const std::string& why) { return Problem{path + ": " + why, "dem"}; };
    // GDAL would say only that it opens nothing there.
    if (path.empty()) return Problem{"'': an empty path names no raster", "dem"};
    auto d = std::make_unique<Warped>();
    // Verbose: GDAL says why it cannot open the file (missing, not a raster it knows).
    d->source.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
    if (!d->source) return bad("cannot be read: " + said.reason("GDAL opens no raster there"));
    if (d->source->GetRasterCount() < 1) return bad("has no band");
    if (const std::string why = unplaced(*d->source); !why.empty()) return bad(why);
    const double gx1 = g.xmin + static_cast<double>(g.cols) * g.xres;
    const double gy0 = g.ymax - static_cast<double>(g.rows) * g.yres;
    const std::string srs(crs_name(g.crs));
    const std::vector<std::string> args = {"-of", "VRT", "-t_srs", srs, "-te", number(g.xmin), number(gy0),
                                           number(gx1), number(g.ymax), "-ts", std::to_string(g.cols),
                                           std::to_string(g.rows), "-r", "bilinear", "-ot", "Float64", "-dstnodata",
                                           "nan", "-et", "0"};
    CPLStringList list;
    for (const std::string& a : args) list.AddString(a.c_str());
    said.clear();
    GDALWarpAppOptions* options = GDALWarpAppOptionsNew(list.List(), nullptr);
    if (options == nullptr)
        return bad("cannot be warped to the grid: " + said.reason("GDAL refused the warp's options"));
    GDALDatasetH source = GDALDataset::ToHandle(d->source.get());
    int usage_error = 0;
    GDALDatasetH warped = GDALWarp("", nullptr, 1, &source, options, &usage_error);
    GDALWarpAppOptionsFree(options);
    if (warped == nullptr) return bad("cannot be warped to the grid: " + said.reason("GDAL's warper made nothing"));
    d->warped.reset(GDALDataset::FromHandle(warped));
    return Dem(std::move(d));
}

outcome::Failure Dem::read(Block& block) {
    GdalMessages said;
    if (warped_->warped->GetRasterBand(1)->RasterIO(
            GF_Read, static_cast<int>(block.first_col), static_cast<int>(block.first_row),
            static_cast<int>(block.cols), static_cast<int>(block.rows), block.band(4), static_cast<int>(block.cols),
            static_cast<int>(block.rows), GDT_Float64, 0, 0, nullptr) != CE_None)
        return Problem{"the DEM cannot be read: " + said.reason("GDAL read no heights"), "dem"};
    // An infinite height, or a NaN that is not the nodata (and what the
    // warper blends from them), is no height: the cell gets status 9.
    double* h = block.band(4);
    std::replace_if(h, h + block.rows * block.cols, [](double v) { return !std::isfinite(v); }, nan);
    return std::nullopt;
}

namespace {

bool creates(GDALDriver& d) { return d.GetMetadataItem(GDAL_DCAP_CREATE) != nullptr; }
bool copies(GDALDriver& d) { return d.GetMetadataItem(GDAL_DCAP_CREATECOPY) != nullptr; }

// The driver of `format` if it writes rasters that hold Float64 (as its list
// of types says; a copy's band count is tried by try_copy).
Checked<GDALDriver*> find_driver(const std::string& format) {
    GDALDriver* d = GetGDALDriverManager()->GetDriverByName(format.c_str());
    if (d == nullptr || d->GetMetadataItem(GDAL_DCAP_RASTER) == nullptr)
        return Problem{format + " is not a raster format GDAL knows", "format"};
    if (!creates(*d) && !copies(*d)) return Problem{"GDAL cannot write " + format, "format"};
    // Their datasets hold no cells of their own: MEM's live in memory, and a
    // VRT only points at other rasters. Either would fail after all the work.
    if (EQUAL(format.c_str(), "MEM") || EQUAL(format.c_str(), "VRT"))
        return Problem{format + " writes no raster file (it holds no cells of its own)", "format"};
    if (const char* types = d->GetMetadataItem(GDAL_DMD_CREATIONDATATYPES)) {
        const CPLStringList names(CSLTokenizeString(types));
        if (names.FindString("Float64") < 0)
            return Problem{format + " cannot hold the grid's Float64 bands (GDAL's " + format + " takes " + types + ")",
                           "format"};
    }
    return d;
}

// The user's creation options against the driver's list of them (GDAL's
// words for an unknown name or a value it does not take), one at a time so
// that the message names the option. GDAL tells what it finds wrong as a
// warning: any warning refuses the option. velmora's own defaults are not checked.
outcome::Failure check_creation(GDALDriver& driver, const std::vector<std::string>& creation, GdalMessages& said) {
    for (const std::string& c : creation) {
        CPLStringList one;
        one.AddString(c.c_str());
        said.clear();
        if (GDALValidateCreationOptions(GDALDriver::ToHandle(&driver), one.List()) == FALSE || !said.said().empty()) {
            const std::string format = driver.GetDescription();
            return Problem{c + ": " + said.reason("not an option GDAL's " + format + " takes"), "creation"};
        }
    }
    return std::nullopt;
}

// Geotransform, CRS, band names, units and nodata, and the statuses' texts.
bool describe(GDALDataset& ds, const Geometry& g, const Options& options) {
    std::array<double, 6> t = geotransform(g);
    const OGRSpatialReference srs = reference(g.crs);
    if (ds.SetGeoTransform(t.data()) != CE_None || ds.SetSpatialRef(&srs) != CE_None) return false;
    ds.SetMetadataItem("AREA_OR_POINT", "Area");
    for (int s = 0; s < status_count; ++s)
        ds.SetMetadataItem(("STATUS_" + std::to_string(s)).c_str(), status_text(static_cast<Status>(s)).c_str());
    for (const auto& [name, value] : options.metadata) ds.SetMetadataItem(name.c_str(), value.c_str());
    // netCDF keeps no band description: a variable's long_name says what it holds. Only
    // there, so that the formats that keep the description get no second copy of it.
    const bool netcdf = EQUAL(ds.GetDriver()->GetDescription(), "netCDF");
    for (int b = 0; b < band_count; ++b) {
        GDALRasterBand* band = ds.GetRasterBand(b + 1);
        const BandInfo& info = bands[static_cast<std::size_t>(b)];
        band->SetDescription(std::string(info.name).c_str());
        if (netcdf) band->SetMetadataItem("long_name", std::string(info.long_name).c_str());
        if (!info.unit.empty()) band->SetUnitType(std::string(info.unit).c_str());
        if (info.name != "status") {
            band->SetNoDataValue(nan);
            continue;
        }
        CPLStringList names;
        for (int s = 0; s < status_count; ++s) names.AddString(status_text(static_cast<Status>(s)).c_str());
        band->SetCategoryNames(names.List());
    }
    return true;
}

// The creation options GDAL's multidimensional writer of the driver takes,
// for the file and for each variable, by its lists of them.
std::vector<std::string> multidim_options(GDALDriver& driver) {
    std::vector<std::string> names;
    for (const char* list : {GDAL_DMD_MULTIDIM_DATASET_CREATIONOPTIONLIST, GDAL_DMD_MULTIDIM_ARRAY_CREATIONOPTIONLIST}) {
        const char* xml = driver.GetMetadataItem(list);
        CPLXMLNode* root = xml != nullptr ? CPLParseXMLString(xml) : nullptr;
        for (const CPLXMLNode* o = root != nullptr ? root->psChild : nullptr; o != nullptr; o = o->psNext)
            if (o->eType == CXT_Element && EQUAL(o->pszValue, "Option")) names.emplace_back(CPLGetXMLValue(o, "name", ""));
        CPLDestroyXMLNode(root);
    }
    return names;
}

// Whether `value` is a DEFLATE level netCDF takes, 1 to 9.
bool deflate_level(const std::string& value) {
    int level = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), level);
    return ec == std::errc{} && end == value.data() + value.size() && level >= 1 && level <= 9;
}

// The user's options for a netCDF, which GDAL's multidimensional writer takes
// (the raster writer's others, such as WRITE_BOTTOMUP, it would ignore), and
// a FORMAT that holds the status's NC_UBYTE: netCDF-4's alone (NC4C is
// netCDF-4 on the classic model, without it).
outcome::Failure check_netcdf(GDALDriver& driver, const std::vector<std::string>& creation) {
    const std::vector<std::string> names = multidim_options(driver);
    for (const std::string& c : creation) {
        const std::string name = c.substr(0, c.find('='));
        if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return EQUAL(n.c_str(), name.c_str()); })) {
            std::string known;
            for (const std::string& n : names) known += (known.empty() ? "" : ", ") + n;
            return Problem{c + ": GDAL's netCDF writes named variables with the options " + known + " only",
                           "creation"};
        }
        if (EQUAL(name.c_str(), "FORMAT") && !EQUAL(c.c_str() + name.size() + 1, "NC4"))
            return Problem{c + ": the status is an unsigned byte, which netCDF holds only as NC4", "creation"};
        // GDAL's list says "1-9" only in words, so its check lets any whole number through.
        if (EQUAL(name.c_str(), "ZLEVEL") && !deflate_level(c.substr(name.size() + 1)))
            return Problem{c + ": netCDF's DEFLATE compression level is a whole number from 1 to 9", "creation"};
    }
    return std::nullopt;
}

// A side of a GeoTIFF tile: 256 cells, or the grid's side where that is
// shorter, rounded up to TIFF's multiple of 16.
std::string tile_side(std::int64_t cells) { return std::to_string(std::min<std::int64_t>(256, (cells + 15) / 16 * 16)); }

// A GeoTIFF is tiled unless the options name its layout: GDAL and libtiff each
// hold a strip whole while it is written, and a strip is a whole row (192 MB
// for a row of 4,000,000 cells).
void add_tiles(CPLStringList& options, const Geometry& g) {
    for (const char* name : {"TILED", "BLOCKXSIZE", "BLOCKYSIZE"})
        if (options.FetchNameValue(name) != nullptr) return;
    options.SetNameValue("TILED", "YES");
    options.SetNameValue("BLOCKXSIZE", tile_side(g.cols).c_str());
    options.SetNameValue("BLOCKYSIZE", tile_side(g.rows).c_str());
}

// A GeoTIFF whose blocks are not all written is left as it is when closed,
// unless the user chose: else GDAL fills them as it closes a stopped run's
// file (a minute for the country at 25 m). A complete run writes every block,
// none of them all nodata (the status never is), so its file is the same.
void add_sparse(CPLStringList& options) {
    if (options.FetchNameValue("SPARSE_OK") == nullptr) options.SetNameValue("SPARSE_OK", "TRUE");
}

// A driver that only copies gets the grid's six Float64 bands at the end of the
// run. It is first given two by two cells of them (a text format then reads
// back as a grid), described as the grid, in memory: a copy it refuses, or one
// that keeps fewer bands (XYZ keeps the first with a warning), is told before
// any cell is computed, in GDAL's words where it gave them.
outcome::Failure try_copy(GDALDriver& driver, const Geometry& g, const Output& out, const CPLStringList& creation,
                          const Options& options, GdalMessages& said) {
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    if (mem == nullptr || driver.GetMetadataItem(GDAL_DCAP_VIRTUALIO) == nullptr) return std::nullopt;
    const Dataset cells(mem->Create("", 2, 2, band_count, GDT_Float64, nullptr));
    if (!cells || !describe(*cells, g, options)) return std::nullopt;
    // A folder of its own in GDAL's memory, with the output's name (some drivers go by its extension).
    const std::string folder = "/vsimem/velmora-grid-" + std::to_string(reinterpret_cast<std::uintptr_t>(&cells));
    const std::string name = folder + "/" + fs::path(out.path).filename().string();
    said.clear();
    Dataset copy(driver.CreateCopy(name.c_str(), cells.get(), FALSE, creation.List(), nullptr, nullptr));
    const bool copied = copy != nullptr;
    copy.reset();
    int kept = 0;
    if (copied && !said.failed()) {
        const Dataset back(GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        kept = back ? back->GetRasterCount() : band_count;  // unread: nothing to hold against it
    }
    VSIRmdirRecursive(folder.c_str());
    if (kept >= band_count) return std::nullopt;
    const std::string format = driver.GetDescription();
    return Problem{format + " cannot write the grid: " +
                       said.reason(copied ? "it keeps " + std::to_string(kept) + " of its six bands"
                                          : "GDAL's copy made nothing"),
                   "format"};
}

// Why the blocks were not all written: a stop, or GDAL's reason.

// Computes the grid a block at a time (about 2^18 cells, whole blocks of the
// file) and writes each, counting the cells by status.
outcome::Failure write_blocks(GDALDataset& ds, const engine::StationSet& set, const Geometry& g,
                                      const Setting& setting, const Heights& heights, std::optional<Dem>& dem,
                                      const Options& options, GdalMessages& said, Counts& count) {
    engine::Workers workers(options.jobs);
    int file_x = 0, file_y = 0;
    ds.GetRasterBand(1)->GetBlockSize(&file_x, &file_y);
    const auto [rows, cols] = block_window(g, file_x, file_y, std::int64_t{1} << 18);
    // Each block then completes the file's blocks it covers: they are written
    // at once, not kept in GDAL's cache (mostly the padding of a grid's last tiles).
    const bool whole = (cols == g.cols || cols % file_x == 0) && (rows == g.rows || rows % file_y == 0);
    Block block;
    for (std::int64_t r0 = 0; r0 < g.rows; r0 += rows) {
        for (std::int64_t c0 = 0; c0 < g.cols; c0 += cols) {
            if (outcome::stop_set(options.stop)) return outcome::stopped();
            block.first_row = r0;
            block.first_col = c0;
            block.rows = std::min(rows, g.rows - r0);
            block.cols = std::min(cols, g.cols - c0);
            block.values.assign(static_cast<std::size_t>(band_count * block.rows * block.cols), nan);
            if (dem) {
                if (const outcome::Failure f = dem->read(block)) return f;
            } else {
                std::fill_n(block.band(4), block.rows * block.cols, heights.constant);
            }
            compute_block(set, g, setting, options.reuse, workers, block, options.counters, options.stop);
            if (outcome::stop_set(options.stop)) return outcome::stopped();
            said.clear();
            const double* status = block.band(5);
            for (std::int64_t i = 0; i < block.rows * block.cols; ++i)
                ++count[static_cast<std::size_t>(status[i])];
            if (ds.RasterIO(GF_Write, static_cast<int>(c0), static_cast<int>(r0), static_cast<int>(block.cols),
                            static_cast<int>(block.rows), block.values.data(), static_cast<int>(block.cols),
                            static_cast<int>(block.rows), GDT_Float64, band_count, nullptr, 0, 0, 0,
                            nullptr) != CE_None)
                return Problem{said.reason("GDAL wrote no block")};
            if (whole) {
                ds.FlushCache(false);
                if (said.failed()) return Problem{said.said()};
            }
        }
    }
    return std::nullopt;
}

// The copy of the staged GeoTIFF by a driver that can only copy.
// GDAL's progress callback: FALSE, which ends a copy, once the stop flag it is given is set.
int CPL_STDCALL until_stopped(double, const char*, void* stop) {
    return outcome::stop_set(static_cast<const std::atomic<bool>*>(stop)) ? FALSE : TRUE;
}

outcome::Failure copy_from(GDALDriver& driver, const std::string& staging, const std::string& path,
                           const CPLStringList& creation, const Options& options, GdalMessages& said) {
    said.clear();
    Dataset source(GDALDataset::Open(staging.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
    // A whole country's copy takes seconds: it ends when the run is stopped.
    void* stop = const_cast<std::atomic<bool>*>(options.stop);
    Dataset copy(source ? driver.CreateCopy(path.c_str(), source.get(), FALSE, creation.List(), until_stopped, stop)
                        : nullptr);
    const bool copied = copy != nullptr;
    copy.reset();
    if (outcome::stop_set(options.stop)) return outcome::stopped();
    if (!copied || said.failed()) return Problem{said.reason("GDAL's copy made nothing")};
    return std::nullopt;
}

// A netCDF variable's text attribute.
void attribute(GDALMDArray& to, const std::string& name, const std::string& text) {
    if (const auto a = to.CreateAttribute(name, {}, GDALExtendedDataType::CreateString())) a->Write(text.c_str());
}

// The values of a one-dimensional variable, from 0 on.
bool write_all(GDALMDArray& to, const std::vector<double>& values) {
    const GUInt64 start = 0;
    const std::size_t count = values.size();
    return to.Write(&start, &count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), values.data());
}

// The dimensions y and x with the cell centres as their coordinates.
Checked<std::vector<std::shared_ptr<GDALDimension>>> define_axes(GDALGroup& root, const Geometry& g,
                                                                  GdalMessages& said) {
    std::vector<std::shared_ptr<GDALDimension>> axes = {
        root.CreateDimension("y", GDAL_DIM_TYPE_HORIZONTAL_Y, "", static_cast<GUInt64>(g.rows)),
        root.CreateDimension("x", GDAL_DIM_TYPE_HORIZONTAL_X, "", static_cast<GUInt64>(g.cols))};
    std::vector<double> ys(static_cast<std::size_t>(g.rows)), xs(static_cast<std::size_t>(g.cols));
    for (std::size_t k = 0; k < ys.size(); ++k) ys[k] = cell_y(g, static_cast<std::int64_t>(k));
    for (std::size_t k = 0; k < xs.size(); ++k) xs[k] = cell_x(g, static_cast<std::int64_t>(k));
    const GDALExtendedDataType real = GDALExtendedDataType::Create(GDT_Float64);
    for (std::size_t d = 0; d < axes.size(); ++d) {
        const auto values = axes[d] ? root.CreateMDArray(axes[d]->GetName(), {axes[d]}, real) : nullptr;
        if (!values || !write_all(*values, d == 0 ? ys : xs))
            return Problem{said.reason("GDAL's netCDF wrote no coordinates")};
    }
    return axes;
}

using Variables = std::array<std::shared_ptr<GDALMDArray>, band_count>;

// One variable per band, named as the band, over (y, x), with its long name
// and unit, the CRS as a grid mapping (GDAL's, which also gets the
// geotransform, as GDAL's raster writer and rioxarray put it): the float
// bands Float64 with NaN as the fill value, the status a byte (NC_UBYTE) with
// its codes as CF flags.
Checked<Variables> define_variables(GDALGroup& root, const std::vector<std::shared_ptr<GDALDimension>>& axes,
                                    const Geometry& g, const CPLStringList& creation, GdalMessages& said) {
    const OGRSpatialReference srs = reference(g.crs);
    const GDALExtendedDataType byte = GDALExtendedDataType::Create(GDT_Byte);
    Variables variables;
    for (std::size_t b = 0; b < variables.size(); ++b) {
        const BandInfo& info = bands[b];
        const bool status = info.name == "status";
        auto& v = variables[b];
        v = root.CreateMDArray(std::string(info.name), axes, status ? byte : GDALExtendedDataType::Create(GDT_Float64),
                               creation.List());
        if (!v) return Problem{said.reason("GDAL's netCDF made no variable " + std::string(info.name))};
        attribute(*v, "long_name", std::string(info.long_name));
        if (!info.unit.empty()) v->SetUnit(std::string(info.unit));
        if (status) {
            std::array<std::uint8_t, status_count> codes{};
            for (std::size_t s = 0; s < codes.size(); ++s) codes[s] = static_cast<std::uint8_t>(s);
            const GUInt64 start = 0;
            const std::size_t count = codes.size();
            if (const auto flags = v->CreateAttribute("flag_values", {codes.size()}, byte))
                flags->Write(&start, &count, nullptr, nullptr, byte, codes.data());
            attribute(*v, "flag_meanings", status_flag_meanings());
        } else {
            v->SetNoDataValue(nan);
        }
        v->SetSpatialRef(&srs);
    }
    const auto mapping = variables[0]->GetAttribute("grid_mapping");
    const char* mapping_name = mapping ? mapping->ReadAsString() : nullptr;
    if (const auto crs = mapping_name != nullptr ? root.OpenMDArray(mapping_name) : nullptr) {
        std::string t;
        for (const double v : geotransform(g)) {
            if (!t.empty()) t += ' ';
            t += number(v);
        }
        attribute(*crs, "GeoTransform", t);
    }
    if (said.failed()) return Problem{said.said()};
    return variables;
}

// The bands of the staged GeoTIFF into the variables, a window of its tiles at a time.
outcome::Failure copy_bands(GDALDataset& source, const Variables& variables, const Geometry& g,
                            const std::atomic<bool>* stop, GdalMessages& said) {
    int file_x = 0, file_y = 0;
    source.GetRasterBand(1)->GetBlockSize(&file_x, &file_y);
    const Window w = block_window(g, file_x, file_y, std::int64_t{1} << 18);
    std::vector<double> values;
    std::vector<std::uint8_t> codes;
    for (std::int64_t r0 = 0; r0 < g.rows; r0 += w.rows) {
        for (std::int64_t c0 = 0; c0 < g.cols; c0 += w.cols) {
            if (outcome::stop_set(stop)) return outcome::stopped();
            const int rows = static_cast<int>(std::min(w.rows, g.rows - r0));
            const int cols = static_cast<int>(std::min(w.cols, g.cols - c0));
            const auto cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
            const GUInt64 start[2] = {static_cast<GUInt64>(r0), static_cast<GUInt64>(c0)};
            const std::size_t count[2] = {static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)};
            for (std::size_t b = 0; b < variables.size(); ++b) {
                const GDALDataType type = variables[b]->GetDataType().GetNumericDataType();
                void* buffer = type == GDT_Byte ? static_cast<void*>((codes.resize(cells), codes.data()))
                                                : static_cast<void*>((values.resize(cells), values.data()));
                if (source.GetRasterBand(static_cast<int>(b) + 1)->RasterIO(GF_Read, static_cast<int>(c0),
                                                                            static_cast<int>(r0), cols, rows, buffer,
                                                                            cols, rows, type, 0, 0, nullptr) != CE_None ||
                    !variables[b]->Write(start, count, nullptr, nullptr, GDALExtendedDataType::Create(type), buffer))
                    return Problem{said.reason("GDAL's netCDF wrote no block")};
            }
            // The window is whole tiles, never read again: out of GDAL's block cache at once.
            source.FlushCache(false);
        }
    }
    return std::nullopt;
}

// netCDF through GDAL's multidimensional API, which alone names each variable
// and gives each its own type: the staged GeoTIFF's bands as variables over
// the cell centres, and the metadata items as global attributes.
outcome::Failure write_netcdf(GDALDriver& driver, const std::string& staging, const std::string& path,
                              const Geometry& g, const CPLStringList& creation, const Options& options,
                              GdalMessages& said) {
    said.clear();
    Dataset source(GDALDataset::Open(staging.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
    Dataset file(source ? driver.CreateMultiDimensional(path.c_str(), nullptr, creation.List()) : nullptr);
    const std::shared_ptr<GDALGroup> root = file ? file->GetRootGroup() : nullptr;
    if (!root) return Problem{said.reason("GDAL's netCDF made no file")};
    // GDAL's writer says CF-1.6; crs_wkt is CF 1.7's and the Python module's Dataset says CF-1.8.
    // A -co CONVENTIONS of the user's stays.
    const auto conventions = creation.FetchNameValue("CONVENTIONS") == nullptr
                                 ? root->CreateAttribute("Conventions", {}, GDALExtendedDataType::CreateString())
                                 : nullptr;
    if (conventions) conventions->Write("CF-1.8");
    for (const auto& [name, value] : options.metadata)
        if (const auto a = root->CreateAttribute(name, {}, GDALExtendedDataType::CreateString())) a->Write(value.c_str());
    const auto axes = define_axes(*root, g, said);
    if (const Problem* p = std::get_if<Problem>(&axes)) return *p;
    auto variables = define_variables(*root, std::get<0>(axes), g, creation, said);
    if (const Problem* p = std::get_if<Problem>(&variables)) return *p;
    if (outcome::Failure f = copy_bands(*source, std::get<Variables>(variables), g, options.stop, said)) return f;
    variables = Variables{};
    file.reset();
    if (said.failed()) return Problem{said.said()};
    return std::nullopt;
}

}  // namespace

Window block_window(const Geometry& g, std::int64_t block_x, std::int64_t block_y, std::int64_t cells) {
    const std::int64_t by = std::clamp<std::int64_t>(block_y, 1, cells);
    if (g.cols * by <= cells) return {std::min(g.rows, cells / (g.cols * by) * by), g.cols};
    const std::int64_t cols = cells / by;
    return {std::min(g.rows, by), std::min(g.cols, cols >= block_x ? cols / block_x * block_x : cols)};
}

Checked<Counts> write_grid(const engine::StationSet& set, const Geometry& g, const Setting& setting,
                           const Heights& heights, const Output& out, const Options& options) {
    const auto failed = [&](std::string why) { return Problem{std::move(why), "output"}; };
    GDALAllRegister();
    GdalMessages said;
    // GDAL's block cache defaults to a share of the machine's memory: written
    // blocks would pile up in it. Bounded unless the user chose otherwise.
    if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr) GDALSetCacheMax64(std::int64_t{64} << 20);

    const Checked<GDALDriver*> found = find_driver(out.format);
    if (const Problem* p = std::get_if<Problem>(&found)) return *p;
    GDALDriver& driver = *std::get<GDALDriver*>(found);
    if (outcome::Failure p = check_creation(driver, out.creation, said)) return std::move(*p);
    // netCDF names its variables and types each of them only through GDAL's
    // multidimensional API, which writes a whole file: it copies from a
    // complete tiled GeoTIFF, as a driver that can only copy does.
    const bool netcdf = EQUAL(driver.GetDescription(), "netCDF");
    const bool direct = creates(driver) && !netcdf;  // else a complete tiled GeoTIFF is made to copy from
    CPLStringList creation;
    for (const std::string& c : out.creation) creation.AddString(c.c_str());
    if (outcome::Failure p = netcdf ? check_netcdf(driver, out.creation) : std::nullopt) return std::move(*p);
    if (!direct && !netcdf) {
        if (outcome::Failure p = try_copy(driver, g, out, creation, options, said)) return std::move(*p);
    }
    const fs::path output(out.path);
    const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    std::error_code ec;
    if (output.filename().empty() || output.filename() == "." || output.filename() == "..")
        return failed(out.path + ": not a file name");
    if (!fs::is_directory(folder, ec))
        return failed(out.path + ": the folder " + folder.string() + " does not exist");
    if (fs::is_directory(output, ec)) return failed(out.path + " is a folder");

    std::optional<Dem> dem;
    if (heights.dem) {
        Checked<Dem> d = Dem::open(*heights.dem, g);
        if (Problem* p = std::get_if<Problem>(&d)) return std::move(*p);
        dem = std::move(std::get<Dem>(d));
    }

    // Made in a hidden folder beside the output, with its side files, and put in place when complete;
    // removed with that folder on every other way out.
    output::Claims own_claims;
    auto opened = output::File::open(options.claims != nullptr ? *options.claims : own_claims, out.path,
                                     output::Writer::name);
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&opened))
        return failed(out.path + ": " + p->text);
    output::File file = std::move(std::get<output::File>(opened));
    const std::string temp = file.staged_path();
    const std::string staging = direct ? temp : temp + ".staging.tif";
    GDALDriver* writer = direct ? &driver : GetGDALDriverManager()->GetDriverByName("GTiff");
    if (direct && EQUAL(driver.GetDescription(), "GTiff")) {
        add_tiles(creation, g);
        add_sparse(creation);
    }
    CPLStringList staging_options;
    staging_options.AddString("BIGTIFF=IF_SAFER");
    add_tiles(staging_options, g);
    add_sparse(staging_options);
    said.clear();
    Dataset ds(writer->Create(staging.c_str(), static_cast<int>(g.cols), static_cast<int>(g.rows), band_count,
                              GDT_Float64, direct ? creation.List() : staging_options.List()));
    if (!ds)
        return failed("cannot create " + out.path + ": " +
                      said.reason("GDAL's " + std::string(writer->GetDescription()) + " made no file"));
    const auto abandon = [&](std::string why) {
        ds.reset();
        return failed("cannot write " + out.path + ": " + why);
    };
    said.clear();
    if (!describe(*ds, g, options)) return abandon(said.reason("GDAL took no geotransform or CRS"));
    Counts count{};
    if (outcome::Failure f = write_blocks(*ds, set, g, setting, heights, dem, options, said, count)) {
        if (!outcome::is_stop(*f)) return abandon(f->text);
        ds.reset();
        return std::move(*f);
    }
    // GDAL 3.6 reports a failed flush or close only through its error handler.
    said.clear();
    ds->FlushCache(true);
    ds.reset();
    if (said.failed()) return abandon(said.said());
    if (!direct) {
        outcome::Failure f = netcdf ? write_netcdf(driver, staging, temp, g, creation, options, said)
                                    : copy_from(driver, staging, temp, creation, options, said);
        if (f && outcome::is_stop(*f)) return std::move(*f);
        if (f) return abandon(f->text);
        writer->Delete(staging.c_str());
    }
    if (const outcome::Failure f = file.commit()) return failed("cannot write " + out.path + ": " + f->text);
    return count;
}

}  // namespace grid
