// Connections under limits. cpp-httplib parses every request and writes every
// response; what is ours is the stream it reads from and the loop over the
// requests of one connection, so that each request has a byte budget and a
// deadline, and the pool of threads a bounded queue.
#include "serve/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "text/text.hpp"

namespace serve {
namespace {

using Clock = std::chrono::steady_clock;

// Set on the accepting thread while it turns away a connection for which no
// thread is free and the queue is full.
thread_local bool turning_away = false;

// A fixed number of threads and a bounded queue of connections waiting for
// one, its length kept in `queued`. A connection beyond the queue is answered
// 503 at once, on the accepting thread, without reading from it.
class BoundedPool final : public httplib::TaskQueue {
public:
    BoundedPool(std::size_t threads, std::size_t waiting, std::atomic<std::size_t>& queued)
        : waiting_(waiting), queued_(queued) {
        for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }

    void enqueue(std::function<void()> fn) override {
        {
            const std::lock_guard lock(mutex_);
            if (jobs_.size() < waiting_) {
                jobs_.push_back(std::move(fn));
                queued_ = jobs_.size();
                cond_.notify_one();
                return;
            }
        }
        turning_away = true;
        fn();
        turning_away = false;
    }

    // Runs what is queued, then ends the threads.
    void shutdown() override {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cond_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                queued_ = jobs_.size();
            }
            fn();
        }
    }

    std::size_t waiting_;
    std::atomic<std::size_t>& queued_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Milliseconds from now to `t`, for poll: 0 once it has passed.
int ms_until(Clock::time_point t) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Whether `fd` is ready for `events` before `deadline`.
bool ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, ms_until(deadline));
        if (r > 0) return true;
        if (r == 0 && Clock::now() >= deadline) return false;
        if (r < 0 && errno != EINTR) return false;
    }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ip.clear();
    port = -1;
    if (r != 0) return;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        if (::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size()) == nullptr) return;
        port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size()) == nullptr) return;
        port = ntohs(v6.sin6_port);
    } else {
        return;
    }
    ip = text.data();
}

// One connection as the library's stream. Every request may take `read_time`
// from its first byte and `write_time` for its response; it may deliver
// `head_bytes` to the library, and the body its Content-Length announces once
// the head has been checked. A request that passes its budget or its read
// deadline sees the end of the stream, so the library answers it with a 4xx
// from what it has, and the connection ends after that answer.
class Connection final : public httplib::Stream {
public:
    Connection(int fd, const Limits& limits) : fd_(fd), limits_(limits) { address_of(fd, true, peer_ip_, peer_port_); }

    // Waits up to `wait` for the next request to begin; false when it did
    // not, or when `give_up(waited)` turned true (it is asked every 100 ms)
    // and nothing had arrived.
    template <typename GiveUp>
    bool await_request(Clock::duration wait, GiveUp give_up) const {
        if (pos_ < len_) return true;
        const Clock::time_point from = Clock::now();
        const Clock::time_point until = from + wait;
        for (;;) {
            const Clock::time_point slice = std::min(until, Clock::now() + std::chrono::milliseconds(100));
            if (ready(fd_, POLLIN, slice)) return true;
            if (give_up(Clock::now() - from) || Clock::now() >= until) return false;
        }
    }

    void begin_request() {
        started_ = Clock::now();
        read_deadline_ = started_ + limits_.read_time;
        writing_ = false;
        delivered_ = 0;
        budget_ = limits_.head_bytes;
    }

    void allow_body(std::size_t bytes) { budget_ = delivered_ + bytes; }
    void close_after() { close_ = true; }
    bool must_close() const { return close_; }
    Clock::time_point started() const { return started_; }
    const std::string& peer() const { return peer_ip_; }

    bool is_readable() const override { return pos_ < len_ || ready(fd_, POLLIN, read_deadline_); }

