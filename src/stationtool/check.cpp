// The check of a station file, line by line.
#include <ogr_spatialref.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "stationtool/stationtool.hpp"
#include "text/text.hpp"

namespace stationtool {
namespace {

// Walks a station file once, handing each finding to the caller's callback as it turns up, while
// counts and ranges gather in a Check. check_file reads and decodes a line at a time; a record
// that decodes goes to check_record, which compares it with the earlier ones through Seen, then
// tests its position and anomaly code and widens the ranges. Run ties callback and counter
// together, so a finding cannot be passed on uncounted. An unreadable record is itself a finding
// and the walk goes on; a failed open, a failed read or a stop ends it with a Problem.
constexpr std::size_t record_width = 22;  // I5 I5 I5 A7
constexpr std::int64_t stop_every = 4096;    // lines between looks at `stop`

// Latitude and longitude codes as one key.
std::uint64_t position_key(const stations::Record& r) {
    // The casts to 32 bits come before the widening: a negative longitude code would otherwise
    // fill the upper half with ones and wipe out the latitude. iy 1 with ix -1 gives
    // 0x00000001FFFFFFFF.
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.iy)) << 32 | static_cast<std::uint32_t>(r.ix);
}

// The seven bytes of a code field as one key.
std::uint64_t code_key(const std::array<char, 7>& code) {
    std::uint64_t k = 0;
    // Seven bytes fill 56 of the 64 bits, so different codes never share a key; blanks count as
    // well. Without the cast, a byte above 0x7F could be sign-extended over the bytes before it.
    for (const char ch : code) k = k << 8 | static_cast<unsigned char>(ch);
    return k;
}

std::string quoted(const std::array<char, 7>& code) {
    std::string q(code.size() + 2, '\'');
    std::copy(code.begin(), code.end(), q.begin() + 1);
    return q;
}

// What the check keeps of the readable records before: a key and a line each.
struct Seen {
    std::unordered_map<std::uint64_t, std::int64_t> codes;  // code field: first line
    struct At {
        std::int64_t line;
        std::int32_t iz;
    };
    std::unordered_map<std::uint64_t, At> positions;
};

// Holds references, so the callback and the Check must outlive it.
struct Run {
    const Findings& found;
    Check& c;
    void operator()(std::int64_t line, Kind kind, std::string text) const {
        found(Finding{line, kind, std::move(text)});
        ++c.findings;
    }
};

void note_repeats(const stations::Record& r, std::int64_t line, Seen& seen, const Run& report) {
    if (const auto [it, fresh] = seen.codes.try_emplace(code_key(r.code), line); !fresh)
        report(line, Kind::duplicate_code, "code " + quoted(r.code) + " also on line " + std::to_string(it->second));
    if (const auto [it, fresh] = seen.positions.try_emplace(position_key(r), Seen::At{line, r.iz}); !fresh) {
        const std::string anomalies =
            it->second.iz == r.iz ? "the same anomaly"
                                  : "anomaly " + points::format_number(stations::anomaly_of(it->second.iz)) + " mGal there, " +
                                        points::format_number(stations::anomaly_of(r.iz)) + " mGal here";
        report(line, Kind::same_position, "same position as line " + std::to_string(it->second.line) + ", " + anomalies);
    }
}

void check_record(const stations::Record& r, std::int64_t line, const Area& area, Seen& seen, const Run& report) {
    note_repeats(r, line, seen, report);
    const double lat = stations::latitude_of(r.iy), lon = stations::longitude_of(r.ix);
    if (!(lat >= area.south && lat <= area.north && lon >= area.west && lon <= area.east))
        report(line, Kind::outside,
               points::format_number(lat) + " N " + points::format_number(lon) + " E lies outside the area the programs compute in");
    // Only a suspicion: the record still counts as readable and its anomaly still widens the
    // range.
    if (r.iz == stations::code_min || r.iz == stations::code_max)
        report(line, Kind::fill_value, "anomaly code " + std::to_string(r.iz) + " is at the end of its field: a fill value?");
    const double anomaly = stations::anomaly_of(r.iz);
    Check& c = report.c;
    // The first readable record seeds the ranges, so their starting values cannot pass for a
    // measured extreme. This relies on `readable` being raised last, below.
    if (c.readable == 0) {
        c.lat_min = c.lat_max = lat;
        c.lon_min = c.lon_max = lon;
        c.anomaly_min = c.anomaly_max = anomaly;
    }
    c.lat_min = std::min(c.lat_min, lat), c.lat_max = std::max(c.lat_max, lat);
    c.lon_min = std::min(c.lon_min, lon), c.lon_max = std::max(c.lon_max, lon);
    c.anomaly_min = std::min(c.anomaly_min, anomaly), c.anomaly_max = std::max(c.anomaly_max, anomaly);
    ++c.readable;
}

// A record that ends early still reads, its missing columns as blanks: an
// anomaly code cut from 12345 to 1 reads as 1.
std::string short_text(std::size_t columns) {
    // A record of 17 columns is reported as reading columns 18-22 as blanks.
    return "the record ends at column " + std::to_string(columns) + " of " + std::to_string(record_width) +
           " (I5 I5 I5 A7); velmora reads columns " + std::to_string(columns + 1) + "-" +
           std::to_string(record_width) + " as blanks";
}

}  // namespace

Area area_of_use(int epsg) {
    OGRSpatialReference srs;
    Area a;
    const char* name = nullptr;
    if (srs.importFromEPSG(epsg) != OGRERR_NONE || !srs.GetAreaOfUse(&a.west, &a.south, &a.east, &a.north, &name))
        return {-90, -180, 90, 180, "the world"};  // no database: every position counts as inside
    a.name = name != nullptr ? name : "";
    return a;
}

Area compute_area() { return area_of_use(28992); }

// Findings made before a stop or a failed read have already reached the callback, though the Check
// itself is then not returned.
outcome::Checked<Check> check_file(const std::string& path, const Area& area, const Findings& found,
                                   const std::atomic<bool>* stop) {
    text::Unit file;
    if (const outcome::Failure f = text::open(file, path, text::Mode::must_exist))
        return outcome::Problem{"cannot open the station file " + path + ": " + f->text, path};
    Check c;
    const Run report{found, c};
    Seen seen;
    text::Input in(file.fp);
    std::string_view record;
    bool unread = false;  // velmora reads no station after an unreadable record
    for (std::int64_t line = 1;; ++line) {
        if (line % stop_every == 0 && outcome::stop_set(stop)) {
            std::fclose(file.fp);
            return outcome::stopped();
        }
        const text::Input::Outcome got = in.next_line(record_width, record);
        if (got == text::Input::Outcome::end_of_file) break;
        // Counted before the outcome is examined, so unreadable records are included in `records`
        // but not in `readable`.
        ++c.records;
        if (got == text::Input::Outcome::error) {
            std::fclose(file.fp);
            return outcome::Problem{path + ": reading line " + std::to_string(line) + " failed", path,
                                    static_cast<std::uint64_t>(line)};
        }
        auto decoded = stations::read_record(record);
        if (const outcome::Problem* why = std::get_if<outcome::Problem>(&decoded)) {
            report(line, Kind::unreadable, why->text + (unread ? "" : "; velmora reads no station from this line on"));
            unread = true;
            // Skipped records enter neither Seen nor the ranges, so later lines are never compared
            // with them.
            continue;
        }
        if (record.size() < record_width) report(line, Kind::short_record, short_text(record.size()));
        check_record(std::get<stations::Record>(decoded), line, area, seen, report);
    }
    std::fclose(file.fp);
    return c;
}

}  // namespace stationtool
