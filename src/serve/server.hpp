// The HTTP side of velmora-serve: cpp-httplib reads and writes every request;
// this server only bounds, per connection, how many bytes a request may send,
// how long it may take and how many connections wait for a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

namespace serve {

// The request line is cut at 8192 bytes (414) and each header line at 8192
// (400) by the library itself: the packaged cpp-httplib is a compiled library,
// so its CPPHTTPLIB_* length macros cannot be changed here.
struct Limits {
    std::size_t threads = 8;                   // requests served at once
    std::size_t waiting = 256;                 // connections waiting for a thread; one more gets 503
    std::size_t head_bytes = 32 * 1024;        // request line and headers together
    std::size_t body_bytes = 4 * 1024 * 1024;  // a request body
    std::chrono::milliseconds read_time{10'000};   // a whole request, from its first byte
    std::chrono::milliseconds write_time{10'000};  // a whole response
    std::chrono::milliseconds idle_time{5'000};    // between two requests on one connection
    std::size_t requests_per_connection = 100;
};

// The library's server with these limits. It sets the library's task queue,
// pre-routing handler (the head check), logger and socket options itself.
class Server : public httplib::Server {
public:
    // Requests are logged, one line each, to `log_fd` (none when negative).
    Server(const Limits& limits, int log_fd);

    // Binds to `host`:`port` (port 0: any free port) with a listen backlog
    // that holds as many connections as the limits do. The port bound, or -1.
    int bind(const std::string& host, int port);

private:
    // Replaces the library's connection loop: the same calls into
    // process_request, on a stream that enforces the limits.
    bool process_and_close_socket(socket_t sock) override;

    Limits limits_;
    int log_fd_;
    std::atomic<std::size_t> queued_{0};  // connections waiting for a thread
};

}  // namespace serve
