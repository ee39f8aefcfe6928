// Parameters to answers by the batch tool's rules, answers to a result by the
// engine, the result to JSON (nlohmann-json escapes every string and writes
// each double as its shortest round-trip text) or to the sheet's bytes.
#include "serve/handlers.hpp"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "batch/batch.hpp"

namespace serve {
namespace {

using nlohmann::json;

// What json::dump does, but for its one call of localeconv(), which is not
// thread-safe (it fills a static struct): that call is made under a lock.
// Station codes are bytes, not always UTF-8: what is not is replaced.
std::string to_text(const json& j) {
    static std::mutex localeconv_lock;
    std::string text;
    std::unique_lock lock(localeconv_lock);
    nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                              json::error_handler_t::replace);
    lock.unlock();
    writer.dump(j, false, false, 0);
    return text;
}

Reply json_reply(int status, const json& j) { return {status, "application/json", to_text(j) + "\n"}; }

Reply bad_parameter(std::string_view name, std::string reason) {
    std::string shown(name.substr(0, 40));
    return json_reply(400, {{"error", shown + ": " + reason}, {"parameter", shown}});
}

// The parameters of a point, by the batch tool's input columns but its row id.
bool is_point_parameter(std::string_view name) {
    return name != "id" && std::find(batch::input_names.begin(), batch::input_names.end(), name) !=
                               batch::input_names.end();
}

std::string_view value_of(const Params& params, batch::Column c) {
    const auto it = params.find(std::string(batch::input_names[static_cast<std::size_t>(c)]));
    return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

// The answers, or the 400 reply for the first parameter that is wrong.
std::variant<engine::Answers, Reply> answers_of(const Params& params) {
    for (auto it = params.begin(); it != params.end(); it = params.upper_bound(it->first)) {
        const std::string& name = it->first;
        if (!is_point_parameter(name)) return bad_parameter(name, "not a parameter");
        if (params.count(name) > 1) return bad_parameter(name, "given more than once");
        if (it->second.size() > max_parameter_bytes)
            return bad_parameter(name, "too long");
    }
    using batch::Column;
    const batch::PointText text{value_of(params, Column::x),        value_of(params, Column::y),
                                value_of(params, Column::h),        value_of(params, Column::sd_h),
                                value_of(params, Column::n),        value_of(params, Column::for_whom),
                                value_of(params, Column::by_whom)};
    batch::Checked<engine::Answers> a = batch::answers_from(text, 0);
    if (const batch::Problem* p = std::get_if<batch::Problem>(&a)) {
        // "column: reason"
        const std::size_t colon = p->text.find(':');
        return json_reply(400, {{"error", p->text}, {"parameter", p->text.substr(0, colon)}});
    }
    return std::get<engine::Answers>(a);
}

std::string code_of(const engine::Result& r, std::int32_t pos) { return std::string(engine::station_code(r, pos)); }

// The batch tool's output row as JSON members, under its column names.
void add_figures(json& j, const engine::Result& r, const engine::Answers& a) {
    const batch::Figures f = batch::figures(r, a);
    j["phi"] = f.phi;
    j["lab"] = f.lab;
    j["h"] = f.h;
    j["sd_h"] = f.sd_h;
    j["n"] = f.n;
    j["support_points"] = f.support_points;
    j["anomaly"] = f.anomaly;
    j["sd_anomaly"] = f.sd_anomaly;
    j["normal_gravity"] = f.normal_gravity;
    j["height_correction"] = f.height_correction;
    j["sd_height"] = f.sd_height;
    j["g"] = f.g;
    j["sd_g"] = f.sd_g;
    j["g_ms2"] = f.g_ms2;
    j["two_sd_ms2"] = f.two_sd_ms2;
    j["nearest_station"] = f.nearest_station;
    j["nearest_distance"] = f.nearest_distance;
}

json window_json(const engine::Result& r) {
    return {{"dp", r.load.dp}, {"dl", r.load.dl}, {"count", r.load.table.ninp}};
}

json gravity_json(const engine::Result& r, const engine::Answers& a) {
    const stations::StationTable& t = r.load.table;
    const auto at = [](std::int32_t pos) { return static_cast<std::size_t>(pos - 1); };
    json j = json::object();
    add_figures(j, r, a);
    j["point"] = {{"grid", r.point.grid}, {"rdx", r.point.rdx}, {"rdy", r.point.rdy}};
    j["window"] = window_json(r);
    json support = json::array();
    for (std::int32_t i = 0; i < r.search.nsup; ++i) {
        const std::int32_t pos = r.search.isup[static_cast<std::size_t>(i)];
        support.push_back({{"station", code_of(r, pos)},
                           {"lat", t.yi[at(pos)]},
                           {"lon", t.xi[at(pos)]},
                           {"anomaly", t.zi[at(pos)]},
                           {"distance_deg", r.search.psup[static_cast<std::size_t>(i)]},
                           {"weight", r.solution.ctmp[static_cast<std::size_t>(i)]}});
    }
    j["support"] = std::move(support);
    if (r.search.nsup > 0) {
        const std::int32_t pos = r.search.imin;
        j["nearest"] = {{"station", code_of(r, pos)},
                        {"lat", t.yi[at(pos)]},
                        {"lon", t.xi[at(pos)]},
                        {"distance_deg", r.search.psimin}};
    } else {
        j["nearest"] = nullptr;
    }
    return j;
}

// Up to 799 stations, one array per column: far cheaper to build and write
// than an object per station.
json stations_json(const engine::Result& r) {
    const stations::StationTable& t = r.load.table;
    const auto n = static_cast<std::size_t>(t.ninp);
    json::array_t codes, lats, lons;
    codes.reserve(n);
    lats.reserve(n);
    lons.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        codes.emplace_back(code_of(r, static_cast<std::int32_t>(i + 1)));
        lats.emplace_back(t.yi[i]);
        lons.emplace_back(t.xi[i]);
    }
    return {{"window", window_json(r)},
            {"stations", {{"station", std::move(codes)}, {"lat", std::move(lats)}, {"lon", std::move(lons)}}}};
}

// Records of a CSV text, as the batch tool reads them.
std::uint64_t count_records(std::string_view csv, std::uint64_t stop_after) {
    std::istringstream in{std::string(csv)};
    batch::CsvReader reader(in);
    batch::CsvRecord record;
    std::uint64_t n = 0;
    while (n <= stop_after && reader.next(record) == batch::CsvReader::Next::record) ++n;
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
        return json_reply(200, gravity_json(r, a));
    });
}

