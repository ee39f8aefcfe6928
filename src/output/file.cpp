// One output file, staged and renamed into place, or written directly to a stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "output/output.hpp"

namespace output {
namespace {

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

outcome::Failure write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return outcome::Problem{std::strerror(n < 0 ? errno : EIO)};
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

outcome::Checked<File> File::open(Claims& claims, const std::string& target, Writer writer) {
    const auto refused = [&](std::string why) { return outcome::Problem{std::move(why), target}; };
    File f;
    if (const int named = descriptor_named(target); named >= 0) {
        if (writer == Writer::name) return refused("not a regular file");
        f.fd_ = ::fcntl(named, F_DUPFD_CLOEXEC, 0);
        if (f.fd_ < 0) return refused(std::strerror(errno));
        return f;
    }
    if (claims.place_of(target) == nullptr) {
        // Not claimed before: a device, a pipe or a socket is written directly; a file is claimed now.
        if (struct stat st {}; ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return open_stream(target, writer);
        if (auto place = resolve(target); const outcome::Problem* p = std::get_if<outcome::Problem>(&place))
            return refused(p->text);
        if (const outcome::Failure taken = claims.output(target, "", "the output " + target)) return *taken;
    }
    const Place* claimed = claims.place_of(target);
    if (claimed == nullptr) return open_stream(target, writer);
    const Place& place = *claimed;
    struct stat st {};
    const bool exists = ::fstatat(*place.folder, place.name.c_str(), &st, 0) == 0;
    if (exists && S_ISDIR(st.st_mode)) return refused("a folder");
    if (exists && !S_ISREG(st.st_mode)) return open_stream(target, writer);
    auto made = Stage::make(place, place.name);
    if (outcome::Problem* p = std::get_if<outcome::Problem>(&made)) return refused(std::move(p->text));
    f.stage_.emplace(std::move(std::get<Stage>(made)));
    f.claims_ = &claims;
    f.place_ = place;
    f.target_ = target;
    f.keep_mode_ = exists;
    f.mode_ = exists ? st.st_mode & 07777 : 0666;
    if (writer == Writer::descriptor) {
        auto created = f.stage_->create(place.name, 0666);
        if (outcome::Problem* p = std::get_if<outcome::Problem>(&created)) return refused(std::move(p->text));
        f.fd_ = std::get<int>(created);
        if (f.keep_mode_) ::fchmod(f.fd_, f.mode_);
    }
    return f;
}

outcome::Checked<File> File::open_stream(const std::string& target, Writer writer) {
    const auto refused = [&](std::string why) { return outcome::Problem{std::move(why), target}; };
    if (writer == Writer::name) return refused("not a regular file");
    File f;
    f.fd_ = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (f.fd_ < 0) return refused(std::strerror(errno));
    struct stat st {};
    // Swapped for a file since it was looked at: a file is only ever replaced, never written in place.
    if (::fstat(f.fd_, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return refused("not a stream any more");
    return f;
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      claims_(other.claims_),
      place_(std::move(other.place_)),
      stage_(std::move(other.stage_)),
      target_(std::move(other.target_)),
      mode_(other.mode_),
      keep_mode_(other.keep_mode_) {
    other.stage_.reset();
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

std::string File::staged_path() const { return stage_ ? stage_->path(place_->name) : std::string(); }

outcome::Failure File::claim_all(const std::vector<std::string>& names) const {
    for (const std::string& n : names)
        if (const std::optional<std::string> role = claims_->role_at(*place_->folder, n, target_))
            return outcome::Problem{n == place_->name ? "it is now " + *role : n + ", written beside it, is " + *role,
                                    target_};
    return std::nullopt;
}

outcome::Failure File::commit() {
    const auto failed = [&](int err) { return outcome::Problem{std::strerror(err), target_}; };
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) return failed(errno);
    if (!stage_) return std::nullopt;
    const std::string& last = place_->name;
    // A writer by name made the file itself, with the umask's permissions.
    if (keep_mode_) ::chmod(stage_->path(last).c_str(), mode_);
    std::vector<std::string> names = stage_->names();
    // The file a reader opens goes last, after its side files.
    std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return n != last; });
    if (const outcome::Failure taken = claim_all(names)) return taken;
    for (const std::string& n : names)
        if (n != last) claims_->beside(*place_, n, target_);
    for (const std::string& n : names) {
        // Looked at again just before the rename: a file of the run swapped in since is not replaced.
        if (const outcome::Failure taken = claim_all({n})) return taken;
        if (outcome::Failure put = stage_->put(n, n)) return outcome::Problem{std::move(put->text), target_};
    }
    if (outcome::Failure synced = stage_->sync_folder()) return outcome::Problem{std::move(synced->text), target_};
    stage_.reset();
    return std::nullopt;
}

}  // namespace output
