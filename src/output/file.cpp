// One output file, staged and renamed into place, or written directly to a stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>

#include "output/output.hpp"

namespace output {
namespace {

namespace fs = std::filesystem;

// The descriptor a name of an open descriptor stands for (/dev/stdout, /dev/fd/N, /proc/self/fd/N), or -1.
// Opened by name it would be a new file description, or the file behind it replaced by a rename.
int descriptor_named(const std::string& target) {
    if (target == "/dev/stdout") return STDOUT_FILENO;
    if (target == "/dev/stderr") return STDERR_FILENO;
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!target.starts_with(prefix)) continue;
        int fd = -1;
        const char* first = target.data() + prefix.size();
        const char* last = target.data() + target.size();
        const auto [end, ec] = std::from_chars(first, last, fd);
        if (ec == std::errc() && end == last && first != last) return fd;
    }
    return -1;
}

}  // namespace

outcome::Checked<File> File::open(const std::string& target, Writer writer) {
    const auto refused = [&](std::string why) { return outcome::Problem{std::move(why), target}; };
    File f;
    if (const int named = descriptor_named(target); named >= 0) {
        if (writer == Writer::name) return refused("not a regular file");
        f.fd_ = ::fcntl(named, F_DUPFD_CLOEXEC, 0);
        if (f.fd_ < 0) return refused(std::strerror(errno));
        return f;
    }
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return refused("a folder");
    if (exists && !S_ISREG(st.st_mode)) {
        if (writer == Writer::name) return refused("not a regular file");
        f.fd_ = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (f.fd_ < 0) return refused(std::strerror(errno));
        return f;
    }
    // A symlink is kept: what it points to is replaced, in its own folder.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(target, ec), ec);
    if (ec) return refused(ec.message());
    f.name_ = resolved.filename().string();
    if (f.name_.empty() || f.name_ == "." || f.name_ == "..") return refused("not a file name");
    auto made = Stage::make(resolved.parent_path().string(), f.name_);
    if (outcome::Problem* p = std::get_if<outcome::Problem>(&made)) return refused(std::move(p->text));
    f.stage_.emplace(std::move(std::get<Stage>(made)));
    f.keep_mode_ = exists;
    f.mode_ = exists ? st.st_mode & 07777 : 0666;
    if (writer == Writer::descriptor) {
        f.fd_ = f.stage_->create(f.name_, 0666);
        if (f.fd_ < 0) return refused(std::strerror(-f.fd_));
        if (f.keep_mode_) ::fchmod(f.fd_, f.mode_);
    }
    return f;
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      stage_(std::move(other.stage_)),
      name_(std::move(other.name_)),
      mode_(other.mode_),
      keep_mode_(other.keep_mode_) {
    other.stage_.reset();
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

std::string File::staged_path() const { return stage_ ? stage_->path(name_) : std::string(); }

int File::commit() {
    int err = 0;
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) err = errno;
    if (err != 0 || !stage_) return err;
    // A writer by name made the file itself, with the umask's permissions.
    if (keep_mode_) ::chmod(stage_->path(name_).c_str(), mode_);
    err = stage_->put_all(name_);
    stage_.reset();
    return err;
}

}  // namespace output
