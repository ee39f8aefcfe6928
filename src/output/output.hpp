// Files that outlive the run: the one way a front end writes them.
//   which files a run reads and writes, and refusing an output that is one of them   Claims
//   a file made under a hidden name in its folder and renamed into place            Stage, File
//   SIGINT and SIGTERM turned into a flag the work checks                             Stopper
// A reader of a target sees the older file or the complete new one, never part of either: every file is
// made in a hidden folder of the run beside its target, synced, renamed into place, and the folder synced.
// Whatever is not put in place is removed when its owner goes (an error, a stop by signal, an exception).
// Nothing here writes to standard output or error or ends the process, but run_stoppable for a main.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "outcome/outcome.hpp"

namespace output {

// ----------------------------------------------------------------- claims

// The files of one run under the names its messages give them. A file is the same as another when both
// exist as one inode (a hard link, a symlink), or when their paths are one after symlinks are resolved
// (an output not yet written).
class Claims {
public:
    // A file the run reads, e.g. ("velmora3.in", "the station file"). A name that cannot be resolved is
    // kept as it is given.
    void input(const std::string& path, std::string role);
    // An input read through a descriptor (standard input).
    void input_fd(int fd, std::string role);
    // A whole-run output, named in messages as `option` ("-o", "--png", "OUTPUT"): nullopt when it is none of
    // the files claimed so far (and it is then claimed), else why not: "--png velmora3.in: it is the station file",
    // the option its subject.
    outcome::Failure output(const std::string& path, const std::string& option, std::string role);
    // Whether `path` is a file claimed so far: the role it has.
    std::optional<std::string> role_of(const std::string& path) const;

private:
    struct Entry {
        std::optional<std::pair<dev_t, ino_t>> inode;
        bool stream = false;  // not a regular file: a device, a pipe, a socket
        std::string resolved;
        std::string role;
    };
    static Entry identify(const std::string& path, std::string role);
    const Entry* find(const Entry& e) const;
    std::vector<Entry> entries_;
};

// ------------------------------------------------------------------ stage

// A hidden folder of this process beside the targets, `.LABEL.PID.N.tmp`, where files are made before they
// are put in place. Removed with whatever it still holds when the Stage goes.
class Stage {
public:
    // Makes the stage in `folder` ("." when empty), or why not (the folder its subject).
    static outcome::Checked<Stage> make(const std::string& folder, const std::string& label);
    Stage(Stage&& other) noexcept;
    Stage& operator=(Stage&& other) = delete;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage();

    // The path of `name` inside the stage, for writers that go by name (GDAL, which adds side files).
    std::string path(const std::string& name) const;
    // Opens `name` in the stage for writing, new, with `mode` (before the umask): a descriptor or -errno.
    int create(const std::string& name, mode_t mode) const;
    // Syncs `name` and renames it over `target` in the stage's folder: 0 or an errno. A symlink at `target`
    // is replaced, never followed.
    int put(const std::string& name, const std::string& target) const;
    // Removes `name` from the stage.
    void discard(const std::string& name) const;
    // Syncs and puts every file in the stage in place under its own name, `last` after the others (the file
    // a reader opens, after its side files); then syncs the folder. 0 or an errno.
    int put_all(const std::string& last) const;
    // Syncs the folder, so that the renames survive a power cut: 0 or an errno.
    int sync_folder() const;
    // The folder's descriptor.
    int folder() const { return folder_; }

private:
    Stage() = default;
    void remove();
    int folder_ = -1;  // the targets' folder
    int stage_ = -1;   // the stage
    std::string folder_name_, name_;
};

// ------------------------------------------------------------------- file

// How the writer of an output writes it.
enum class Writer {
    descriptor,  // through fd(): a device, a FIFO, a socket or /dev/stdout is written directly
    name,        // by the name staged_path() gives, maybe with side files (GDAL): only to a file
};

// One output file: made in a stage and renamed over its target on `commit`, or, through a descriptor,
// written directly to a device, a FIFO, a socket or /dev/stdout (and the other names of an open
// descriptor): never renamed over, nothing written beside it. When the target is a symlink, what it points to
// is replaced in its own folder. A new file keeps the permissions of the one it replaces. Not committed, it
// leaves the target as it was. Else why not, the target its subject: "not a regular file", "a folder", the
// system's reason.
class File {
public:
    static outcome::Checked<File> open(const std::string& target, Writer writer);
    File(File&& other) noexcept;
    File& operator=(File&&) = delete;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return fd_; }
    // The name a writer by name writes to. With `commit`, every file it writes beside that name in the
    // stage is put in place too.
    std::string staged_path() const;
    bool direct() const { return !stage_.has_value(); }
    // Puts the file (with its side files) in place: 0 or an errno. Closes the descriptor.
    int commit();

private:
    File() = default;
    int fd_ = -1;
    std::optional<Stage> stage_;
    std::string name_;  // the target's name in its folder
    mode_t mode_ = 0666;
    bool keep_mode_ = false;
};

// --------------------------------------------------------------- stopping

// SIGINT and SIGTERM taken by a thread of their own, which sets `stop` and writes a byte on `wake` (for a
// reader that waits in poll). Blocks both signals in the calling thread, so `start` comes before any other
// thread does. Work checks `stop`, returns, and its outputs are removed as they go; `finish` then ends the
// process by the signal, as the shell and a caller expect.
class Stopper {
public:
    // Takes the signals from now on, or says why it cannot.
    outcome::Failure start();
    const std::atomic<bool>& stop() const { return taken_->stop; }
    int wake_fd() const { return taken_->wake[0]; }
    // When a signal stopped the run: ends the process by it. Else returns.
    void finish() const;

private:
    // Shared with the signals' thread, which outlives main's frame: it waits until the process ends.
    struct Taken {
        std::atomic<bool> stop{false};
        std::atomic<int> signal{0};
        std::array<int, 2> wake{-1, -1};
    };
    std::shared_ptr<Taken> taken_ = std::make_shared<Taken>();
    sigset_t set_{};
};

// A front end's whole run under a Stopper, for its main: a Stopper that cannot start, or an exception out of
// `run`, is told through `say` ("stopped: ...") and gives status 2. Standard output is flushed; when a signal
// stopped the run, the process then ends by that signal. Else the status `run` gave is returned.
int run_stoppable(const std::function<int(Stopper&)>& run, const std::function<void(const std::string&)>& say);

}  // namespace output