Reply kept_stations(const engine::StationSet& set, const Params& params) {
    return computed(set, params,
                    [](const engine::Result& r, const engine::Answers&) { return json_reply(200, stations_json(r)); });
}

Reply sheet(const engine::StationSet& set, const Params& params, const engine::Text& stamp) {
    return computed(set, params, [&stamp](const engine::Result& r, const engine::Answers& a) {
        return Reply{200, "text/plain; charset=utf-8", engine::sheet(r, a, stamp)};
    });
}

Reply batch_table(const engine::StationSet& set, std::string_view csv) {
    // The header and at most max_batch_rows rows; refused before any is computed.
    if (count_records(csv, max_batch_rows + 1) > max_batch_rows + 1)
        return json_reply(413, {{"error", "more than " + std::to_string(max_batch_rows) + " rows"}});
    std::istringstream in{std::string(csv)};
    std::ostringstream out;
    batch::Options options;
    options.jobs = 1;
    options.max_rows = max_batch_rows;
    const batch::Summary s = batch::run(in, out, set, options);
    switch (s.end) {
        case batch::Summary::End::done: return {200, "text/csv; charset=utf-8", std::move(out).str()};
        case batch::Summary::End::input_failed: return json_reply(400, {{"error", s.message}});
        case batch::Summary::End::too_many_rows: return json_reply(413, {{"error", s.message}});
        case batch::Summary::End::sheets_failed:
        case batch::Summary::End::output_failed: break;
    }
    return json_reply(500, {{"error", s.message}});
}

}  // namespace serve
