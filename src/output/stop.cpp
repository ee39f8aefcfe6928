// SIGINT, SIGTERM and SIGHUP as a flag: the work stops at a point of its choosing and its outputs are removed.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include "output/output.hpp"

namespace output {
namespace {

// Ends the process by `sig`, as the shell and a caller expect of a program a signal stopped.
void end_by(int sig) {
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
}

}  // namespace

outcome::Failure Stopper::start() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // A file grown past RLIMIT_FSIZE is then a write that fails with EFBIG, its output removed as on ENOSPC.
    std::signal(SIGXFSZ, SIG_IGN);
    // Blocked before any thread starts, so that every thread inherits the mask and only the stopper's thread
    // takes them.
    if (::pipe2(taken_->wake.data(), O_CLOEXEC) != 0 || ::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return outcome::Problem{std::string("cannot prepare for signals: ") + std::strerror(errno)};
    std::thread([taken = taken_, set] {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) return;
        taken->signal = sig;
        taken->stop = true;
        const char byte = 0;
        while (::write(taken->wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
        std::unique_lock lock(taken->mutex);
        if (!taken->finishing.wait_for(lock, grace, [&] { return taken->finished; })) end_by(sig);
    }).detach();
    return std::nullopt;
}

void Stopper::finish() const {
    {
        const std::lock_guard lock(taken_->mutex);
        taken_->finished = true;
    }
    taken_->finishing.notify_all();
    if (const int sig = taken_->signal; sig != 0) end_by(sig);
}

outcome::Checked<int> open_input(const std::string& path, int wake) {
    const auto refused = [&](std::string why) { return outcome::Problem{std::move(why), path}; };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refused(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        // Opened without blocking, a FIFO is ready once a writer has come: it has written or gone again.
        std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake, POLLIN, 0}}};
        int n;
        while ((n = ::poll(fds.data(), fds.size(), -1)) < 0 && errno == EINTR) {
        }
        if (n < 0 || fds[1].revents != 0) {
            const int err = errno;
            ::close(fd);
            return refused(n < 0 ? std::strerror(err) : "stopped");
        }
    }
    // Blocking again, for the reader that takes the descriptor over.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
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
