// The log's thread waits for its descriptor to take bytes (poll) before each
// write, and writes at most PIPE_BUF bytes at a time: a pipe that polls
// writable has room for that many, so the write does not block, and the
// thread can always be told to end. Only a second writer on the same pipe
// (another process sharing standard error) could fill it between the poll and
// the write; close() then leaves the thread behind rather than wait.
#include "serve/access_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace serve {
namespace {

using Clock = std::chrono::steady_clock;

// A line and whether it is an access line, the kind that is counted when lost.
struct Entry {
    std::string text;  // with its line end
    bool counted = false;
};

// A text of a request as it stands in a line of the text log, bytes as they came but those that could forge
// or break the line (a blank, a control character, a byte above 0x7e, a quote, a backslash), written \xHH as
// nginx writes them: a path's own %20 stays %20.
std::string escaped(std::string_view s) {
    if (s.empty()) return "-";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += ch;
        } else {
            std::array<char, 5> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02X", c);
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
    if (::gmtime_r(&now, &t) == nullptr || std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &t) == 0)
        return "-";
    return text.data();
}

// A JSON object on one line; a byte that is not UTF-8 (a forged header) becomes U+FFFD rather than an error.
std::string one_line(const nlohmann::ordered_json& object) {
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A line of the program's own in the log's format.
std::string own_line(AccessFormat format, std::string text) {
    if (format == AccessFormat::text) return text;
    return one_line({{"time", utc_now()}, {"message", std::move(text)}});
}

}  // namespace

