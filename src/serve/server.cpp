// Connections as state machines on Asio threads: waiting for a request,
// reading its head, reading its body, computing (on the pool), writing,
// lingering after a refusal. Each has one deadline timer; Beast parses.
#include "serve/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "serve/access_log.hpp"
#include "serve/metrics.hpp"

namespace serve {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// After stop(), how long a connection is waited for to send a request: a client sends one as soon as it
// has connected or has read the answer before.
constexpr Clock::duration stop_grace = std::chrono::seconds(1);

// A fixed number of threads and a bounded queue of jobs waiting for one.
class Pool {
public:
    Pool(std::size_t threads, std::size_t waiting) : waiting_(waiting) {
        for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    // Runs what is queued, then ends the threads.
    ~Pool() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cond_.notify_all();
        for (std::thread& t : workers_) t.join();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // False, and `job` not run, when the queue is full.
    bool try_post(std::function<void()> job) {
        {
            const std::lock_guard lock(mutex_);
            if (jobs_.size() >= waiting_) return false;
            jobs_.push_back(std::move(job));
        }
        cond_.notify_one();
        return true;
    }

    // Jobs waiting for a thread now.
    std::size_t waiting() {
        const std::lock_guard lock(mutex_);
        return jobs_.size();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::size_t waiting_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The refusal a parse error of the head gets. A head beyond its limit whose
// first line has no end within the line limit is a request line too long.
Response head_refusal(const error_code& ec, std::string_view received, std::size_t line_bytes) {
    // Beast checks a Content-Length against the body limit with the head.
    if (ec == http::error::body_limit) return refusal(413, "body too large");
    if (ec == http::error::header_limit &&
        received.substr(0, line_bytes).find("\r\n") == std::string_view::npos)
        return refusal(414, "request line too long");
    return refusal(400, ec == http::error::header_limit ? "headers too large" : "bad request");
}

// Whether a header value holds a byte no field may: RFC 9112 asks to refuse
// NUL and a CR that does not end the line.
bool holds_control(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
}

// The methods of RFC 9110 that a resource here may take or refuse with 405;
// CONNECT, TRACE and every other method are not implemented (501).
bool known_method(http::verb method) {
    switch (method) {
        case http::verb::get:
        case http::verb::head:
        case http::verb::post:
        case http::verb::put:
        case http::verb::delete_:
        case http::verb::options: return true;
        default: return false;
    }
}

// What the limits and RFC 9112 refuse of a complete head, before its body is read.
std::optional<Response> check_head(const http::request_parser<http::string_body>& parser, const Limits& limits) {
    const auto& req = parser.get();
    if (!known_method(req.method())) return refusal(501, "method not implemented");
    if (req.method_string().size() + req.target().size() + 10 > limits.line_bytes)
        return refusal(414, "request line too long");
    for (const auto& field : req) {
        if (field.name_string().size() + field.value().size() + 2 > limits.line_bytes)
            return refusal(400, "header line too long");
        if (holds_control(field.value())) return refusal(400, "bad header");
    }
    // HTTP/1.1 names its host exactly once; HTTP/1.0 may leave it out.
    const std::size_t hosts = req.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return refusal(400, "one Host header needed");
    if (req.count(http::field::transfer_encoding) > 0) return refusal(411, "a body needs a Content-Length");
    if (req.count(http::field::content_encoding) > 0) return refusal(415, "no Content-Encoding is accepted");
    if (parser.content_length() && *parser.content_length() > limits.body_bytes)
        return refusal(413, "body too large");
    return std::nullopt;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Fields of one name given more than once are one list (RFC 9110 §5.3).
template <typename Fields>
std::string accept_language(const Fields& req) {
    std::string joined;
    const auto [first, last] = req.equal_range(http::field::accept_language);
    for (auto f = first; f != last; ++f) {
        if (!joined.empty()) joined += ", ";
        joined += f->value();
    }
    return joined;
}

}  // namespace

Response refusal(int status, std::string_view why) {
    return {status, "application/json", "{\"error\":\"" + std::string(why) + "\"}\n", {}, {}};
}

class Connection;

// One io_context a thread: the first also accepts, and each connection lives
// on one of them, its handlers never running on two threads at once.
struct Server::State {
    State(const Limits& l, LogTo to, Handler h, Clients c, RouteOf r)
        : limits(l), clients(std::move(c)), route_of(std::move(r)), log(to.fd, l.log_bytes, l.write_time, to.format),
          handler(std::move(h)), io(contexts()), pool(l.threads, l.waiting) {
        for (const auto& context : io) keep_running.emplace_back(context->get_executor());
    }

    // A thread for each core, up to 4: on a machine shared with other work a
    // single one gets a single share of the processors.
    static std::vector<std::unique_ptr<asio::io_context>> contexts() {
        std::vector<std::unique_ptr<asio::io_context>> v;
        const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
        for (std::size_t i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
        return v;
    }

    void accept();
    void admit(tcp::socket socket);

    Limits limits;
    Clients clients;
    RouteOf route_of;
    AccessLog log;  // before the threads that write to it, so that it ends after them
    Metrics metrics{VELMORA_VERSION};
    Handler handler;
    std::vector<std::unique_ptr<asio::io_context>> io;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;  // until stop()
    std::size_t next_io = 0;
    tcp::acceptor acceptor{*io.front()};
    asio::steady_timer retry{*io.front()};  // after an accept that failed (no descriptor left)
    std::atomic<bool> stopping{false};
    std::mutex registry;  // guards the two below
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
    std::unordered_map<std::string, std::size_t> per_peer;
    std::atomic<std::size_t> open{0};
    Pool pool;  // last: its threads end before the rest goes
};

namespace {

// An answer of a connection being written: the response and what the log line needs.
struct Writing {
    http::response<http::string_body> message;
    std::string method, target, user_agent;
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Counted under the limits by the caller already: under the peer's
    // address, unless the peer is a trusted proxy (`from_proxy`), whose
    // connection counts under the client its request names while the
    // request is read and computed.
    Connection(Server::State& server, tcp::socket socket, asio::ip::address peer, bool from_proxy)
        : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), peer_(peer), client_(peer),
          client_text_(peer.to_string()),
          counted_as_(from_proxy ? std::string{} : cap_key(peer, server.limits.per_peer_v6_bits)),
          ends_at_(Clock::now() + server.limits.lifetime), from_proxy_(from_proxy), peer_released_(from_proxy) {}

    auto executor() { return socket_.get_executor(); }

    void start() {
        error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        await_request();
    }

    // The server stops: a connection waiting for a request, or sending a head, gets stop_grace to complete it
    // (then it is closed, or answered 408), and a request whose head is in is read, computed and answered,
    // with the connection then closed. A client sends its next request at once on a kept connection: were
    // the connection closed instead, a request already on its way would be lost. So a restart with the
    // listening socket held elsewhere loses nothing that reached this process.
    void stop() {
        if (phase_ == Phase::idle || phase_ == Phase::head) arm(std::min(timer_.expiry(), Clock::now() + stop_grace));
    }

private:
    enum class Phase { idle, head, body, computing, writing, lingering, closed };

    const Limits& limits() const { return server_.limits; }

    // The timer ends the current phase at `at`: a read is cancelled (answered
    // 408 when a request had begun), anything else closes.
    void arm(Clock::time_point at) {
        timer_.expires_at(std::min(at, ends_at_));
        timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->on_deadline();
        });
    }

    void on_deadline() {
        // Fired just before it was moved on or cancelled: not this phase's deadline.
        if (timer_.expiry() > Clock::now() || phase_ == Phase::computing) return;
        if (phase_ == Phase::head || phase_ == Phase::body) {
            timed_out_ = true;
            lifetime_over_ = timer_.expiry() >= ends_at_;
            error_code ec;
            socket_.cancel(ec);
        } else {
            close();
        }
    }

    void await_request() {
        if (Clock::now() >= ends_at_) return close();
        if (buffer_.size() > 0) return begin_request();
        buffer_.shrink_to_fit();  // an idle connection keeps no buffer
        phase_ = Phase::idle;
        const Clock::duration wait = served_ == 0 ? limits().read_time : limits().idle_time;
        // As the server stops: the grace stop() gives (above).
        arm(Clock::now() + (server_.stopping ? std::min(wait, stop_grace) : wait));
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
            if (ec || self->phase_ != Phase::idle) return self->close();
            self->begin_request();
        });
    }

