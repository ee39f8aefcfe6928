// velmora-serve over real sockets: a server of this process on a free port of
// the loopback for the endpoints and the limits, and the built program for
// its signals and its access log. Expected values come from the engine, the
// points layer and the batch program run on the same answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "points/points.hpp"
#include "report/report.hpp"
#include "serve/handlers.hpp"
#include "serve/page.hpp"
#include "serve/routes.hpp"
#include "serve/server.hpp"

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

// A server of this process on a free port, until destroyed.
class Running {
public:
    explicit Running(const engine::StationSet& set, const serve::Limits& limits = {}) : server_(limits, -1) {
        serve::add_routes(server_, set);
        port_ = server_.bind("127.0.0.1", 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Running() {
        server_.stop();
        thread_.join();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    int port() const { return port_; }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60);
        return c;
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

// The answers as query parameters and as the engine takes them.
struct Point {
    std::string x, y, h, sd_h, n, for_whom, by_whom;

    httplib::Params params() const {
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

httplib::Result get(const httplib::Params& params, const std::string& path = "/api/gravity") {
    return example_server().client().Get(path, params, httplib::Headers{});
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
    const httplib::Result res = get(p.params());
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status) << res->body;
    EXPECT_EQ("application/json", res->get_header_value("Content-Type"));
    const json j = json::parse(res->body);

    const engine::Answers a = p.answers();
    const engine::Result r = engine::compute(example_set(), a);
    ASSERT_EQ(engine::End::complete, r.end);
    const auto row = points::output_row("1", r, a);
    for (std::size_t c = 2; c < points::column_names.size(); ++c) {
        const std::string name(points::column_names[c]);
        ASSERT_TRUE(j.contains(name)) << name;
        if (j[name].is_string()) {
            EXPECT_EQ(row[c], j[name].get<std::string>()) << name;
        } else {
            expect_same(number(row[c]), j[name], name);
        }
    }
    EXPECT_EQ(points::column_names.size() - 2 + 4, j.size()) << "figures, point, window, support, nearest";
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

    const httplib::Result stations = get(p.params(), "/api/stations");
    ASSERT_TRUE(stations);
    ASSERT_EQ(200, stations->status) << stations->body;
    const json k = json::parse(stations->body);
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
    httplib::Params params;
    const char* parameter;
    const char* error;
};

class BadParameter : public testing::TestWithParam<BadCase> {};

TEST_P(BadParameter, Is400NamingIt) {
    for (const char* path : {"/api/gravity", "/api/stations", "/api/sheet"}) {
        const httplib::Result res = get(GetParam().params, path);
        ASSERT_TRUE(res);
        EXPECT_EQ(400, res->status) << path;
        const json j = json::parse(res->body);
        EXPECT_EQ(GetParam().parameter, j["parameter"].get<std::string>()) << path;
        EXPECT_EQ(GetParam().error, j["error"].get<std::string>()) << path;
    }
}

httplib::Params with(httplib::Params p, const std::string& name, const std::string& value) {
    p.erase(name);
    p.emplace(name, value);
    return p;
}

httplib::Params without(httplib::Params p, const std::string& name) {
    p.erase(name);
    return p;
}

const httplib::Params good = Point{"155000", "463000", "2.5", "0.05", "20", "voor", "door"}.params();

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
                    BadCase{"unknown", with(good, "sdh", "1"), "sdh", "sdh: not a parameter"},
                    BadCase{"batch_row_id", with(good, "id", "p1"), "id", "id: not a parameter"},
                    // The library merges a pair given twice; two values are refused.
                    BadCase{"given_twice", [] {
                                httplib::Params p = good;
                                p.emplace("n", "21");
                                return p;
                            }(),
                            "n", "n: given more than once"},
                    // Names are matched without regard to case, so x and X are one parameter.
                    BadCase{"given_twice_in_two_cases", with(good, "X", "155000"), "x", "x: given more than once"},
                    BadCase{"batch_row_id_in_capitals", with(good, "ID", "p1"), "ID", "ID: not a parameter"},
                    BadCase{"too_long", with(good, "by", std::string(serve::max_parameter_bytes + 1, 'a')), "by",
                            "by: too long"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(EarlyEnd, Is422WithVelmorasMessage) {
    // The North Sea, far beyond 1 degree of any station: the search radius passes 1 degree.
    for (const char* path : {"/api/gravity", "/api/stations", "/api/sheet"}) {
        const httplib::Result res = get(Point{"54.2", "2.0", "0", "0", "5", "", ""}.params(), path);
        ASSERT_TRUE(res);
        EXPECT_EQ(422, res->status);
        EXPECT_EQ(json({{"error", " rp >>> "}}), json::parse(res->body)) << path;
    }
    // A station file of 40 stations: the window guard.
    TempDir dir;
    const engine::StationSet few = engine::read_station_set(station_file(dir.path(), 40).string());
    Running server(few);
    const httplib::Result res =
        server.client().Get("/api/gravity", Point{"52.0", "5.0", "0", "0", "5", "", ""}.params(), {});
    ASSERT_TRUE(res);
    EXPECT_EQ(422, res->status);
    EXPECT_EQ("  te weinig punten in file velmora3.in ", json::parse(res->body)["error"].get<std::string>());
}

// A station code that is not UTF-8 is sent with U+FFFD in its place, not a
// failed request.
TEST(GravityJson, StationCodesThatAreNotUtf8StayValidJson) {
    TempDir dir;
    const engine::StationSet set = engine::read_station_set(station_file(dir.path(), 100, "\xff\xfe" "ABCDE").string());
    Running server(set);
    const httplib::Result res =
        server.client().Get("/api/gravity", Point{"52.0", "5.0", "0", "0", "1", "", ""}.params(), {});
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status) << res->body;
    const json j = json::parse(res->body);
    EXPECT_EQ("0\xEF\xBF\xBD\xEF\xBF\xBD" "ABCDE", j["nearest_station"].get<std::string>());
}

// ------------------------------------------------------------- /api/sheet

TEST(Sheet, IsVelmorasSheetDatedAtTheRequest) {
    const Point p{"155000", "463000", "2.5", "0.05", "20", "<script>alert(1)</script> waterschap",
                  "afdeling landmeten"};
    const engine::Answers a = p.answers();
    const engine::Result r = engine::compute(example_set(), a);
    const engine::Text before = engine::stamp_now();
    const httplib::Result res = get(p.params(), "/api/sheet");
    const engine::Text after = engine::stamp_now();
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status);
    EXPECT_EQ("text/plain; charset=utf-8", res->get_header_value("Content-Type"));
    EXPECT_EQ("nosniff", res->get_header_value("X-Content-Type-Options"));
    const std::string at_before = report::sheet(r, a, before);
    const std::string at_after = report::sheet(r, a, after);
    EXPECT_TRUE(res->body == at_before || res->body == at_after) << res->body;
    EXPECT_EQ(2616u, res->body.size());
}

// The figures of the points layer are the first members of the answer, in
// their order, each of its kind: a double with a point or an exponent, a
// count as an integer, a code as a string.
TEST(GravityJson, MembersFollowTheTableOfFigures) {
    const httplib::Result res = get(good);
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status) << res->body;
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(res->body);
    auto member = j.items().begin();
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
std::string batch_program_output(const std::string& csv) {
    TempDir dir;
    const fs::path in = dir.path() / "points.csv", out = dir.path() / "out.csv";
    std::ofstream(in, std::ios::binary) << csv;
    const std::string command = std::string(VELMORA_BATCH_EXE) + " --stations '" +
                                source("examples/velmora3.in").string() + "' -o '" + out.string() + "' '" +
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
    const httplib::Result res = example_server().client().Post("/api/batch", csv, "text/csv");
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status) << res->body;
    EXPECT_EQ("text/csv; charset=utf-8", res->get_header_value("Content-Type"));
    EXPECT_EQ(batch_program_output(csv), res->body);
}

TEST(Batch, RefusesABadHeaderAndMoreThanTenThousandRows) {
    const httplib::Result bad = example_server().client().Post("/api/batch", "x,y,height\n1,2,3\n", "text/csv");
    ASSERT_TRUE(bad);
    EXPECT_EQ(400, bad->status);
    EXPECT_NE(std::string::npos, json::parse(bad->body)["error"].get<std::string>().find("height"));

    std::string csv = "x,y,h,sd_h,n\n";
    for (std::uint64_t i = 0; i <= serve::max_batch_rows; ++i) csv += "155000,463000,1,0,5\n";
    const Clock::time_point t0 = Clock::now();
    const httplib::Result many = example_server().client().Post("/api/batch", csv, "text/csv");
    ASSERT_TRUE(many);
    EXPECT_EQ(413, many->status);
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
        httplib::Params params;
        std::string header, row;
        for (std::size_t i = 0; i < names.size(); ++i) {
            params.emplace(names[i], values[i]);
            header += (i == 0 ? "" : ",") + names[i];
            row += (i == 0 ? "" : ",") + values[i];
        }
        const httplib::Result res = get(params);
        ASSERT_TRUE(res);
        ASSERT_EQ(200, res->status) << header << ": " << res->body;
        const std::string csv = header + "\n" + row + "\n";
        const httplib::Result posted = example_server().client().Post("/api/batch", csv, "text/csv");
        ASSERT_TRUE(posted);
        ASSERT_EQ(200, posted->status) << header << ": " << posted->body;
        EXPECT_EQ(batch_program_output(csv), posted->body) << header;
        if (first_json.empty()) {
            first_json = res->body;
            first_csv = posted->body;
            EXPECT_NE(std::string::npos, first_csv.find("\n1,ok,")) << first_csv;
        }
        EXPECT_EQ(first_json, res->body) << header;
        EXPECT_EQ(first_csv, posted->body) << header;
    }
    const httplib::Result twice =
        example_server().client().Post("/api/batch", "x,y,h,sd_h,n,X\n1,2,3,4,5,6\n", "text/csv");
    ASSERT_TRUE(twice);
    EXPECT_EQ(400, twice->status);
    EXPECT_EQ("column x is given twice", json::parse(twice->body)["error"].get<std::string>());
}

// -------------------------------------------------------- page and headers

TEST(Page, FilesComeFromMemoryWithThePolicy) {
    for (const serve::PageFile& f : serve::page_files()) {
        const httplib::Result res = example_server().client().Get(std::string(f.path));
        ASSERT_TRUE(res);
        EXPECT_EQ(200, res->status) << f.path;
        EXPECT_EQ(f.type, res->get_header_value("Content-Type")) << f.path;
        EXPECT_EQ(f.body, res->body) << f.path;
        EXPECT_EQ(serve::content_security_policy, res->get_header_value("Content-Security-Policy")) << f.path;
    }
    const std::string policy = serve::content_security_policy;
    EXPECT_NE(std::string::npos, policy.find("script-src 'self';"));
    EXPECT_EQ(std::string::npos, policy.find("unsafe"));
    const httplib::Result health = example_server().client().Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ("ok\n", health->body);
    for (const char* path : {"/index.html", "/page/app.js", "/../examples/velmora3.in", "/api"}) {
        const httplib::Result res = example_server().client().Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(404, res->status) << path;
    }
}

// Compressing costs far more than computing: no reply is compressed, what
// ever the client accepts.
TEST(Page, RepliesAreNeverCompressed) {
    httplib::Client c = example_server().client();
    c.set_decompress(false);
    const httplib::Headers accepts{{"Accept-Encoding", "gzip, deflate, br"}};
    for (const std::string path : {"/", "/app.js", "/api/gravity?x=155000&y=463000&h=1&sd_h=0&n=20"}) {
        const httplib::Result res = c.Get(path, accepts);
        ASSERT_TRUE(res);
        EXPECT_EQ(200, res->status) << path;
        EXPECT_FALSE(res->has_header("Content-Encoding")) << path;
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size())) << path;
    }
}

