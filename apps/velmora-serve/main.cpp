// velmora-serve: the station set loaded, then velmora over HTTP until SIGINT
// or SIGTERM, after which the requests in flight are finished. SIGHUP loads
// the station file again.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <systemd/sd-daemon.h>

#include "engine/engine.hpp"
#include "certificate/certificate.hpp"
#include "frontend/frontend.hpp"
#include "frontend/options.hpp"
#include "serve/routes.hpp"
#include "serve/server.hpp"

namespace {

constexpr frontend::Voice voice("velmora-serve");

struct Address {
    std::string host;
    int port = 0;
};

// "127.0.0.1:8080", "localhost:8080" or "[::1]:8080"; port 0 takes any free one.
std::optional<Address> parse_address(const std::string& s) {
    const std::size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = s.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt;
    }
    int port = -1;
    const char* first = s.data() + colon + 1;
    const char* last = s.data() + s.size();
    const auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc{} || end != last || first == last || port < 0 || port > 65535) return std::nullopt;
    return Address{host, port};
}

// Descriptors the program holds besides its connections: standard streams,
// the listening socket, Asio's epoll and wake-up descriptors a thread.
constexpr rlim_t descriptors_besides_connections = 64;

// The networks of a repeated ADDRESS[/BITS] option, or nothing after a message.
std::optional<serve::Networks> networks(const char* option, const std::vector<std::string>& texts,
                                        serve::Networks start) {
    for (const std::string& text : texts) {
        auto added = serve::add_network(std::move(start), text);
        if (const outcome::Problem* p = std::get_if<outcome::Problem>(&added)) {
            std::fprintf(stderr, "velmora-serve: %s %s\n", option, p->text.c_str());
            return std::nullopt;
        }
        start = std::move(std::get<serve::Networks>(added));
    }
    return start;
}

// A station file as loaded, and the SHA-256 of its bytes that the
// certificates carry (empty when it cannot be taken: not a regular file).
struct Held {
    engine::StationFile file;
    std::string sha256;
};
using Loaded = std::shared_ptr<const Held>;

Loaded held(engine::StationFile file, const std::string& path) {
    const outcome::Checked<std::string> sha = certificate::sha256_of_file(path);
    const std::string* hex = std::get_if<std::string>(&sha);
    return std::make_shared<const Held>(Held{std::move(file), hex != nullptr ? *hex : std::string()});
}

// Why a reload cannot take the file at `path`, or the file. Stricter than the
// start, which has no other set: a file with an unreadable record or no
// station, or a FIFO that would hold the reload until a writer comes, keeps
// the set in use.
outcome::Checked<Loaded> reload_stations(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return outcome::Problem{"not a regular file", path};
    auto loaded = engine::load_station_file(path);
    if (outcome::Problem* p = std::get_if<outcome::Problem>(&loaded)) return std::move(*p);
    engine::StationFile& file = std::get<engine::StationFile>(loaded);
    if (file.warning) return outcome::Problem{*file.warning, path};
    if (file.set.size() == 0) return outcome::Problem{"it holds no station", path};
    return held(std::move(file), path);
}