    bool is_writable() const override { return ready(fd_, POLLOUT, write_deadline()); }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (delivered_ >= budget_) return cut();
        if (pos_ == len_) {
            if (!ready(fd_, POLLIN, read_deadline_)) return cut();
            ssize_t n;
            do {
                n = ::recv(fd_, buf_.data(), buf_.size(), 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                close_ = true;
                return n;
            }
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min({size, len_ - pos_, budget_ - delivered_});
        std::memcpy(ptr, buf_.data() + pos_, n);
        pos_ += n;
        delivered_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!writing_) {
            write_deadline_ = write_deadline();
            writing_ = true;
        }
        if (!ready(fd_, POLLOUT, write_deadline_)) {
            close_ = true;
            return -1;
        }
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) close_ = true;
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peer_ip_;
        port = peer_port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    // The response's deadline, counted from its first write.
    Clock::time_point write_deadline() const {
        return writing_ ? write_deadline_ : Clock::now() + limits_.write_time;
    }

    // The end of the stream for this request, and of the connection after it.
    ssize_t cut() {
        close_ = true;
        return 0;
    }

    int fd_;
    const Limits& limits_;
    std::string peer_ip_;
    int peer_port_ = -1;
    std::array<char, 16 * 1024> buf_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    Clock::time_point started_{};
    Clock::time_point read_deadline_{};
    Clock::time_point write_deadline_{};
    bool writing_ = false;
    std::size_t delivered_ = 0;
    std::size_t budget_ = 0;
    bool close_ = false;
};

// The connection a thread is serving, for the head check and the access log,
// which the library calls with the request alone.
thread_local Connection* current = nullptr;

// A request target byte as it may stand in a log line: a blank, a control
// character or a byte above 0x7e could forge or break the line.
std::string escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += ch;
        } else {
            std::array<char, 4> hex{};
            std::snprintf(hex.data(), hex.size(), "%%%02X", c);
            out += hex.data();
        }
    }
    return out;
}

// "2024-11-17T14:30:05Z", from the thread-safe gmtime_r.
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    std::array<char, 32> text{};
    if (::gmtime_r(&now, &t) == nullptr ||
        std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &t) == 0)
        return "-";
    return text.data();
}

// One line, one write(2): lines of requests on several threads never mix.
void log_line(int fd, std::string line) {
    if (fd < 0) return;
    line += '\n';
    text::write_all(fd, line);  // a log that cannot be written is no reason to fail a request
}

std::string access_line(std::string_view peer, std::string_view method, std::string_view path, int status,
                        std::size_t bytes, Clock::duration took) {
    std::array<char, 32> ms{};
    std::snprintf(ms.data(), ms.size(), "%.3f", std::chrono::duration<double, std::milli>(took).count());
    std::string line = utc_now();
    line += ' ';
    line += peer.empty() ? "-" : escaped(peer);
    line += ' ';
    line += method.empty() ? "-" : escaped(method);
    line += ' ';
    line += path.empty() ? "-" : escaped(path);
    line += ' ' + std::to_string(status) + ' ' + std::to_string(bytes) + ' ' + ms.data() + "ms";
    return line;
}

// 503 to a connection no thread can take, written without waiting.
void turn_away(int fd, int log_fd) {
    static const std::string body = "{\"error\":\"server is busy\"}\n";
    static const std::string reply = "HTTP/1.1 503 Service Unavailable\r\n"
                                     "Content-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n"
                                     "Retry-After: 1\r\n"
                                     "Connection: close\r\n"
                                     "\r\n" + body;
    const Clock::time_point t0 = Clock::now();
    [[maybe_unused]] const ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    std::string ip;
    int port = 0;
    address_of(fd, true, ip, port);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    log_line(log_fd, access_line(ip, "", "", 503, body.size(), Clock::now() - t0));
}

