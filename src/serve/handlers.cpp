// Parameters to answers by the rules of the points layer, answers to a result
// by the engine, the result to JSON (each double as its shortest round-trip
// text) or to the sheet's bytes.
#include "serve/handlers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <type_traits>
#include <variant>
#include <vector>

#include "basemap/basemap.hpp"
#include "certificate/certificate.hpp"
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

using points::Problem;

// {"error": why}.
Reply json_reply(int status, const std::string& why) {
    JsonText j;
    return {status, "application/json", j.open('{').put("error", why).close('}').take()};
}

void put_status(JsonText& j, points::StatusCode code, const std::string& text) {
    j.put("status", text).put("status_code", static_cast<std::int32_t>(code));
}

// 400 with the problems of a query, the first the one that refuses it: its
// status is "input refused", and its text names the input.
Reply refused(const std::vector<Problem>& problems) {
    const Problem& first = problems.front();
    JsonText j;
    j.open('{').put("error", first.text).put("parameter", first.subject);
    put_status(j, points::status_input, first.text);
    j.open('[', "problems");
    for (const Problem& p : problems) j.open('{').put("parameter", p.subject).put("error", p.text).close('}');
    return {400, "application/json", j.close(']').close('}').take()};
}

Problem parameter_problem(std::string_view name, const std::string& reason) {
    std::string shown(name.substr(0, 40));
    return {shown + ": " + reason, shown};
}

// Whether a parameter's name is `spelled` (lower case), by the rule of the
// input names: blanks round it ignored, any case.
bool is_named(std::string_view name, std::string_view spelled) {
    const std::size_t b = name.find_first_not_of(" \t");
    if (b == std::string_view::npos) return false;
    name = name.substr(b, name.find_last_not_of(" \t") - b + 1);
    return name.size() == spelled.size() &&
           std::equal(name.begin(), name.end(), spelled.begin(), [](char c, char k) { return (c | 0x20) == k; });
}

bool is_crs(std::string_view name) { return is_named(name, "crs"); }

// The certificate's file name: its point as the query gave it.
std::string certificate_name(const engine::Answers& a) {
    return "velmora-" + points::format_number(a.rdx) + "_" + points::format_number(a.rdy) + ".pdf";
}

// Each parameter's value under the name the endpoint spells it with, and the
// problem of every one that is unknown, given twice or too long. `spelled`
// gives that spelling for a name the endpoint takes, or none.
using Values = std::map<std::string_view, std::string_view>;
struct Given {
    Values values;
    std::vector<Problem> problems;
};
template <typename Spelled>
Given one_each(const Params& params, Spelled spelled) {
    Given g;
    for (const auto& [name, value] : params) {
        const std::optional<std::string_view> known = spelled(name);
        if (!known) g.problems.push_back(parameter_problem(name, "not a parameter"));
        else if (g.values.contains(*known)) g.problems.push_back(parameter_problem(*known, "given more than once"));
        else if (value.size() > max_parameter_bytes) g.problems.push_back(parameter_problem(*known, "too long"));
        else g.values.emplace(*known, value);
    }
    return g;
}

// The crs of the parameters, auto when it is not given.
points::Checked<points::Crs> crs_of(const Values& values) {
    const auto given = values.find("crs");
    return given == values.end() ? points::Crs::automatic : points::parse_crs(given->second);
}

// A point as its query asks for it: the answers and how x and y are read.
struct PointQuery {
    engine::Answers answers;
    points::Crs crs = points::Crs::automatic;
};

