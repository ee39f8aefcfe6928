// Files that outlive the run: the one way a front end writes them.
//   which files a run reads and writes, and refusing an output that is one of them   Claims
//   a file made under a hidden name in its folder and renamed into place            Stage, File
//   SIGINT, SIGTERM and SIGHUP turned into a flag the work checks                     Stopper
//   an input opened when its writer is there, or the run stopped before               open_input
// A reader of a target sees the older file or the complete new one, never part of either: every file is
// made in a hidden folder of the run beside its target, synced, renamed into place, and the folder synced.
// Whatever is not put in place is removed when its owner goes (an error, a stop by signal, an exception).
// Nothing here writes to standard output or error or ends the process, but run_stoppable for a main.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "outcome/outcome.hpp"

namespace output {

// ------------------------------------------------------------------ bytes

// Writes all of `bytes` to the descriptor, again after a signal or a short write; else the system's reason.
outcome::Failure write_all(int fd, std::string_view bytes);

// ----------------------------------------------------------------- place

// Where an output goes: its folder, held open by a descriptor from the moment the name was resolved, and its
// name in that folder, which is no symlink. Every later step is taken relative to the folder's descriptor, so
// that a symlink or folder swapped in after the resolution changes nothing.
struct Place {
    std::shared_ptr<const int> folder;  // O_PATH descriptor of the folder
    std::string folder_path;            // absolute, symlinks resolved: for messages and comparisons
    std::string name;
    std::string path() const { return folder_path == "/" ? "/" + name : folder_path + "/" + name; }
};

// `path` with every symlink followed, a dangling one too (its target is then the file to make), or why not.
outcome::Checked<Place> resolve(const std::string& path);

// ----------------------------------------------------------------- claims

// The files of one run under the names its messages give them. A file is the same as another when both
// exist as one inode (a hard link, a symlink), or when their paths are one after symlinks are resolved
// (an output not yet written). An output is resolved once, when it is claimed, and written where that
// resolution says.
class Claims {
public:
    Claims() = default;
    Claims(const Claims&) = delete;
    Claims& operator=(const Claims&) = delete;

    // A file the run reads, e.g. ("velmora3.in", "the station file"). A name that cannot be resolved is
    // kept as it is given.
    void input(const std::string& path, std::string role);
    // An input read through a descriptor (standard input).
    void input_fd(int fd, std::string role);
    // A whole-run output, named in messages as `option` ("-o", "--png", "OUTPUT"): nullopt when it is none of
    // the files claimed so far (and it is then claimed), else why not: "--png velmora3.in: it is the station file",
    // the option its subject; so is a name that leads to no folder. A device, a pipe or a socket is claimed by
    // nobody: it is written, not replaced.
    outcome::Failure output(const std::string& path, const std::string& option, std::string role);
    // Whether the name `name` in the folder `folder` (a descriptor), as it is now (a symlink not followed), is
    // a claimed file other than the output claimed as `self` and what was written beside it: the role it has.
    std::optional<std::string> role_at(int folder, const std::string& name, const std::string& self = {}) const;
    // Claims `name` in the folder of `place`, written with the output `self`, as part of it.
    void beside(const Place& place, const std::string& name, const std::string& self);
    // The place an output claimed under `path` resolved to, or null.
    const Place* place_of(const std::string& path) const;

private:
    struct Entry {
        std::optional<std::pair<dev_t, ino_t>> inode;
        bool stream = false;  // not a regular file: a device, a pipe, a socket
        std::string resolved;
        std::string role;
        std::optional<Place> place;  // an output's
        std::string given;           // an output's path as given
    };
    static Entry identify(const std::string& path, std::string role, const outcome::Checked<Place>& place);
    const Entry* find(const Entry& e, const std::string& self = {}) const;
    std::vector<Entry> entries_;
};

// ------------------------------------------------------------------ stage

// A hidden folder of this process beside the targets, `.LABEL.PID.N.tmp`, where files are made before they
// are put in place. Removed with whatever it still holds, folders too, when the Stage goes.
class Stage {
public:
    // Makes the stage in `folder` ("." when empty), or why not (the folder its subject).
    static outcome::Checked<Stage> make(const std::string& folder, const std::string& label);
    // Makes the stage in the folder of `place`.
    static outcome::Checked<Stage> make(const Place& place, const std::string& label);
    Stage(Stage&& other) noexcept;
    Stage& operator=(Stage&& other) = delete;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage();

