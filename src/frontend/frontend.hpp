// What every front end's main shares: its name before each of its messages, the station file loaded and its
// warning said, inputs a library opens by name waited for while they are FIFOs without a writer, the progress
// line on a terminal, and the run under the Stopper. Only a main picks an exit status; these say what went
// wrong and return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "output/output.hpp"

namespace frontend {

// A program's voice on standard error: "velmora-grid: LINE".
class Voice {
public:
    explicit constexpr Voice(std::string_view program) : program_(program) {}
    void say(const std::string& line) const;

private:
    std::string_view program_;
};

// How a program names a library's subject: its option, and what joins it to the problem's text ("-te: the
// extent is empty", "-co ZLEVEL=99: ..." where the text begins with the value given).
struct Spelling {
    std::string_view subject, option, join;
};
// The problem in this program's words: its subject spelled as `spellings` say, else its text as it is.
std::string spelled(const outcome::Problem& p, std::span<const Spelling> spellings);

// The station file at `path`, its warning said; nullopt when it cannot be read (said) or the run was stopped
// while it waited for a FIFO's writer (not said: the signal ends the run). Without a stopper the signals'
// own default ends such a wait.
std::optional<engine::StationFile> load_stations(const Voice& voice, const std::string& path,
                                                 const output::Stopper* stopper);

// Inputs that a library opens by name, each held open from the moment it could be opened without waiting,
// until this goes: a FIFO is then opened by the library at once.
class HeldInputs {
public:
    HeldInputs() = default;
    HeldInputs(const HeldInputs&) = delete;
    HeldInputs& operator=(const HeldInputs&) = delete;
    ~HeldInputs();
    // Waits for `path` as output::open_input does: why not, or nullopt (also for a name the system cannot
    // open, which the library then reports in its own words).
    outcome::Failure hold(const std::string& path, const output::Stopper* stopper);

private:
    std::vector<int> fds_;
};

// "M:SS" of a time in seconds, rounded to the nearest second; the minutes are
// not capped at 59. `seconds` must be finite and not negative.
std::string minutes_seconds(double seconds);

// A line rewritten on `to` every `every` while a long run goes on: `line`,
// given the seconds since the start, says what to show (without a line end).
// Nothing is shown when `to` is null. The destructor ends the thread at once
// and clears the line.
class Progress {
public:
    using Line = std::function<std::string(double seconds)>;
    Progress(std::FILE* to, Line line, std::chrono::milliseconds every = std::chrono::milliseconds(250));
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

private:
    void show();
    std::FILE* to_;
    Line line_;
    std::chrono::milliseconds every_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// A front end's main: standard streams unsynchronised, SIGPIPE a failing write, `run` under a Stopper
// (output::run_stoppable). The status `run` gives, or the process ends by the signal that stopped it.
int run_main(const Voice& voice, const std::function<int(output::Stopper&)>& run);

}  // namespace frontend