std::optional<std::size_t> content_length(const httplib::Request& req) {
    const std::string text = req.get_header_value("Content-Length");
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The head is in; before the body is read: refuse what the limits do not
// allow, and widen the budget by the body announced.
httplib::Server::HandlerResponse check_head(const httplib::Request& req, httplib::Response& res,
                                            const Limits& limits) {
    Connection* c = current;
    if (c == nullptr) return httplib::Server::HandlerResponse::Unhandled;
    const auto refuse = [&](int status, std::string_view why) {
        res.status = status;
        res.set_header("Connection", "close");
        res.set_content("{\"error\":\"" + std::string(why) + "\"}\n", "application/json");
        c->close_after();
        return httplib::Server::HandlerResponse::Handled;
    };
    // Every range of a request is answered in full: many ranges of one page
    // would make a small request a large answer.
    if (req.ranges.size() > 1) return refuse(416, "one range at most");
    // Nothing is sent compressed: the library's brotli takes some 20 ms for a
    // few kilobytes and seconds for a large table, far more than computing
    // them, for any client that asks. The library has no setting for it, so
    // the request forgets that it accepts compression; the request object is
    // the library's own, not a constant, so this is allowed.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (req.has_header("Transfer-Encoding")) return refuse(411, "a body needs a Content-Length");
    if (req.has_header("Content-Encoding")) return refuse(415, "no Content-Encoding is accepted");
    if (!req.has_header("Content-Length")) {
        c->allow_body(0);
        return httplib::Server::HandlerResponse::Unhandled;
    }
    const std::optional<std::size_t> n = content_length(req);
    if (!n) return refuse(400, "bad Content-Length");
    if (*n > limits.body_bytes) return refuse(413, "body too large");
    c->allow_body(*n);
    return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

Server::Server(const Limits& limits, int log_fd) : limits_(limits), log_fd_(log_fd) {
    new_task_queue = [this] { return new BoundedPool(limits_.threads, limits_.waiting, queued_); };
    // The library's default adds SO_REUSEPORT, with which a second server
    // would share a port in use instead of failing to bind it.
    set_socket_options([](socket_t sock) {
        const int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    set_payload_max_length(limits_.body_bytes);
    // What the Keep-Alive header announces; the connection loop keeps to it.
    set_keep_alive_max_count(limits_.requests_per_connection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_time).count());
    set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return check_head(req, res, limits_); });
    set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        if (current == nullptr) return;
        log_line(log_fd_, access_line(current->peer(), req.method, req.path, res.status, res.body.size(),
                                      Clock::now() - current->started()));
    });
}

int Server::bind(const std::string& host, int port) {
    if (port == 0) {
        port = bind_to_any_port(host);
    } else if (!bind_to_port(host, port)) {
        return -1;
    }
    if (port < 0) return -1;
    // The library listens with a backlog of 5: a burst of new connections
    // beyond it would wait for the client's SYN retry, a second or more.
    // listen() again only changes the backlog.
    const auto backlog = static_cast<int>(std::min<std::size_t>(limits_.threads + limits_.waiting, 4096));
    if (::listen(svr_sock_, backlog) != 0) return -1;
    return port;
}

bool Server::process_and_close_socket(socket_t sock) {
    if (turning_away) {
        turn_away(sock, log_fd_);
        return false;
    }
    // A response is written in pieces; without this the last one waits for
    // the client's delayed acknowledgement.
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto stopping = [this](Clock::duration) { return svr_sock_ == INVALID_SOCKET; };
    // A connection idle between two requests keeps its thread for a second
    // at most while another connection waits for one. (Not at once: a client
    // may send its next request just as the connection closes.)
    const auto give_way = [this, &stopping](Clock::duration idle) {
        return stopping(idle) || (queued_ > 0 && idle >= std::chrono::seconds(1));
    };
    Connection c(sock, limits_);
    current = &c;
    bool ok = true;
    for (std::size_t served = 0; served < limits_.requests_per_connection; ++served) {
        const bool next = served == 0 ? c.await_request(limits_.read_time, stopping)
                                      : c.await_request(limits_.idle_time, give_way);
        if (!next) break;
        c.begin_request();
        const bool last = served + 1 == limits_.requests_per_connection || svr_sock_ == INVALID_SOCKET;
        bool closed = false;
        ok = process_request(c, last, closed, nullptr);
        if (!ok || closed || last || c.must_close()) break;
    }
    current = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace serve
