// The access log of velmora-serve when its reader stalls: the log's queue on
// its own, a server of this process with its log on a pipe that is not read,
// and the built program with its standard error such a pipe. Requests are
// answered whatever the log does; what the log cannot take is dropped,
// counted and told of once it drains; SIGTERM still ends the program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.hpp"
#include "serve/access_log.hpp"
#include "serve/server.hpp"

namespace {

using namespace std::chrono_literals;

// A pipe that holds `bytes` (at least a page), its ends closed on exec and on destruction.
struct Pipe {
    explicit Pipe(int bytes) {
        EXPECT_EQ(0, ::pipe2(ends, O_CLOEXEC));
        EXPECT_EQ(bytes, ::fcntl(ends[1], F_SETPIPE_SZ, bytes));
    }
    ~Pipe() {
        for (const int fd : ends)
            if (fd >= 0) ::close(fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return ends[0]; }
    int write_end() const { return ends[1]; }
    void close_write_end() {
        ::close(ends[1]);
        ends[1] = -1;
    }
    int ends[2] = {-1, -1};
};

// Everything until the pipe's end, on a thread of its own from construction.
class Reader {
public:
    explicit Reader(int fd) : thread_([this, fd] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
    }) {}
    ~Reader() {
        if (thread_.joinable()) thread_.join();
    }
    // Once every write end is closed.
    std::string text() {
        thread_.join();
        return text_;
    }

private:
    std::string text_;
    std::thread thread_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The count a line "velmora-serve: N access-log lines dropped" tells of, or -1.
long long dropped_count(const std::string& line) {
    static const std::regex note("velmora-serve: ([0-9]+) access-log lines? dropped");
    std::smatch m;
    return std::regex_match(line, m, note) ? std::stoll(m[1]) : -1;
}

// ------------------------------------------------------------ the queue alone

TEST(AccessLog, SaysHowManyLinesItDropped) {
    EXPECT_EQ("velmora-serve: 1 access-log line dropped", serve::AccessLog::dropped_line(1));
    EXPECT_EQ("velmora-serve: 1234 access-log lines dropped", serve::AccessLog::dropped_line(1234));
}

// 1,000 lines for a pipe of 4 KiB that is read only after them, a queue of
// 1 KiB: most are dropped. Once the pipe is read, every line the log kept
// comes in order, and where lines are missing one line says how many, so
// that the count of each gap is exact; the program's own note comes last,
// though the queue was full when it was given.
TEST(AccessLog, DropsWhatAStalledReaderCannotTakeAndTellsOfItOnceDrained) {
    Pipe pipe(4096);
    serve::AccessLog log(pipe.write_end(), 1024, 10s);
    constexpr int lines = 1000;
    char text[64];
    for (int i = 0; i < lines; ++i) {
        std::snprintf(text, sizeof text, "line %04d of the access log, some forty bytes", i);
        log.line(text);
    }
    // The pipe, the lines the thread holds and the queue take 4 KiB + 4 KiB + 1 KiB at most.
    const std::size_t line_bytes = std::strlen(text) + 1;
    EXPECT_GE(log.dropped(), lines - (4096 + 4096 + 1024) / line_bytes);
    log.note("velmora-serve: stopped");

    Reader reader(pipe.read_end());
    log.close(10s);
    pipe.close_write_end();
    const std::vector<std::string> got = lines_of(reader.text());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ("velmora-serve: stopped", got.back());
    int next = 0;
    long long told = 0;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        const long long gap = dropped_count(got[i]);
        if (gap >= 0) {
            EXPECT_GT(gap, 0) << i;
            told += gap;
            next += static_cast<int>(gap);
            continue;
        }
        std::snprintf(text, sizeof text, "line %04d of the access log, some forty bytes", next);
        ASSERT_EQ(text, got[i]) << "line " << i << " of the log";
        ++next;
    }
    EXPECT_EQ(lines, next) << "every line written or counted";
    EXPECT_EQ(static_cast<std::uint64_t>(told), log.dropped());
}

// A reader that never comes back: close() gives up at its limit, and every
// line it could not write is counted. The pipe holds whole lines only.
TEST(AccessLog, AReaderThatNeverComesBackIsGivenUpInTime) {
    Pipe pipe(4096);
    serve::AccessLog log(pipe.write_end(), 1024, 10s);
    constexpr int lines = 1000;
    for (int i = 0; i < lines; ++i) log.line("a line of the access log that nobody reads");
    // Returns at all: the reader never comes back.
    log.close(300ms);

    pipe.close_write_end();
    const std::vector<std::string> written = lines_of(Reader(pipe.read_end()).text());
    for (const std::string& line : written) EXPECT_EQ("a line of the access log that nobody reads", line);
    EXPECT_EQ(static_cast<std::uint64_t>(lines), written.size() + log.dropped());
    // After the end a line is lost at once, and counted.
    log.line("one more");
    EXPECT_EQ(static_cast<std::uint64_t>(lines + 1), written.size() + log.dropped());
}

// ------------------------------------------------- a server of this process

// `requests` requests of `target` one after another on keep-alive
// connections of one client (a new one when the server closes one): the
// status of each answer, until one is not answered within 20 s.
std::vector<int> statuses(int port, int requests, const std::string& target = "/healthz") {
    std::vector<int> got;
    int fd = -1;
    std::string pending;  // bytes read beyond the last answer
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto receive = [&]() {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
        return n > 0;
    };
    for (int i = 0; i < requests; ++i) {
        if (fd < 0) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const timeval limit{20, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
            pending.clear();
        }
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
        std::size_t head_end = 0;
        while ((head_end = pending.find("\r\n\r\n")) == std::string::npos)
            if (!receive()) break;
        if (head_end == std::string::npos) break;
        const std::string head = pending.substr(0, head_end + 2);
        const std::size_t length_at = head.find("\r\nContent-Length: ");
        if (head.size() < 12 || length_at == std::string::npos) break;
        const std::size_t length = std::stoul(head.substr(length_at + 18));
        while (pending.size() < head_end + 4 + length)
            if (!receive()) break;
        if (pending.size() < head_end + 4 + length) break;
        got.push_back(std::stoi(head.substr(9, 3)));
        pending.erase(0, head_end + 4 + length);
        if (head.find("\r\nConnection: close\r\n") != std::string::npos) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) ::close(fd);
    return got;
}

// A server's log on a pipe of 4 KiB that is not read, with a queue of 4 KiB:
// 500 requests are all answered, lines are dropped and counted; once the
// pipe is read, the lines kept and the counts told make the 500.
TEST(AccessLog, AServerAnswersEveryRequestWhileItsLogIsStalled) {
    Pipe pipe(4096);
    serve::Limits limits;
    limits.log_bytes = 4096;
    limits.per_peer = 0;
    constexpr int requests = 500;
    std::uint64_t dropped_then = 0;
    std::unique_ptr<Reader> reader;
    {
        serve::Server server(limits, pipe.write_end(), [](const serve::Request&) {
            return serve::Response{200, "text/plain", "ok\n", {}, {}};
        });
        const auto bound = server.bind("127.0.0.1", 0);
        ASSERT_TRUE(std::holds_alternative<int>(bound));
        const int port = std::get<int>(bound);
        std::thread serving([&server] { server.run(); });
        const std::vector<int> got = statuses(port, requests);
        EXPECT_EQ(requests, std::count(got.begin(), got.end(), 200)) << got.size() << " answered";
        dropped_then = server.dropped_log_lines();
        // Lines 4 KiB in the pipe, 4 KiB in the log's thread, 4 KiB queued: the rest must be dropped.
        EXPECT_GT(dropped_then, 0u);
        reader = std::make_unique<Reader>(pipe.read_end());
        server.stop();
        serving.join();
        // The server's end waits for its log, now that it is read.
    }
    pipe.close_write_end();
    long long kept = 0, told = 0;
    for (const std::string& line : lines_of(reader->text())) {
        const long long gap = dropped_count(line);
        if (gap >= 0) told += gap;
        else if (line.find(" GET /healthz 200 3 ") != std::string::npos) ++kept;
        else ADD_FAILURE() << line;
    }
    EXPECT_GE(told, static_cast<long long>(dropped_then));
    EXPECT_EQ(requests, kept + told);
}

// ------------------------------------------------------------- the program

// velmora-serve on a free port with its standard error a pipe of 64 KiB that
// is not read beyond the listening line: 3,000 requests, whose log lines are
// some 170 kB, more than the pipe and the log's queue hold, are all answered.
class StalledLog : public testing::Test {
protected:
    void SetUp() override {
        const std::string listening = program_.read_line();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(listening, m, std::regex("listening on http://127\\.0\\.0\\.1:([0-9]+)/")))
            << listening;
        const std::vector<int> got = statuses(std::stoi(m[1]), requests);
        EXPECT_EQ(requests, std::count(got.begin(), got.end(), 200)) << got.size() << " answered";
    }