    void begin_request() {
        phase_ = Phase::head;
        started_ = Clock::now();
        // Until its head names a client, a proxy's request is the proxy's.
        if (from_proxy_ && client_ != peer_) {
            client_ = peer_;
            client_text_ = peer_.to_string();
        }
        timed_out_ = false;
        skipped_line_ = false;
        version_read_as_11_ = false;
        new_parser();
        arm(started_ + limits().read_time);
        read_head();
    }

    void new_parser() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits().head_bytes));
        parser_->body_limit(limits().body_bytes);
    }

    std::string_view received() const {
        const auto data = buffer_.data();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    // The head as it arrives, given to Beast's parser piece by piece (as
    // http::async_read_header does), so that each piece Beast takes can be
    // looked at for what it lets pass and RFC 9112 refuses.
    void read_head() {
        if (buffer_.size() > 0 && parse_head()) return;
        const std::size_t room = boost::beast::read_size(buffer_, 65536);
        socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](const error_code& ec, std::size_t n) {
            self->buffer_.commit(n);
            if (ec || self->phase_ != Phase::head) return self->on_head(ec);
            self->read_head();
        });
    }

    // Gives Beast what has arrived: true once the head is parsed or refused.
    bool parse_head() {
        // RFC 9112 §2.2: one empty line before the request line is ignored.
        if (!parser_->got_some() && !skipped_line_ && received().starts_with('\r')) {
            if (received().size() < 2) return false;
            if (received()[1] == '\n') {
                buffer_.consume(2);
                skipped_line_ = true;
                return buffer_.size() > 0 && parse_head();
            }
        }
        error_code ec;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        // Beast takes whole lines, a header's continuation lines with it, and
        // joins those with a blank: a line end followed by a blank or a tab in
        // what it took is an obs-fold, which RFC 9112 §5.2 lets a server refuse.
        const std::string_view taken = received().substr(0, used);
        const bool folded = taken.find("\r\n ") != std::string_view::npos || taken.find("\r\n\t") != std::string_view::npos;
        buffer_.consume(used);
        if (folded) {
            refuse(refusal(400, "obs-fold in a header"));
            return true;
        }
        if (ec == http::error::need_more) return false;
        if (ec == http::error::bad_version) {
            std::optional<Response> refused = later_version();
            if (!refused) return parse_head();
            refuse(std::move(*refused));
            return true;
        }
        on_head(ec);
        return true;
    }

    // Beast takes HTTP/1.0 and HTTP/1.1 alone. RFC 9110 §2.5: a later minor
    // version of HTTP/1 is read as the latest one the server has, 1.1, so its
    // digit is made a 1 for Beast to parse the line again (none when that is
    // done); another major version is 505; anything else is a bad request line.
    std::optional<Response> later_version() {
        const std::string_view line = received().substr(0, received().find("\r\n"));
        const std::size_t target = line.find(' ');
        const std::size_t at = target == std::string_view::npos ? target : line.find(' ', target + 1);
        const std::string_view version = at == std::string_view::npos ? std::string_view{} : line.substr(at + 1);
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
            !digit(version[7]))
            return refusal(400, "bad request");
        if (version[5] != '1') return refusal(505, "HTTP version not supported");
        if (version_read_as_11_ || version[7] < '2') return refusal(400, "bad request");
        version_read_as_11_ = true;
        static_cast<char*>(buffer_.data().data())[at + 1 + 7] = '1';
        new_parser();
        return std::nullopt;
    }

    void on_head(const error_code& ec) {
        if (phase_ != Phase::head) return close();
        if (ec) {
            if (timed_out_) return refuse(late());
            if (ends_connection(ec)) return close();
            return refuse(head_refusal(ec, received(), limits().line_bytes));
        }
        if (std::optional<Response> refused = take_client()) return refuse(std::move(*refused));
        if (std::optional<Response> refused = check_head(*parser_, limits())) return refuse(std::move(*refused));
        if (parser_->is_done()) return dispatch();
        phase_ = Phase::body;
        // A client that asks may send its body once told to (curl does for a large one).
        if (boost::beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            return asio::async_write(socket_, asio::buffer(go_on.data(), go_on.size()),
                                     [self = shared_from_this()](const error_code& e, std::size_t) {
                                         if (e || self->phase_ != Phase::body) return self->close();
                                         self->read_body();
                                     });
        }
        read_body();
    }

    void read_body() {
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](const error_code& e, std::size_t) { self->on_body(e); });
    }

    void on_body(const error_code& ec) {
        if (phase_ != Phase::body) return close();
        if (ec) {
            if (timed_out_) return refuse(late());
            if (ends_connection(ec)) return close();
            return refuse(refusal(400, "bad request"));
        }
        dispatch();
    }

    Response late() {
        server_.metrics.refused(lifetime_over_ ? Refusal::lifetime : Refusal::request_time);
        return refusal(408, "request not complete in time");
    }

    // A trusted proxy's request counts under the client its X-Forwarded-For
    // names (clients.hpp), from its head to its answer. One beyond that client's cap is
    // answered 429: closed unanswered, it would reach the client as the
    // proxy's own error.
    std::optional<Response> take_client() {
        if (!from_proxy_) return std::nullopt;
        std::string forwarded;
        const auto [first, last] = parser_->get().equal_range("X-Forwarded-For");
        for (auto field = first; field != last; ++field) {
            if (!forwarded.empty()) forwarded += ',';
            forwarded += field->value();
        }
        client_ = client_of(peer_, server_.clients.trusted_proxies, forwarded);
        client_text_ = client_.to_string();
        std::string key = cap_key(client_, limits().per_peer_v6_bits);
        const std::lock_guard lock(server_.registry);
        const auto same = server_.per_peer.find(key);
        if (limits().per_peer > 0 && same != server_.per_peer.end() && same->second >= limits().per_peer) {
            server_.metrics.refused(Refusal::per_peer);
            return refusal(429, "too many connections from this address");
        }
        ++server_.per_peer[key];
        counted_as_ = std::move(key);
        peer_released_ = false;
        return std::nullopt;
    }

    // GET /metrics, served here for the clients allowed: the client as the
    // trusted proxies name it, so that a request proxied from anywhere is not
    // let in for the proxy's own address.
    Response metrics_answer(http::verb method) {
        if (method != http::verb::get && method != http::verb::head) {
            Response r = refusal(405, "method not allowed");
            r.allow = "GET, HEAD";
            return r;
        }
        if (!contains(server_.clients.metrics_from, client_)) return refusal(403, "metrics are not served to this address");
        return {200, "text/plain; version=0.0.4; charset=utf-8",
                server_.metrics.text(server_.open, server_.pool.waiting(), server_.log.dropped()), {}, {}};
    }

    // The route label of the request being answered.
    std::string_view route() const {
        if (!parser_ || !parser_->is_header_done()) return "other";
        const std::string_view target = parser_->get().target();
        if (path_of(target) == "/metrics") return "/metrics";
        return server_.route_of ? server_.route_of(target) : "other";
    }

    static bool ends_connection(const error_code& ec) {
        return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
               ec == asio::error::operation_aborted || ec == http::error::partial_message;
    }

    // The complete request to a computing thread; its answer comes back here.
    void dispatch() {
        timer_.cancel();
        phase_ = Phase::computing;
        auto& req = parser_->get();
        if (path_of(req.target()) == "/metrics") {
            keep_alive_ = parser_->keep_alive();
            return respond(metrics_answer(req.method()), false);
        }
        Request request{std::string(req.method_string()), std::string(req.target()),
                        std::string(req[http::field::content_type]), std::string(req[http::field::range]),
                        std::move(req.body()), accept_language(req)};
        keep_alive_ = parser_->keep_alive();
        // The io_context keeps running while the answer is computed.
        auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(executor());
        const bool queued = server_.pool.try_post(
            [self = shared_from_this(), request = std::move(request), work]() {
                Response response = self->server_.handler(request);
                asio::post(self->executor(), [self, response = std::move(response)]() mutable {
                    self->respond(std::move(response), false);
                });
            });
        if (!queued) {
            server_.metrics.refused(Refusal::pool_full);
            respond(refusal(503, "server is busy"), true);
        }
    }

    void refuse(Response response) {
        keep_alive_ = false;
        respond(std::move(response), true);
    }

    void respond(Response response, bool close_after) {
        if (phase_ == Phase::closed) return;
        phase_ = Phase::writing;
        ++served_;
        // Counted before the answer is sent, so that whoever reads it reads
        // a count that has it.
        server_.metrics.answered(route(), response.status, Clock::now() - started_);
        closing_ = close_after || !keep_alive_ || server_.stopping || served_ >= limits().requests_per_connection ||
                   Clock::now() >= ends_at_;
        const bool head_only = parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
        writing_ = std::make_unique<Writing>();
        if (parser_ && parser_->is_header_done()) {
            writing_->method = std::string(parser_->get().method_string());
            writing_->target = std::string(parser_->get().target());
            writing_->user_agent = std::string(parser_->get()[http::field::user_agent]);
        }
        auto& m = writing_->message;
        m.version(11);
        m.result(static_cast<unsigned>(response.status));
        m.set(http::field::content_type, response.type);
        m.set("Content-Security-Policy", content_security_policy);
        m.set("X-Content-Type-Options", "nosniff");
        m.set("Referrer-Policy", "no-referrer");
        m.set("X-Frame-Options", "DENY");
        m.set(http::field::cache_control, "no-store");
        if (!response.content_range.empty()) m.set(http::field::content_range, response.content_range);
        if (!response.allow.empty()) m.set(http::field::allow, response.allow);
        if (!response.vary.empty()) m.set(http::field::vary, response.vary);
        if (!response.disposition.empty()) m.set(http::field::content_disposition, response.disposition);
        if (response.status == 503) m.set(http::field::retry_after, "1");
        m.keep_alive(!closing_);
        // A client told to close may open its next connection as soon as it
        // reads this answer: it should not find its address's places taken by
        // the ones ending. A proxy's connection holds its client's place for
        // one request: kept open, it may next carry another client's.
        if (closing_ || from_proxy_) release_peer();
        body_bytes_ = response.body.size();
        if (head_only) {
            m.content_length(response.body.size());
        } else {
            m.body() = std::move(response.body);
            m.prepare_payload();
        }
        arm(Clock::now() + limits().write_time);
        http::async_write(socket_, m, [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->on_written(ec);
        });
    }

    void on_written(const error_code& ec) {
        server_.log.answered({client_text_, writing_->method, writing_->target,
                              static_cast<int>(writing_->message.result_int()), body_bytes_,
                              Clock::now() - started_, writing_->user_agent});
        writing_.reset();
        parser_.reset();
        if (ec || phase_ != Phase::writing) return close();
        if (closing_) return linger();
        await_request();
    }

    // After the last answer: no more is sent, and what the client still sends
    // is read and dropped for a short while, so that closing with unread bytes
    // does not reset the connection before the client has read the answer.
    void linger() {
        phase_ = Phase::lingering;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        buffer_.clear();
        arm(Clock::now() + std::min<std::chrono::milliseconds>(limits().write_time, std::chrono::seconds(2)));
        drain();
    }

    void drain() {
        socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (ec || self->phase_ != Phase::lingering) return self->close();
            self->drain();
        });
    }

    void close() {
        if (phase_ == Phase::closed) return;
        phase_ = Phase::closed;
        timer_.cancel();
        error_code ignored;
        socket_.close(ignored);
        const std::lock_guard lock(server_.registry);
        server_.connections.erase(this);
        release_peer_locked();
        --server_.open;
    }

    void release_peer() {
        const std::lock_guard lock(server_.registry);
        release_peer_locked();
    }

    void release_peer_locked() {
        if (peer_released_) return;
        peer_released_ = true;
        if (--server_.per_peer[counted_as_] == 0) server_.per_peer.erase(counted_as_);
    }

    Server::State& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    asio::ip::address peer_;
    asio::ip::address client_;  // the peer, or the client a trusted proxy names
    std::string client_text_;   // client_ as the access log shows it
    std::string counted_as_;    // the address this connection is counted under, when counted
    Clock::time_point ends_at_;
    Phase phase_ = Phase::idle;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::unique_ptr<Writing> writing_;
    Clock::time_point started_{};
    std::size_t served_ = 0;
    std::size_t body_bytes_ = 0;
    bool timed_out_ = false;
    bool lifetime_over_ = false;  // the time-out was the connection's end
    bool skipped_line_ = false;        // the request's one empty line before its request line
    bool version_read_as_11_ = false;  // an HTTP/1.x above 1.1 made 1.1
    bool keep_alive_ = true;
    bool closing_ = false;
    bool from_proxy_ = false;
    bool peer_released_ = false;  // also: not counted under any address
};

