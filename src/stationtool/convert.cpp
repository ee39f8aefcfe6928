// A station file to and from the vector formats GDAL/OGR reads and writes.
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "output/output.hpp"
#include "stationtool/stationtool.hpp"
#include "text/text.hpp"

namespace stationtool {
namespace {

using outcome::Problem;

// GDAL's errors kept quiet on this thread while it lives: their words go into
// the messages, not onto standard error.
struct Quiet {
    Quiet() {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~Quiet() { CPLPopErrorHandler(); }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
    static std::string reason(const std::string& otherwise) {
        const char* said = CPLGetLastErrorMsg();
        return said != nullptr && *said != '\0' ? said : otherwise;
    }
};

struct CloseDataset {
    void operator()(GDALDataset* d) const { GDALClose(GDALDataset::ToHandle(d)); }
};
using Dataset = std::unique_ptr<GDALDataset, CloseDataset>;
struct FreeFeature {
    void operator()(OGRFeature* f) const { OGRFeature::DestroyFeature(f); }
};

bool ends_with(const std::string& s, std::string_view tail) {
    if (s.size() < tail.size()) return false;
    return std::equal(tail.begin(), tail.end(), s.end() - static_cast<std::ptrdiff_t>(tail.size()),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool station_file(const std::string& path) { return ends_with(path, ".in"); }

// The driver for a vector file by its name's extension; empty when none fits.
std::string driver_for(const std::string& path) {
    if (ends_with(path, ".gpkg")) return "GPKG";
    if (ends_with(path, ".geojson") || ends_with(path, ".json")) return "GeoJSON";
    if (ends_with(path, ".csv")) return "CSV";
    if (ends_with(path, ".shp")) return "ESRI Shapefile";
    return "";
}

// ------------------------------------------------------ station file out

// A code of one field of five columns for `value`, when the code's value is
// that double exactly: nothing is rounded.
std::optional<std::int32_t> exact_code(double value, double scale, std::int32_t offset, double (*decode)(std::int32_t)) {
    if (!std::isfinite(value) || std::fabs(value * scale) > 1e7) return std::nullopt;
    const auto code = static_cast<std::int32_t>(std::llround(value * scale)) - offset;
    if (code < stations::code_min || code > stations::code_max || decode(code) != value) return std::nullopt;
    return code;
}

// One feature as a record of the station file, or why not (the feature its `at`).
outcome::Checked<std::string> record_of(OGRFeature& f, int code_field, int anomaly_field, std::uint64_t number) {
    const auto refused = [&](std::string why) { return Problem{"feature " + std::to_string(number) + ": " + why, "", number}; };
    if (!f.IsFieldSetAndNotNull(code_field)) return refused("no code");
    const std::string code = f.GetFieldAsString(code_field);
    if (code.size() > 7) return refused("code '" + code + "' is longer than 7 characters");
    if (!f.IsFieldSetAndNotNull(anomaly_field)) return refused("no anomaly");
    double anomaly = 0;
    if (f.GetFieldDefnRef(anomaly_field)->GetType() == OFTString) {
        const points::Checked<double> parsed = points::parse_number(f.GetFieldAsString(anomaly_field));
        if (const Problem* p = std::get_if<Problem>(&parsed)) return refused("anomaly: " + p->text);
        anomaly = std::get<double>(parsed);
    } else {
        anomaly = f.GetFieldAsDouble(anomaly_field);
    }
    const OGRGeometry* g = f.GetGeometryRef();
    if (g == nullptr || wkbFlatten(g->getGeometryType()) != wkbPoint || g->IsEmpty()) return refused("no point");
    const auto* p = g->toPoint();
    const std::optional<std::int32_t> iy = exact_code(p->getY(), 10000, 500000, stations::latitude_of);
    const std::optional<std::int32_t> ix = exact_code(p->getX(), 10000, 0, stations::longitude_of);
    const std::optional<std::int32_t> iz = exact_code(anomaly, 1000, -30000, stations::anomaly_of);
    const auto number_text = [](double v) { return points::format_number(v); };
    if (!iy) return refused("latitude " + number_text(p->getY()) + " does not fit its columns (0.0001 degree, 49.0001 to 59.9999)");
    if (!ix) return refused("longitude " + number_text(p->getX()) + " does not fit its columns (0.0001 degree, -0.9999 to 9.9999)");
    if (!iz) return refused("anomaly " + number_text(anomaly) + " does not fit its columns (0.001 mGal, -39.999 to 69.999)");
    char fields[40];
    std::snprintf(fields, sizeof fields, "%5d%5d%5d", *iy, *ix, *iz);
    return std::string(fields) + code + std::string(7 - code.size(), ' ') + "\n";
}

// The layer's field `name`, or why not.
outcome::Checked<int> field_index(OGRLayer& layer, const std::string& name, const std::string& role) {
    const int i = layer.GetLayerDefn()->GetFieldIndex(name.c_str());
    if (i < 0) return Problem{"no field " + name + " (give another with --field " + role + "=NAME)", "--field"};
    return i;
}

outcome::Checked<std::int64_t> vector_to_stations(const Convert& c, output::Claims& claims) {
    const Quiet quiet;
    const char* csv_options[] = {"X_POSSIBLE_NAMES=lon", "Y_POSSIBLE_NAMES=lat", "KEEP_GEOM_COLUMNS=NO", nullptr};
    const Dataset in(GDALDataset::Open(c.in.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr,
                                       driver_for(c.in) == "CSV" ? csv_options : nullptr));
    if (!in) return Problem{"cannot open " + c.in + ": " + Quiet::reason("GDAL cannot read it"), c.in};
    if (in->GetLayerCount() != 1)
        return Problem{c.in + ": " + std::to_string(in->GetLayerCount()) + " layers; one is needed", c.in};
    OGRLayer& layer = *in->GetLayer(0);
    if (const OGRSpatialReference* srs = layer.GetSpatialRef()) {
        // GeoJSON's own CRS is OGC:CRS84, EPSG:4326 with the longitude first.
        OGRSpatialReference wgs, crs84;
        wgs.importFromEPSG(4326);
        crs84.SetFromUserInput("OGC:CRS84");
        const std::array<const char*, 3> criterion{"CRITERION=EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS",
                                                   "IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr};
        if (!srs->IsSame(&wgs, criterion.data()) && !srs->IsSame(&crs84, criterion.data()))
            return Problem{c.in + ": the layer is not in EPSG:4326 (latitude and longitude); velmora3.in holds those", c.in};
    }
    const auto code = field_index(layer, c.fields.code, "code");
    if (const Problem* p = std::get_if<Problem>(&code)) return *p;
    const auto anomaly = field_index(layer, c.fields.anomaly, "anomaly");
    if (const Problem* p = std::get_if<Problem>(&anomaly)) return *p;

    std::string out;
    std::uint64_t number = 0;
    layer.ResetReading();
    for (std::unique_ptr<OGRFeature, FreeFeature> f(layer.GetNextFeature()); f; f.reset(layer.GetNextFeature())) {
        auto record = record_of(*f, std::get<int>(code), std::get<int>(anomaly), ++number);
        if (Problem* p = std::get_if<Problem>(&record)) {
            p->text = c.in + ": " + p->text;
            return *p;
        }
        out += std::get<std::string>(record);
    }
    auto opened = output::File::open(claims, c.out, output::Writer::descriptor);
    if (Problem* p = std::get_if<Problem>(&opened)) return Problem{"cannot create " + c.out + ": " + p->text, c.out};
    output::File file = std::move(std::get<output::File>(opened));
    if (const int err = text::write_all(file.fd(), out); err != 0)
        return Problem{c.out + " cannot be written: " + std::strerror(err), c.out};
    if (const outcome::Failure f = file.commit()) return Problem{c.out + " cannot be written: " + f->text, c.out};
    return static_cast<std::int64_t>(number);
}

// ------------------------------------------------------ station file in

// Every record of the station file, or the first line that cannot be read.
outcome::Checked<std::vector<stations::Record>> read_all(const std::string& path) {
    text::Unit file;
    if (const outcome::Failure f = text::open(file, path, text::Mode::must_exist))
        return Problem{"cannot open the station file " + path + ": " + f->text, path};
    std::vector<stations::Record> records;
    text::Input in(file.fp);
    std::string_view record;
    for (std::uint64_t line = 1;; ++line) {
        const text::Input::Outcome got = in.next_line(22, record);
        if (got == text::Input::Outcome::end_of_file) break;
        auto decoded = got == text::Input::Outcome::error ? std::variant<stations::Record, std::string>("a read failed")
                                                          : stations::read_record(record);
        if (const std::string* why = std::get_if<std::string>(&decoded)) {
            std::fclose(file.fp);
            return Problem{path + ": line " + std::to_string(line) + ": " + *why, path, line};
        }
        records.push_back(std::get<stations::Record>(decoded));
    }
    std::fclose(file.fp);
    return records;
}

outcome::Checked<std::int64_t> stations_to_vector(const Convert& c, output::Claims& claims) {
    const std::string format = c.format.empty() ? driver_for(c.out) : c.format;
    if (format.empty()) return Problem{c.out + ": no format for this name; give one with -f (GPKG, GeoJSON, CSV, \"ESRI Shapefile\")", "-f"};
    auto records = read_all(c.in);
    if (const Problem* p = std::get_if<Problem>(&records)) return *p;
    const Quiet quiet;
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(format.c_str());
    if (driver == nullptr || driver->GetMetadataItem(GDAL_DCAP_VECTOR) == nullptr ||
        driver->GetMetadataItem(GDAL_DCAP_CREATE) == nullptr)
        return Problem{"-f " + format + ": GDAL has no driver of that name that writes vector files", "-f"};
    auto opened = output::File::open(claims, c.out, output::Writer::name);
    if (Problem* p = std::get_if<Problem>(&opened)) return Problem{"cannot create " + c.out + ": " + p->text, c.out};
    output::File file = std::move(std::get<output::File>(opened));
    const bool csv = format == "CSV";
    Dataset out(driver->Create(file.staged_path().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    const auto failed = [&](const std::string& what) {
        return Problem{c.out + ": " + Quiet::reason(what), c.out};
    };
    if (!out) return failed("GDAL cannot create it");
    OGRSpatialReference wgs;
    wgs.importFromEPSG(4326);
    wgs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // CSV keeps the position in lon and lat columns; the others as a point.
    OGRLayer* layer = out->CreateLayer("stations", csv ? nullptr : &wgs, csv ? wkbNone : wkbPoint, nullptr);
    if (layer == nullptr) return failed("GDAL cannot make the layer");
    OGRFieldDefn code_field(c.fields.code.c_str(), OFTString);
    code_field.SetWidth(7);
    OGRFieldDefn anomaly_field(c.fields.anomaly.c_str(), OFTReal);
    OGRFieldDefn lon("lon", OFTReal), lat("lat", OFTReal);
    if (layer->CreateField(&code_field) != OGRERR_NONE || layer->CreateField(&anomaly_field) != OGRERR_NONE ||
        (csv && (layer->CreateField(&lon) != OGRERR_NONE || layer->CreateField(&lat) != OGRERR_NONE)))
        return failed("GDAL cannot make the fields");
    const auto& all = std::get<std::vector<stations::Record>>(records);
    // One transaction: a GeoPackage otherwise commits every feature on its own.
    const bool transaction = out->StartTransaction() == OGRERR_NONE;
    for (const stations::Record& r : all) {
        std::unique_ptr<OGRFeature, FreeFeature> f(OGRFeature::CreateFeature(layer->GetLayerDefn()));
        const double x = stations::longitude_of(r.ix), y = stations::latitude_of(r.iy);
        f->SetField(0, std::string(r.code.data(), r.code.size()).c_str());
        f->SetField(1, stations::anomaly_of(r.iz));
        if (csv) {
            f->SetField(2, x);
            f->SetField(3, y);
        } else {
            OGRPoint point(x, y);
            f->SetGeometry(&point);
        }
        if (layer->CreateFeature(f.get()) != OGRERR_NONE) return failed("GDAL cannot write a feature");
    }
    if (transaction && out->CommitTransaction() != OGRERR_NONE) return failed("GDAL cannot commit the features");
    CPLErrorReset();
    out.reset();  // closes and flushes the file
    if (CPLGetLastErrorType() >= CE_Failure) return failed("GDAL cannot finish the file");
    if (const outcome::Failure f = file.commit()) return Problem{c.out + " cannot be written: " + f->text, c.out};
    return static_cast<std::int64_t>(all.size());
}

}  // namespace

outcome::Checked<std::int64_t> convert(const Convert& c) {
    const bool from = station_file(c.in), to = station_file(c.out);
    if (from == to)
        return Problem{"one of IN and OUT must be a station file (a name ending in .in), the other a vector file",
                       "OUT"};
    output::Claims claims;
    claims.input(c.in, "the input");
    if (outcome::Failure refused = claims.output(c.out, "OUT", "the output")) return *refused;
    GDALAllRegister();
    return from ? stations_to_vector(c, claims) : vector_to_stations(c, claims);
}

}  // namespace stationtool