// The point of a query, or its problems (see handlers.hpp): the parameters
// that are unknown, given twice or too long, then crs, then each point
// parameter's own, checked with good values in the other places; one problem
// a parameter.
std::variant<PointQuery, std::vector<Problem>> point_query(const Params& params) {
    using points::Column;
    const Given got = one_each(params, [](std::string_view name) -> std::optional<std::string_view> {
        if (is_crs(name)) return "crs";
        const std::optional<Column> c = points::input_named(name);
        if (!c || *c == Column::id) return std::nullopt;
        return points::name_of(*c);
    });
    const Values& values = got.values;
    // A parameter left out is none, which the points layer tells from "h=".
    using Text = std::optional<std::string_view>;
    const auto text = [&values](Column c) -> Text {
        const auto v = values.find(points::name_of(c));
        return v == values.end() ? Text{} : Text{v->second};
    };
    const std::array<Text, 7> texts = {text(Column::x),    text(Column::y), text(Column::h),
                                       text(Column::sd_h), text(Column::n), text(Column::for_whom),
                                       text(Column::by_whom)};
    const auto check = [](const std::array<Text, 7>& t, points::Crs crs) {
        return points::answers_from({t[0].value_or(""), t[1].value_or(""), t[2], t[3], t[4], t[5].value_or(""),
                                     t[6].value_or("")},
                                    0, crs);
    };
    const points::Checked<points::Crs> crs = crs_of(values);
    const points::Crs* c = std::get_if<points::Crs>(&crs);
    if (c != nullptr && got.problems.empty()) {
        points::Checked<engine::Answers> a = check(texts, *c);
        if (engine::Answers* answers = std::get_if<engine::Answers>(&a)) return PointQuery{*answers, *c};
    }
    std::vector<Problem> problems = got.problems;
    const auto named = [&problems](const std::string& subject) {
        return std::any_of(problems.begin(), problems.end(), [&](const Problem& p) { return p.subject == subject; });
    };
    if (c == nullptr && !named("crs")) problems.push_back(std::get<Problem>(crs));
    const std::array<Text, 7> good = {"155000", "463000", Text{}, Text{}, Text{}, Text{}, Text{}};
    for (std::size_t k = 0; k < texts.size(); ++k) {
        std::array<Text, 7> alone = good;
        alone[k] = texts[k];
        const points::Checked<engine::Answers> one = check(alone, points::Crs::automatic);
        if (const Problem* p = std::get_if<Problem>(&one); p != nullptr && !named(p->subject)) problems.push_back(*p);
    }
    return problems;
}

// The point computed as velmora computes it, its x and y read under its crs.
engine::Result computed(const engine::StationSet& set, const PointQuery& q) {
    return engine::compute_at(set, points::point_of(q.crs, q.answers), q.answers);
}

std::string code_of(const engine::Result& r, std::int32_t pos) { return std::string(engine::station_code(r, pos)); }

void put_status(JsonText& j, const engine::Result& r) { put_status(j, points::status_code(r.end), points::status(r.end)); }

// The figures of the batch tool's output row as members, under its column
// names; null where its column is empty (after an early end, all but the
// point's own inputs).
void put_figures(JsonText& j, const engine::Result& r, const engine::Answers& a) {
    const points::Row row = points::output_row("", r, a);
    for (std::size_t i = 0; i < points::figures.size(); ++i) {
        const points::Figure& f = points::figures[i];
        if (row[3 + i].empty()) {
            j.put(f.name, nullptr);
            continue;
        }
        std::visit(
            [&](const auto& v) {
                if constexpr (std::is_same_v<decltype(v), const std::string_view&>) j.put(f.name, std::string(v));
                else j.put(f.name, v);
            },
            f.of(r, a));
    }
}

void put_window(JsonText& j, const engine::Result& r) {
    if (!r.loaded()) {
        j.put("window", nullptr);
        return;
    }
    j.open('{', "window").put("dp", r.load.dp).put("dl", r.load.dl).put("count", r.load.ninp).close('}');
}