    static constexpr int requests = 3000;
    testing_support::Background program_{
        VELMORA_SERVE_EXE,
        {"--stations", testing_support::source_path("examples/velmora3.in").string(), "--listen", "127.0.0.1:0",
         "--threads", "2"}};
};

const std::regex access_line(
    "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ 127\\.0\\.0\\.1 GET /healthz 200 3 [0-9.]+ms");

// SIGTERM, and the pipe read from then on: the log drains, one line says how
// many lines were dropped, those kept and those told of make the 3,000, and
// the program exits with 0.
TEST_F(StalledLog, SaysHowManyLinesItDroppedOnceRead) {
    program_.signal(SIGTERM);
    const std::vector<std::string> log = lines_of(program_.read_rest());
    const testing_support::RunResult end = program_.wait();
    EXPECT_EQ(0, end.status);
    EXPECT_EQ(0, end.signal);
    long long kept = 0, told = 0;
    for (const std::string& line : log) {
        const long long gap = dropped_count(line);
        if (gap >= 0) told += gap;
        else if (std::regex_match(line, access_line)) ++kept;
        else EXPECT_EQ("velmora-serve: stopped", line);
    }
    EXPECT_GT(told, 0);
    EXPECT_EQ(requests, kept + told);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("velmora-serve: stopped", log.back());
}

// SIGTERM while nobody reads the pipe at all: the program still exits with 0
// (at its write limit, 10 s; a hang is ended by the alarm of the harness), and
// what reached the pipe is whole lines.
TEST_F(StalledLog, SigtermEndsTheProgramWhateverTheLog) {
    program_.signal(SIGTERM);
    const testing_support::RunResult end = program_.wait();
    EXPECT_EQ(0, end.status);
    EXPECT_EQ(0, end.signal);
    const std::string log = program_.read_rest();
    EXPECT_TRUE(log.ends_with('\n'));
    const std::vector<std::string> lines = lines_of(log);
    EXPECT_LT(lines.size(), static_cast<std::size_t>(requests));
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, access_line)) << line;
}

}  // namespace
