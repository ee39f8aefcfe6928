// The edges every front end's main shares.
#include "frontend/frontend.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>

namespace frontend {

void Voice::say(const std::string& line) const { std::cerr << program_ << ": " << line << '\n' << std::flush; }

// The first spelling with the problem's subject puts its option and join before the text; without
// a match the text stands alone.
std::string spelled(const outcome::Problem& p, std::span<const Spelling> spellings) {
    for (const Spelling& s : spellings)
        if (s.subject == p.subject) return std::string(s.option) + std::string(s.join) + p.text;
    return p.text;
}

std::optional<engine::StationFile> load_stations(const Voice& voice, const std::string& path,
                                                 const output::Stopper* stopper) {
    HeldInputs held;
    // Only a stop ends the load here, without a message. A file that merely fails to open goes on
    // to load_station_file, which gives the reason.
    if (held.hold(path, stopper)) return std::nullopt;
    auto loaded = engine::load_station_file(path);
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&loaded)) {
        voice.say(p->text);
        return std::nullopt;
    }
    engine::StationFile& file = std::get<engine::StationFile>(loaded);
    if (file.warning) voice.say(*file.warning);
    // `file` is a reference into `loaded`, so without the move the whole station set would be
    // copied.
    return std::move(file);
}

HeldInputs::~HeldInputs() {
    for (const int fd : fds_) ::close(fd);
}

outcome::Failure HeldInputs::hold(const std::string& path, const output::Stopper* stopper) {
    auto opened = output::open_input(path, stopper != nullptr ? stopper->wake_fd() : -1);
    if (const int* fd = std::get_if<int>(&opened)) {
        fds_.push_back(*fd);
        return std::nullopt;
    }
    // A failed open counts as a failure only once a stop is requested; otherwise no descriptor is
    // held and the caller's own read meets the error.
    if (stopper != nullptr && stopper->stop()) return std::get<outcome::Problem>(opened);
    return std::nullopt;
}

int run_main(const Voice& voice, const std::function<int(output::Stopper&)>& run) {
    // A reader that has gone away is a failing write, reported like any other.
    std::signal(SIGPIPE, SIG_IGN);
    // Has to precede the first input or output on the standard streams, so it comes before `run`.
    std::ios::sync_with_stdio(false);
    return output::run_stoppable(run, [&voice](const std::string& line) { voice.say(line); });
}

}  // namespace frontend
