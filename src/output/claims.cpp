// Which files a run reads and writes.
#include <sys/stat.h>

#include <filesystem>

#include "output/output.hpp"

namespace output {

Claims::Entry Claims::identify(const std::string& path, std::string role) {
    Entry e;
    e.role = std::move(role);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        e.inode = std::make_pair(st.st_dev, st.st_ino);
        e.stream = !S_ISREG(st.st_mode);
    }
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    e.resolved = ec ? path : resolved.string();
    return e;
}

const Claims::Entry* Claims::find(const Entry& e) const {
    for (const Entry& c : entries_) {
        if (e.inode && c.inode && *e.inode == *c.inode) return &c;
        if (!e.resolved.empty() && e.resolved == c.resolved) return &c;
    }
    return nullptr;
}

void Claims::input(const std::string& path, std::string role) { entries_.push_back(identify(path, std::move(role))); }

void Claims::input_fd(int fd, std::string role) {
    Entry e;
    e.role = std::move(role);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) e.inode = std::make_pair(st.st_dev, st.st_ino);
    entries_.push_back(std::move(e));
}

outcome::Failure Claims::output(const std::string& path, const std::string& option, std::string role) {
    Entry e = identify(path, std::move(role));
    // A device or a pipe is no file of the run's: /dev/stdout may be written while /dev/stdin is read.
    if (e.stream) return std::nullopt;
    if (const Entry* c = find(e)) return outcome::Problem{option + " " + path + ": it is " + c->role, option};
    entries_.push_back(std::move(e));
    return std::nullopt;
}

std::optional<std::string> Claims::role_of(const std::string& path) const {
    if (const Entry* c = find(identify(path, ""))) return c->role;
    return std::nullopt;
}

}  // namespace output
