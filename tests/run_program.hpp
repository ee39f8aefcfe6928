// Runs the built velmora in a fresh temporary folder with scripted standard
// input, and gives back its exact output bytes and exit status.
#pragma once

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

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// A source file of the project, for fixtures under tests/data.
std::filesystem::path source_path(const std::string& relative);

}  // namespace testing_support
