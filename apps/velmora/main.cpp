#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <initializer_list>

#include "dialogue/driver.hpp"
#include "text/text.hpp"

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
    try {
        dialogue::run_driver();
    } catch (const text::RunEnd& end) {
        // Standard error gets its lines unbuffered, after the console's. Returning
        // writes out and closes every open file, and a record left open by a no
        // line end stays as it is.
        std::fflush(stdout);
        std::fwrite(end.err.data(), 1, end.err.size(), stderr);
        return end.status;
    }
}
