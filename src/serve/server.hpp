// The HTTP side of velmora-serve, on Boost.Beast over Asio. A thread a core
// reads and writes connections without blocking; a complete request alone
// goes to the computing threads, and only its computed answer comes back to
// be written. An idle or slow connection costs a socket and a timer, no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "outcome/outcome.hpp"
#include "serve/access_log.hpp"
#include "serve/clients.hpp"

namespace serve {

// The Content-Security-Policy of every answer: scripts and styles from this
// server's own files only, nothing inline, no other origin.
inline constexpr const char* content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

struct Limits {
    std::size_t threads = 8;                       // requests computed at once
    std::size_t waiting = 256;                     // complete requests waiting for a thread; one more gets 503
    std::size_t line_bytes = 8192;                 // the request line (414) and each header line (400)
    std::size_t head_bytes = 32 * 1024;            // request line and headers together (400)
    std::size_t body_bytes = 4 * 1024 * 1024;      // a request body (413)
    std::chrono::milliseconds read_time{10'000};   // a whole request, from its first byte (408)
    std::chrono::milliseconds write_time{10'000};  // a whole response
    std::chrono::milliseconds idle_time{5'000};    // between two requests on one connection
    std::chrono::milliseconds lifetime{300'000};   // a connection, from its accept
    std::size_t requests_per_connection = 100;
    std::size_t per_peer = 32;                     // open connections from one address; 0: no cap
    int per_peer_v6_bits = 64;                     // an IPv6 client is counted with its /64: one site's addresses
    std::size_t connections = 10'000;              // open connections in all
    std::size_t log_bytes = 64 * 1024;             // access-log lines waiting to be written; more are dropped
};

// Where and how the server logs: `fd` none when negative.
struct LogTo {
    LogTo(int to_fd = -1, AccessFormat as = AccessFormat::text) : fd(to_fd), format(as) {}  // NOLINT: an fd is a LogTo
    int fd;
    AccessFormat format;
};

// A complete request as the routes see it. HEAD comes as it is; its answer's
// body is not sent. Its method is GET, HEAD, POST, PUT, DELETE or OPTIONS:
// the server answers any other 501.
struct Request {
    std::string method;
    std::string target;
    std::string content_type;
    std::string range;  // the Range header, empty when there is none
    std::string body;
    std::string accept_language;  // the Accept-Language fields joined by commas, empty when there is none
};

struct Response {
    int status = 200;
    std::string type;           // Content-Type
    std::string body;
    std::string content_range;  // Content-Range, for 206 and 416
    std::string allow;          // Allow, for 405: the methods the resource takes
    std::string vary = {};      // Vary: the request headers the answer was chosen by
    std::string disposition{};  // Content-Disposition, for a file to save
};

// A refused request's answer: `status` with {"error":"<why>"} as JSON, for
// the server's limits and the routes alike. `why` is a text of the program's
// own, written as it is.
Response refusal(int status, std::string_view why);

// Called on a computing thread, several at once.
using Handler = std::function<Response(const Request&)>;

// The path of the resource that answers a request's target, for the metrics'
// route label: a view of static text, "other" when no resource does. Called
// on the connections' threads, several at once.
using RouteOf = std::function<std::string_view(std::string_view target)>;

// Whom the server believes and serves its metrics to.
struct Clients {
    Networks trusted_proxies;          // peers whose X-Forwarded-For names the client (clients.hpp)
    Networks metrics_from = loopback();  // clients that may GET /metrics; others get 403
};

class Server {
public:
    // Requests are logged, one line each, to `log`.
    // The lines wait in a queue of limits.log_bytes for a thread of their own
    // to write them, so that no request waits on the log: when the queue is
    // full they are dropped and counted, and once the log drains one line
    // says how many ("velmora-serve: 1234 access-log lines dropped").
    // GET /metrics is the server's own (the Prometheus text format); every
    // other request goes to `handler`. Without `route_of` every route is
    // counted as "other".
    Server(const Limits& limits, LogTo log, Handler handler, Clients clients = {}, RouteOf route_of = {});
    // The log gets limits.write_time to write what waits; then what is left is
    // given up, and a log thread held in a write is left behind.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds to `host`:`port` (port 0: any free port) and listens. The port
    // bound, or the system's reason why not ("Address already in use").
    outcome::Checked<int> bind(const std::string& host, int port);

    // Listens on `fd`, a listening TCP socket made by another (systemd's
    // socket activation), instead of bind(). The port, or why not.
    outcome::Checked<int> adopt(int fd);

    // "http://127.0.0.1:8080/": where the server listens, for the log.
    std::string listening_on() const;

    // Serves on the calling thread until stop() and the end of the requests
    // in flight.
    void run();

    // From any thread: no new connections; a connection waiting for a request
    // or sending a head gets a second to complete it, and a request begun is
    // read, computed and answered, then its connection closes.
    void stop();

    // Counts a reload of what the handler answers from (SIGHUP) in the
    // metrics: whether the new data was taken.
    void reloaded(bool taken);

    // Connections open now, for monitoring and tests.
    std::size_t open_connections() const;

    // Access-log lines lost so far (dropped at a full queue, or failed in the
    // write): a counter that only grows, from any thread.
    std::uint64_t dropped_log_lines() const;

    // A line of the program's own for the log (its start, its stop), after
    // the access lines before it; never dropped, never waited on.
    void log(std::string line);

private:
    struct State;
    friend class Connection;
    std::unique_ptr<State> state_;
};

}  // namespace serve