struct AccessLog::Shared {
    Shared(int log_fd, std::size_t limit, AccessFormat as) : fd(log_fd), queue_bytes(limit), format(as) {
        // A pipe to wake the thread from its poll at close(); without one it
        // looks at the clock every 100 ms instead.
        if (::pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
    }
    ~Shared() {
        for (const int w : wake)
            if (w >= 0) ::close(w);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    enum class Outcome { written, failed, given_up };

    void push(std::string text, bool counted);
    void run();
    Outcome write_out(const std::string& chunk, const std::vector<std::pair<std::size_t, bool>>& ends);
    // What is queued and in hand is lost (counted), and the thread ends.
    void give_up_locked();
    void queue_note_locked();

    const int fd;
    const std::size_t queue_bytes;
    const AccessFormat format;
    int wake[2] = {-1, -1};

    std::mutex mutex;  // guards everything below but `lost`
    std::condition_variable work;      // a line queued, or close() asked
    std::condition_variable finished;  // the thread is done
    std::deque<Entry> queue;
    std::size_t queued_bytes = 0;
    std::uint64_t unreported = 0;  // dropped since the last line that says so was queued
    std::size_t in_hand = 0;       // access lines the thread has taken and not yet written
    bool closing = false;
    Clock::time_point give_up_at{};
    bool done = false;       // the thread has ended its work
    bool abandoned = false;  // close() stopped waiting for the thread
    std::atomic<std::uint64_t> lost{0};
};

void AccessLog::Shared::queue_note_locked() {
    std::string text = own_line(format, dropped_line(unreported)) + '\n';
    queued_bytes += text.size();
    queue.push_back({std::move(text), false});
    unreported = 0;
}

void AccessLog::Shared::push(std::string text, bool counted) {
    text += '\n';
    {
        const std::lock_guard lock(mutex);
        if (done || abandoned) {
            if (counted) ++lost;
            return;
        }
        if (counted && queued_bytes + text.size() > queue_bytes) {
            ++unreported;
            ++lost;
            return;
        }
        // The log takes lines again: first the count of those it could not.
        if (unreported > 0) queue_note_locked();
        queued_bytes += text.size();
        queue.push_back({std::move(text), counted});
    }
    work.notify_one();
}

void AccessLog::Shared::give_up_locked() {
    std::uint64_t left = in_hand;
    for (const Entry& e : queue) left += e.counted ? 1 : 0;
    lost += left;
    in_hand = 0;
    queue.clear();
    queued_bytes = 0;
}

void AccessLog::Shared::run() {
    for (;;) {
        std::string chunk;
        std::vector<std::pair<std::size_t, bool>> ends;  // where each line of the chunk ends; counted
        {
            std::unique_lock lock(mutex);
            work.wait(lock, [this] { return !queue.empty() || unreported > 0 || closing; });
            if (abandoned) return;
            if (queue.empty()) {
                // All written: the log has drained, so the lines it lost are told of now.
                if (unreported > 0) {
                    queue_note_locked();
                    continue;
                }
                break;
            }
            // Whole lines, up to PIPE_BUF bytes (one longer line alone).
            while (!queue.empty() && (chunk.empty() || chunk.size() + queue.front().text.size() <= PIPE_BUF)) {
                Entry& e = queue.front();
                chunk += e.text;
                ends.emplace_back(chunk.size(), e.counted);
                if (e.counted) ++in_hand;
                queued_bytes -= e.text.size();
                queue.pop_front();
            }
        }
        if (write_out(chunk, ends) == Outcome::given_up) return;
    }
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
}

AccessLog::Shared::Outcome AccessLog::Shared::write_out(const std::string& chunk,
                                                        const std::vector<std::pair<std::size_t, bool>>& ends) {
    std::size_t written = 0, settled = 0;
    while (written < chunk.size()) {
        int timeout_ms = wake[0] >= 0 ? -1 : 100;
        bool ending = false;
        {
            const std::lock_guard lock(mutex);
            if (abandoned) return Outcome::given_up;
            ending = closing;
            if (closing) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_at - Clock::now()).count();
                if (left <= 0) {
                    give_up_locked();
                    done = true;
                    finished.notify_all();
                    return Outcome::given_up;
                }
                timeout_ms = static_cast<int>(std::min<long long>(left, 100'000));
            }
        }
        // Once closing, the wake pipe stays readable: the descriptor alone, until the time is up.
        pollfd fds[2] = {{fd, POLLOUT, 0}, {ending ? -1 : wake[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0 && errno != EINTR && errno != EAGAIN) break;
        if (ready <= 0 || fds[0].revents == 0) continue;
        const std::size_t size = std::min<std::size_t>(chunk.size() - written, PIPE_BUF);
        const ssize_t n = ::write(fd, chunk.data() + written, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
        const std::lock_guard lock(mutex);
        if (abandoned) return Outcome::given_up;
        for (; settled < ends.size() && ends[settled].first <= written; ++settled)
            if (ends[settled].second) --in_hand;
    }
    const std::lock_guard lock(mutex);
    if (abandoned) return Outcome::given_up;
    if (written == chunk.size()) return Outcome::written;
    // A log that cannot be written is no reason to fail a request: the lines are counted as lost.
    lost += in_hand;
    in_hand = 0;
    return Outcome::failed;
}

AccessLog::AccessLog(int fd, std::size_t queue_bytes, std::chrono::milliseconds give_up_after, AccessFormat format)
    : give_up_after_(give_up_after), format_(format) {
    if (fd < 0) return;
    shared_ = std::make_shared<Shared>(fd, queue_bytes, format);
    thread_ = std::thread([shared = shared_] { shared->run(); });
}

AccessLog::~AccessLog() { close(give_up_after_); }

void AccessLog::line(std::string text) {
    if (shared_) shared_->push(std::move(text), true);
}

void AccessLog::note(std::string text) {
    if (shared_) shared_->push(own_line(format_, std::move(text)), false);
}

void AccessLog::answered(const Access& a) {
    if (!shared_) return;
    const double seconds = std::chrono::duration<double>(a.took).count();
    if (format_ == AccessFormat::json) {
        line(one_line({{"time", utc_now()}, {"client", a.client}, {"method", a.method}, {"path", a.target},
                       {"status", a.status}, {"bytes", a.bytes}, {"duration_s", seconds},
                       {"user_agent", a.user_agent.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(a.user_agent)}}));
        return;
    }
    std::array<char, 32> ms{};
    std::snprintf(ms.data(), ms.size(), "%.3f", seconds * 1000.0);
    line(utc_now() + ' ' + escaped(a.client) + ' ' + escaped(a.method) + ' ' + escaped(a.target) + ' ' +
         std::to_string(a.status) + ' ' + std::to_string(a.bytes) + ' ' + ms.data() + "ms");
}

std::uint64_t AccessLog::dropped() const { return shared_ ? shared_->lost.load() : 0; }

void AccessLog::close(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return;
    Shared& s = *shared_;
    const Clock::time_point until = Clock::now() + limit;
    {
        const std::lock_guard lock(s.mutex);
        s.closing = true;
        s.give_up_at = until;
    }
    s.work.notify_all();
    if (s.wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(s.wake[1], &byte, 1);
    }
    bool ended = false;
    {
        std::unique_lock lock(s.mutex);
        // The thread looks at the time between its writes; a little more for it to notice.
        ended = s.finished.wait_until(lock, until + std::chrono::milliseconds(100), [&s] { return s.done; });
        if (!ended) {
            s.abandoned = true;
            s.give_up_locked();
        }
    }
    if (ended) thread_.join();
    else thread_.detach();
}

std::string AccessLog::dropped_line(std::uint64_t count) {
    return "velmora-serve: " + std::to_string(count) +
           (count == 1 ? " access-log line dropped" : " access-log lines dropped");
}

}  // namespace serve
