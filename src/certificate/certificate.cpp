// The certificate page, drawn in PDF points (1/72 inch) on A4.
#include "certificate/certificate.hpp"

#include <cairo-pdf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "picture/picture.hpp"
#include "points/points.hpp"
#include "report/report.hpp"

namespace certificate {
namespace {

// A4 in points, as ISO 216 gives it in millimetres.
constexpr double page_w = 595.276, page_h = 841.89;
constexpr double left = 56, right = page_w - 56, value_x = 250;
// A font every reader draws the same, embedded as a subset.
constexpr const char* font = "DejaVu Sans";
constexpr const char* mono_font = "DejaVu Sans Mono";

// The certificate's texts in one language.
struct Words {
    const char* title;
    const char* place;
    const char* rd;
    const char* wgs84;
    const char* height;
    const char* gravity;
    const char* g;
    const char* sd_g;
    const char* expanded;
    const char* expanded_words;  // before U, then after it
    const char* expanded_end;
    const char* components;
    const char* anomaly;
    const char* normal;
    const char* height_correction;
    const char* sd;
    const char* support;
    const char* used;
    const char* nearest;
    const char* station;
    const char* map;
    const char* legend_point;
    const char* legend_support;
    const char* order;
    const char* for_whom;
    const char* by_whom;
    const char* date;
    const char* made_by;
    const char* stations_file;
    const char* inputs;
    const char* inputs_sha;
    const char* unknown;
    const char* converted;
};

constexpr Words dutch{
    "Certificaat van de lokale zwaartekracht",
    "Plaats",
    "RD (EPSG:28992)",
    "WGS84 (EPSG:4326)",
    "Hoogte (NAP)",
    "Zwaartekracht",
    "Zwaartekracht g",
    "Standaardafwijking u",
    "Uitgebreide onzekerheid U (k = 2)",
    "De uitgebreide onzekerheid U = ",
    " is de standaardonzekerheid vermenigvuldigd met de dekkingsfactor k = 2, wat bij een normale verdeling "
    "overeenkomt met een dekkingswaarschijnlijkheid van ongeveer 95\u00a0%.",
    "Opbouw",
    "Geprediceerde anomalie",
    "Normaalzwaartekracht",
    "Hoogtecorrectie",
    "standaardafwijking",
    "Steunpunten",
    "Gebruikte steunpunten",
    "Kleinste afstand",
    "station",
    "Het punt en zijn steunpunten",
    "het punt",
    "steunpunt",
    "Opdracht",
    "Berekening voor",
    "Berekening door",
    "Datum en tijd",
    "Berekend met velmora ",
    "SHA-256 van het stationsbestand",
    "Invoer",
    "SHA-256 van de invoer",
    "niet bekend",
    "uit WGS84",
};

constexpr Words english{
    "Certificate of local gravity",
    "Place",
    "RD (EPSG:28992)",
    "WGS84 (EPSG:4326)",
    "Height (NAP)",
    "Gravity",
    "Gravity g",
    "Standard deviation u",
    "Expanded uncertainty U (k = 2)",
    "The expanded uncertainty U = ",
    " is the standard uncertainty multiplied by the coverage factor k = 2, which for a normal distribution "
    "corresponds to a coverage probability of about 95\u00a0%.",
    "Components",
    "Predicted anomaly",
    "Normal gravity",
    "Height correction",
    "standard deviation",
    "Support stations",
    "Support stations used",
    "Nearest distance",
    "station",
    "The point and its support stations",
    "the point",
    "support station",
    "Request",
    "Computed for",
    "Computed by",
    "Date and time",
    "Computed with velmora ",
    "SHA-256 of the station file",
    "Inputs",
    "SHA-256 of the inputs",
    "not known",
    "from WGS84",
};

// A text of the answers without its blanks at the end, and without the part
// of a character its 61 bytes cut off (the text was whole UTF-8 before).
std::string trimmed(const engine::Text& t) {
    std::string s(t.data(), t.size());
    s.erase(std::min(s.find_last_not_of(' ') + 1, s.size()));
    std::size_t lead = s.size();
    while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return s;
    const auto c = static_cast<unsigned char>(s[lead - 1]);
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (s.size() - (lead - 1) < length) s.erase(lead - 1);
    return s;
}

// `s` with each byte that is not part of a well-formed UTF-8 character as
// U+FFFD: a station code is bytes, and cairo draws only UTF-8.
std::string whole_characters(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80                 ? 1
                              : c >= 0xC2 && c <= 0xDF ? 2
                              : c >= 0xE0 && c <= 0xEF ? 3
                              : c >= 0xF0 && c <= 0xF4 ? 4
                                                       : 0;
        bool whole = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; whole && k < n; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        // No overlong form, no surrogate, nothing above U+10FFFF.
        const auto d = whole && n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0x80;
        whole = whole && !((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
                           (c == 0xF4 && d > 0x8F));
        out += whole ? s.substr(i, n) : std::string_view("\xEF\xBF\xBD");
        i += whole ? n : 1;
    }
    return out;
}

// Latitude and longitude to RD, made once a thread: making one reads PROJ's
// database, which took more than half of a certificate's time.
OGRCoordinateTransformation& to_rd() {
    thread_local const std::unique_ptr<OGRCoordinateTransformation> ct = picture::from_degrees(28992);
    return *ct;
}

void face(cairo_t* cr, bool bold) {
    cairo_select_font_face(cr, font, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
}

// A text at (x, y) in `size`, bold or not.
void put(cairo_t* cr, double x, double y, const std::string& s, double size, bool bold = false) {
    face(cr, bold);
    cairo_set_source_rgb(cr, 0, 0, 0);
    picture::text_at(cr, x, y, s, size);
}

// A section's heading with a rule under it; the next line's y.
double heading(cairo_t* cr, double y, const std::string& s) {
    put(cr, left, y, s, 12, true);
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_set_line_width(cr, 0.5);
    cairo_move_to(cr, left, y + 4);
    cairo_line_to(cr, right, y + 4);
    cairo_stroke(cr);
    return y + 18;
}

// A label and its value on one line; the next line's y.
double row(cairo_t* cr, double y, const std::string& label, const std::string& value, bool bold = false) {
    put(cr, left, y, label, 10);
    // A long text (for whom, by whom: up to 61 characters) made smaller to stay on the page.
    face(cr, bold);
    const double wide = picture::text_width(cr, value, 10);
    put(cr, value_x, y, value, wide > right - value_x ? 10 * (right - value_x) / wide : 10, bold);
    return y + 14;
}

// `s` in lines no wider than `width` at `size`, broken at blanks; the next line's y.
double paragraph(cairo_t* cr, double y, const std::string& s, double width, double size) {
    face(cr, false);
    std::string line;
    std::size_t at = 0;
    while (at < s.size()) {
        const std::size_t blank = std::min(s.find(' ', at), s.size());
        const std::string word = s.substr(at, blank - at);
        const std::string longer = line.empty() ? word : line + " " + word;
        if (!line.empty() && picture::text_width(cr, longer, size) > width) {
            put(cr, left, y, line, size);
            y += size * 1.35;
            line = word;
        } else {
            line = longer;
        }
        at = blank + 1;
    }
    if (!line.empty()) put(cr, left, y, line, size);
    return y + size * 1.35;
}

// The place, in RD (as the sheet prints it; after latitude/longitude input
// converted from WGS84, since the sheet has none) and in WGS84.
double place(cairo_t* cr, double y, const Words& w, const engine::Result& r, const report::Printed& p,
             const engine::Answers& a) {
    y = heading(cr, y, w.place);
    std::string rd = "x = " + p.rdx + " m,  y = " + p.rdy + " m";
    if (!r.point.grid) {
        double x = r.point.lab, yy = r.point.phi;
        char buf[96];
        if (to_rd().Transform(1, &x, &yy)) {
            std::snprintf(buf, sizeof buf, "x = %.1f m,  y = %.1f m (%s)", x, yy, w.converted);
            rd = buf;
        }
    }
    y = row(cr, y, w.rd, rd);
    y = row(cr, y, w.wgs84, "φ = " + p.phi + "°,  λ = " + p.lab + "°");
    return row(cr, y, w.height, p.hnap + " m,  " + w.sd + " " + points::format_number(a.sh) + " m");
}

// g, its standard deviation and the expanded uncertainty, said in words.
double gravity(cairo_t* cr, double y, const Words& w, const report::Printed& p) {
    y = heading(cr, y + 8, w.gravity);
    put(cr, left, y + 4, w.g, 12, true);
    put(cr, value_x, y + 4, p.g_ms2 + " m/s²   (" + p.g + " mGal)", 12, true);
    y += 22;
    y = row(cr, y, w.sd_g, p.sd_g + " mGal");
    y = row(cr, y, w.expanded, "U = " + p.two_sd_ms2 + " m/s²");
    return paragraph(cr, y + 4, w.expanded_words + p.two_sd_ms2 + " m/s²" + w.expanded_end, right - left, 9.5);
}

// What g is made of, and the support stations.
double components(cairo_t* cr, double y, const Words& w, const report::Printed& p, const engine::Result& r) {
    y = heading(cr, y + 8, w.components);
    y = row(cr, y, w.anomaly, p.anomaly + " mGal,  " + w.sd + " " + p.sd_anomaly + " mGal");
    y = row(cr, y, w.normal, p.normal + " mGal");
    y = row(cr, y, w.height_correction, p.height_correction + " mGal,  " + w.sd + " " + p.sd_height + " mGal");
    y = row(cr, y, w.used, p.support);
    std::string code = whole_characters(engine::nearest_code(r));
    code.erase(code.find_last_not_of(' ') + 1);
    return row(cr, y, w.nearest, p.nearest_km + " km  (" + w.station + " " + code + ")");
}

// The support stations' positions, longitude then latitude.
std::vector<std::array<double, 2>> support(const engine::Result& r) {
    std::vector<std::array<double, 2>> at;
    const stations::StationTable& t = r.load.table;
    for (std::int32_t i = 0; i < r.search.nsup; ++i) {
        const std::int32_t pos = r.search.isup[static_cast<std::size_t>(i)];
        const auto k = static_cast<std::size_t>(pos - 1);
        if (pos >= 1 && pos <= t.ninp) at.push_back({t.xi[k], t.yi[k]});
    }
    return at;
}

void marker(cairo_t* cr, double x, double y, bool point) {
    if (point) {
        // A red cross in a white rim: the point over the stations.
        for (const auto& [width, rim] : {std::pair{4.0, true}, std::pair{2.0, false}}) {
            if (rim) cairo_set_source_rgb(cr, 1, 1, 1);
            else cairo_set_source_rgb(cr, 0.8, 0, 0);
            cairo_set_line_width(cr, width);
            cairo_move_to(cr, x - 6, y);
            cairo_line_to(cr, x + 6, y);
            cairo_move_to(cr, x, y - 6);
            cairo_line_to(cr, x, y + 6);
            cairo_stroke(cr);
        }
        return;
    }
    cairo_arc(cr, x, y, 2.6, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.13, 0.4, 0.67);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 0.6);
    cairo_stroke(cr);
}

// The map of the point and its support stations in RD, square, with the
// basemap, the frame, its km ticks and a scale bar; the legend on its right.
void map(cairo_t* cr, double y, const Words& w, const engine::Result& r) {
    y = heading(cr, y + 8, w.map);
    OGRCoordinateTransformation& ct = to_rd();
    std::vector<std::array<double, 2>> at = support(r);
    at.push_back({r.point.lab, r.point.phi});
    for (auto& p : at) ct.Transform(1, &p[0], &p[1]);
    const auto [cx, cy] = at.back();
    double half = 1000;
    for (const auto& p : at) half = std::max({half, std::fabs(p[0] - cx) * 1.15, std::fabs(p[1] - cy) * 1.15});
    constexpr double side = 210;
    const picture::Page page = picture::page_for(cx - half, cy + half, 2 * half, 2 * half, side, side, 1);
    // The shared layout's frame, moved to this place on the page.
    const double frame_left = left + 50, frame_top = y + 4;
    cairo_save(cr);
    cairo_translate(cr, frame_left - page.map.left, frame_top - page.map.top);
    face(cr, false);
    cairo_save(cr);
    cairo_rectangle(cr, page.map.left, page.map.top, page.map.w, page.map.h);
    cairo_clip(cr);
    picture::draw_basemap(cr, page.map, ct);
    for (std::size_t i = 0; i < at.size(); ++i)
        marker(cr, page.map.px(at[i][0]), page.map.py(at[i][1]), i + 1 == at.size());
    cairo_restore(cr);
    picture::draw_frame(cr, page, {0.001, " km", " km"});
    picture::draw_scale_bar(cr, page, 1);
    cairo_restore(cr);
    // The legend.
    const double lx = frame_left + side + 24;
    marker(cr, lx, frame_top + 10, true);
    put(cr, lx + 12, frame_top + 14, w.legend_point, 10);
    marker(cr, lx, frame_top + 28, false);
    put(cr, lx + 12, frame_top + 32, w.legend_support + std::string(" (") + std::to_string(r.search.nsup) + ")", 10);
}

// For whom, by whom and when.
double order(cairo_t* cr, double y, const Words& w, const engine::Answers& a, const engine::Text& stamp) {
    y = heading(cr, y, w.order);
    y = row(cr, y, w.for_whom, trimmed(a.stropd));
    y = row(cr, y, w.by_whom, trimmed(a.strrek));
    return row(cr, y, w.date, trimmed(stamp));
}

// The version and the fingerprints, small, at the foot of the page.
void foot(cairo_t* cr, const Words& w, const engine::Result& r, const engine::Answers& a, const Details& d) {
    const std::string inputs = inputs_line(r, a);
    const std::array<std::pair<std::string, std::string>, 3> lines{{
        {w.stations_file, d.stations_sha256.empty() ? std::string(w.unknown) : d.stations_sha256},
        {w.inputs, inputs},
        {w.inputs_sha, sha256_hex(inputs)},
    }};
    double y = page_h - 78;
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_set_line_width(cr, 0.5);
    cairo_move_to(cr, left, y - 12);
    cairo_line_to(cr, right, y - 12);
    cairo_stroke(cr);
    put(cr, left, y, w.made_by + std::string(VELMORA_VERSION), 8.5);
    for (const auto& [label, value] : lines) {
        y += 12;
        put(cr, left, y, label, 8.5);
        // Fixed-width digits, read and compared column by column.
        cairo_select_font_face(cr, mono_font, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        picture::text_at(cr, left + 160, y, value, 8);
    }
}

void draw(cairo_t* cr, const engine::Result& r, const engine::Answers& a, const Details& d) {
    const Words& w = d.language == Language::en ? english : dutch;
    const report::Printed p = report::printed(r, a);
    put(cr, left, 64, w.title, 20, true);
    double y = place(cr, 100, w, r, p, a);
    y = gravity(cr, y, w, p);
    y = components(cr, y, w, p, r);
    y = order(cr, y + 8, w, a, d.stamp);
    map(cr, y, w, r);
    foot(cr, w, r, a, d);
}

cairo_status_t append(void* closure, const unsigned char* bytes, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

outcome::Checked<std::string> pdf(const engine::Result& r, const engine::Answers& a, const Details& d) {
    std::string bytes;
    cairo_status_t status;
    {
        picture::Surface surface(cairo_pdf_surface_create_for_stream(append, &bytes, page_w, page_h));
        const std::string title = d.language == Language::en ? english.title : dutch.title;
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "velmora " VELMORA_VERSION);
        {
            picture::Context context(cairo_create(surface.get()));
            draw(context.get(), r, a, d);
            status = cairo_status(context.get());
        }
        cairo_surface_finish(surface.get());
        if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface.get());
    }
    if (status != CAIRO_STATUS_SUCCESS) return outcome::Problem{cairo_status_to_string(status), "pdf"};
    return bytes;
}

}  // namespace certificate
