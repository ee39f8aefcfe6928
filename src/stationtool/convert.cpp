// A station file to and from the vector formats GDAL/OGR reads and writes.
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

constexpr std::uint64_t stop_every = 4096;  // stations between looks at `stop`

// The first control character (C0 or DEL) in `s`, or npos: a line end in a
// code starts another record, a NUL cuts it short.
std::size_t control_at(std::string_view s) {
    const auto it = std::find_if(s.begin(), s.end(), [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return u < 0x20 || u == 0x7F;
    });
    return it == s.end() ? std::string_view::npos : static_cast<std::size_t>(it - s.begin());
}

std::string control_text(std::string_view s, std::size_t at) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "a control character (0x%02X) at character %zu", static_cast<unsigned char>(s[at]), at + 1);
    return buf;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Why `name` cannot be the name of a field in `format` (empty: a field read
// from the input) and be found again under it; empty when it can.
std::string name_problem(const std::string& name, const std::string& format) {
    if (name.find_first_not_of(' ') == std::string::npos) return "a blank name";
    if (name.front() == ' ' || name.back() == ' ') return "blanks at its ends";
    if (const std::size_t at = control_at(name); at != std::string::npos) return control_text(name, at);
    if (format == "ESRI Shapefile" && name.size() > 10) return "a Shapefile cuts field names to 10 characters";
    if (format == "CSV" && (same_name(name, "lon") || same_name(name, "lat")))
        return "the CSV keeps the position in its columns lon and lat";
    if (format == "GPKG" && (same_name(name, "fid") || same_name(name, "geom")))
        return "a GeoPackage layer has a column of that name of its own";
    return "";
}

// Field names the format holds and reads back as the two fields, or why not
// (--field its subject). Field names are one when they differ only in case.
outcome::Failure fields_problem(const Fields& f, const std::string& format) {
    for (const auto& [role, name] : {std::pair{"code", &f.code}, std::pair{"anomaly", &f.anomaly}})
        if (const std::string why = name_problem(*name, format); !why.empty())
            return Problem{"--field " + std::string(role) + "=" + *name + ": " + why, "--field"};
    if (same_name(f.code, f.anomaly))
        return Problem{"--field: code and anomaly must be two fields, not both '" + f.code + "'", "--field"};
    return std::nullopt;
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

// Where a JSON file holds a NUL in a text, written \u0000 (GDAL cuts the text
// there): "line 3, character 41", or empty for none, or the stop's problem.
// A file that cannot be read holds none: GDAL has read it.
outcome::Checked<std::string> escaped_nul(const std::string& path, const std::atomic<bool>* stop) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> fp(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!fp) return "";
    std::vector<char> block(1 << 16);
    bool escaped = false;          // after an odd run of backslashes
    int zeros = -1;                // zeros seen after "\u"; -1: not in one
    std::uint64_t line = 1, column = 0;
    for (std::size_t got = 0; (got = std::fread(block.data(), 1, block.size(), fp.get())) > 0;) {
        if (outcome::stop_set(stop)) return outcome::stopped();
        for (std::size_t i = 0; i < got; ++i) {
            const char ch = block[i];
            ++column;
            zeros = zeros >= 0 && ch == '0' ? zeros + 1 : escaped && ch == 'u' ? 0 : -1;
            if (zeros == 4) return "line " + std::to_string(line) + ", character " + std::to_string(column - 5);
            escaped = ch == '\\' && !escaped;
            if (ch == '\n') ++line, column = 0;
        }
    }
    return "";
}

// The code of a feature as its seven columns hold it, or why not.
outcome::Checked<std::string> code_of(OGRFeature& f, int code_field) {
    if (!f.IsFieldSetAndNotNull(code_field)) return Problem{"no code"};
    const std::string code = f.GetFieldAsString(code_field);
    if (const std::size_t at = control_at(code); at != std::string::npos) return Problem{"code holds " + control_text(code, at)};
    if (code.size() > 7) return Problem{"code '" + code + "' is longer than 7 characters"};
    return code;
}

// One feature as a record of the station file, or why not (the feature its `at`).
outcome::Checked<std::string> record_of(OGRFeature& f, int code_field, int anomaly_field, std::uint64_t number) {
    const auto refused = [&](std::string why) {
        const GIntBig fid = f.GetFID();
        const std::string id = fid == OGRNullFID ? "" : " (FID " + std::to_string(fid) + ")";
        return Problem{"feature " + std::to_string(number) + id + ": " + why, "", number};
    };
    const auto code = code_of(f, code_field);
    if (const Problem* p = std::get_if<Problem>(&code)) return refused(p->text);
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
    const std::string& text = std::get<std::string>(code);
    return std::string(fields) + text + std::string(7 - text.size(), ' ') + "\n";
}

// The layer's field `name`, or why not.
outcome::Checked<int> field_index(OGRLayer& layer, const std::string& name, const std::string& role) {
    const int i = layer.GetLayerDefn()->GetFieldIndex(name.c_str());
    if (i < 0) return Problem{"no field " + name + " (give another with --field " + role + "=NAME)", "--field"};
    return i;
}

// The code and anomaly fields of the layer, or why not.
outcome::Checked<std::pair<int, int>> station_fields(OGRLayer& layer, const Fields& fields) {
    if (layer.GetLayerDefn()->GetFieldCount() == 0)
        return Problem{"the layer has no fields at all (a Shapefile keeps them in the .dbf beside its .shp: is it there?)"};
    const auto code = field_index(layer, fields.code, "code");
    if (const Problem* p = std::get_if<Problem>(&code)) return *p;
    const auto anomaly = field_index(layer, fields.anomaly, "anomaly");
    if (const Problem* p = std::get_if<Problem>(&anomaly)) return *p;
    const OGRFieldDefn& a = *layer.GetLayerDefn()->GetFieldDefn(std::get<int>(anomaly));
    const OGRFieldType type = a.GetType();
    const bool number = type == OFTReal || type == OFTInteger || type == OFTInteger64 || type == OFTString;
    if (!number || a.GetSubType() == OFSTBoolean)
        return Problem{"field " + fields.anomaly + " holds " +
                           (a.GetSubType() == OFSTBoolean ? std::string("true or false")
                                                          : std::string(OGRFieldDefn::GetFieldTypeName(type)) + " values") +
                           ", not numbers (give another with --field anomaly=NAME)",
                       "--field"};
    return std::pair{std::get<int>(code), std::get<int>(anomaly)};
}

// The records of the station file, one per feature.
struct Records {
    std::string bytes;
    std::int64_t count = 0;
};

// The layer's features as records, or the first that cannot be one, or the stop's problem.
outcome::Checked<Records> records_of(OGRLayer& layer, std::pair<int, int> fields, const std::atomic<bool>* stop) {
    Records r;
    std::uint64_t number = 0;
    layer.ResetReading();
    for (std::unique_ptr<OGRFeature, FreeFeature> f(layer.GetNextFeature()); f; f.reset(layer.GetNextFeature())) {
        if (++number % stop_every == 0 && outcome::stop_set(stop)) return outcome::stopped();
        auto record = record_of(*f, fields.first, fields.second, number);
        if (Problem* p = std::get_if<Problem>(&record)) return std::move(*p);
        r.bytes += std::get<std::string>(record);
    }
    r.count = static_cast<std::int64_t>(number);
    return r;
}

// The stations velmora reads from a station file: the records up to the
// first unreadable one, or the stop's problem.
outcome::Checked<std::int64_t> stations_read(text::Input& in, const std::atomic<bool>* stop) {
    std::string_view record;
    std::int64_t count = 0;
    for (;; ++count) {
        if (count % static_cast<std::int64_t>(stop_every) == 0 && outcome::stop_set(stop)) return outcome::stopped();
        if (in.next_line(22, record) != text::Input::Outcome::ok ||
            std::holds_alternative<Problem>(stations::read_record(record)))
            return count;
    }
}

// The stations velmora reads from what was written: from the staged file, or
// from the bytes when they went straight to a stream.
outcome::Checked<std::int64_t> read_back(const output::File& file, const std::string& bytes,
                                         const std::atomic<bool>* stop) {
    if (file.direct()) {
        text::Input in{std::string_view(bytes)};
        return stations_read(in, stop);
    }
    std::FILE* fp = std::fopen(file.staged_path().c_str(), "rb");
    if (fp == nullptr) return std::int64_t{0};
    text::Input in(fp);
    auto count = stations_read(in, stop);
    std::fclose(fp);
    return count;
}

// The records written to OUT, read back and put in place.
outcome::Checked<std::int64_t> write_station_file(output::Claims& claims, const std::string& out, const Records& r,
                                               const std::atomic<bool>* stop) {
    auto opened = output::File::open(claims, out, output::Writer::descriptor);
    if (Problem* p = std::get_if<Problem>(&opened)) return Problem{"cannot create " + out + ": " + p->text, out};
    output::File file = std::move(std::get<output::File>(opened));
    if (const outcome::Failure f = output::write_all(file.fd(), r.bytes))
        return Problem{out + " cannot be written: " + f->text, out};
    const auto back = read_back(file, r.bytes, stop);
    if (const Problem* p = std::get_if<Problem>(&back)) return *p;
    if (std::get<std::int64_t>(back) != r.count)
        return Problem{out + ": " + std::to_string(r.count) + " stations written, " +
                           std::to_string(std::get<std::int64_t>(back)) +
                           " read back; the file is not put in place", out};
    if (outcome::stop_set(stop)) return outcome::stopped();
    if (const outcome::Failure f = file.commit()) return Problem{out + " cannot be written: " + f->text, out};
    return r.count;
}

// The single layer of the input in EPSG:4326, or why not.
outcome::Failure layer_problem(const Convert& c, GDALDataset& in) {
    if (in.GetLayerCount() != 1) return Problem{c.in + ": " + std::to_string(in.GetLayerCount()) + " layers; one is needed", c.in};
    const OGRSpatialReference* srs = in.GetLayer(0)->GetSpatialRef();
    if (srs == nullptr) return std::nullopt;
    // GeoJSON's own CRS is OGC:CRS84, EPSG:4326 with the longitude first.
    OGRSpatialReference wgs, crs84;
    wgs.importFromEPSG(4326);
    crs84.SetFromUserInput("OGC:CRS84");
    const std::array<const char*, 3> criterion{"CRITERION=EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS",
                                               "IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr};
    if (!srs->IsSame(&wgs, criterion.data()) && !srs->IsSame(&crs84, criterion.data()))
        return Problem{c.in + ": the layer is not in EPSG:4326 (latitude and longitude); velmora3.in holds those", c.in};
    return std::nullopt;
}

// What the thread that opens the input hands over.
struct Opening {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false, abandoned = false;
    GDALDataset* dataset = nullptr;
    std::string reason;  // why there is none
};

struct Opened {
    Dataset dataset;
    std::string reason;  // why there is none
};

// The input opened for reading. GDAL reads all of a GeoJSON file as it opens
// it (7 s for 2,000,000 features) and cannot be interrupted, so the open runs
// on a thread of its own, which a stop leaves behind: the process ends by the
// signal soon after, and a caller that goes on has the thread close what it opened.
outcome::Checked<Opened> open_stoppable(const std::string& path, const std::atomic<bool>* stop) {
    auto state = std::make_shared<Opening>();
    std::thread([state, path, csv = driver_for(path) == "CSV"] {
        const Quiet quiet;
        const char* csv_options[] = {"X_POSSIBLE_NAMES=lon", "Y_POSSIBLE_NAMES=lat", "KEEP_GEOM_COLUMNS=NO", nullptr};
        GDALDataset* d = GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, csv ? csv_options : nullptr);
        const std::lock_guard lock(state->mutex);
        if (state->abandoned) {
            if (d != nullptr) CloseDataset{}(d);
            return;
        }
        state->dataset = d;
        state->reason = Quiet::reason("GDAL cannot read it");
        state->done = true;
        state->ready.notify_one();
    }).detach();
    std::unique_lock lock(state->mutex);
    while (!state->ready.wait_for(lock, std::chrono::milliseconds(10), [&] { return state->done; })) {
        if (outcome::stop_set(stop)) {
            state->abandoned = true;
            return outcome::stopped();
        }
    }
    return Opened{Dataset(state->dataset), std::move(state->reason)};
}

outcome::Checked<std::int64_t> vector_to_stations(const Convert& c, output::Claims& claims, const std::atomic<bool>* stop) {
    const Quiet quiet;
    auto opening = open_stoppable(c.in, stop);
    if (Problem* p = std::get_if<Problem>(&opening)) return std::move(*p);
    Opened& opened = std::get<Opened>(opening);
    const Dataset in = std::move(opened.dataset);
    if (!in) return Problem{"cannot open " + c.in + ": " + opened.reason, c.in};
    if (std::string_view(in->GetDriver()->GetDescription()).find("JSON") != std::string_view::npos) {
        const auto nul = escaped_nul(c.in, stop);
        if (const Problem* p = std::get_if<Problem>(&nul)) return *p;
        if (const std::string& at = std::get<std::string>(nul); !at.empty())
            return Problem{c.in + ": " + at + ": a text holds a NUL character (\\u0000), which GDAL cuts short", c.in};
    }
    if (outcome::Failure p = layer_problem(c, *in)) return std::move(*p);
    OGRLayer& layer = *in->GetLayer(0);
    auto fields = station_fields(layer, c.fields);
    if (Problem* p = std::get_if<Problem>(&fields)) {
        p->text = c.in + ": " + p->text;
        return std::move(*p);
    }
    auto records = records_of(layer, std::get<std::pair<int, int>>(fields), stop);
    if (Problem* p = std::get_if<Problem>(&records)) {
        if (!outcome::is_stop(*p)) p->text = c.in + ": " + p->text;
        return std::move(*p);
    }
    return write_station_file(claims, c.out, std::get<Records>(records), stop);
}

// ------------------------------------------------------ station file in

// Every record of the station file, or the first line that cannot be read or
// holds a code no vector file keeps whole, or the stop's problem.
outcome::Checked<std::vector<stations::Record>> read_all(const std::string& path, const std::atomic<bool>* stop) {
    text::Unit file;
    if (const outcome::Failure f = text::open(file, path, text::Mode::must_exist))
        return Problem{"cannot open the station file " + path + ": " + f->text, path};
    std::vector<stations::Record> records;
    text::Input in(file.fp);
    std::string_view record;
    for (std::uint64_t line = 1;; ++line) {
        if (line % stop_every == 0 && outcome::stop_set(stop)) {
            std::fclose(file.fp);
            return outcome::stopped();
        }
        const text::Input::Outcome got = in.next_line(22, record);
        if (got == text::Input::Outcome::end_of_file) break;
        outcome::Checked<stations::Record> decoded =
            got == text::Input::Outcome::error ? Problem{"a read failed"} : stations::read_record(record);
        if (const auto* r = std::get_if<stations::Record>(&decoded); r != nullptr) {
            const std::string_view code(r->code.data(), r->code.size());
            if (const std::size_t at = control_at(code); at != std::string::npos)
                decoded = Problem{"code holds " + control_text(code, at)};
        }
        if (const Problem* why = std::get_if<Problem>(&decoded)) {
            std::fclose(file.fp);
            return Problem{path + ": line " + std::to_string(line) + ": " + why->text, path, line};
        }
        records.push_back(std::get<stations::Record>(decoded));
    }
    std::fclose(file.fp);
    return records;
}

// A new layer of points with the two fields under their own names, or why not.
outcome::Checked<OGRLayer*> make_layer(GDALDataset& out, const Fields& fields, bool csv) {
    OGRSpatialReference wgs;
    wgs.importFromEPSG(4326);
    wgs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // A GeoPackage builds its spatial index as it closes, which cannot be
    // interrupted: 25 s of 30 for 2,000,000 points, during which a SIGTERM
    // would wait. A GIS builds one when it needs it.
    const bool gpkg = std::string_view(out.GetDriver()->GetDescription()) == "GPKG";
    const char* gpkg_options[] = {"SPATIAL_INDEX=NO", nullptr};
    // CSV keeps the position in lon and lat columns; the others as a point.
    OGRLayer* layer = out.CreateLayer("stations", csv ? nullptr : &wgs, csv ? wkbNone : wkbPoint,
                                      gpkg ? const_cast<char**>(gpkg_options) : nullptr);
    if (layer == nullptr) return Problem{Quiet::reason("GDAL cannot make the layer")};
    OGRFieldDefn code_field(fields.code.c_str(), OFTString);
    code_field.SetWidth(7);
    OGRFieldDefn anomaly_field(fields.anomaly.c_str(), OFTReal);
    OGRFieldDefn lon("lon", OFTReal), lat("lat", OFTReal);
    if (layer->CreateField(&code_field) != OGRERR_NONE || layer->CreateField(&anomaly_field) != OGRERR_NONE ||
        (csv && (layer->CreateField(&lon) != OGRERR_NONE || layer->CreateField(&lat) != OGRERR_NONE)))
        return Problem{Quiet::reason("GDAL cannot make the fields")};
    // A driver may change a name (cut it, change its case): it would not be found again.
    const OGRFeatureDefn& defn = *layer->GetLayerDefn();
    for (const auto& [i, name] : {std::pair{0, &fields.code}, std::pair{1, &fields.anomaly}})
        if (defn.GetFieldDefn(i)->GetNameRef() != *name)
            return Problem{"the format names field " + *name + " '" + defn.GetFieldDefn(i)->GetNameRef() + "'", "--field"};
    return layer;
}

// The records as features of the layer, or why not, the stop's problem too.
outcome::Failure write_features(OGRLayer& layer, const std::vector<stations::Record>& all, bool csv,
                                      const std::atomic<bool>* stop) {
    std::uint64_t done = 0;
    for (const stations::Record& r : all) {
        if (++done % stop_every == 0 && outcome::stop_set(stop)) return outcome::stopped();
        std::unique_ptr<OGRFeature, FreeFeature> f(OGRFeature::CreateFeature(layer.GetLayerDefn()));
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
        if (layer.CreateFeature(f.get()) != OGRERR_NONE) return Problem{Quiet::reason("GDAL cannot write a feature")};
    }
    return std::nullopt;
}

outcome::Checked<std::int64_t> stations_to_vector(const Convert& c, const std::string& format, output::Claims& claims,
                                               const std::atomic<bool>* stop) {
    auto records = read_all(c.in, stop);
    if (const Problem* p = std::get_if<Problem>(&records)) return *p;
    const std::vector<stations::Record>& all = std::get<std::vector<stations::Record>>(records);
    const Quiet quiet;
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(format.c_str());
    if (driver == nullptr || driver->GetMetadataItem(GDAL_DCAP_VECTOR) == nullptr ||
        driver->GetMetadataItem(GDAL_DCAP_CREATE) == nullptr)
        return Problem{"-f " + format + ": GDAL has no driver of that name that writes vector files", "-f"};
    auto opened = output::File::open(claims, c.out, output::Writer::name);
    if (Problem* p = std::get_if<Problem>(&opened)) return Problem{"cannot create " + c.out + ": " + p->text, c.out};
    output::File file = std::move(std::get<output::File>(opened));
    const bool csv = format == "CSV";
    // Closed before `file` goes, which then removes what was not put in place.
    Dataset out(driver->Create(file.staged_path().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    const auto failed = [&](const std::string& what) { return Problem{c.out + ": " + Quiet::reason(what), c.out}; };
    if (!out) return failed("GDAL cannot create it");
    auto layer = make_layer(*out, c.fields, csv);
    if (Problem* p = std::get_if<Problem>(&layer)) return Problem{c.out + ": " + p->text, p->subject.empty() ? c.out : p->subject};
    // One transaction: a GeoPackage otherwise commits every feature on its own.
    const bool transaction = out->StartTransaction() == OGRERR_NONE;
    outcome::Failure unwritten = write_features(*std::get<OGRLayer*>(layer), all, csv, stop);
    if (!unwritten && outcome::stop_set(stop)) unwritten = outcome::stopped();
    if (unwritten && outcome::is_stop(*unwritten)) {
        if (transaction) out->RollbackTransaction();  // leaves the close little to do
        return std::move(*unwritten);
    }
    if (unwritten) return Problem{c.out + ": " + unwritten->text, c.out};
    if (transaction && out->CommitTransaction() != OGRERR_NONE) return failed("GDAL cannot commit the features");
    CPLErrorReset();
    out.reset();  // closes and flushes the file
    if (CPLGetLastErrorType() >= CE_Failure) return failed("GDAL cannot finish the file");
    // GDAL's close cannot be interrupted (a GeoPackage builds its spatial index
    // then); a stop during it still leaves the older file in place.
    if (outcome::stop_set(stop)) return outcome::stopped();
    if (const outcome::Failure f = file.commit()) return Problem{c.out + " cannot be written: " + f->text, c.out};
    return static_cast<std::int64_t>(all.size());
}

}  // namespace

std::optional<std::string> vector_format(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    GDALAllRegister();
    const Quiet quiet;
    const Dataset d(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!d) return std::nullopt;
    return d->GetDriver()->GetDescription();
}

outcome::Checked<std::int64_t> convert(const Convert& c, const std::atomic<bool>* stop) {
    const bool from = station_file(c.in), to = station_file(c.out);
    if (from == to)
        return Problem{"one of IN and OUT must be a station file (a name ending in .in), the other a vector file",
                       "OUT"};
    const std::string format = !from ? "" : c.format.empty() ? driver_for(c.out) : c.format;
    if (from && format.empty())
        return Problem{c.out + ": no format for this name; give one with -f (GPKG, GeoJSON, CSV, \"ESRI Shapefile\")", "-f"};
    if (outcome::Failure refused = fields_problem(c.fields, format)) return std::move(*refused);
    output::Claims claims;
    claims.input(c.in, "the input");
    if (outcome::Failure refused = claims.output(c.out, "OUT", "the output")) return *refused;
    GDALAllRegister();
    return from ? stations_to_vector(c, format, claims, stop) : vector_to_stations(c, claims, stop);
}

}  // namespace stationtool
