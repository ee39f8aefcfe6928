// What every front end's main shares: its name before each of its messages, the station file loaded and its
// warning said, inputs a library opens by name waited for while they are FIFOs without a writer, and the run
// under the Stopper. Only a main picks an exit status; these say what went wrong and return.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "output/output.hpp"

namespace frontend {

// A program's voice on standard error: "velmora-grid: LINE".
class Voice {
public:
    explicit constexpr Voice(std::string_view program) : program_(program) {}
    std::string_view program() const { return program_; }
    void say(const std::string& line) const;

private:
    std::string_view program_;
};

// The station file at `path`, its warning said; nullopt when it cannot be read (said) or the run was stopped
// while it waited for a FIFO's writer (not said: the signal ends the run).
std::optional<engine::StationFile> load_stations(const Voice& voice, const std::string& path,
                                                 const output::Stopper& stopper);

// Inputs that a library opens by name, each held open from the moment it could be opened without waiting,
// until this goes: a FIFO is then opened by the library at once.
class HeldInputs {
public:
    HeldInputs() = default;
    HeldInputs(HeldInputs&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
    HeldInputs& operator=(HeldInputs&&) = delete;
    HeldInputs(const HeldInputs&) = delete;
    HeldInputs& operator=(const HeldInputs&) = delete;
    ~HeldInputs();
    // Waits for `path` as output::open_input does: why not, or nullopt (also for a name the system cannot
    // open, which the library then reports in its own words).
    outcome::Failure hold(const std::string& path, const output::Stopper& stopper);

private:
    std::vector<int> fds_;
};

// A front end's main: standard streams unsynchronised, SIGPIPE a failing write, `run` under a Stopper
// (output::run_stoppable). The status `run` gives, or the process ends by the signal that stopped it.
int run_main(const Voice& voice, const std::function<int(output::Stopper&)>& run);

}  // namespace frontend