    // The path of `name` inside the stage, for writers that go by name (GDAL, which adds side files).
    std::string path(const std::string& name) const;
    // Opens `name` in the stage for writing, new, with `mode` (before the umask): a descriptor or the system's
    // reason.
    outcome::Checked<int> create(const std::string& name, mode_t mode) const;
    // Syncs `name` and renames it over `target` in the stage's folder, or the system's reason. A symlink at
    // `target` is replaced, never followed.
    outcome::Failure put(const std::string& name, const std::string& target) const;
    // Removes `name` from the stage.
    void discard(const std::string& name) const;
    // The names the stage holds.
    std::vector<std::string> names() const;
    // Syncs the folder, so that the renames survive a power cut, or the system's reason.
    outcome::Failure sync_folder() const;
    // The folder's descriptor.
    int folder() const { return folder_; }

private:
    Stage() = default;
    static outcome::Checked<Stage> make_in(Stage s, const std::string& label);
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
// descriptor): never renamed over, nothing written beside it. The target is where its claim resolved it
// (claimed now when it was not before); a symlink is kept and what it points to is replaced, in its own
// folder. A new file keeps the permissions of the one it replaces. Not committed, it leaves the target as it
// was. Else why not, the target its subject: "not a regular file", "a folder", the system's reason.
class File {
public:
    static outcome::Checked<File> open(Claims& claims, const std::string& target, Writer writer);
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
    // Puts the file with its side files in place, the file a reader opens last; closes the descriptor. Every
    // name is claimed before anything is renamed, and looked at again just before its rename: when one is a
    // file of the run, nothing more is renamed. Else why not, the target its subject.
    outcome::Failure commit();

private:
    File() = default;
    static outcome::Checked<File> open_stream(const std::string& target, Writer writer);
    outcome::Failure claim_all(const std::vector<std::string>& names) const;
    int fd_ = -1;
    Claims* claims_ = nullptr;
    std::optional<Place> place_;
    std::optional<Stage> stage_;
    std::string target_;  // as given
    mode_t mode_ = 0666;
    bool keep_mode_ = false;
};

// --------------------------------------------------------------- stopping

// SIGINT, SIGTERM and SIGHUP taken by a thread of their own, which sets `stop` and writes a byte on `wake` (for
// a reader that waits in poll). Blocks them in the calling thread, so `start` comes before any other thread
// does. SIGXFSZ is ignored: a file grown past its limit is a failed write, as a full disk. Work checks `stop`,
// returns, and its outputs are removed as they go; `finish` then ends the process by the signal, as the shell
// and a caller expect. Work that cannot look (a read of a FIFO whose writer says nothing) does not hold the
// process: `grace` after the signal without a `finish`, the signals' thread ends it by the signal itself.
// Every output is staged only after the reads that can block, so none is left then.
class Stopper {
public:
    // Takes the signals from now on, or says why it cannot.
    outcome::Failure start();
    const std::atomic<bool>& stop() const { return taken_->stop; }
    int wake_fd() const { return taken_->wake[0]; }
    // When a signal stopped the run: ends the process by it. Else returns.
    void finish() const;

private:
    static constexpr std::chrono::seconds grace{1};
    // Shared with the signals' thread, which outlives main's frame: it waits until the process ends.
    struct Taken {
        std::atomic<bool> stop{false};
        std::atomic<int> signal{0};
        std::array<int, 2> wake{-1, -1};
        std::mutex mutex;
        std::condition_variable finishing;
        bool finished = false;  // finish() was called
    };
    std::shared_ptr<Taken> taken_ = std::make_shared<Taken>();
};

// Opens `path` to read, as open(2) does, but a FIFO without a writer yet is waited for together with a byte on
// `wake` (the Stopper's): a descriptor, or why not, the system's reason or "stopped". A library that opens the
// name itself finds the writer there while this descriptor is held.
outcome::Checked<int> open_input(const std::string& path, int wake);

// A front end's whole run under a Stopper, for its main: a Stopper that cannot start, or an exception out of
// `run`, is told through `say` ("stopped: ...") and gives status 2. Standard output is flushed; when a signal
// stopped the run, the process then ends by that signal. Else the status `run` gave is returned.
int run_stoppable(const std::function<int(Stopper&)>& run, const std::function<void(const std::string&)>& say);

}  // namespace output