void Server::State::accept() {
    asio::io_context& home = *io[next_io];
    next_io = (next_io + 1) % io.size();
    acceptor.async_accept(home, [this](const error_code& ec, tcp::socket socket) {
        // A connection taken from the queue as the server stops is served all the same: closed unread, its
        // client would have lost its request.
        if (!ec) admit(std::move(socket));
        if (stopping || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: try again once some have closed.
            retry.expires_after(std::chrono::milliseconds(100));
            retry.async_wait([this](const error_code& e) {
                if (!e) accept();
            });
            return;
        }
        accept();
    });
}

void Server::State::admit(tcp::socket socket) {
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    const asio::ip::address address = plain(peer.address());
    // A trusted proxy's connections are counted under their clients' addresses, once known.
    const bool from_proxy = contains(clients.trusted_proxies, address);
    const std::string text = cap_key(address, limits.per_peer_v6_bits);
    std::shared_ptr<Connection> c;
    {
        const std::lock_guard lock(registry);
        const auto same_peer = per_peer.find(text);
        const std::size_t from_peer = same_peer == per_peer.end() || from_proxy ? 0 : same_peer->second;
        const bool too_many = open >= limits.connections;
        if (too_many || (limits.per_peer > 0 && from_peer >= limits.per_peer)) {
            metrics.refused(too_many ? Refusal::connections : Refusal::per_peer);
            socket.close(ec);
            return;
        }
        if (!from_proxy) ++per_peer[text];
        ++open;
        c = std::make_shared<Connection>(*this, std::move(socket), address, from_proxy);
        connections.emplace(c.get(), c);
    }
    asio::post(c->executor(), [c] { c->start(); });
}

