// Parameters to answers by the rules of the points layer, answers to a result
// by the engine, the result to JSON (nlohmann-json escapes every string and
// writes each double as its shortest round-trip text) or to the sheet's bytes.
#include "serve/handlers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "points/points.hpp"
#include "report/report.hpp"
#include "table/table.hpp"

namespace serve {
namespace {

using nlohmann::json;

// nlohmann's serializer, one per thread, writing into `text`. Making one calls
// localeconv(), which is not thread-safe (it fills a static struct): that is
// done under a lock, once per thread. Station codes are bytes, not always
// UTF-8: what is not is replaced.
struct Serializer {
    std::string text;
    std::optional<nlohmann::detail::serializer<json>> values;

    Serializer() {
        static std::mutex localeconv_lock;
        const std::lock_guard lock(localeconv_lock);
        values.emplace(nlohmann::detail::output_adapter<char, std::string>(text), ' ', json::error_handler_t::replace);
    }
};

Serializer& thread_serializer() {
    thread_local Serializer s;
    return s;
}

// JSON text written member by member, with no document built: the serializer
// escapes strings, std::to_chars writes numbers (a double as its shortest
// round-trip text; one that is not finite as null, as the serializer does),
// and this the brackets, commas and member names. One at a time on a thread.
class JsonText {
public:
    JsonText() : s_(thread_serializer()) { s_.text.clear(); }

    // Starts an object or array, as a member when `name` is given.
    JsonText& open(char bracket, std::string_view name = {}) {
        if (!name.empty()) key(name);
        else comma();
        s_.text += bracket;
        first_ = true;
        return *this;
    }
    JsonText& close(char bracket) {
        s_.text += bracket;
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
    std::string take() { return s_.text + "\n"; }

private:
    void comma() {
        if (!first_) s_.text += ',';
        first_ = false;
    }
    void value(double v) {
        if (!std::isfinite(v)) {
            s_.text += "null";
            return;
        }
        char digits[32];
        const std::string_view t(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
        s_.text += t;
        // A double reads back as one, -0.0 with its sign, also where a reader
        // takes digits alone for an integer.
        if (t.find_first_of(".e") == std::string_view::npos) s_.text += ".0";
    }
    void value(std::int32_t v) {
        char digits[16];
        s_.text.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    }
    void value(bool v) { s_.text += v ? "true" : "false"; }
    void value(std::nullptr_t) { s_.text += "null"; }
    void value(const std::string& v) {
        // One string value a thread, its buffer reused.
        thread_local json string_value = json::string_t();
        string_value.get_ref<json::string_t&>() = v;
        s_.values->dump(string_value, false, false, 0);
    }
    void key(std::string_view name) {
        comma();
        s_.text += '"';
        s_.text += name;
        s_.text += "\":";
    }

    Serializer& s_;
    bool first_ = true;
};

Reply json_reply(int status, const json& j) {
    Serializer& s = thread_serializer();
    s.text.clear();
    s.values->dump(j, false, false, 0);
    return {status, "application/json", s.text + "\n"};
}

Reply bad_parameter(std::string_view name, std::string reason) {
    std::string shown(name.substr(0, 40));
    return json_reply(400, {{"error", shown + ": " + reason}, {"parameter", shown}});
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
    const points::PointText text{at(Column::x), at(Column::y),        at(Column::h),       at(Column::sd_h),
                                 at(Column::n), at(Column::for_whom), at(Column::by_whom)};
    points::Checked<engine::Answers> a = points::answers_from(text, 0);
    if (const points::Problem* p = std::get_if<points::Problem>(&a)) {
        // "name: reason"
        const std::size_t colon = p->text.find(':');
        return json_reply(400, {{"error", p->text}, {"parameter", p->text.substr(0, colon)}});
    }
    return std::get<engine::Answers>(a);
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
    j.open('{', "window").put("dp", r.load.dp).put("dl", r.load.dl).put("count", r.load.table.ninp).close('}');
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
    if (r.end != engine::End::complete) return json_reply(422, {{"error", engine::message(r.end)}});
    return render(r, answers);
}

}  // namespace

Reply gravity(const engine::StationSet& set, const Params& params) {
    return computed(set, params, [](const engine::Result& r, const engine::Answers& a) {
        return Reply{200, "application/json", gravity_json(r, a)};
    });
}

Reply kept_stations(const engine::StationSet& set, const Params& params) {
    return computed(set, params,
                    [](const engine::Result& r, const engine::Answers&) {
                        return Reply{200, "application/json", stations_json(r)};
                    });
}

Reply sheet(const engine::StationSet& set, const Params& params, const engine::Text& stamp) {
    return computed(set, params, [&stamp](const engine::Result& r, const engine::Answers& a) {
        return Reply{200, "text/plain; charset=utf-8", report::sheet(r, a, stamp)};
    });
}

Reply batch_table(const engine::StationSet& set, std::string_view csv) {
    // The header and at most max_batch_rows rows; refused before any is computed.
    if (count_records(csv, max_batch_rows + 1) > max_batch_rows + 1)
        return json_reply(413, {{"error", "more than " + std::to_string(max_batch_rows) + " rows"}});
    std::istringstream in{std::string(csv)};
    std::ostringstream out;
    table::Options options;
    options.jobs = 1;
    options.max_rows = max_batch_rows;
    const table::Summary s = table::run(in, out, set, options);
    switch (s.end) {
        case table::Summary::End::done: return {200, "text/csv; charset=utf-8", std::move(out).str()};
        case table::Summary::End::input_failed: return json_reply(400, {{"error", s.message}});
        case table::Summary::End::too_many_rows: return json_reply(413, {{"error", s.message}});
        case table::Summary::End::stopped:
        case table::Summary::End::sheets_failed:
        case table::Summary::End::output_failed: break;
    }
    return json_reply(500, {{"error", s.message}});
}

}  // namespace serve
