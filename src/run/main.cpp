#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "run/driver.hpp"

namespace {

// A closed standard stream would hand its descriptor to the next file opened,
// the run log, and console records would land in it. Each closed one is put
// on /dev/null instead: no input, no output shown. Taken in order, so the
// open returns the lowest free descriptor, the closed one.
void fill_closed_standard_streams() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
}

}  // namespace

int main() {
    fill_closed_standard_streams();
#if defined(SIGPIPE)
    // A console that has gone away is a failing write, reported like any other.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    run::run_driver();
}
