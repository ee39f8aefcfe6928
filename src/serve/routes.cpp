// Each endpoint reads what the library parsed and hands it to its handler;
// the page files are served from memory, so no path of a request ever
// reaches the file system.
#include "serve/routes.hpp"

#include <string>
#include <string_view>

#include "serve/handlers.hpp"
#include "serve/page.hpp"

namespace serve {
namespace {

// A path as a regular expression matching only itself.
std::string exactly(std::string_view path) {
    std::string re;
    for (const char c : path) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) re += '\\';
        re += c;
    }
    return re;
}

// The reason of a status the library answers with by itself.
std::string_view reason(int status) {
    switch (status) {
        case 400: return "bad request";
        case 404: return "not found";
        case 413: return "body too large";
        case 414: return "request line too long";
        case 416: return "range not satisfiable";
        default: return "request failed";
    }
}

void send(httplib::Response& res, Reply reply) {
    res.status = reply.status;
    res.body = std::move(reply.body);
    res.set_header("Content-Type", reply.type);
}

}  // namespace

void add_routes(httplib::Server& server, const engine::StationSet& set) {
    server.set_default_headers({{"Content-Security-Policy", content_security_policy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"},
                                {"Cache-Control", "no-store"}});
    // The library tries the routes in order, each a regular expression: the
    // busiest first.
    server.Get("/api/gravity", [&set](const httplib::Request& req, httplib::Response& res) {
        send(res, gravity(set, req.params));
    });
    server.Get("/healthz",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });
    server.Get("/api/stations", [&set](const httplib::Request& req, httplib::Response& res) {
        send(res, kept_stations(set, req.params));
    });
    server.Get("/api/sheet", [&set](const httplib::Request& req, httplib::Response& res) {
        send(res, sheet(set, req.params, engine::stamp_now()));
    });
    server.Post("/api/batch", [&set](const httplib::Request& req, httplib::Response& res) {
        send(res, batch_table(set, req.body));
    });
    for (const PageFile& f : page_files()) {
        server.Get(exactly(f.path), [f](const httplib::Request&, httplib::Response& res) {
            res.set_content(f.body.data(), f.body.size(), std::string(f.type));
        });
    }
    // Answers the library makes itself (400, 404, 414, ...) get a JSON body too.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            res.set_content("{\"error\":\"" + std::string(reason(res.status)) + "\"}\n", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
}

}  // namespace serve