std::string gravity_json(const engine::Result& r, const engine::Answers& a) {
    const stations::StationTable& t = r.load.table;
    const auto at = [](std::int32_t pos) { return static_cast<std::size_t>(pos - 1); };
    const bool complete = r.end == engine::End::complete;
    JsonText j;
    j.open('{');
    put_status(j, r);
    put_figures(j, r, a);
    j.open('{', "point").put("grid", r.point.grid).put("rdx", r.point.rdx).put("rdy", r.point.rdy).close('}');
    put_window(j, r);
    j.open('[', "support");
    for (std::int32_t i = 0; complete && i < r.search.nsup; ++i) {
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
    if (complete && r.search.nsup > 0) {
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
    put_status(j, r);
    j.open('{', "point").put("phi", r.point.phi).put("lab", r.point.lab).close('}');
    put_window(j, r);
    if (!r.loaded()) return j.put("stations", nullptr).close('}').take();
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

// The reply `render` makes of the computed point of a query, or the 400 reply.
template <typename Render>
Reply on_point(const engine::StationSet& set, const Params& params, Render render) {
    std::variant<PointQuery, std::vector<Problem>> q = point_query(params);
    if (const auto* problems = std::get_if<std::vector<Problem>>(&q)) return refused(*problems);
    const PointQuery& point = std::get<PointQuery>(q);
    return render(computed(set, point), point.answers);
}

}  // namespace

Reply gravity(const engine::StationSet& set, const Params& params) {
    return on_point(set, params, [](const engine::Result& r, const engine::Answers& a) {
        return Reply{200, "application/json", gravity_json(r, a)};
    });
}

Reply kept_stations(const engine::StationSet& set, const Params& params) {
    return on_point(set, params, [](const engine::Result& r, const engine::Answers&) {
        return Reply{200, "application/json", stations_json(r)};
    });
}

Reply sheet(const engine::StationSet& set, const Params& params, const engine::Text& stamp,
            std::string_view stations_sha256) {
    // format and lang apart from the point's parameters, and checked as they are.
    Params point;
    Params sheet_params;
    for (const auto& [name, value] : params)
        (is_named(name, "format") || is_named(name, "lang") ? sheet_params : point).emplace(name, value);
    const Given got = one_each(sheet_params, [](std::string_view name) -> std::optional<std::string_view> {
        return is_named(name, "format") ? "format" : "lang";
    });
    std::vector<Problem> problems = got.problems;
    const auto format = got.values.find("format");
    const bool pdf = format != got.values.end() && format->second == "pdf";
    if (format != got.values.end() && !pdf && format->second != "text")
        problems.push_back(parameter_problem("format", "must be text or pdf"));
    const auto lang = got.values.find("lang");
    const outcome::Checked<certificate::Language> language =
        lang == got.values.end() ? certificate::Language::nl : certificate::parse_language(lang->second);
    if (std::holds_alternative<Problem>(language)) problems.push_back(parameter_problem("lang", "must be nl or en"));
    if (!problems.empty()) {
        // With the point's own problems, so that a form can mark every field.
        std::variant<PointQuery, std::vector<Problem>> q = point_query(point);
        if (const auto* more = std::get_if<std::vector<Problem>>(&q))
            problems.insert(problems.end(), more->begin(), more->end());
        return refused(problems);
    }
    return on_point(set, point, [&](const engine::Result& r, const engine::Answers& a) {
        if (r.end == engine::End::complete && pdf) {
            const certificate::Details details{stamp, std::string(stations_sha256),
                                               std::get<certificate::Language>(language)};
            outcome::Checked<std::string> made = certificate::pdf(r, a, details);
            if (const Problem* p = std::get_if<Problem>(&made)) return json_reply(500, p->text);
            return Reply{200, "application/pdf", std::move(std::get<std::string>(made)),
                         "attachment; filename=\"" + certificate_name(a) + "\""};
        }
        if (r.end == engine::End::complete)
            return Reply{200, "text/plain; charset=utf-8", report::sheet(r, a, stamp)};
        // velmora writes no sheet after an early end.
        JsonText j;
        j.open('{').put("error", points::status(r.end));
        put_status(j, r);
        return Reply{422, "application/json", j.close('}').take()};
    });
}

Reply batch_table(const engine::StationSet& set, const Params& params, std::string_view csv) {
    const Given given = one_each(params, [](std::string_view name) {
        return is_crs(name) ? std::optional<std::string_view>("crs") : std::nullopt;
    });
    if (!given.problems.empty()) return refused(given.problems);
    const points::Checked<points::Crs> crs = crs_of(given.values);
    if (const Problem* p = std::get_if<Problem>(&crs)) return refused({*p});
    // The header and at most max_batch_rows rows; refused before any is computed.
    if (count_records(csv, max_batch_rows + 1) > max_batch_rows + 1)
        return json_reply(413, "more than " + std::to_string(max_batch_rows) + " rows");
    std::istringstream in{std::string(csv)};
    std::ostringstream out;
    table::Options options;
    options.crs = std::get<points::Crs>(crs);
    options.jobs = 1;
    options.max_rows = max_batch_rows;
    const outcome::Checked<table::Totals> ran = table::run(in, out, set, options);
    const outcome::Problem* p = std::get_if<outcome::Problem>(&ran);
    if (p == nullptr) return {200, "text/csv; charset=utf-8", std::move(out).str()};
    if (p->subject == "points" || p->subject == "delimiter") return json_reply(400, p->text);
    if (p->subject == "rows") return json_reply(413, p->text);
    return json_reply(500, p->text);
}

const Reply& basemap_lines() {
    static const Reply reply = [] {
        JsonText j;
        j.open('{').open('[', "lines");
        for (const basemap::Line& line : basemap::lines()) {
            // The page styles a line by its kind's name, as basemap.hpp spells it.
            static constexpr const char* kinds[] = {"coast", "land_border", "province_border", "lake_shore"};
            const char* kind = kinds[static_cast<std::size_t>(line.kind)];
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
