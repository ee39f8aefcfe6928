// Parameters to answers by the rules of the points layer, answers to a result
// by the engine, the result to JSON (each double as its shortest round-trip
// text) or to the sheet's bytes.
#include "serve/handlers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <type_traits>
#include <variant>

#include "basemap/basemap.hpp"
#include "points/points.hpp"
#include "report/report.hpp"
#include "table/table.hpp"

namespace serve {
namespace {

// Bytes of the well-formed UTF-8 sequence `s` starts with (no overlong form,
// no surrogate, nothing above U+10FFFF), or 0.
std::size_t utf8_length(std::string_view s) {
    const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(0);
    const std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || s.size() < n) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((byte(k) & 0xC0) != 0x80) return 0;
    const unsigned char d = byte(1);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
        return 0;
    return n;
}

// `s` as a JSON string. Station codes are bytes, not always UTF-8: a byte
// that is not part of a well-formed character becomes U+FFFD.
void put_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_length(s.substr(i));
            if (n == 0) out += "\xEF\xBF\xBD";
            else out.append(s.substr(i, n));
            i += n == 0 ? 1 : n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

// JSON text written member by member, with no document built: std::to_chars
// writes numbers (a double as its shortest round-trip text; one that is not
// finite as null), put_string strings, and this the brackets, commas and
// member names.
class JsonText {
public:
    // Starts an object or array, as a member when `name` is given.
    JsonText& open(char bracket, std::string_view name = {}) {
        if (!name.empty()) key(name);
        else comma();
        text_ += bracket;
        first_ = true;
        return *this;
    }
    JsonText& close(char bracket) {
        text_ += bracket;
        first_ = false;
        return *this;
    }
    // A member (name: letters and underscores, written as it is) or an array element.
    template <typename Value>
    JsonText& put(std::string_view name, const Value& v) {
        key(name);
        value(v);
        return *this;
    }
    template <typename Value>
    JsonText& put(const Value& v) {
        comma();
        value(v);
        return *this;
    }
    std::string take() { return std::move(text_) + "\n"; }

private:
    void comma() {
        if (!first_) text_ += ',';
        first_ = false;
    }
    void value(double v) {
        if (!std::isfinite(v)) {
            text_ += "null";
            return;
        }
        char digits[32];
        const std::string_view t(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
        text_ += t;
        // A double reads back as one, -0.0 with its sign, also where a reader
        // takes digits alone for an integer.
        if (t.find_first_of(".e") == std::string_view::npos) text_ += ".0";
    }
    void value(std::int32_t v) {
        char digits[16];
        text_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    }
    void value(bool v) { text_ += v ? "true" : "false"; }
    void value(std::nullptr_t) { text_ += "null"; }
    void value(const std::string& v) { put_string(text_, v); }
    void key(std::string_view name) {
        comma();
        text_ += '"';
        text_ += name;
        text_ += "\":";
    }

    std::string text_;
    bool first_ = true;
};

// {"error": why} or, naming the parameter, {"error": why, "parameter": name}.
Reply json_reply(int status, const std::string& why, const std::optional<std::string>& parameter = std::nullopt) {
    JsonText j;
    j.open('{').put("error", why);
    if (parameter) j.put("parameter", *parameter);
    return {status, "application/json", j.close('}').take()};
}

Reply bad_parameter(std::string_view name, std::string reason) {
    std::string shown(name.substr(0, 40));
    return json_reply(400, shown + ": " + reason, shown);
}

// The answers, or the 400 reply for the first parameter that is wrong. The
// parameters are the batch tool's input columns but its row id, named as
// there without regard to case, each given once.
std::variant<engine::Answers, Reply> answers_of(const Params& params) {
    using points::Column;
    std::array<std::string_view, points::input_names.size()> value{};
    std::array<bool, points::input_names.size()> given{};
    for (const auto& [name, v] : params) {
        const std::optional<Column> c = points::input_named(name);
        if (!c || *c == Column::id) return bad_parameter(name, "not a parameter");
        const auto i = static_cast<std::size_t>(*c);
        if (given[i]) return bad_parameter(points::name_of(*c), "given more than once");
        if (v.size() > max_parameter_bytes) return bad_parameter(points::name_of(*c), "too long");
        given[i] = true;
        value[i] = v;
    }
    const auto at = [&](Column c) { return value[static_cast<std::size_t>(c)]; };
    const std::array<std::string_view, 7> texts = {at(Column::x), at(Column::y),        at(Column::h),      at(Column::sd_h),
                                                   at(Column::n), at(Column::for_whom), at(Column::by_whom)};
    const auto check = [](const std::array<std::string_view, 7>& t) {
        return points::answers_from({t[0], t[1], t[2], t[3], t[4], t[5], t[6]}, 0);
    };
    points::Checked<engine::Answers> a = check(texts);
    if (!std::holds_alternative<points::Problem>(a)) return std::get<engine::Answers>(a);
    // The first problem, and each parameter's own (for a form that marks
    // every bad field): each checked with good values in the other places.
    const std::string first = std::get<points::Problem>(a).text;
    JsonText j;
    j.open('{').put("error", first).put("parameter", first.substr(0, first.find(':'))).open('[', "problems");
    const std::array<std::string_view, 7> good = {"155000", "463000", "0", "0", "1", "", ""};
    for (std::size_t k = 0; k < texts.size(); ++k) {
        std::array<std::string_view, 7> alone = good;
        alone[k] = texts[k];
        const points::Checked<engine::Answers> one = check(alone);
        if (const points::Problem* p = std::get_if<points::Problem>(&one))
            j.open('{').put("parameter", p->text.substr(0, p->text.find(':'))).put("error", p->text).close('}');
    }
    return Reply{400, "application/json", j.close(']').close('}').take()};
}

std::string code_of(const engine::Result& r, std::int32_t pos) { return std::string(engine::station_code(r, pos)); }

// The figures of the batch tool's output row as members, under its column names.
void put_figures(JsonText& j, const engine::Result& r, const engine::Answers& a) {
    for (const points::Figure& f : points::figures) {
        std::visit(
            [&](const auto& v) {
                if constexpr (std::is_same_v<decltype(v), const std::string_view&>) j.put(f.name, std::string(v));
                else j.put(f.name, v);
            },
            f.of(r, a));
    }
}

void put_window(JsonText& j, const engine::Result& r) {
    j.open('{', "window").put("dp", r.load.dp).put("dl", r.load.dl).put("count", r.load.ninp).close('}');
}

std::string gravity_json(const engine::Result& r, const engine::Answers& a) {
    const stations::StationTable& t = r.load.table;
    const auto at = [](std::int32_t pos) { return static_cast<std::size_t>(pos - 1); };
    JsonText j;
    j.open('{');
    put_figures(j, r, a);
    j.open('{', "point").put("grid", r.point.grid).put("rdx", r.point.rdx).put("rdy", r.point.rdy).close('}');
    put_window(j, r);
    j.open('[', "support");
    for (std::int32_t i = 0; i < r.search.nsup; ++i) {
        const std::int32_t pos = r.search.isup[static_cast<std::size_t>(i)];
        j.open('{')
            .put("station", code_of(r, pos))
            .put("lat", t.yi[at(pos)])
            .put("lon", t.xi[at(pos)])
            .put("anomaly", t.zi[at(pos)])
            .put("distance_deg", r.search.psup[static_cast<std::size_t>(i)])
            .put("weight", r.solution.ctmp[static_cast<std::size_t>(i)])
            .close('}');
    }
    j.close(']');
    if (r.search.nsup > 0) {
        const std::int32_t pos = r.search.imin;
        j.open('{', "nearest")
            .put("station", code_of(r, pos))
            .put("lat", t.yi[at(pos)])
            .put("lon", t.xi[at(pos)])
            .put("distance_deg", r.search.psimin)
            .close('}');
    } else {
        j.put("nearest", nullptr);
    }
    return j.close('}').take();
}

// Up to 799 stations, one array per column: far shorter than an object per station.
std::string stations_json(const engine::Result& r) {
    const stations::StationTable& t = r.load.table;
    const auto n = static_cast<std::size_t>(t.ninp);
    JsonText j;
    j.open('{');
    j.open('{', "point").put("phi", r.point.phi).put("lab", r.point.lab).close('}');
    put_window(j, r);
    j.open('{', "stations").open('[', "station");
    for (std::size_t i = 0; i < n; ++i) j.put(code_of(r, static_cast<std::int32_t>(i + 1)));
    j.close(']').open('[', "lat");
    for (std::size_t i = 0; i < n; ++i) j.put(t.yi[i]);
    j.close(']').open('[', "lon");
    for (std::size_t i = 0; i < n; ++i) j.put(t.xi[i]);
    return j.close(']').close('}').close('}').take();
}

// Records of a CSV text, as the batch tool reads them.
std::uint64_t count_records(std::string_view csv, std::uint64_t stop_after) {
    std::istringstream in{std::string(csv)};
    table::CsvReader reader(in);
    table::CsvRecord record;
    std::uint64_t n = 0;
    while (n <= stop_after && reader.next(record) == table::CsvReader::Next::record) ++n;
    return n;
}

// The reply `render` makes of a complete computation for the parameters, or
// the 400 or 422 reply.
template <typename Render>
Reply computed(const engine::StationSet& set, const Params& params, Render render) {
    std::variant<engine::Answers, Reply> a = answers_of(params);
    if (Reply* bad = std::get_if<Reply>(&a)) return std::move(*bad);
    const engine::Answers& answers = std::get<engine::Answers>(a);
    const engine::Result r = engine::compute(set, answers);
    if (r.end != engine::End::complete) return json_reply(422, std::string(engine::message(r.end)));
    return render(r, answers);
}

}  // namespace

Reply gravity(const engine::StationSet& set, const Params& params) {
    return computed(set, params, [](const engine::Result& r, const engine::Answers& a) {
        return Reply{200, "application/json", gravity_json(r, a)};
    });
}

Reply kept_stations(const engine::StationSet& set, const Params& params) {
    std::variant<engine::Answers, Reply> a = answers_of(params);
    if (Reply* bad = std::get_if<Reply>(&a)) return std::move(*bad);
    const engine::Result r = engine::compute(set, std::get<engine::Answers>(a));
    // The map of a point that ended early shows the stations that were found.
    if (!r.loaded()) return json_reply(422, std::string(engine::message(r.end)));
    return Reply{200, "application/json", stations_json(r)};
}

Reply sheet(const engine::StationSet& set, const Params& params, const engine::Text& stamp) {
    return computed(set, params, [&stamp](const engine::Result& r, const engine::Answers& a) {
        return Reply{200, "text/plain; charset=utf-8", report::sheet(r, a, stamp)};
    });
}

Reply batch_table(const engine::StationSet& set, std::string_view csv) {
    // The header and at most max_batch_rows rows; refused before any is computed.
    if (count_records(csv, max_batch_rows + 1) > max_batch_rows + 1)
        return json_reply(413, "more than " + std::to_string(max_batch_rows) + " rows");
    std::istringstream in{std::string(csv)};
    std::ostringstream out;
    table::Options options;
    options.jobs = 1;
    options.max_rows = max_batch_rows;
    const table::Summary s = table::run(in, out, set, options);
    switch (s.end) {
        case table::Summary::End::done: return {200, "text/csv; charset=utf-8", std::move(out).str()};
        case table::Summary::End::input_failed: return json_reply(400, s.message);
        case table::Summary::End::too_many_rows: return json_reply(413, s.message);
        case table::Summary::End::stopped:
        case table::Summary::End::sheets_failed:
        case table::Summary::End::output_failed: break;
    }
    return json_reply(500, s.message);
}

const Reply& basemap_lines() {
    static const Reply reply = [] {
        JsonText j;
        j.open('{').open('[', "lines");
        for (const basemap::Line& line : basemap::lines()) {
            const char* kind = line.kind == basemap::LineKind::coast         ? "coast"
                               : line.kind == basemap::LineKind::land_border ? "land_border"
                                                                             : "province_border";
            j.open('{').put("kind", std::string(kind)).open('[', "lat");
            for (const basemap::Point& p : line.points) j.put(p.lat);
            j.close(']').open('[', "lon");
            for (const basemap::Point& p : line.points) j.put(p.lon);
            j.close(']').close('}');
        }
        return Reply{200, "application/json", j.close(']').close('}').take()};
    }();
    return reply;
}

}  // namespace serve
