// Runs the built velmora in a fresh temporary folder with scripted standard
// input, and gives back its exact output bytes and exit status.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
    std::string out;   // standard output
    std::string err;   // standard error
    int status = -1;   // exit status; -1 when the program did not exit normally
    int signal = 0;    // the signal that ended it, if any
};

// A fresh empty folder under the system's temporary folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs the program `exe` with `args` in `dir` with `input` as standard input
// (closed after it). A run that takes longer than `timeout_s` seconds is
// killed. A `closed_fd` of 0, 1 or 2 starts the program with that standard
// stream closed.
RunResult run_program(const std::string& exe, const std::vector<std::string>& args, const std::filesystem::path& dir,
                      const std::string& input, int timeout_s = 20, int closed_fd = -1);

// The same for the built velmora, which takes no arguments.
RunResult run_velmora(const std::filesystem::path& dir, const std::string& input, int timeout_s = 20,
                      int closed_fd = -1);

// A program left running in the background, for a service: standard input
// /dev/null, standard output discarded, and standard error a pipe of 64 KiB
// (Linux's default, set so that a test knows it) that the test reads only
// when it chooses, as a log collector that stalls and then resumes would. A
// run still going after `timeout_s` seconds is ended by SIGALRM; one still
// going when the object goes is killed.
class Background {
public:
    Background(const std::string& exe, const std::vector<std::string>& args, int timeout_s = 60);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Standard error up to and including its next line end; what is left
    // without one when it ends.
    std::string read_line();
    // Standard error up to its end, which comes when the program has ended.
    std::string read_rest();
    void signal(int s) const;
    pid_t pid() const { return pid_; }
    // Waits for the program to end: its exit status or signal (no output).
    RunResult wait();

private:
    pid_t pid_ = -1;
    int err_ = -1;  // the read end of standard error's pipe
    bool waited_ = false;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// A source file of the project, for fixtures under tests/data.
std::filesystem::path source_path(const std::string& relative);

}  // namespace testing_support