// SIGHUP: the station file read again. New requests take the new set once it
// has loaded; requests in flight finish on the set they began with, which
// goes with the last of them. A file that does not load leaves the set as it
// was. Either way a line in the log and a count in the metrics.
void reload(serve::Server& server, const std::string& path, std::atomic<Loaded>& current) {
    sd_notify(0, "RELOADING=1");
    auto loaded = reload_stations(path);
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&loaded)) {
        server.log("velmora-serve: reload of " + path + " failed, " + std::to_string(current.load()->file.set.size()) +
                   " stations kept: " + p->text);
        server.reloaded(false);
    } else {
        const Loaded& file = std::get<Loaded>(loaded);
        current.store(file);
        server.log("velmora-serve: reloaded " + std::to_string(file->file.set.size()) + " stations from " + path);
        server.reloaded(true);
    }
    sd_notify(0, "READY=1");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"velmora-serve: velmora's gravity computation over HTTP, with its page"};
    std::string stations_file;
    std::string listen = "127.0.0.1:8080";
    serve::Limits limits;
    app.add_option("--stations", stations_file, "station file, read at the start and again on SIGHUP")->required();
    app.add_option("--listen", listen, "ADDRESS:PORT to listen on; port 0 takes a free one")
        ->capture_default_str();
    double request_seconds = std::chrono::duration<double>(limits.read_time).count();
    double lifetime_seconds = std::chrono::duration<double>(limits.lifetime).count();
    frontend::add_jobs(app, limits.threads, "requests computed at once, 1 to 256 (--threads: its old name, for one version)",
                       256, "--threads")
        ->capture_default_str();
    app.add_option("--request-time", request_seconds, "seconds a request may take to arrive in full, from its start")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 3600.0));
    app.add_option("--per-peer", limits.per_peer,
                   "open connections from one address (IPv6: one network of --per-peer-v6-bits); more are closed at once; 0: no cap")
        ->capture_default_str();
    app.add_option("--connections", limits.connections, "open connections in all; more are closed at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 1'000'000));
    app.add_option("--lifetime", lifetime_seconds, "seconds a connection may stay open")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 86400.0));
    std::string access_log = "text";
    app.add_option("--access-log", access_log,
                   "text: a line an answer (time, client, method, target, status, bytes, duration); json: an object a line")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str();
    app.add_option("--per-peer-v6-bits", limits.per_peer_v6_bits,
                   "the prefix of the IPv6 network counted as one address by --per-peer")
        ->capture_default_str()
        ->check(CLI::Range(1, 128));
    std::vector<std::string> trusted_proxies, metrics_from;
    bool trusted_proxy_any = false;
    app.add_option("--trusted-proxy", trusted_proxies,
                   "ADDRESS[/BITS] of a reverse proxy whose X-Forwarded-For names the client; may be repeated");
    app.add_flag("--trusted-proxy-any", trusted_proxy_any,
                 "take a --trusted-proxy network wider than /8 (IPv4) or /32 (IPv6): anyone in it may name any client");
    app.add_option("--metrics-from", metrics_from,
                   "ADDRESS[/BITS] of clients that may GET /metrics (default: 127.0.0.0/8 and ::1); may be repeated");
    frontend::add_version(app, "velmora-serve");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    limits.read_time = std::chrono::milliseconds(std::llround(request_seconds * 1000));
    limits.lifetime = std::chrono::milliseconds(std::llround(lifetime_seconds * 1000));
    const std::optional<Address> address = parse_address(listen);
    if (!address) {
        std::fprintf(stderr, "velmora-serve: --listen %s is not ADDRESS:PORT\n", listen.c_str());
        return 2;
    }
    serve::Clients clients;
    const std::optional<serve::Networks> trusted = networks("--trusted-proxy", trusted_proxies, {});
    const std::optional<serve::Networks> readers =
        networks("--metrics-from", metrics_from, metrics_from.empty() ? serve::loopback() : serve::Networks{});
    if (!trusted || !readers) return 2;
    if (const std::optional<std::string> wide = serve::too_wide(*trusted); wide && !trusted_proxy_any) {
        std::fprintf(stderr,
                     "velmora-serve: --trusted-proxy %s: anyone in so wide a network could name any client; "
                     "add --trusted-proxy-any if that is meant\n",
                     wide->c_str());
        return 2;
    }
    clients.trusted_proxies = *trusted;
    clients.metrics_from = *readers;
    // Read before the stop signals are taken: their default ends a wait for a FIFO's writer.
    const std::optional<engine::StationFile> loaded = frontend::load_stations(voice, stations_file, nullptr);
    if (!loaded) return 1;
    std::atomic<Loaded> current(held(std::move(*loaded), stations_file));

    // The signals are taken by sigwait in the watcher alone: no handler runs,
    // and every thread started from here on has them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Every open connection is a descriptor: take as many as the system
    // allows, and say so when that is fewer than --connections needs (a
    // unit's LimitNOFILE, a shell's ulimit -n).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        const rlim_t needed = static_cast<rlim_t>(limits.connections) + descriptors_besides_connections;
        if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed)
            std::fprintf(stderr, "velmora-serve: --connections %zu needs %llu descriptors, the limit is %llu\n",
                         limits.connections, static_cast<unsigned long long>(needed),
                         static_cast<unsigned long long>(files.rlim_max));
    }

    serve::Server server(
        limits, serve::LogTo(STDERR_FILENO, access_log == "json" ? serve::AccessFormat::json : serve::AccessFormat::text),
        [&current](const serve::Request& request) {
            const Loaded file = current.load();
            return serve::respond(file->file.set, request, file->sha256);
        },
        std::move(clients), serve::route_of);
    // A listening socket passed by systemd (velmora-serve.socket) or another supervisor, which holds it while
    // the service restarts, so that no connection is refused meanwhile; else --listen.
    const int passed = sd_listen_fds(1);
    if (passed > 1 || passed < 0) {
        std::fprintf(stderr, "velmora-serve: takes one listening socket, %d were passed\n", passed);
        return 1;
    }
    if (passed == 1 && sd_is_socket_inet(SD_LISTEN_FDS_START, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
        std::fprintf(stderr, "velmora-serve: the socket passed is not a listening TCP socket\n");
        return 1;
    }
    const outcome::Checked<int> bound =
        passed == 1 ? server.adopt(SD_LISTEN_FDS_START) : server.bind(address->host, address->port);
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&bound)) {
        // Under the unit, whose capability set is empty, a port below 1024 is refused.
        const bool privileged = p->text == std::strerror(EACCES) && address->port > 0 && address->port < 1024;
        std::fprintf(stderr, "velmora-serve: cannot listen on %s: %s%s\n",
                     passed == 1 ? "the socket passed" : listen.c_str(), p->text.c_str(),
                     privileged ? " (a port below 1024 needs the capability CAP_NET_BIND_SERVICE)" : "");
        return 1;
    }
    const std::string shown_host =
        address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
    const std::string where = passed == 1 ? server.listening_on() + " (a socket passed)"
                                          : "http://" + shown_host + ":" + std::to_string(std::get<int>(bound)) + "/";
    // From here on standard error is the server's log: its lines go through
    // the log's queue, so that a stalled reader of standard error holds no
    // thread (not this one at the end either).
    server.log("velmora-serve: " + std::to_string(current.load()->file.set.size()) + " stations from " + stations_file +
               "; listening on " + where + " with " +
               std::to_string(limits.threads) + " threads");
    // Under systemd (Type=notify) the service is up once it listens; elsewhere
    // NOTIFY_SOCKET is unset and this does nothing.
    sd_notify(0, "READY=1");

    std::thread watcher([&] {
        int received = 0;
        while (sigwait(&signals, &received) == 0 && received == SIGHUP) reload(server, stations_file, current);
        sd_notify(0, "STOPPING=1");
        server.stop();
    });
    server.run();
    watcher.join();
    server.log("velmora-serve: stopped");
    // The server's end gives its log the write time to take what waits.
    return 0;
}
