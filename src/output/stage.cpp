// The hidden folder where outputs are made before they are renamed into place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "output/output.hpp"

namespace output {
namespace {

outcome::Problem system_reason(int err) { return outcome::Problem{std::strerror(err)}; }

outcome::Failure sync_closing(int fd) {
    const int err = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return system_reason(err);
    return std::nullopt;
}

// The names in the folder `fd`, without . and ..
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> names;
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (d == nullptr) {
        if (dup >= 0) ::close(dup);
        return names;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// Removes `name` from the folder `fd`, a folder with all it holds (a driver may write one: Zarr, Shapefile).
void remove_all(int fd, const std::string& name) {
    if (::unlinkat(fd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return;
    for (const std::string& n : names_in(sub)) remove_all(sub, n);
    ::close(sub);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

outcome::Checked<Stage> Stage::make(const std::string& folder, const std::string& label) {
    Stage s;
    s.folder_name_ = folder.empty() ? "." : folder;
    s.folder_ = ::open(s.folder_name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.folder_ < 0) return outcome::Problem{std::strerror(errno), s.folder_name_};
    return make_in(std::move(s), label);
}

outcome::Checked<Stage> Stage::make(const Place& place, const std::string& label) {
    Stage s;
    s.folder_name_ = place.folder_path;
    // Readable, not O_PATH: the folder is synced after the renames.
    s.folder_ = ::openat(*place.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.folder_ < 0) return outcome::Problem{std::strerror(errno), s.folder_name_};
    return make_in(std::move(s), label);
}

outcome::Checked<Stage> Stage::make_in(Stage s, const std::string& label) {
    // A new name for every stage: another output of this process may have one, or a killed run of the same
    // pid may have left one.
    for (int k = 0;; ++k) {
        s.name_ = "." + label + "." + std::to_string(::getpid()) + "." + std::to_string(k) + ".tmp";
        if (::mkdirat(s.folder_, s.name_.c_str(), 0700) == 0) break;
        if (errno != EEXIST) return outcome::Problem{std::strerror(errno), s.folder_name_};
    }
    s.stage_ = ::openat(s.folder_, s.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (s.stage_ < 0) {
        const int err = errno;
        ::unlinkat(s.folder_, s.name_.c_str(), AT_REMOVEDIR);
        return outcome::Problem{std::strerror(err), s.folder_name_};
    }
    return s;
}

Stage::Stage(Stage&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      stage_(std::exchange(other.stage_, -1)),
      folder_name_(std::move(other.folder_name_)),
      name_(std::move(other.name_)) {}

Stage::~Stage() { remove(); }

void Stage::remove() {
    if (stage_ >= 0) {
        for (const std::string& n : names_in(stage_)) remove_all(stage_, n);
        ::close(stage_);
        ::unlinkat(folder_, name_.c_str(), AT_REMOVEDIR);
    }
    if (folder_ >= 0) ::close(folder_);
    stage_ = folder_ = -1;
}

std::string Stage::path(const std::string& name) const { return folder_name_ + "/" + name_ + "/" + name; }

outcome::Checked<int> Stage::create(const std::string& name, mode_t mode) const {
    const int fd = ::openat(stage_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return system_reason(errno);
    return fd;
}

outcome::Failure Stage::put(const std::string& name, const std::string& target) const {
    // On disk before the rename, or a power cut could leave an empty file under the target's name. A folder
    // a driver wrote is synced at its top.
    const int fd = ::openat(stage_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return system_reason(errno);
    if (outcome::Failure failed = sync_closing(fd)) return failed;
    if (::renameat(stage_, name.c_str(), folder_, target.c_str()) != 0) return system_reason(errno);
    return std::nullopt;
}

void Stage::discard(const std::string& name) const { remove_all(stage_, name); }

std::vector<std::string> Stage::names() const { return names_in(stage_); }

outcome::Failure Stage::sync_folder() const {
    if (::fsync(folder_) != 0) return system_reason(errno);
    return std::nullopt;
}

}  // namespace output
