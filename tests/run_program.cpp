/*
 * Starts programs as child processes for tests and collects what they print and how they end. Both
 * ways of running build argv first, then fork, redirect the standard streams, set an alarm and
 * exec. The blocking one passes all streams through files in a temporary folder and reads them
 * after the child ends, while the background one keeps a pipe on standard error that the caller
 * reads at its own pace. A child that cannot be set up or executed shows as exit status 127, not
 * as an exception.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        path_ = base / ("velmora-test-" + std::to_string(rd()));
        // False means the folder already exists, so another number is drawn; other failures throw.
        if (std::filesystem::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken write permission off the folder, which would stop the removal. The
    // error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::filesystem::path source_path(const std::string& relative) {
    return std::filesystem::path(VELMORA_SOURCE_DIR) / relative;
}

namespace {

// Ends at end of file or at a failed read, so a descriptor of -1 gives an empty string. On a pipe
// it blocks until all write ends are closed.
std::string slurp(int fd) {
    std::string s;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

}  // namespace

RunResult run_program(const std::string& exe, const std::vector<std::string>& args, const std::filesystem::path& dir,
                      const std::string& input, int timeout_s, int closed_fd) {
    // Standard input and both outputs go through files, so no pipe can fill up.
    TempDir io;
    write_file(io / "stdin", input);
    const std::string in = (io / "stdin").string(), out = (io / "stdout").string(),
                      err = (io / "stderr").string();
    // Built before the fork, so the child need not allocate memory; the pointers borrow from exe
    // and args.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int fi = ::open(in.c_str(), O_RDONLY);
        const int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The files are open before the folder changes, but a relative exe is looked up from dir.
        if (fi < 0 || fo < 0 || fe < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::dup2(fi, 0);
        ::dup2(fo, 1);
        ::dup2(fe, 2);
        // Must follow the dup2 calls, which would open the stream again.
        if (closed_fd >= 0) ::close(closed_fd);
        ::alarm(static_cast<unsigned>(timeout_s));  // survives exec: a hang ends in SIGALRM
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    RunResult r;
    // An exit with 3 gives status 3 and signal 0; a timeout leaves status at -1 and sets signal to
    // SIGALRM.
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    const int fo = ::open(out.c_str(), O_RDONLY), fe = ::open(err.c_str(), O_RDONLY);
    r.out = slurp(fo);
    r.err = slurp(fe);
    ::close(fo);
    ::close(fe);
    return r;
}

Background::Background(const std::string& exe, const std::vector<std::string>& args, int timeout_s) {
    int err[2];
    // Close-on-exec leaves the program only its copy on descriptor 2, since dup2 clears the flag
    // there.
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
#ifdef F_SETPIPE_SZ
    ::fcntl(err[1], F_SETPIPE_SZ, 64 * 1024);
#endif
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(err[0]);
        ::close(err[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) ::_exit(127);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err[1], 2);
        ::alarm(static_cast<unsigned>(timeout_s));  // survives exec: a hang ends in SIGALRM
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    // With the parent's write end closed, the pipe can reach its end once the program is gone;
    // otherwise read_rest would block forever.
    err_ = err[0];
}

Background::~Background() {
    // Once reaped, the pid may belong to another process, so it is killed only if wait has not
    // succeeded.
    if (!waited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
}

std::string Background::read_line() {
    std::string line;
    // Reading single bytes takes nothing beyond the line end, so read_rest continues exactly
    // there.
    char c = 0;
    while (c != '\n' && ::read(err_, &c, 1) == 1) line += c;
    return line;
}

std::string Background::read_rest() { return slurp(err_); }

void Background::signal(int s) const { ::kill(pid_, s); }

RunResult Background::wait() {
    RunResult r;
    int wstatus = 0;
    // A second call returns the defaults, -1 and 0, rather than the earlier result.
    if (waited_ || ::waitpid(pid_, &wstatus, 0) != pid_) return r;
    waited_ = true;
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    return r;
}

RunResult run_velmora(const std::filesystem::path& dir, const std::string& input, int timeout_s, int closed_fd) {
    return run_program(VELMORA_EXE, {}, dir, input, timeout_s, closed_fd);
}

}  // namespace testing_support