// The policy forbids inline script, so the page must have none; and the
// script builds its DOM from text, never from markup.
TEST(Page, HasNoInlineScriptAndParsesNoMarkup) {
    std::string html, script;
    for (const serve::PageFile& f : serve::page_files()) {
        if (f.path == "/") html = f.body;
        if (f.path == "/app.js") script = f.body;
    }
    ASSERT_FALSE(html.empty());
    ASSERT_FALSE(script.empty());
    EXPECT_FALSE(std::regex_search(html, std::regex("<script(?![^>]*\\ssrc=)", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(html, std::regex("<script[^>]*>[^<]", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(html, std::regex("\\son[a-z]+\\s*=", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(html, std::regex("style\\s*=", std::regex::icase)));
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("})
        EXPECT_EQ(std::string::npos, script.find(sink)) << sink;
}

// ----------------------------------------------------------------- limits

TEST(Limits, ReachedGiveA4xxAndTheServerGoesOn) {
    const int port = example_server().port();
    const std::string big_headers = [] {
        std::string h;
        for (int i = 0; i < 40; ++i) h += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
        return h;
    }();
    const struct {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"request line above 8192 bytes",
         "GET /api/gravity?x=" + std::string(9000, '1') + " HTTP/1.1\r\nHost: a\r\n\r\n", "414"},
        {"headers above 32 KiB", "GET /healthz HTTP/1.1\r\nHost: a\r\n" + big_headers + "\r\n", "400"},
        {"a header line above 8192 bytes", "GET /healthz HTTP/1.1\r\nX: " + std::string(9000, 'v') + "\r\n\r\n", "400"},
        {"a body above 4 MiB", "POST /api/batch HTTP/1.1\r\nHost: a\r\nContent-Length: 4194305\r\n\r\n", "413"},
        {"a body without a length", "POST /api/batch HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "411"},
        {"a compressed body", "POST /api/batch HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx",
         "415"},
        {"a bad length", "POST /api/batch HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "400"},
        {"many ranges", "GET / HTTP/1.1\r\nRange: bytes=0-,0-,0-,0-\r\n\r\n", "416"},
        {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), "400"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string("HTTP/1.1 ") + c.status, exchange(port, c.request).substr(0, 12)) << c.name;
    }
    const httplib::Result health = example_server().client().Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(200, health->status);
}

// One thread and room for one waiting connection: a client that stalls holds
// the thread only until its read deadline, a connection beyond the queue is
// answered 503 at once, and the waiting one is served after the stall.
TEST(Limits, SlowClientsAndTooManyConnections) {
    serve::Limits limits;
    limits.threads = 1;
    limits.waiting = 1;
    limits.read_time = std::chrono::milliseconds(600);
    limits.idle_time = std::chrono::milliseconds(600);
    Running server(example_set(), limits);

    const Clock::time_point t0 = Clock::now();
    const int stalled = open_connection(server.port(), "GET /healthz HTTP/1.1\r\nHost: a\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const int waiting = open_connection(server.port(), "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::string turned_away = exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 503 Service Unavailable", turned_away);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(550)) << "answered without waiting for a thread";

    const std::string stall_answer = read_until_closed(stalled);
    EXPECT_EQ("HTTP/1.1 400", status_line(stall_answer).substr(0, 12));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    const std::string served = read_until_closed(waiting);
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(served));
    EXPECT_EQ("ok\n", served.substr(served.size() - 3));
}

// A keep-alive connection that idles gives its thread to a connection that
// waits for one after a second, long before its idle time is up.
TEST(Limits, IdleConnectionsGiveWay) {
    serve::Limits limits;
    limits.threads = 1;
    limits.idle_time = std::chrono::seconds(20);
    Running server(example_set(), limits);
    httplib::Client idle = server.client();
    idle.set_keep_alive(true);
    const httplib::Result first = idle.Get("/healthz");
    ASSERT_TRUE(first);
    ASSERT_EQ("timeout=20, max=100", first->get_header_value("Keep-Alive"));
    const Clock::time_point t0 = Clock::now();
    const std::string served =
        read_until_closed(open_connection(server.port(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(served));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
}

// Requests on several threads at once get each its own point's answer.
TEST(Concurrency, ParallelRequestsGiveTheirOwnResults) {
    constexpr int threads = 4, each = 15;
    // The client's first answer makes the library's static regular
    // expressions; done here, before the threads, because ThreadSanitizer does
    // not see the guard of that one-time start in the uninstrumented library.
    ASSERT_TRUE(get(good));
    std::vector<std::string> failures(threads);
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([t, &failures] {
            std::mt19937 rng(static_cast<unsigned>(t) + 1);
            std::uniform_real_distribution<double> x(120000, 250000), y(380000, 560000);
            httplib::Client c = example_server().client();
            for (int i = 0; i < each; ++i) {
                char xs[32], ys[32];
                std::snprintf(xs, sizeof xs, "%.1f", x(rng));
                std::snprintf(ys, sizeof ys, "%.1f", y(rng));
                const Point p{xs, ys, "1", "0.05", std::to_string(5 + i), "", ""};
                const httplib::Result res = c.Get("/api/gravity", p.params(), {});
                const engine::Result r = engine::compute(example_set(), p.answers());
                if (!res || res->status != 200 || r.end != engine::End::complete ||
                    json::parse(res->body)["g"].get<double>() != r.gravity.synthesis.zw)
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
    explicit Child(const fs::path& err) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            const std::string stations = source("examples/velmora3.in").string();
            ::execl(VELMORA_SERVE_EXE, "velmora-serve", "--stations", stations.c_str(), "--listen", "127.0.0.1:0",
                    "--threads", "2", static_cast<char*>(nullptr));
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
// sent) is still read and answered in full, the program then exits with 0,
// and its standard error has one line per request.
TEST_P(Shutdown, FinishesTheRequestInFlightAndExitsWithZero) {
    TempDir dir;
    const fs::path err = dir.path() / "stderr";
    Child child(err);
    ASSERT_GT(child.port(), 0) << read_file(err);
    const std::string health = exchange(child.port(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_EQ("HTTP/1.1 200 OK", health);

    std::string csv = "x,y,h,sd_h,n\n";
    for (int i = 0; i < 200; ++i) csv += std::to_string(130000 + i * 300) + ",470000,1,0.05,20\n";
    const std::string head = "POST /api/batch HTTP/1.1\r\nContent-Type: text/csv\r\nContent-Length: " +
                             std::to_string(csv.size()) + "\r\n\r\n";
    const std::size_t half = csv.size() / 2;
    const int fd = open_connection(child.port(), head + csv.substr(0, half));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child.signal(GetParam());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(-1, child.wait(std::chrono::seconds(0))) << "still running while a request is in flight";
    ASSERT_EQ(static_cast<ssize_t>(csv.size() - half), ::send(fd, csv.data() + half, csv.size() - half, MSG_NOSIGNAL));
    const std::string answer = read_until_closed(fd);
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(answer));
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(201, std::count(body.begin(), body.end(), '\n'));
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
