// velmora-serve over real sockets: a server of this process on a free port of
// the loopback for the endpoints and the limits, and the built program for
// its signals and its access log. Expected values come from the engine, the
// points layer and the batch program run on the same answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <variant>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "points/points.hpp"
#include "report/report.hpp"
#include "serve/handlers.hpp"
#include "serve/language.hpp"
#include "serve/page.hpp"
#include "serve/routes.hpp"
#include "serve/server.hpp"
#include "serve/station_map.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path source(const std::string& relative) { return fs::path(VELMORA_SOURCE_DIR) / relative; }

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

const engine::StationSet& example_set() {
    static const engine::StationSet set = engine::read_station_set(source("examples/velmora3.in").string());
    return set;
}

using namespace std::string_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Answer = http::response<http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a connection of its own, with Beast as the client.
Answer fetch(int port, http::verb method, const std::string& target, const std::string& body = {},
             const Headers& headers = {}) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) req.set(name, value);
    if (method == http::verb::post) {
        req.body() = body;
        req.prepare_payload();
    }
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(method == http::verb::head);
    http::read(socket, buffer, parser);
    return parser.release();
}

// A server of this process on a free port, until destroyed.
class Running {
public:
    explicit Running(const engine::StationSet& set, const serve::Limits& limits = {})
        : Running(limits, [&set](const serve::Request& r) { return serve::respond(set, r); }) {}
    Running(const serve::Limits& limits, serve::Handler handler, serve::Clients clients = {})
        : server_(limits, -1, std::move(handler), std::move(clients), serve::route_of) {
        const auto bound = server_.bind("127.0.0.1", 0);
        port_ = std::holds_alternative<int>(bound) ? std::get<int>(bound) : -1;
        thread_ = std::thread([this] { server_.run(); });
    }
    ~Running() {
        server_.stop();
        thread_.join();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    int port() const { return port_; }
    std::size_t open_connections() const { return server_.open_connections(); }
    Answer get(const std::string& target, const Headers& headers = {}) const {
        return fetch(port_, http::verb::get, target, {}, headers);
    }
    Answer post(const std::string& target, const std::string& body, const Headers& headers) const {
        return fetch(port_, http::verb::post, target, body, headers);
    }

private:
    serve::Server server_;
    int port_ = -1;
    std::thread thread_;
};

Running& example_server() {
    static Running server(example_set());
    return server;
}

// Every byte but the unreserved ones as %XX.
std::string percent_encoded(const std::string& s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string with_query(const std::string& path, const serve::Params& params) {
    std::string target = path;
    char sep = '?';
    for (const auto& [name, value] : params) {
        target += sep + percent_encoded(name) + '=' + percent_encoded(value);
        sep = '&';
    }
    return target;
}

// The answers as query parameters and as the engine takes them.
struct Point {
    std::string x, y, h, sd_h, n, for_whom, by_whom;

    serve::Params params() const {
        return {{"x", x}, {"y", y}, {"h", h}, {"sd_h", sd_h}, {"n", n}, {"for", for_whom}, {"by", by_whom}};
    }
    engine::Answers answers() const {
        engine::Answers a;
        a.rdx = std::stod(x);
        a.rdy = std::stod(y);
        a.hnap = std::stod(h);
        a.sh = std::stod(sd_h);
        a.nsupa = std::stoi(n);
        a.stropd = engine::make_text(for_whom);
        a.strrek = engine::make_text(by_whom);
        return a;
    }
};

int status(const Answer& a) { return static_cast<int>(a.result_int()); }

Answer get(const serve::Params& params, const std::string& path = "/api/gravity") {
    return example_server().get(with_query(path, params));
}

double number(std::string_view text) {
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// The same double, the sign of a zero included.
void expect_same(double expected, const json& got, const std::string& what) {
    ASSERT_TRUE(got.is_number()) << what << ": " << got.dump();
    const double v = got.get<double>();
    EXPECT_EQ(expected, v) << what;
    EXPECT_EQ(std::signbit(expected), std::signbit(v)) << what;
}

// A connected socket that has sent `bytes` and is left open.
int open_connection(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

// What the server sends on `fd` until it closes the connection (at most 20 s); closes `fd`.
std::string read_until_closed(int fd) {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// `request` sent as it is, and the status line of the answer.
std::string exchange(int port, const std::string& request) {
    const int fd = open_connection(port, request);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char c;
    while (!answer.ends_with("\r\n") && ::recv(fd, &c, 1, 0) == 1) answer += c;
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A station record: latitude and longitude in 0.0001 degree (latitude less
// 50 degrees), the anomaly in 0.001 mGal plus 30 mGal, and a code of 7 bytes.
std::string station_line(int iy, int ix, int iz, const std::string& code) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%5d%5d%5d", iy, ix, iz);
    return buf + code + "\n";
}

// A station file of `n` stations on a grid round 52 N 5 E, 0.002 degree apart.
fs::path station_file(const fs::path& dir, int n, const std::string& first_code = "TS00000") {
    std::string text;
    for (int i = 0; i < n; ++i) {
        char code[8];
        std::snprintf(code, sizeof code, "TS%05d", i);
        text += station_line(20000 + (i / 10) * 20, 50000 + (i % 10) * 20, 30000 + i * 7, i == 0 ? first_code : code);
    }
    const fs::path p = dir / "stations.in";
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        for (;;) {
            path_ = fs::temp_directory_path() / ("velmora-serve-test-" + std::to_string(rd()));
            if (fs::create_directory(path_)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// ------------------------------------------------------------ /api/gravity

struct GravityCase {
    const char* name;
    Point point;
};

class Gravity : public testing::TestWithParam<GravityCase> {};

// Every figure of the batch output row under its column name, as the same
// double; the window, the support set, the nearest station and (from
// /api/stations) the stations kept, as the engine has them.
TEST_P(Gravity, GivesTheBatchRowAndTheEnginesTables) {
    const Point& p = GetParam().point;
    const Answer res = get(p.params());
    ASSERT_EQ(200, status(res)) << res.body();
    EXPECT_EQ("application/json", std::string(res["Content-Type"]));
    const json j = json::parse(res.body());

    const engine::Answers a = p.answers();
    const engine::Result r = engine::compute(example_set(), a);
    ASSERT_EQ(engine::End::complete, r.end);
    const auto row = points::output_row("1", r, a);
    // Every column but the id: the status, its code and the figures, named as the answer's readers know them.
    const std::vector<std::string> members = {"status", "status_code", "phi", "lab", "h", "sd_h", "n",
                                              "support_points", "anomaly", "sd_anomaly", "normal_gravity",
                                              "height_correction", "sd_height", "g", "sd_g", "g_ms2", "two_sd_ms2",
                                              "nearest_station", "nearest_distance"};
    ASSERT_EQ(members.size() + 1, row.size());
    for (std::size_t c = 1; c < row.size(); ++c) {
        const std::string& name = members[c - 1];
        ASSERT_TRUE(j.contains(name)) << name;
        if (j[name].is_string()) {
            EXPECT_EQ(row[c], j[name].get<std::string>()) << name;
        } else {
            expect_same(number(row[c]), j[name], name);
        }
    }
    EXPECT_EQ(members.size() + 4, j.size()) << "status, figures, point, window, support, nearest";
    // The sheet's figures, formed as the sheet forms them.
    const geodesy::Synthesis& g = r.gravity.synthesis;
    expect_same(g.zw, j["g"], "g");
    expect_same(g.zw / 100000, j["g_ms2"], "g_ms2");
    expect_same((g.st + g.st) / 100000, j["two_sd_ms2"], "two_sd_ms2");
    expect_same(-(0.3086 * a.hnap), j["height_correction"], "height_correction");

    EXPECT_EQ(r.point.grid, j["point"]["grid"].get<bool>());
    expect_same(r.point.rdx, j["point"]["rdx"], "rdx");
    expect_same(r.point.rdy, j["point"]["rdy"], "rdy");
    expect_same(r.load.dp, j["window"]["dp"], "dp");
    expect_same(r.load.dl, j["window"]["dl"], "dl");
    EXPECT_EQ(r.load.table.ninp, j["window"]["count"].get<int>());

    const stations::StationTable& t = r.load.table;
    const auto at = [](std::int32_t pos) { return static_cast<std::size_t>(pos - 1); };
    const json& support = j["support"];
    ASSERT_EQ(static_cast<std::size_t>(r.search.nsup), support.size());
    for (std::size_t i = 0; i < support.size(); ++i) {
        const std::int32_t pos = r.search.isup[i];
        EXPECT_EQ(engine::station_code(r, pos), support[i]["station"].get<std::string>());
        expect_same(t.yi[at(pos)], support[i]["lat"], "lat");
        expect_same(t.xi[at(pos)], support[i]["lon"], "lon");
        expect_same(t.zi[at(pos)], support[i]["anomaly"], "anomaly");
        expect_same(r.search.psup[i], support[i]["distance_deg"], "distance");
        expect_same(r.solution.ctmp[i], support[i]["weight"], "weight");
    }
    EXPECT_EQ(engine::nearest_code(r), j["nearest"]["station"].get<std::string>());
    expect_same(t.yi[at(r.search.imin)], j["nearest"]["lat"], "nearest lat");
    expect_same(r.search.psimin, j["nearest"]["distance_deg"], "nearest distance");

    const Answer stations = get(p.params(), "/api/stations");
    ASSERT_EQ(200, status(stations)) << stations.body();
    const json k = json::parse(stations.body());
    EXPECT_EQ(j["window"], k["window"]);
    const json& kept = k["stations"];
    ASSERT_EQ(static_cast<std::size_t>(t.ninp), kept["station"].size());
    ASSERT_EQ(static_cast<std::size_t>(t.ninp), kept["lat"].size());
    ASSERT_EQ(static_cast<std::size_t>(t.ninp), kept["lon"].size());
    for (std::int32_t pos = 1; pos <= t.ninp; ++pos) {
        EXPECT_EQ(engine::station_code(r, pos), kept["station"][at(pos)].get<std::string>());
        expect_same(t.yi[at(pos)], kept["lat"][at(pos)], "kept lat");
        expect_same(t.xi[at(pos)], kept["lon"][at(pos)], "kept lon");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Points, Gravity,
    testing::Values(GravityCase{"example_run", {"155000", "463000", "2.5", "0.05", "20", "gemeente", "afdeling"}},
                    // Latitude and longitude: rdx and rdy -1; a height of 0 gives -0.
                    GravityCase{"latitude_longitude_at_nap", {"52.1", "5.2", "0", "0", "1", "", ""}},
                    GravityCase{"most_support_points", {"121000", "487000", "-3.25", "0.1", "50", "a", "b"}}),
    [](const auto& p) { return std::string(p.param.name); });

struct BadCase {
    const char* name;
    serve::Params params;
    const char* parameter;
    const char* error;
};

class BadParameter : public testing::TestWithParam<BadCase> {};

TEST_P(BadParameter, Is400NamingIt) {
    for (const char* path : {"/api/gravity", "/api/stations", "/api/sheet"}) {
        const Answer res = get(GetParam().params, path);
        EXPECT_EQ(400, status(res)) << path;
        const json j = json::parse(res.body());
        EXPECT_EQ(GetParam().parameter, j["parameter"].get<std::string>()) << path;
        EXPECT_EQ(GetParam().error, j["error"].get<std::string>()) << path;
        // An input refused, as in a batch row: the status names it.
        EXPECT_EQ(GetParam().error, j["status"].get<std::string>()) << path;
        EXPECT_EQ(10, j["status_code"].get<int>()) << path;
        EXPECT_EQ(json::array({{{"parameter", GetParam().parameter}, {"error", GetParam().error}}}), j["problems"]) << path;
    }
}

serve::Params with(serve::Params p, const std::string& name, const std::string& value) {
    p.erase(name);
    p.emplace(name, value);
    return p;
}

serve::Params without(serve::Params p, const std::string& name) {
    p.erase(name);
    return p;
}

const serve::Params good = Point{"155000", "463000", "2.5", "0.05", "20", "voor", "door"}.params();

INSTANTIATE_TEST_SUITE_P(
    Cases, BadParameter,
    testing::Values(BadCase{"missing_x", without(good, "x"), "x", "x: missing"},
                    BadCase{"x_not_a_number", with(good, "x", "155000m"), "x", "x: not a number"},
                    BadCase{"decimal_comma", with(good, "h", "2,5"), "h", "h: not a number"},
                    BadCase{"sd_h_infinite", with(good, "sd_h", "inf"), "sd_h", "sd_h: not a finite number"},
                    BadCase{"y_beyond_doubles", with(good, "y", "1e999"), "y", "y: out of range"},
                    BadCase{"n_above_50", with(good, "n", "51"), "n", "n: must be 1 to 50"},
                    BadCase{"n_zero", with(good, "n", "0"), "n", "n: must be 1 to 50"},
                    BadCase{"n_fraction", with(good, "n", "2.5"), "n", "n: not a whole number"},
                    BadCase{"text_with_line_end", with(good, "for", "a\r\nb"), "for", "for: holds a line end"},
                    BadCase{"text_with_a_tab", with(good, "by", "a\tb"), "by", "by: holds a control character"},
                    BadCase{"text_with_nul", with(good, "for", "a\0b"s), "for", "for: holds a control character"},
                    BadCase{"text_not_utf8", with(good, "by", "caf\xe9"), "by", "by: not UTF-8"},
                    BadCase{"text_with_a_surrogate", with(good, "for", "\xed\xa0\x80"), "for", "for: not UTF-8"},
                    BadCase{"unknown_crs", with(good, "crs", "EPSG:3857"), "crs",
                            "crs: unknown 'EPSG:3857' (EPSG:28992, EPSG:4326 or auto)"},
                    BadCase{"crs_given_twice", with(with(good, "crs", "auto"), "CRS", "auto"), "crs",
                            "crs: given more than once"},
                    BadCase{"unknown", with(good, "sdh", "1"), "sdh", "sdh: not a parameter"},
                    BadCase{"batch_row_id", with(good, "id", "p1"), "id", "id: not a parameter"},
                    BadCase{"given_twice", [] {
                                serve::Params p = good;
                                p.emplace("n", "21");
                                return p;
                            }(),
                            "n", "n: given more than once"},
                    BadCase{"given_twice_alike", [] {
                                serve::Params p = good;
                                p.emplace("n", "20");
                                return p;
                            }(),
                            "n", "n: given more than once"},
                    // Names are matched without regard to case, so x and X are one parameter.
                    BadCase{"given_twice_in_two_cases", with(good, "X", "155000"), "x", "x: given more than once"},
                    BadCase{"batch_row_id_in_capitals", with(good, "ID", "p1"), "ID", "ID: not a parameter"},
                    BadCase{"too_long", with(good, "by", std::string(serve::max_parameter_bytes + 1, 'a')), "by",
                            "by: too long"}),
    [](const auto& p) { return std::string(p.param.name); });

// An early end is a 200 with the status: its figures null but the point's
// own h, sd_h and n, no support set; the stations found before it come for
// the map, and the window is null when none was found. There is no sheet.
TEST(EarlyEnd, IsItsStatusWithThePointsOwnInputs) {
    // The North Sea, far beyond 1 degree of any station: the search radius passes 1 degree.
    const Point sea{"54.2", "2.0", "1.5", "0.25", "5", "", ""};
    const engine::Result r = engine::compute(example_set(), sea.answers());
    ASSERT_EQ(engine::End::radius, r.end);
    const Answer res = get(sea.params());
    ASSERT_EQ(200, status(res)) << res.body();
    const json j = json::parse(res.body());
    EXPECT_EQ("rp >>>", j["status"].get<std::string>());
    EXPECT_EQ(points::status_code(engine::End::radius), j["status_code"].get<int>());
    for (const points::Figure& f : points::figures) {
        const std::string name(f.name);
        if (name == "h" || name == "sd_h" || name == "n") continue;
        EXPECT_TRUE(j[name].is_null()) << name << ": " << j[name].dump();
    }
    expect_same(1.5, j["h"], "h");
    expect_same(0.25, j["sd_h"], "sd_h");
    EXPECT_EQ(5, j["n"].get<int>());
    EXPECT_EQ(json::array(), j["support"]);
    EXPECT_TRUE(j["nearest"].is_null());
    EXPECT_EQ(r.load.table.ninp, j["window"]["count"].get<int>());

    const Answer no_sheet = get(sea.params(), "/api/sheet");
    EXPECT_EQ(422, status(no_sheet));
    EXPECT_EQ(json({{"error", "rp >>>"}, {"status", "rp >>>"}, {"status_code", points::status_code(r.end)}}),
              json::parse(no_sheet.body()));

    const Answer found = get(sea.params(), "/api/stations");
    ASSERT_EQ(200, status(found)) << found.body();
    const json k = json::parse(found.body());
    EXPECT_EQ("rp >>>", k["status"].get<std::string>());
    expect_same(r.point.phi, k["point"]["phi"], "phi");
    expect_same(r.point.lab, k["point"]["lab"], "lab");
    EXPECT_EQ(r.load.table.ninp, k["window"]["count"].get<int>());
    EXPECT_EQ(static_cast<std::size_t>(r.load.table.ninp), k["stations"]["station"].size());

    // A station file of 40 stations: the window guard, before any window.
    TempDir dir;
    const engine::StationSet few = engine::read_station_set(station_file(dir.path(), 40).string());
    Running server(few);
    const serve::Params p = {{"x", "52.0"}, {"y", "5.0"}};
    for (const char* path : {"/api/gravity", "/api/stations"}) {
        const Answer ended = server.get(with_query(path, p));
        ASSERT_EQ(200, status(ended)) << path;
        const json e = json::parse(ended.body());
        EXPECT_EQ("te weinig punten in file velmora3.in", e["status"].get<std::string>()) << path;
        EXPECT_EQ(points::status_code(engine::End::too_few), e["status_code"].get<int>()) << path;
        EXPECT_TRUE(e["window"].is_null()) << path;
    }
}

// Several bad values: the first as the error, and each bad one under
// "problems", so that a form can mark every field; a bad crs comes first, as
// it says how x and y are read.
TEST(BadParameters, EachBadValueIsNamed) {
    const Answer res = get(with(with(with(with(good, "x", "1,5"), "n", "99"), "by", "a\x01"), "crs", "rd"));
    ASSERT_EQ(400, status(res));
    const json j = json::parse(res.body());
    EXPECT_EQ("crs", j["parameter"].get<std::string>());
    EXPECT_EQ(json::parse(R"j([{"parameter":"crs","error":"crs: unknown 'rd' (EPSG:28992, EPSG:4326 or auto)"},)j"
                          R"j({"parameter":"x","error":"x: not a number"},{"parameter":"n","error":"n: must be 1 to 50"},)j"
                          R"j({"parameter":"by","error":"by: holds a control character"}])j"),
              j["problems"]);
}

// Every parameter that is unknown, missing or wrong is a problem, not the
// first alone, and each once: a too long x is not also a missing one.
TEST(BadParameters, EveryUnknownOrMissingParameterIsNamed) {
    struct Case {
        serve::Params params;
        const char* problems;
    };
    const Case cases[] = {
        {{{"lon", "5.3"}, {"lat", "52.1"}},
         R"j([{"parameter":"lat","error":"lat: not a parameter"},{"parameter":"lon","error":"lon: not a parameter"},)j"
         R"j({"parameter":"x","error":"x: missing"},{"parameter":"y","error":"y: missing"}])j"},
        {with(with(good, "sdh", "1"), "n", "99"),
         R"j([{"parameter":"sdh","error":"sdh: not a parameter"},{"parameter":"n","error":"n: must be 1 to 50"}])j"},
        {with(good, "x", std::string(serve::max_parameter_bytes + 1, '1')),
         R"j([{"parameter":"x","error":"x: too long"}])j"},
    };
    for (const Case& c : cases) {
        for (const char* path : {"/api/gravity", "/api/sheet"}) {
            const Answer res = get(c.params, path);
            ASSERT_EQ(400, status(res)) << path;
            const json j = json::parse(res.body());
            const json problems = json::parse(c.problems);
            EXPECT_EQ(problems, j["problems"]) << path;
            EXPECT_EQ(problems[0]["parameter"], j["parameter"]) << path;
            EXPECT_EQ(problems[0]["error"], j["error"]) << path;
        }
    }
}

// A station code that is not UTF-8 is sent with U+FFFD in its place, not a
// failed request.
TEST(GravityJson, StationCodesThatAreNotUtf8StayValidJson) {
    TempDir dir;
    const engine::StationSet set = engine::read_station_set(station_file(dir.path(), 100, "\xff\xfe" "ABCDE").string());
    Running server(set);
    const Answer res =
        server.get(with_query("/api/gravity", Point{"52.0", "5.0", "0", "0", "1", "", ""}.params()));
    ASSERT_EQ(200, status(res)) << res.body();
    const json j = json::parse(res.body());
    EXPECT_EQ("0\xEF\xBF\xBD\xEF\xBF\xBD" "ABCDE", j["nearest_station"].get<std::string>());
}

// ------------------------------------------------------------- /api/sheet

TEST(Sheet, IsVelmorasSheetDatedAtTheRequest) {
    const Point p{"155000", "463000", "2.5", "0.05", "20", "<script>alert(1)</script> waterschap",
                  "afdeling landmeten"};
    const engine::Answers a = p.answers();
    const engine::Result r = engine::compute(example_set(), a);
    const engine::Text before = engine::stamp_now();
    const Answer res = get(p.params(), "/api/sheet");
    const engine::Text after = engine::stamp_now();
    ASSERT_EQ(200, status(res));
    EXPECT_EQ("text/plain; charset=utf-8", std::string(res["Content-Type"]));
    EXPECT_EQ("nosniff", std::string(res["X-Content-Type-Options"]));
    const std::string at_before = report::sheet(r, a, before);
    const std::string at_after = report::sheet(r, a, after);
    EXPECT_TRUE(res.body() == at_before || res.body() == at_after) << res.body();
    EXPECT_EQ(2616u, res.body().size());
}

// The status and the figures of the points layer are the first members of
// the answer, as the columns of a batch row, in their order, each of its kind: a double with a point or an exponent, a
// count as an integer, a code as a string.
TEST(GravityJson, MembersFollowTheTableOfFigures) {
    const Answer res = get(good);
    ASSERT_EQ(200, status(res)) << res.body();
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(res.body());
    auto member = j.items().begin();
    EXPECT_EQ("status", member.key());
    EXPECT_EQ("status_code", (++member).key());
    ++member;
    for (const points::Figure& f : points::figures) {
        ASSERT_NE(member, j.items().end());
        EXPECT_EQ(f.name, member.key());
        const points::Value kind = f.of(engine::Result{}, engine::Answers{});
        const nlohmann::ordered_json& v = member.value();
        const bool right_kind = std::holds_alternative<double>(kind)         ? v.is_number_float()
                                : std::holds_alternative<std::int32_t>(kind) ? v.is_number_integer()
                                                                             : v.is_string();
        EXPECT_TRUE(right_kind) << f.name << ": " << v.dump();
        ++member;
    }
    EXPECT_EQ("point", member.key());
}

// ------------------------------------------------------------- /api/batch

// The output of the program velmora-batch for `csv`, run on the example stations.
std::string batch_program_output(const std::string& csv, const std::string& options = "") {
    TempDir dir;
    const fs::path in = dir.path() / "points.csv", out = dir.path() / "out.csv";
    std::ofstream(in, std::ios::binary) << csv;
    const std::string command = std::string(VELMORA_BATCH_EXE) + " --stations '" +
                                source("examples/velmora3.in").string() + "' " + options + " -o '" + out.string() + "' '" +
                                in.string() + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    return read_file(out);
}

TEST(Batch, GivesWhatVelmoraBatchWrites) {
    // Complete rows, a row velmora ends early, rows the checks refuse, quoting.
    const std::string csv =
        "id,x,y,h,sd_h,n,for,by\n"
        "a,155000,463000,2.5,0.05,20,gemeente,afdeling\n"
        "b,52.1,5.2,0,0,1,,\n"
        "c,54.2,2.0,0,0,5,,\n"
        "d,155000,463000,2.5,0.05,51,,\n"
        "e,abc,463000,2.5,0.05,20,,\n"
        "a,121000,487000,1,0.1,5,\"met, komma\",\"\"\"aanhalingstekens\"\"\"\n"
        "f,121000,487000,-3.25,0.1,50,x,y\n";
    const Answer res = example_server().post("/api/batch", csv, {{"Content-Type", "text/csv"}});
    ASSERT_EQ(200, status(res)) << res.body();
    EXPECT_EQ("text/csv; charset=utf-8", std::string(res["Content-Type"]));
    EXPECT_EQ(batch_program_output(csv), res.body());
}

// The body is the table whatever its Content-Type says: curl --data-binary
// and Python's urllib label it a form. A form upload (multipart/form-data)
// gives its one file part.
TEST(Batch, TakesATablePostedAsAFormOrUploaded) {
    std::string csv = "x,y,h,sd_h,n,for,by\n";
    for (int i = 0; i < 200; ++i)
        csv += std::to_string(130000 + i * 300) + ",470000,1.25,0.05,20,waterschap,afdeling landmeten\n";
    // Texts the points layer refuses, in an uploaded table as in a query.
    csv += "130000,470000,1,0,5,caf\xe9,\n130000,470000,1,0,5,,\"a\x7f\"\n";
    ASSERT_GT(csv.size(), 8192u) << "above the form limit of some servers";
    const std::string expected = batch_program_output(csv);
    EXPECT_NE(std::string::npos, expected.find("\n201,for: not UTF-8,10,")) << expected;
    EXPECT_NE(std::string::npos, expected.find("\n202,by: holds a control character,10,")) << expected;

    const Answer form = example_server().post("/api/batch", csv, {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(200, status(form)) << form.body();
    EXPECT_EQ(expected, form.body());

    const std::string boundary = "----velmora7MA4YWxkTrZu0gW";
    const std::string upload = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nnot a table\r\n--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"points\"; filename=\"points.csv\"\r\n"
                               "Content-Type: text/csv\r\n\r\n" + csv + "\r\n--" + boundary + "--\r\n";
    const Answer uploaded =
        example_server().post("/api/batch", upload, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    ASSERT_EQ(200, status(uploaded)) << uploaded.body();
    EXPECT_EQ(expected, uploaded.body());

    const std::string no_file = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + csv +
                                "\r\n--" + boundary + "--\r\n";
    const Answer refused =
        example_server().post("/api/batch", no_file, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    EXPECT_EQ(400, status(refused));
    EXPECT_EQ("a form upload needs one file", json::parse(refused.body())["error"].get<std::string>());

    // Without its closing delimiter the upload may be cut short: refused, not computed.
    const std::string unclosed = upload.substr(0, upload.rfind("--" + boundary + "--"));
    const Answer cut =
        example_server().post("/api/batch", unclosed, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    EXPECT_EQ(400, status(cut));
    EXPECT_EQ("a form upload must end with its closing boundary", json::parse(cut.body())["error"].get<std::string>());
}

// A form upload of `fields` empty parts without headers and, when `file`,
// one small file, in that order, closed by its delimiter.
std::string form_with_parts(std::size_t fields, bool file, const std::string& boundary) {
    std::string body;
    for (std::size_t i = 0; i < fields; ++i) body += "--" + boundary + "\r\n\r\n\r\n";
    if (file)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"p\"; filename=\"p.csv\"\r\n\r\n"
                "x,y\n150000,460000\n\r\n";
    return body + "--" + boundary + "--\r\n";
}

// At most 32 parts: a file among 31 fields is taken as before, one more part
// (of any kind) is 413 with the service's JSON error, before GMime builds any.
TEST(Batch, AFormUploadHasAtMost32Parts) {
    const std::string boundary = "velmoraP";
    const std::string headers = "multipart/form-data; boundary=" + boundary;
    const std::string expected = batch_program_output("x,y\n150000,460000\n");
    const struct {
        std::size_t fields;
        bool file;
        int status;
    } cases[] = {{0, true, 200}, {31, true, 200}, {32, true, 413}, {33, false, 413}, {70'000, false, 413}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fields) + " fields");
        const Answer a = example_server().post("/api/batch", form_with_parts(c.fields, c.file, boundary),
                                               {{"Content-Type", headers}});
        ASSERT_EQ(c.status, status(a)) << a.body();
        if (c.status == 200) EXPECT_EQ(expected, a.body());
        else EXPECT_EQ("a form upload has at most 32 parts", json::parse(a.body())["error"].get<std::string>());
    }
}

// ------------------------------------------------------------ crs, defaults

// Under EPSG:4326 x is the longitude: (lon, lat) there is (lat, lon) under
// auto, the same doubles in the JSON and in the CSV, which is velmora-batch's
// with the same --crs; under EPSG:28992 values auto would read as degrees are
// RD metres.
TEST(Crs, EachReadingGivesVelmorasDoubles) {
    const struct {
        const char* crs;
        const char* x;
        const char* y;
        const char* auto_x;  // the same point under auto, or none
        const char* auto_y;
    } cases[] = {
        {"EPSG:4326", "5.3", "52.1", "52.1", "5.3"},
        {"epsg:4326", "5.2", "52.1", "52.1", "5.2"},
        {"EPSG:28992", "155000", "463000", "155000", "463000"},
        {"Auto", "52.1", "5.3", "52.1", "5.3"},
        {"EPSG:28992", "52.1", "5.3", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const serve::Params params = {{"x", c.x}, {"y", c.y}, {"h", "2.5"}, {"n", "7"}, {"crs", c.crs}};
        const Answer res = get(params);
        ASSERT_EQ(200, status(res)) << c.crs << " " << c.x << "," << c.y << ": " << res.body();
        const json j = json::parse(res.body());
        const std::string csv = std::string("x,y,h,n\n") + c.x + "," + c.y + ",2.5,7\n";
        const Answer posted = example_server().post(with_query("/api/batch", {{"crs", c.crs}}), csv, {{"Content-Type", "text/csv"}});
        ASSERT_EQ(200, status(posted)) << posted.body();
        EXPECT_EQ(batch_program_output(csv, std::string("--crs ") + c.crs), posted.body()) << c.crs;
        // The CSV row's g is the JSON's double.
        const std::string& out = posted.body();
        const std::size_t header_end = out.find('\n');
        std::istringstream row(out.substr(header_end + 1, out.find('\n', header_end + 1) - header_end - 1));
        std::vector<std::string> fields;
        for (std::string f; std::getline(row, f, ',');) fields.push_back(f);
        const auto g = static_cast<std::size_t>(
            std::find(points::column_names.begin(), points::column_names.end(), "g") - points::column_names.begin());
        ASSERT_LT(g, fields.size()) << out;
        if (j["g"].is_null()) {
            EXPECT_EQ("", fields[g]) << c.crs;
        } else {
            expect_same(number(fields[g]), j["g"], c.crs);
        }
        if (c.auto_x == nullptr) {
            EXPECT_TRUE(j["point"]["grid"].get<bool>()) << c.crs;
            expect_same(52.1, j["point"]["rdx"], "rdx");
            continue;
        }
        const serve::Params as_auto = {{"x", c.auto_x}, {"y", c.auto_y}, {"h", "2.5"}, {"n", "7"}};
        EXPECT_EQ(get(as_auto).body(), res.body()) << c.crs;
        const std::string auto_csv = std::string("x,y,h,n\n") + c.auto_x + "," + c.auto_y + ",2.5,7\n";
        EXPECT_EQ(batch_program_output(auto_csv), posted.body()) << c.crs;
    }
    // The batch endpoint takes crs alone, once.
    for (const auto& [target, parameter] : std::vector<std::pair<std::string, std::string>>{
             {"/api/batch?crs=WGS84", "crs"}, {"/api/batch?x=1", "x"}, {"/api/batch?crs=auto&CRS=auto", "crs"}}) {
        const Answer bad = example_server().post(target, "x,y\n155000,463000\n", {{"Content-Type", "text/csv"}});
        EXPECT_EQ(400, status(bad)) << target;
        EXPECT_EQ(parameter, json::parse(bad.body())["parameter"].get<std::string>()) << target;
    }
}

// h, sd_h and n left out are the shared defaults in every endpoint: 0 m,
// 0 m and 25 points; given empty ("h=") they are missing, as an empty cell
// of velmora-batch's table is.
TEST(Defaults, LeftOutIsTheDefaultEmptyIsMissing) {
    const serve::Params full = {{"x", "155000"}, {"y", "463000"}, {"h", "0"}, {"sd_h", "0"}, {"n", "25"}};
    const serve::Params left_out = {{"x", "155000"}, {"y", "463000"}};
    for (const char* path : {"/api/gravity", "/api/stations"}) {
        const Answer expected = get(full, path);
        ASSERT_EQ(200, status(expected)) << path;
        EXPECT_EQ(expected.body(), get(left_out, path).body()) << path;
    }
    const struct {
        const char* name;
        serve::Params params;
        std::variant<std::array<double, 3>, const char*> want;  // h, sd_h, n; or the problem
    } rule[] = {
        {"h left out", without(good, "h"), std::array<double, 3>{0, 0.05, 20}},
        {"h empty", with(good, "h", ""), "h: missing"},
        {"h given", good, std::array<double, 3>{2.5, 0.05, 20}},
        {"sd_h left out", without(good, "sd_h"), std::array<double, 3>{2.5, 0, 20}},
        {"sd_h blank", with(good, "sd_h", " "), "sd_h: missing"},
        {"n left out", without(good, "n"), std::array<double, 3>{2.5, 0.05, 25}},
        {"n empty", with(good, "n", ""), "n: missing"},
    };
    for (const auto& c : rule) {
        SCOPED_TRACE(c.name);
        const Answer a = get(c.params);
        const json j = json::parse(a.body());
        if (const auto* want = std::get_if<std::array<double, 3>>(&c.want)) {
            ASSERT_EQ(200, status(a));
            EXPECT_EQ((*want)[0], j["h"].get<double>());
            EXPECT_EQ((*want)[1], j["sd_h"].get<double>());
            EXPECT_EQ((*want)[2], j["n"].get<int>());
        } else {
            EXPECT_EQ(400, status(a));
            EXPECT_EQ(std::get<const char*>(c.want), j["error"].get<std::string>());
            EXPECT_EQ(10, j["status_code"].get<int>());
        }
    }
    const json j = json::parse(get(left_out).body());
    EXPECT_EQ(25, j["n"].get<int>());
    EXPECT_EQ(25, j["support_points"].get<int>());
    const Answer sheet = get(left_out, "/api/sheet");
    EXPECT_EQ(200, status(sheet));
    const std::string csv = "x,y\n155000,463000\n";
    EXPECT_EQ(batch_program_output(csv), example_server().post("/api/batch", csv, {{"Content-Type", "text/csv"}}).body());
}

TEST(Batch, RefusesABadHeaderAndMoreThanTenThousandRows) {
    const Answer bad = example_server().post("/api/batch", "x,y,sd_g\n1,2,3\n", {{"Content-Type", "text/csv"}});
    EXPECT_EQ(400, status(bad));
    EXPECT_NE(std::string::npos, json::parse(bad.body())["error"].get<std::string>().find("sd_g"));
    const Answer spreadsheet = example_server().post("/api/batch", "id;x;y\np;1,5;2\n", {{"Content-Type", "text/csv"}});
    EXPECT_EQ(400, status(spreadsheet));
    EXPECT_EQ("header: 'id;x;y' holds ';' but the fields are separated by ','",
              json::parse(spreadsheet.body())["error"].get<std::string>());

    std::string csv = "x,y,h,sd_h,n\n";
    for (std::uint64_t i = 0; i <= serve::max_batch_rows; ++i) csv += "155000,463000,1,0,5\n";
    const Clock::time_point t0 = Clock::now();
    const Answer many = example_server().post("/api/batch", csv, {{"Content-Type", "text/csv"}});
    EXPECT_EQ(413, status(many));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << "refused before computing";
}

// One rule for the names in both front ends: the same spellings as query
// parameters, as the header of a posted table and as the header of
// velmora-batch's input give what the lower-case names give, and two
// spellings of one name are one name given twice.
TEST(ParameterNames, AnyCaseInBothFrontEnds) {
    const std::vector<std::string> values = {"155000", "463000", "2.5", "0.05", "20", "voor", "door"};
    const std::vector<std::vector<std::string>> spellings = {{"x", "y", "h", "sd_h", "n", "for", "by"},
                                                             {"X", "Y", "H", "SD_H", "N", "FOR", "BY"},
                                                             {"x", "Y", "h", "Sd_H", "n", "For", "bY"}};
    std::string first_json, first_csv;
    for (const std::vector<std::string>& names : spellings) {
        serve::Params params;
        std::string header, row;
        for (std::size_t i = 0; i < names.size(); ++i) {
            params.emplace(names[i], values[i]);
            header += (i == 0 ? "" : ",") + names[i];
            row += (i == 0 ? "" : ",") + values[i];
        }
        const Answer res = get(params);
        ASSERT_EQ(200, status(res)) << header << ": " << res.body();
        const std::string csv = header + "\n" + row + "\n";
        const Answer posted = example_server().post("/api/batch", csv, {{"Content-Type", "text/csv"}});
        ASSERT_EQ(200, status(posted)) << header << ": " << posted.body();
        EXPECT_EQ(batch_program_output(csv), posted.body()) << header;
        if (first_json.empty()) {
            first_json = res.body();
            first_csv = posted.body();
            EXPECT_NE(std::string::npos, first_csv.find("\n1,ok,")) << first_csv;
        }
        EXPECT_EQ(first_json, res.body()) << header;
        EXPECT_EQ(first_csv, posted.body()) << header;
    }
    const Answer twice =
        example_server().post("/api/batch", "x,y,h,sd_h,n,X\n1,2,3,4,5,6\n", {{"Content-Type", "text/csv"}});
    EXPECT_EQ(400, status(twice));
    EXPECT_EQ("column x is given twice", json::parse(twice.body())["error"].get<std::string>());
}

// -------------------------------------------------------- page and headers

TEST(Page, FilesComeFromMemoryWithThePolicy) {
    for (const serve::PageFile& f : serve::page_files()) {
        const Answer res = example_server().get(std::string(f.path));
        EXPECT_EQ(200, status(res)) << f.path;
        EXPECT_EQ(f.type, std::string(res["Content-Type"])) << f.path;
        // The page itself is served with its texts put in, Dutch when nothing asks.
        if (f.path == "/") EXPECT_EQ(std::get<std::string>(serve::page_in(serve::Language::nl)), res.body());
        else EXPECT_EQ(f.body, res.body()) << f.path;
        EXPECT_EQ(serve::content_security_policy, std::string(res["Content-Security-Policy"])) << f.path;
    }
    const std::string policy = serve::content_security_policy;
    EXPECT_NE(std::string::npos, policy.find("script-src 'self';"));
    EXPECT_EQ(std::string::npos, policy.find("unsafe"));
    const Answer health = example_server().get("/healthz");
    EXPECT_EQ("ok\n", health.body());
    for (const char* path : {"/index.html", "/page/app.js", "/../examples/velmora3.in", "/api"}) {
        const Answer res = example_server().get(path);
        EXPECT_EQ(404, status(res)) << path;
    }
}

// A byte range applies to a page file's 200 answer alone, never to an error.
TEST(Page, OneRangeOfAPageFile) {
    const serve::PageFile& icon = serve::page_files().back();
    ASSERT_EQ("/favicon.svg", icon.path);
    const std::string size = std::to_string(icon.body.size());
    const struct {
        const char* range;
        int status;
        std::string body, content_range;
    } cases[] = {
        {"bytes=0-3", 206, std::string(icon.body.substr(0, 4)), "bytes 0-3/" + size},
        {"bytes=-5", 206, std::string(icon.body.substr(icon.body.size() - 5)),
         "bytes " + std::to_string(icon.body.size() - 5) + "-" + std::to_string(icon.body.size() - 1) + "/" + size},
        {"bytes=10-", 206, std::string(icon.body.substr(10)),
         "bytes 10-" + std::to_string(icon.body.size() - 1) + "/" + size},
        {"bytes=99999-", 416, "", "bytes */" + size},
        {"lines=1-2", 200, std::string(icon.body), ""},
    };
    for (const auto& c : cases) {
        const Answer res = example_server().get("/favicon.svg", {{"Range", c.range}});
        EXPECT_EQ(c.status, status(res)) << c.range;
        if (c.status != 416) {
            EXPECT_EQ(c.body, res.body()) << c.range;
        }
        EXPECT_EQ(c.content_range, std::string(res["Content-Range"])) << c.range;
    }
    const Answer missing = example_server().get("/nothing-here", {{"Range", "bytes=0-3"}});
    EXPECT_EQ(404, status(missing));
    EXPECT_EQ("{\"error\":\"not found\"}\n", missing.body());
}

// Compressing costs far more than computing: no reply is compressed, what
// ever the client accepts.
TEST(Page, RepliesAreNeverCompressed) {
    const Headers accepts{{"Accept-Encoding", "gzip, deflate, br"}};
    for (const std::string path : {"/", "/app.js", "/api/gravity?x=155000&y=463000&h=1&sd_h=0&n=20"}) {
        const Answer res = example_server().get(path, accepts);
        EXPECT_EQ(200, status(res)) << path;
        EXPECT_FALSE((res.count("Content-Encoding") > 0)) << path;
        EXPECT_EQ(std::string(res["Content-Length"]), std::to_string(res.body().size())) << path;
    }
}

// The page's number of points is the one the other front ends take when none
// is given, 25.
TEST(Page, TakesTheSharedDefaultNumberOfPoints) {
    const Answer res = example_server().get("/");
    ASSERT_EQ(200, status(res));
    EXPECT_TRUE(std::regex_search(res.body(), std::regex(R"(<input id="n" [^>]*value="25")"))) << res.body();
    EXPECT_EQ(std::string::npos, res.body().find("@default_n@"));
}

// The policy forbids inline script, so the page must have none (its one
// inline element is the table of texts, data that never runs); and the
// script builds its DOM from text, never from markup.
TEST(Page, HasNoInlineScriptAndParsesNoMarkup) {
    const std::string html = std::get<std::string>(serve::page_in(serve::Language::en));
    std::string script;
    for (const serve::PageFile& f : serve::page_files())
        if (f.path == "/app.js") script = f.body;
    ASSERT_FALSE(script.empty());
    const std::regex data_block(R"(<script id="texts" type="application/json">[^<]*</script>)");
    EXPECT_EQ(1, std::distance(std::sregex_iterator(html.begin(), html.end(), data_block), std::sregex_iterator()));
    EXPECT_FALSE(std::regex_search(html, std::regex("<script(?![^>]*\\s(src=|type=\"application/json\"))", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(html, std::regex("<script(?![^>]*\\stype=\"application/json\")[^>]*>[^<]", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(html, std::regex("\\son[a-z]+\\s*=", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(html, std::regex("style\\s*=", std::regex::icase)));
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("})
        EXPECT_EQ(std::string::npos, script.find(sink)) << sink;
}

// lang= decides; without it Accept-Language, read with its weights; Dutch
// when neither says.
TEST(Language, ChosenByLangOrAcceptLanguage) {
    using serve::Language;
    const struct {
        const char* lang;
        const char* accept_language;
        Language language;
        bool by_header;
    } cases[] = {
        {"", "", Language::nl, true},
        {"en", "", Language::en, false},
        {"EN", "nl", Language::en, false},
        {"nl", "en", Language::nl, false},
        {"de", "en", Language::en, true},  // an unknown lang= counts as none
        {"", "en", Language::en, true},
        {"", "en-GB", Language::en, true},
        {"", "en-US,en;q=0.9", Language::en, true},
        {"", "nl-BE, en;q=0.5", Language::nl, true},
        {"", "de-DE,de;q=0.9,en;q=0.8,nl;q=0.7", Language::en, true},
        {"", "de-DE,de;q=0.9,nl;q=0.8,en;q=0.7", Language::nl, true},
        {"", "fr, de", Language::nl, true},  // neither acceptable
        {"", "en;q=0", Language::nl, true},
        {"", "*", Language::nl, true},  // both alike: the default
        {"", "nl;q=0, *;q=0.3", Language::en, true},
        {"", "en, nl", Language::en, true},  // equal weights: the first named
        {"", "nl, en", Language::nl, true},
        {"", "nl;q=0.5, en;q=0.500", Language::nl, true},
        {"", "en ; q=0.8 , nl ; q=0.7", Language::en, true},  // blanks round ";" and ","
        {"", "EN;Q=1.0", Language::en, true},
        {"", "nl;q=0.9, en;q=1.5", Language::nl, true},  // no such weight: passed over
        {"", "nl;q=0.9, en;q=0.1234", Language::nl, true},
        {"", "nl;q=0.9, en;level=1", Language::nl, true},
        {"", "nl;q=0.9, en_GB", Language::nl, true},
        {"", "nl;q=0.9, englishman", Language::nl, true},  // a subtag has at most 8 letters
        {"", ",, en ,", Language::en, true},  // empty list members
        {"", "en-", Language::nl, true},
    };
    for (const auto& c : cases) {
        const serve::LanguageChoice got = serve::choose_language(c.lang, c.accept_language);
        EXPECT_EQ(c.language, got.language) << c.lang << " | " << c.accept_language;
        EXPECT_EQ(c.by_header, got.by_header) << c.lang << " | " << c.accept_language;
    }
}

// The page's language and its Vary header, over HTTP; the header's fields of
// one name read as one list.
TEST(Page, InTheLanguageAskedForVaryingWithTheHeaderItWasChosenBy) {
    const struct {
        const char* target;
        Headers headers;
        const char* html_lang;
        const char* vary;
    } cases[] = {
        {"/", {}, "nl", "Accept-Language"},
        {"/", {{"Accept-Language", "en-GB,en;q=0.9"}}, "en", "Accept-Language"},
        {"/?lang=en", {{"Accept-Language", "nl"}}, "en", ""},
        {"/?lang=nl", {{"Accept-Language", "en"}}, "nl", ""},
        {"/?lang=xx", {{"Accept-Language", "en"}}, "en", "Accept-Language"},
    };
    for (const auto& c : cases) {
        const Answer res = example_server().get(c.target, c.headers);
        ASSERT_EQ(200, status(res)) << c.target;
        EXPECT_NE(std::string::npos, res.body().find("<html lang=\""s + c.html_lang + "\">")) << c.target;
        EXPECT_EQ(c.vary, std::string(res["Vary"])) << c.target;
    }
    // Two Accept-Language fields: English's weight is in the second.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(example_server().port())});
    http::request<http::string_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    req.insert(http::field::accept_language, "nl;q=0.2");
    req.insert(http::field::accept_language, "en;q=0.8");
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    Answer two;
    http::read(socket, buffer, two);
    const std::string answer = two.body();
    EXPECT_NE(std::string::npos, answer.find("<html lang=\"en\">"));
}

// Member names of a table of texts, those of nested tables as "outer.inner".
std::vector<std::string> text_names(const json& table, const std::string& prefix = "") {
    std::vector<std::string> names;
    for (const auto& [name, value] : table.items()) {
        if (value.is_object()) {
            for (const std::string& inner : text_names(value, prefix + name + ".")) names.push_back(inner);
        } else {
            EXPECT_TRUE(value.is_string()) << prefix + name;
            names.push_back(prefix + name);
        }
    }
    return names;
}

// Both languages have every text; the page is filled with them, escaped, and
// the table the script reads cannot end its element.
TEST(Page, EveryTextInBothLanguagesFilledInEscaped) {
    std::string nl, en;
    for (const serve::PageFile& f : serve::page_files()) {
        if (f.path == "/texts-nl.json") nl = f.body;
        if (f.path == "/texts-en.json") en = f.body;
    }
    EXPECT_EQ(text_names(json::parse(nl)), text_names(json::parse(en)));
    for (const serve::Language l : {serve::Language::nl, serve::Language::en}) {
        const auto& page = serve::page_in(l);
        ASSERT_TRUE(std::holds_alternative<std::string>(page)) << std::get<outcome::Problem>(page).text;
        EXPECT_EQ(std::string::npos, std::get<std::string>(page).find("{{"));
    }
    const std::string table = R"({"a": "R&D <b>\"x\"</b> 'y'", "b": "</script>"})";
    const outcome::Checked<std::string> filled =
        serve::filled_page("<p title=\"{{a}}\">{{a}}</p>{{lang}}<script>{{texts}}</script>", table, serve::Language::en);
    EXPECT_EQ("<p title=\"R&amp;D &lt;b&gt;&quot;x&quot;&lt;/b&gt; &#39;y&#39;\">R&amp;D &lt;b&gt;&quot;x&quot;&lt;/b&gt; "
              "&#39;y&#39;</p>en<script>{\"a\":\"R&D \\u003cb>\\\"x\\\"\\u003c/b> 'y'\",\"b\":\"\\u003c/script>\"}</script>",
              std::get<std::string>(filled));
    const outcome::Checked<std::string> lacking = serve::filled_page("<p>{{c}}</p>", table, serve::Language::nl);
    ASSERT_TRUE(std::holds_alternative<outcome::Problem>(lacking));
    EXPECT_EQ("no text c", std::get<outcome::Problem>(lacking).text);
    EXPECT_EQ("texts-nl.json", std::get<outcome::Problem>(lacking).subject);
}

// The stations of the file for the map of the whole area, one a square:
// squares worked out by hand for four stations (latitude rows of thin_km /
// 111.19 degrees, longitude cells widened by the cosine of the row's middle).
TEST(StationMap, OneStationASquareFirstInTheFile) {
    const fs::path file = fs::temp_directory_path() / ("velmora-station-map-" + std::to_string(::getpid()) + ".in");
    {
        std::ofstream out(file, std::ios::binary);
        out << "200005000030000ST00001\n"   // 52.0000 N 5.0000 E
               "200105001030000ST00002\n"   // 52.0010 N 5.0010 E: 0.13 km from the first
               "202005000030000ST00003\n"   // 52.0200 N: 2.2 km north
               "200005020030000ST00004\n";  // 5.0200 E: 1.4 km east
    }
    const engine::StationSet set = engine::read_station_set(file.string());
    fs::remove(file);
    const struct {
        const char* query;
        std::vector<std::string> kept;
    } cases[] = {
        {"", {"0ST00001", "0ST00002", "0ST00003", "0ST00004"}},
        {"thin_km=0", {"0ST00001", "0ST00002", "0ST00003", "0ST00004"}},
        {"thin_km=1", {"0ST00001", "0ST00003", "0ST00004"}},  // rows 5781, 5781, 5784, 5781; cells 342, 342, 342, 343
        {"thin_km=5", {"0ST00001"}},                          // row 1156, cell 68 for all four
    };
    for (const auto& c : cases) {
        serve::Params params;
        if (*c.query != '\0') params.emplace("thin_km", std::string(c.query).substr(8));
        const serve::Reply reply = serve::station_map(set, params);
        ASSERT_EQ(200, reply.status) << c.query;
        const json body = json::parse(reply.body);
        EXPECT_EQ(4, body["stations_in_file"].get<int>());
        EXPECT_EQ(c.kept, body["stations"]["station"].get<std::vector<std::string>>()) << c.query;
        EXPECT_EQ(c.kept.size(), body["stations"]["lat"].size());
        EXPECT_EQ(c.kept.size(), body["stations"]["lon"].size());
    }
    const json first = json::parse(serve::station_map(set, {}).body)["stations"];
    EXPECT_EQ(52.001, first["lat"][1].get<double>());
    EXPECT_EQ(5.001, first["lon"][1].get<double>());
}

TEST(StationMap, RefusesWhatItDoesNotTake) {
    const struct {
        const char* target;
        const char* error;
    } cases[] = {
        {"/api/station-map?thin_km=-1", "thin_km: must be a number from 0 to 100"},
        {"/api/station-map?thin_km=101", "thin_km: must be a number from 0 to 100"},
        {"/api/station-map?thin_km=2km", "thin_km: must be a number from 0 to 100"},
        {"/api/station-map?thin_km=", "thin_km: must be a number from 0 to 100"},
        {"/api/station-map?thin_km=1&thin_km=2", "thin_km: given more than once"},
        {"/api/station-map?x=155000", "x: not a parameter"},
    };
    for (const auto& c : cases) {
        const Answer res = example_server().get(c.target);
        EXPECT_EQ(400, status(res)) << c.target;
        EXPECT_EQ(c.error, json::parse(res.body())["error"].get<std::string>()) << c.target;
    }
    const Answer all = example_server().get("/api/station-map");
    ASSERT_EQ(200, status(all));
    // Every line of the example file is a station.
    std::ifstream in(source("examples/velmora3.in"));
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    EXPECT_EQ(lines, json::parse(all.body())["stations"]["station"].size());
}

// ----------------------------------------------------------------- limits

// A connected socket from `from` (a loopback address) that has sent `bytes`.
int open_connection_from(const char* from, int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    return fd;
}

// Whether the server has neither answered on `fd` nor closed it.
bool still_waiting(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void send_all(int fd, const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

// Connections that have sent part of a head cost no computing thread: with
// two threads and 50 such connections trickling, a normal request is
// answered while every one of them still waits; each is answered once it
// has sent its head.
TEST(Limits, SlowClientsHoldNoThread) {
    serve::Limits limits;
    limits.threads = 2;
    limits.per_peer = 0;
    Running server(example_set(), limits);
    std::vector<int> slow;
    for (int i = 0; i < 50; ++i) slow.push_back(open_connection(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n"));
    while (server.open_connections() < slow.size()) std::this_thread::yield();
    for (const int fd : slow) send_all(fd, "X");

    const Answer normal = server.get(with_query("/api/gravity", good));
    EXPECT_EQ(200, status(normal));
    for (const int fd : slow) EXPECT_TRUE(still_waiting(fd));

    for (const int fd : slow) send_all(fd, "-Slow: 1\r\nConnection: close\r\n\r\n");
    for (const int fd : slow) EXPECT_EQ("HTTP/1.1 200 OK", status_line(read_until_closed(fd)));
}

// A request that has not arrived in full within the read time is answered
// 408 and its connection closed.
TEST(Limits, ARequestMustArriveInTime) {
    serve::Limits limits;
    limits.read_time = std::chrono::milliseconds(300);
    Running server(example_set(), limits);
    for (const char* part : {"GET /healthz HTTP/1.1\r\nHost: x\r\n",
                             "POST /api/batch HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx,y"}) {
        const std::string answer = read_until_closed(open_connection(server.port(), part));
        EXPECT_EQ("HTTP/1.1 408 Request Timeout", status_line(answer)) << part;
    }
}

// A connection beyond the cap of its address is closed at once, without an
// answer; another address still gets in, and the connections within the cap
// are served.
TEST(Limits, PerPeerCap) {
    serve::Limits limits;
    limits.per_peer = 3;
    Running server(example_set(), limits);
    std::vector<int> within;
    for (int i = 0; i < 3; ++i) within.push_back(open_connection(server.port(), "GET /healthz HTTP/1.1\r\n"));
    while (server.open_connections() < within.size()) std::this_thread::yield();
    EXPECT_EQ("", read_until_closed(open_connection(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")));
    const std::string other = read_until_closed(
        open_connection_from("127.0.0.2", server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(other));
    for (const int fd : within) {
        send_all(fd, "Host: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ("HTTP/1.1 200 OK", status_line(read_until_closed(fd)));
    }
}

// ------------------------------------------------- clients behind a proxy

namespace ip = boost::asio::ip;

serve::Networks networks(std::initializer_list<const char*> texts) {
    serve::Networks n;
    for (const char* text : texts) n = std::get<serve::Networks>(serve::add_network(std::move(n), text));
    return n;
}

struct NetworkCase {
    const char* name;
    const char* network;  // as --trusted-proxy or --metrics-from takes it; "" for loopback()
    std::vector<const char*> inside, outside;
};

class Network : public testing::TestWithParam<NetworkCase> {};

TEST_P(Network, HoldsTheAddressesOfItsPrefix) {
    const NetworkCase& c = GetParam();
    const serve::Networks n = *c.network == '\0' ? serve::loopback() : networks({c.network});
    for (const char* a : c.inside) EXPECT_TRUE(serve::contains(n, ip::make_address(a))) << a;
    for (const char* a : c.outside) EXPECT_FALSE(serve::contains(n, ip::make_address(a))) << a;
}

// Which addresses a prefix holds follows from its bits alone.
INSTANTIATE_TEST_SUITE_P(
    Clients, Network,
    testing::Values(
        NetworkCase{"OneHost", "192.0.2.7", {"192.0.2.7", "::ffff:192.0.2.7"}, {"192.0.2.8", "::1"}},
        NetworkCase{"Slash8", "10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255"}},
        NetworkCase{"HostBitsSetAreMasked", "10.1.2.3/16", {"10.1.0.0", "10.1.255.255"}, {"10.2.0.0"}},
        NetworkCase{"Slash0IsEveryIPv4", "0.0.0.0/0", {"0.0.0.0", "255.255.255.255"}, {"::"}},
        NetworkCase{"IPv6Prefix", "2001:db8::/32", {"2001:db8::", "2001:db8:ffff::1"}, {"2001:db9::", "2001:db7::"}},
        NetworkCase{"IPv6Host", "::1", {"::1"}, {"::2", "127.0.0.1"}},
        NetworkCase{"LoopbackByDefault", "", {"127.0.0.1", "127.255.0.3", "::1", "::ffff:127.0.0.2"},
                    {"128.0.0.1", "::2", "192.0.2.1"}},
        // A peer mapped into IPv6 is compared as IPv4, so a mapped network is the IPv4 network it stands for:
        // /104 is the IPv4 /8.
        NetworkCase{"MappedPrefixIsIPv4", "::ffff:127.0.0.1/104", {"127.0.0.1", "127.9.9.9", "::ffff:127.1.2.3"},
                    {"128.0.0.1", "::1"}},
        NetworkCase{"MappedHostIsIPv4", "::ffff:192.0.2.7", {"192.0.2.7", "::ffff:192.0.2.7"}, {"192.0.2.8"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Clients, RefusesWhatIsNotAnAddressOrAPrefix) {
    for (const char* bad : {"", "localhost", "10.0.0.0/33", "::1/129", "10.0.0.0/", "/8", "10.0.0.0/8/8",
                            "10.0.0.0/-1", "1.2.3.4:80", "10.0.0.0/x", "::ffff:10.0.0.0/95"}) {
        const auto added = serve::add_network({}, bad);
        ASSERT_TRUE(std::holds_alternative<outcome::Problem>(added)) << bad;
        EXPECT_NE(std::string::npos, std::get<outcome::Problem>(added).text.find(bad)) << bad;
    }
}

TEST(Clients, NetworksWiderThanASlash8OrASlash32AreNamed) {
    const struct {
        std::vector<const char*> networks;
        std::optional<std::string> wide;
    } cases[] = {
        {{"127.0.0.1", "10.0.0.0/8", "2001:db8::/32", "::1"}, std::nullopt},
        {{"10.0.0.0/8", "0.0.0.0/0"}, "0.0.0.0/0"},
        {{"128.0.0.0/7"}, "128.0.0.0/7"},
        {{"::/0"}, "::/0"},
        {{"2001:db8::/31"}, "2001:db8::/31"},
        {{"::ffff:0.0.0.0/96"}, "0.0.0.0/0"},  // every IPv4 address, mapped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.networks.back());
        serve::Networks n;
        for (const char* text : c.networks) n = std::get<serve::Networks>(serve::add_network(std::move(n), text));
        EXPECT_EQ(c.wide, serve::too_wide(n));
    }
}

TEST(Clients, AnIPv6ClientIsCountedWithItsNetwork) {
    const struct {
        const char* address;
        int v6_bits;
        const char* key;
    } cases[] = {
        {"192.0.2.7", 64, "192.0.2.7"},
        {"::ffff:192.0.2.7", 64, "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", 48, "2001:db8:1::/48"},
        {"2001:db8:1:2::1", 128, "2001:db8:1:2::1/128"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.key, serve::cap_key(ip::make_address(c.address), c.v6_bits)) << c.address;
}

struct ForwardCase {
    const char* name;
    const char* peer;
    const char* forwarded_for;  // the header's fields joined
    const char* client;
};

class ClientOf : public testing::TestWithParam<ForwardCase> {};

TEST_P(ClientOf, IsTheLastAddressNoTrustedProxyWrote) {
    const ForwardCase& c = GetParam();
    const serve::Networks trusted = networks({"127.0.0.1", "10.0.0.0/8", "::1"});
    EXPECT_EQ(ip::make_address(c.client), serve::client_of(ip::make_address(c.peer), trusted, c.forwarded_for));
}

// Each proxy appends the peer it saw: reading from the right, the trusted
// ones are passed over and the first other address is the client.
INSTANTIATE_TEST_SUITE_P(
    Clients, ClientOf,
    testing::Values(
        ForwardCase{"AnUntrustedPeerIsTheClientWhateverItSends", "192.0.2.7", "203.0.113.5", "192.0.2.7"},
        ForwardCase{"ATrustedPeerWithoutTheHeader", "127.0.0.1", "", "127.0.0.1"},
        ForwardCase{"ATrustedPeerNamesItsClient", "127.0.0.1", "203.0.113.5", "203.0.113.5"},
        ForwardCase{"WhatTheClientForgedIsLeftOfIt", "127.0.0.1", "198.51.100.1, 203.0.113.5", "203.0.113.5"},
        ForwardCase{"ASecondTrustedProxyIsPassedOver", "127.0.0.1", "203.0.113.5, 10.1.2.3", "203.0.113.5"},
        ForwardCase{"AllTrustedGivesTheFirst", "127.0.0.1", "10.1.2.3,10.4.5.6", "10.1.2.3"},
        ForwardCase{"IPv6Client", "::1", "198.51.100.1,\t2001:db8::1 ", "2001:db8::1"},
        ForwardCase{"AMappedPeerIsItsIPv4", "::ffff:127.0.0.1", "203.0.113.5", "203.0.113.5"},
        ForwardCase{"AMappedClientIsItsIPv4", "127.0.0.1", "::ffff:203.0.113.5", "203.0.113.5"},
        ForwardCase{"GarbageLeftOfTheClientIsNeverRead", "127.0.0.1", "not an address, 203.0.113.5", "203.0.113.5"},
        ForwardCase{"GarbageWhereTheClientShouldBeGivesThePeer", "127.0.0.1", "203.0.113.5, garbage", "127.0.0.1"},
        ForwardCase{"APortIsNotAnAddress", "127.0.0.1", "203.0.113.5:4711", "127.0.0.1"},
        ForwardCase{"AnEmptyItemGivesThePeer", "127.0.0.1", "203.0.113.5,", "127.0.0.1"}),
    [](const auto& p) { return std::string(p.param.name); });

// A head with X-Forwarded-For naming `client`, its declared body of 5 bytes not yet sent.
std::string held_request(const char* client) {
    return "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: "s + client +
           "\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
}

// Of which of two sockets an answer comes first (within 20 s), or -1.
int first_answered(int a, int b) {
    std::array<pollfd, 2> ready{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
    if (::poll(ready.data(), ready.size(), 20'000) < 1) return -1;
    return (ready[0].revents & POLLIN) != 0 ? a : b;
}

// Connections from a trusted proxy count under the clients it names: with a
// cap of one, the proxy's own address holds two, of one client's two
// requests one is answered 429 (not closed unanswered, which its client
// would see as the proxy's error), another client still gets in, and a
// peer that is no proxy forging the header is counted as itself.
TEST(Limits, PerPeerCapCountsTheClientsATrustedProxyNames) {
    serve::Limits limits;
    limits.per_peer = 1;
    Running server(limits, [](const serve::Request&) { return serve::Response{200, "text/plain", "ok\n", {}, {}}; },
                   serve::Clients{networks({"127.0.0.1"}), serve::loopback()});
    const int a = open_connection_from("127.0.0.1", server.port(), held_request("192.0.2.1"));
    const int b = open_connection_from("127.0.0.1", server.port(), held_request("192.0.2.1"));
    const int refused = first_answered(a, b);
    ASSERT_NE(-1, refused);
    const std::string answer = read_until_closed(refused);
    EXPECT_EQ("HTTP/1.1 429 Too Many Requests", status_line(answer));
    EXPECT_NE(std::string::npos, answer.find(R"({"error":"too many connections from this address"})"));
    const int held = refused == a ? b : a;

    const int other = open_connection_from("127.0.0.1", server.port(), held_request("192.0.2.2"));
    send_all(other, "12345");
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(read_until_closed(other)));
    const int forged = open_connection_from("127.0.0.2", server.port(), held_request("192.0.2.1"));
    send_all(forged, "12345");
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(read_until_closed(forged)));

    send_all(held, "12345");
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(read_until_closed(held)));

    // A proxy's connection kept open after its answer holds no client's
    // place: the same client gets in on another one.
    const int kept = open_connection_from(
        "127.0.0.1", server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 192.0.2.3\r\n\r\n");
    std::string first;
    for (char c; !first.ends_with("\r\n\r\nok\n") && ::recv(kept, &c, 1, 0) == 1;) first += c;
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(first));
    const int again = open_connection_from("127.0.0.1", server.port(), held_request("192.0.2.3"));
    send_all(again, "12345");
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(read_until_closed(again)));
    ::close(kept);
}

// GET /metrics goes to the clients allowed, as the trusted proxy names them:
// the proxy's own loopback address lets no client of the proxy in.
TEST(Metrics, OnlyForTheClientsAllowed) {
    Running server(serve::Limits{}, [](const serve::Request&) { return serve::Response{200, "text/plain", "ok\n", {}, {}}; },
                   serve::Clients{networks({"127.0.0.1"}), networks({"127.0.0.1", "192.0.2.0/24"})});
    struct Case {
        const char* from;
        const char* head;
        const char* status;
    };
    const std::string forbidden = R"({"error":"metrics are not served to this address"})";
    for (const Case& c : {
             Case{"127.0.0.1", "GET /metrics HTTP/1.1\r\n", "HTTP/1.1 200 OK"},
             Case{"127.0.0.1", "HEAD /metrics HTTP/1.1\r\n", "HTTP/1.1 200 OK"},
             Case{"127.0.0.1", "GET /metrics HTTP/1.1\r\nX-Forwarded-For: 192.0.2.9\r\n", "HTTP/1.1 200 OK"},
             Case{"127.0.0.1", "GET /metrics HTTP/1.1\r\nX-Forwarded-For: 203.0.113.5\r\n", "HTTP/1.1 403 Forbidden"},
             Case{"127.0.0.2", "GET /metrics HTTP/1.1\r\n", "HTTP/1.1 403 Forbidden"},
             Case{"127.0.0.2", "GET /metrics HTTP/1.1\r\nX-Forwarded-For: 127.0.0.1\r\n", "HTTP/1.1 403 Forbidden"},
             Case{"127.0.0.1", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n", "HTTP/1.1 405 Method Not Allowed"},
         }) {
        const std::string answer =
            read_until_closed(open_connection_from(c.from, server.port(), c.head + "Host: x\r\nConnection: close\r\n\r\n"s));
        EXPECT_EQ(c.status, status_line(answer)) << c.from << ' ' << c.head;
        if (std::string_view(c.status).ends_with("200 OK") && std::string_view(c.head).starts_with("GET")) {
            EXPECT_NE(std::string::npos, answer.find("\r\nContent-Type: text/plain; version=0.0.4"));
            // Every reason of a refusal shows from the start, at 0.
            EXPECT_NE(std::string::npos, answer.find("\n# TYPE velmora_connections_open gauge\n"));
            EXPECT_NE(std::string::npos, answer.find("\nvelmora_refusals_total{reason=\"lifetime\"} 0\n"));
        }
        if (std::string_view(c.status).ends_with("403 Forbidden")) {
            EXPECT_NE(std::string::npos, answer.find(forbidden));
        }
    }
}

// Requests wait at the gate, on their computing threads, until it opens.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void await(int arrivals) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ >= arrivals; });
    }
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// One thread, busy, and room for one request to wait: of two more requests,
// one waits and the other is answered 503 at once, while the thread is still
// busy; then the two others are served.
TEST(Limits, ABusyServerAnswers503AtOnce) {
    serve::Limits limits;
    limits.threads = 1;
    limits.waiting = 1;
    Gate gate;
    Running server(limits, [&gate](const serve::Request&) {
        gate.pass();
        return serve::Response{200, "text/plain", "ok\n", {}, {}};
    });
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const int computing = open_connection(server.port(), request);
    gate.await(1);
    std::array<int, 2> more{open_connection(server.port(), request), open_connection(server.port(), request)};
    std::array<pollfd, 2> ready{pollfd{more[0], POLLIN, 0}, pollfd{more[1], POLLIN, 0}};
    ASSERT_EQ(1, ::poll(ready.data(), ready.size(), 20'000)) << "one answer while the thread is busy";
    const std::size_t refused = (ready[0].revents & POLLIN) != 0 ? 0 : 1;
    const std::string busy = read_until_closed(more[refused]);
    EXPECT_EQ("HTTP/1.1 503 Service Unavailable", status_line(busy));
    EXPECT_NE(std::string::npos, busy.find("\r\nRetry-After: 1\r\n"));
    // The metrics are answered by the connections' threads, also now; the
    // Prometheus text format writes a sample as "name{labels} value".
    const std::string metrics = read_until_closed(
        open_connection(server.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(metrics));
    EXPECT_NE(std::string::npos, metrics.find("\nvelmora_requests_waiting 1\n")) << metrics;
    EXPECT_NE(std::string::npos, metrics.find("\nvelmora_refusals_total{reason=\"pool_full\"} 1\n")) << metrics;
    gate.open();
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(read_until_closed(computing)));
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(read_until_closed(more[1 - refused])));
}

// ------------------------------------------------ HTTP as RFC 9110 and 9112 ask

// Sent after each request on its connection: served only when the connection stays open.
const std::string follow_up = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// A request that must not run: if it is ever served, an answer with the icon shows.
const std::string smuggled = "GET /favicon.svg HTTP/1.1\r\nHost: x\r\n\r\n";

struct WireCase {
    const char* name;
    std::string request;  // sent as it is, then follow_up
    const char* status;   // of its answer
    bool stays_open;      // whether follow_up is then served
    const char* header = "";  // a header line its answer has
};

class RawRequest : public testing::TestWithParam<WireCase> {};

// Each request gets its one answer. Then its connection either stays open,
// and the next request is served, or closes, and nothing after the request
// is ever served as a request of its own.
TEST_P(RawRequest, OneAnswerThenOpenOrClosed) {
    const WireCase& c = GetParam();
    const std::string answer = read_until_closed(open_connection(example_server().port(), c.request + follow_up));
    std::vector<std::size_t> starts;
    for (std::size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1))
        starts.push_back(at);
    ASSERT_FALSE(starts.empty()) << answer;
    EXPECT_EQ(std::string("HTTP/1.1 ") + c.status, answer.substr(0, 12)) << answer;
    const std::string first = answer.substr(0, starts.size() > 1 ? starts[1] : answer.size());
    const std::string head = first.substr(0, first.find("\r\n\r\n") + 2);
    if (*c.header != '\0') {
        EXPECT_NE(std::string::npos, head.find(std::string("\r\n") + c.header + "\r\n")) << head;
    }
    EXPECT_EQ(std::string::npos, answer.find("<svg")) << answer;
    EXPECT_EQ(std::string::npos, head.find("Keep-Alive")) << head;
    if (c.stays_open) {
        ASSERT_EQ(2u, starts.size()) << answer;
        EXPECT_EQ(std::string::npos, head.find("\r\nConnection: close\r\n")) << head;
        EXPECT_EQ("HTTP/1.1 200 OK", status_line(answer.substr(starts[1])));
        EXPECT_TRUE(answer.ends_with("\r\n\r\nok\n")) << answer;
    } else {
        EXPECT_EQ(1u, starts.size()) << answer;
        EXPECT_NE(std::string::npos, head.find("\r\nConnection: close\r\n")) << head;
    }
}

// A request to /healthz whose declared body is `smuggled`.
std::string with_body(const std::string& method) {
    return method + " /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
           smuggled;
}

const std::string big_headers = [] {
    std::string h;
    for (int i = 0; i < 40; ++i) h += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    return h;
}();

const std::string wire_boundary = "----velmoraQ3x";
const std::string unclosed_upload = "--" + wire_boundary +
                                    "\r\nContent-Disposition: form-data; name=\"p\"; filename=\"p.csv\"\r\n\r\n"
                                    "x,y\r\n155000,463000\r\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, RawRequest,
    testing::Values(
        // The declared body is read as the body, whatever the method.
        WireCase{"body_on_get", with_body("GET"), "200", true},
        WireCase{"body_on_head", with_body("HEAD"), "200", true},
        // A known path and a method it does not take: 405 naming those it takes.
        WireCase{"body_on_options", with_body("OPTIONS"), "405", true, "Allow: GET, HEAD"},
        WireCase{"get_on_batch", "GET /api/batch HTTP/1.1\r\nHost: x\r\n\r\n", "405", true, "Allow: POST"},
        WireCase{"put_on_the_page", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "405", true,
                 "Allow: GET, HEAD"},
        WireCase{"delete_on_gravity", "DELETE /api/gravity HTTP/1.1\r\nHost: x\r\n\r\n", "405", true,
                 "Allow: GET, HEAD"},
        WireCase{"unknown_path", "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "404", true},
        // Methods the server does not implement: 501, the body left unread.
        WireCase{"unknown_method", with_body("FOO"), "501", false},
        WireCase{"lower_case_method", "get /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "501", false},
        WireCase{"connect", "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", "501", false},
        WireCase{"trace", "TRACE / HTTP/1.1\r\nHost: x\r\n\r\n", "501", false},
        // HTTP/1.0 closes unless asked; a later HTTP/1.x is read as 1.1; another major version is 505.
        WireCase{"http_1_0", "GET /healthz HTTP/1.0\r\n\r\n", "200", false},
        WireCase{"http_1_2_as_1_1", "GET /healthz HTTP/1.2\r\nHost: x\r\n\r\n", "200", true},
        WireCase{"http_1_9_without_host", "GET /healthz HTTP/1.9\r\n\r\n", "400", false},
        WireCase{"http_2_0", "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n", "505", false},
        WireCase{"http_0_9", "GET /healthz HTTP/0.9\r\nHost: x\r\n\r\n", "505", false},
        WireCase{"http_1_10", "GET /healthz HTTP/1.10\r\nHost: x\r\n\r\n", "400", false},
        // The absolute-form is taken as its path and query.
        WireCase{"absolute_form", "GET http://x/api/gravity?x=155000&y=463000 HTTP/1.1\r\nHost: x\r\n\r\n", "200", true,
                 "Content-Type: application/json"},
        WireCase{"absolute_form_without_path", "GET HTTP://x:8080 HTTP/1.1\r\nHost: x\r\n\r\n", "200", true,
                 "Content-Type: text/html; charset=utf-8"},
        WireCase{"absolute_form_posted", "POST http://x/api/batch HTTP/1.1\r\nHost: x\r\nContent-Length: 18\r\n\r\n"
                                         "x,y\n155000,463000\n",
                 "200", true, "Content-Type: text/csv; charset=utf-8"},
        // One empty line before the request line is ignored; a second is not.
        WireCase{"one_leading_empty_line", "\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "200", true},
        WireCase{"two_leading_empty_lines", "\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "400", false},
        WireCase{"obs_fold", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", "400", false},
        WireCase{"obs_fold_with_a_tab", "GET /healthz HTTP/1.1\r\nX-A: a\r\n\tb\r\nHost: x\r\n\r\n", "400", false},
        WireCase{"upload_without_closing_delimiter",
                 "POST /api/batch HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + wire_boundary +
                     "\r\nContent-Length: " + std::to_string(unclosed_upload.size()) + "\r\n\r\n" + unclosed_upload,
                 "400", true},
        WireCase{"differing_lengths",
                 "POST /api/batch HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n", "400", false},
        WireCase{"bad_request_line", "GET /healthz HTTP/1.1 more\r\nHost: x\r\n\r\n", "400", false},
        WireCase{"bare_line_feeds", "GET /healthz HTTP/1.1\nHost: x\n\n", "400", false},
        WireCase{"blank_before_colon", "GET /healthz HTTP/1.1\r\nHost : x\r\n\r\n", "400", false},
        WireCase{"nul_in_a_value", "GET /healthz HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, "400", false},
        WireCase{"bare_cr_in_a_value", "GET /healthz HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", "400", false},
        WireCase{"no_host", "GET /healthz HTTP/1.1\r\n\r\n", "400", false},
        WireCase{"two_hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400", false},
        // The limits.
        WireCase{"request_line_above_8_kib", "GET /api/gravity?x=" + std::string(9000, '1') + " HTTP/1.1\r\nHost: a\r\n\r\n",
                 "414", false},
        WireCase{"headers_above_32_kib", "GET /healthz HTTP/1.1\r\nHost: a\r\n" + big_headers + "\r\n", "400", false},
        WireCase{"header_line_above_8_kib", "GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'v') + "\r\n\r\n",
                 "400", false},
        WireCase{"body_too_large", "POST /api/batch HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n", "413", false},
        WireCase{"chunked", "POST /api/batch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "411",
                 false},
        WireCase{"compressed_body",
                 "POST /api/batch HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx", "415", false},
        WireCase{"bad_length", "POST /api/batch HTTP/1.1\r\nHost: a\r\nContent-Length: 12abc\r\n\r\n", "400", false},
        WireCase{"many_ranges", "GET / HTTP/1.1\r\nHost: a\r\nRange: bytes=0-,0-,0-,0-\r\n\r\n", "416", true},
        WireCase{"not_http", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), "400", false}),
    [](const auto& p) { return std::string(p.param.name); });

// Requests on several threads at once get each its own point's answer.
TEST(Concurrency, ParallelRequestsGiveTheirOwnResults) {
    constexpr int threads = 4, each = 15;
    std::vector<std::string> failures(threads);
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([t, &failures] {
            std::mt19937 rng(static_cast<unsigned>(t) + 1);
            std::uniform_real_distribution<double> x(120000, 250000), y(380000, 560000);
            for (int i = 0; i < each; ++i) {
                char xs[32], ys[32];
                std::snprintf(xs, sizeof xs, "%.1f", x(rng));
                std::snprintf(ys, sizeof ys, "%.1f", y(rng));
                const Point p{xs, ys, "1", "0.05", std::to_string(5 + i), "", ""};
                const Answer res = get(p.params());
                const engine::Result r = engine::compute(example_set(), p.answers());
                if (status(res) != 200 || r.end != engine::End::complete ||
                    json::parse(res.body())["g"].get<double>() != r.gravity.synthesis.zw)
                    failures[static_cast<std::size_t>(t)] += std::string(xs) + "," + ys + " ";
            }
        });
    }
    for (std::thread& c : clients) c.join();
    for (const std::string& f : failures) EXPECT_EQ("", f);
}

// ------------------------------------------------- the program and signals

// velmora-serve started as a child on a free port, its standard error in a file.
class Child {
public:
    explicit Child(const fs::path& err, const char* threads = "2") {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            const std::string stations = source("examples/velmora3.in").string();
            ::execl(VELMORA_SERVE_EXE, "velmora-serve", "--stations", stations.c_str(), "--listen", "127.0.0.1:0",
                    "--threads", threads, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)/");
        for (int i = 0; i < 1000 && port_ < 0; ++i) {
            std::smatch m;
            const std::string text = read_file(err);
            if (std::regex_search(text, m, listening)) port_ = std::stoi(m[1]);
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Child() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    void signal(int s) const { ::kill(pid_, s); }
    // The exit status, or -1 when it did not exit by itself within `limit`.
    int wait(std::chrono::seconds limit) {
        const Clock::time_point until = Clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int port_ = -1;
    bool waited_ = false;
};

// A figure of /proc/PID/status in kB ("VmRSS:", "VmHWM:"); -1 without it.
long long status_kb(pid_t pid, std::string_view field) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
    return -1;
}

// Eight uploads of 70,000 empty parts at once, on eight computing threads,
// raise the service's peak by less than 256 MiB over its idle size (GMime
// built every part before: 1.53 GB).
TEST(Limits, EightHostileFormUploadsAtOnceHoldLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory hides the service's";
#endif
    TempDir dir;
    Child child(dir.path() / "err", "8");
    ASSERT_GT(child.port(), 0);
    const long long idle = status_kb(child.pid(), "VmRSS:");
    if (idle < 0) GTEST_SKIP() << "no /proc/PID/status";
    const std::string hostile = form_with_parts(70'000, false, "velmoraP");
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            const Answer a = fetch(child.port(), http::verb::post, "/api/batch", hostile,
                                   {{"Content-Type", "multipart/form-data; boundary=velmoraP"}});
            if (status(a) == 413) ++refused;
        });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(refused.load(), 8);
    EXPECT_LT(status_kb(child.pid(), "VmHWM:") - idle, 256 * 1024);
}

// Exit status 2 for options it cannot take, 1 when it cannot serve: no
// station file, or a port another server holds.
TEST(Program, RefusesWhatItCannotServe) {
    const std::string exe = VELMORA_SERVE_EXE;
    const std::string stations = " --stations '" + source("examples/velmora3.in").string() + "'";
    const struct {
        std::string arguments;
        int status;
    } cases[] = {
        {"", 2},
        {stations + " --listen 8080", 2},
        {stations + " --listen '[::1:8080'", 2},
        {stations + " --threads 0", 2},
        {" --stations /nonexistent/velmora3.in --listen 127.0.0.1:0", 1},
        {stations + " --listen 127.0.0.1:" + std::to_string(example_server().port()), 1},
    };
    for (const auto& c : cases) {
        const int status = std::system(("timeout 20 " + exe + c.arguments + " 2>/dev/null").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.arguments;
        EXPECT_EQ(c.status, WEXITSTATUS(status)) << c.arguments;
    }
}

class Shutdown : public testing::TestWithParam<int> {};

// The signal stops the listening; a request in flight (here: half its body
// sent) is still read and answered in full, connections still sending a head
// get a second to complete it and are then answered 408, the program then
// exits with 0, and its standard error has one line per request.
TEST_P(Shutdown, FinishesTheRequestInFlightAndExitsWithZero) {
    TempDir dir;
    const fs::path err = dir.path() / "stderr";
    Child child(err);
    ASSERT_GT(child.port(), 0) << read_file(err);
    const std::string health = exchange(child.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_EQ("HTTP/1.1 200 OK", health);

    std::string csv = "x,y,h,sd_h,n\n";
    for (int i = 0; i < 200; ++i) csv += std::to_string(130000 + i * 300) + ",470000,1,0.05,20\n";
    const std::string head = "POST /api/batch HTTP/1.1\r\nHost: x\r\nContent-Type: text/csv\r\nContent-Length: " +
                             std::to_string(csv.size()) + "\r\n\r\n";
    const std::size_t half = csv.size() / 2;
    const int fd = open_connection(child.port(), head + csv.substr(0, half));
    // Slow clients, still sending their heads when the signal comes.
    std::vector<int> slow;
    for (int i = 0; i < 10; ++i) slow.push_back(open_connection(child.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child.signal(GetParam());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(-1, child.wait(std::chrono::seconds(0))) << "still running while a request is in flight";
    ASSERT_EQ(static_cast<ssize_t>(csv.size() - half), ::send(fd, csv.data() + half, csv.size() - half, MSG_NOSIGNAL));
    const std::string answer = read_until_closed(fd);
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(answer));
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(201, std::count(body.begin(), body.end(), '\n'));
    for (const int s : slow) EXPECT_EQ("HTTP/1.1 408 Request Timeout", status_line(read_until_closed(s)));
    EXPECT_EQ(0, child.wait(std::chrono::seconds(30)));

    const std::string log = read_file(err);
    const std::regex line(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ 127\\.0\\.0\\.1 (GET|POST) (\\S+) (\\d{3}) \\d+ [0-9.]+ms");
    std::vector<std::string> requests;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        requests.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
    EXPECT_EQ((std::vector<std::string>{"GET /healthz 200", "POST /api/batch 200"}), requests) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return std::string(p.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

}  // namespace
