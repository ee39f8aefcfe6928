// The access log of velmora-serve: lines go to a bounded queue, and a thread
// of the log's own writes them to its descriptor. A thread that serves
// connections never waits on the log: when the log's reader stalls (a stuck
// log collector on a pipe), the queue fills and further lines are dropped and
// counted, not requests delayed; once the log drains again, one line says how
// many were lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace serve {

// How the log is written: lines of text (an answer as time, client, method,
// target, status, bytes, duration; the program's own lines as they are), or
// one JSON object a line for log shippers (the program's own lines as
// {"time", "message"}).
enum class AccessFormat { text, json };

// One answer as the log has it.
struct Access {
    std::string_view client, method, target;  // the target with its query, as it came
    int status = 0;
    std::size_t bytes = 0;
    std::chrono::steady_clock::duration took{};
    std::string_view user_agent;  // empty when the request had none
};

class AccessLog {
public:
    // Lines go to `fd` (none when negative: every line is discarded, none
    // counted). At most `queue_bytes` of access lines wait to be written; at
    // the end the log gets `give_up_after` to write what waits.
    AccessLog(int fd, std::size_t queue_bytes, std::chrono::milliseconds give_up_after,
              AccessFormat format = AccessFormat::text);
    // close() with the time given at construction.
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // An access line, without its line end: queued, or dropped and counted
    // when the queue is full. Never waits on the descriptor.
    void line(std::string text);

    // An answer's line, as line() takes it.
    void answered(const Access& a);

    // A line of the program's own (its start, its stop), without its line end:
    // queued after the lines before it whatever the queue holds, never dropped
    // (a program writes only a few).
    void note(std::string text);

    // Access lines lost so far: dropped at a full queue, failed in the write,
    // or still waiting when the log was given up. A monotonic counter.
    std::uint64_t dropped() const;

    // Writes what waits, for at most `limit` from now; then gives up what is
    // left (counted as dropped) and ends the thread. A thread held in a write
    // that the limit cannot interrupt is left behind, never waited on. Only
    // the first call counts.
    void close(std::chrono::milliseconds limit);

    // "velmora-serve: 1234 access-log lines dropped".
    static std::string dropped_line(std::uint64_t count);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;  // also held by the thread, which may outlive this object
    std::thread thread_;
    std::chrono::milliseconds give_up_after_;
    AccessFormat format_;
};

}  // namespace serve