Server::Server(const Limits& limits, LogTo log, Handler handler, Clients clients, RouteOf route_of)
    : state_(std::make_unique<State>(limits, log, std::move(handler), std::move(clients), std::move(route_of))) {}

Server::~Server() = default;

outcome::Checked<int> Server::bind(const std::string& host, int port) {
    error_code ec;
    tcp::resolver resolver(*state_->io.front());
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) return outcome::Problem{ec.message()};
    if (found.empty()) return outcome::Problem{"no such address"};
    tcp::acceptor& a = state_->acceptor;
    const tcp::endpoint at = found.begin()->endpoint();
    a.open(at.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(at, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        a.close(ignored);
        return outcome::Problem{ec.message()};
    }
    return static_cast<int>(a.local_endpoint().port());
}

outcome::Checked<int> Server::adopt(int fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return outcome::Problem{std::strerror(errno)};
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return outcome::Problem{"not a TCP socket"};
    error_code ec;
    tcp::acceptor& a = state_->acceptor;
    a.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) return outcome::Problem{ec.message()};
    const tcp::endpoint at = a.local_endpoint(ec);
    if (ec) return outcome::Problem{ec.message()};
    return static_cast<int>(at.port());
}

std::string Server::listening_on() const {
    error_code ec;
    const tcp::endpoint at = state_->acceptor.local_endpoint(ec);
    if (ec) return "-";
    const std::string host = at.address().to_string();
    return "http://" + (at.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(at.port()) + "/";
}

void Server::run() {
    asio::post(*state_->io.front(), [s = state_.get()] { s->accept(); });
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < state_->io.size(); ++i) others.emplace_back([io = state_->io[i].get()] { io->run(); });
    state_->io.front()->run();
    for (std::thread& t : others) t.join();
}

void Server::stop() {
    asio::post(*state_->io.front(), [s = state_.get()] {
        if (s->stopping.exchange(true)) return;
        error_code ignored;
        s->acceptor.close(ignored);
        s->retry.cancel();
        std::vector<std::shared_ptr<Connection>> open;
        {
            const std::lock_guard lock(s->registry);
            for (const auto& [_, weak] : s->connections)
                if (std::shared_ptr<Connection> c = weak.lock()) open.push_back(std::move(c));
        }
        for (const std::shared_ptr<Connection>& c : open) asio::post(c->executor(), [c] { c->stop(); });
        // Each io_context ends once its connections have.
        s->keep_running.clear();
    });
}

void Server::reloaded(bool taken) { state_->metrics.reloaded(taken); }

std::size_t Server::open_connections() const { return state_->open; }

std::uint64_t Server::dropped_log_lines() const { return state_->log.dropped(); }

void Server::log(std::string line) { state_->log.note(std::move(line)); }

}  // namespace serve
