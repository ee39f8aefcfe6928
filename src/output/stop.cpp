// SIGINT and SIGTERM as a flag: the work stops at a point of its choosing and its outputs are removed.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include "output/output.hpp"

namespace output {

outcome::Failure Stopper::start() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Blocked before any thread starts, so that every thread inherits the mask and only the stopper's thread
    // takes them.
    if (::pipe2(taken_->wake.data(), O_CLOEXEC) != 0 || ::pthread_sigmask(SIG_BLOCK, &set_, nullptr) != 0)
        return outcome::Problem{std::string("cannot prepare for signals: ") + std::strerror(errno)};
    std::thread([taken = taken_, set = set_] {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) return;
        taken->signal = sig;
        taken->stop = true;
        const char byte = 0;
        while (::write(taken->wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

void Stopper::finish() const {
    const int sig = taken_->signal;
    if (sig == 0) return;
    std::signal(sig, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    ::raise(sig);
}

int run_stoppable(const std::function<int(Stopper&)>& run, const std::function<void(const std::string&)>& say) {
    Stopper stopper;
    if (const outcome::Failure f = stopper.start()) {
        say(f->text);
        return 2;
    }
    int status = 2;
    try {
        status = run(stopper);
    } catch (const std::exception& e) {
        say(std::string("stopped: ") + e.what());
    }
    std::cout.flush();
    stopper.finish();
    return status;
}

}  // namespace output
