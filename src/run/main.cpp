#include <csignal>

#include "run/driver.hpp"

int main() {
#if defined(SIGPIPE)
    // A console that has gone away is a failing write, reported like any other.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    run::run_driver();
}
