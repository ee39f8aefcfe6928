// Which files a run reads and writes, and where an output's name leads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "output/output.hpp"

namespace output {
namespace {

// As many symlinks as the system follows in one path.
constexpr int most_links = 40;

std::shared_ptr<const int> held(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
}

// The path the descriptor `fd` was opened at, as the system now knows it.
std::string path_of(int fd) {
    std::array<char, 4096> buf{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

outcome::Checked<Place> resolve(const std::string& path) {
    const auto refused = [&](std::string why) { return outcome::Problem{std::move(why), path}; };
    std::string p = path;
    for (int links = 0;; ++links) {
        const std::filesystem::path fp(p);
        Place place;
        place.name = fp.filename().string();
        if (place.name.empty() || place.name == "." || place.name == "..") return refused("not a file name");
        const std::string folder = fp.has_parent_path() ? fp.parent_path().string() : ".";
        const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) return refused("the folder " + folder + " does not exist");
            return refused("the folder " + folder + ": " + std::strerror(errno));
        }
        place.folder = held(fd);
        place.folder_path = path_of(fd);
        struct stat st {};
        if (::fstatat(fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return place;
        if (links == most_links) return refused(std::strerror(ELOOP));
        // A symlink: its target, relative to the folder that holds it, dangling or not.
        std::array<char, 4096> buf{};
        const ssize_t n = ::readlinkat(fd, place.name.c_str(), buf.data(), buf.size() - 1);
        if (n <= 0) return refused(std::strerror(n < 0 ? errno : ENOENT));
        const std::string target(buf.data(), static_cast<std::size_t>(n));
        p = target.front() == '/' ? target : place.folder_path + "/" + target;
    }
}

Claims::Entry Claims::identify(const std::string& path, std::string role, const outcome::Checked<Place>& place) {
    Entry e;
    e.role = std::move(role);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        e.inode = std::make_pair(st.st_dev, st.st_ino);
        e.stream = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    }
    if (const Place* p = std::get_if<Place>(&place)) {
        e.resolved = p->path();
        e.place = *p;
    } else {
        e.resolved = path;
    }
    return e;
}

const Claims::Entry* Claims::find(const Entry& e, const std::string& self) const {
    for (const Entry& c : entries_) {
        if (!self.empty() && c.given == self) continue;
        if (e.inode && c.inode && *e.inode == *c.inode) return &c;
        if (!e.resolved.empty() && e.resolved == c.resolved) return &c;
    }
    return nullptr;
}

void Claims::input(const std::string& path, std::string role) {
    Entry e = identify(path, std::move(role), resolve(path));
    e.place.reset();
    entries_.push_back(std::move(e));
}

void Claims::input_fd(int fd, std::string role) {
    Entry e;
    e.role = std::move(role);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) e.inode = std::make_pair(st.st_dev, st.st_ino);
    entries_.push_back(std::move(e));
}

outcome::Failure Claims::output(const std::string& path, const std::string& option, std::string role) {
    const outcome::Checked<Place> place = resolve(path);
    Entry e = identify(path, std::move(role), place);
    // A device or a pipe is no file of the run's: /dev/stdout may be written while /dev/stdin is read.
    if (e.stream) return std::nullopt;
    const std::string named = (option.empty() ? "" : option + " ") + path;
    // Refused before any work: the folder is not there, or the name names no file.
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&place))
        return outcome::Problem{named + ": " + p->text, option};
    if (const Entry* c = find(e)) return outcome::Problem{named + ": it is " + c->role, option};
    e.given = path;
    entries_.push_back(std::move(e));
    return std::nullopt;
}

std::optional<std::string> Claims::role_at(int folder, const std::string& name, const std::string& self) const {
    Entry e;
    struct stat st {};
    // The name itself: a rename replaces a symlink, not what it points to.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) e.inode = std::make_pair(st.st_dev, st.st_ino);
    e.resolved = Place{nullptr, path_of(folder), name}.path();
    if (const Entry* c = find(e, self)) return c->role;
    return std::nullopt;
}

void Claims::beside(const Place& place, const std::string& name, const std::string& self) {
    Entry e;
    e.resolved = Place{place.folder, place.folder_path, name}.path();
    e.given = self;
    for (const Entry& c : entries_)
        if (c.given == self) e.role = c.role;
    entries_.push_back(std::move(e));
}

const Place* Claims::place_of(const std::string& path) const {
    for (const Entry& c : entries_)
        if (c.given == path && c.place) return &*c.place;
    return nullptr;
}

}  // namespace output
