// The progress line a long run rewrites on a terminal.
#include <cstdio>

#include "frontend/frontend.hpp"

namespace frontend {

std::string minutes_seconds(double seconds) {
    const auto t = static_cast<long long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
    return buf;
}

Progress::Progress(std::FILE* to, Line line, std::chrono::milliseconds every)
    : to_(to), line_(std::move(line)), every_(every), start_(std::chrono::steady_clock::now()) {
    if (to_ != nullptr) thread_ = std::thread([this] { show(); });
}

Progress::~Progress() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_one();
    thread_.join();
    std::fputs("\r\x1b[K", to_);
    std::fflush(to_);
}

// "\r" goes back to the start of the line, "\x1b[K" clears what a longer
// line before left after it.
void Progress::show() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, every_, [this] { return done_; })) {
        lock.unlock();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        std::string shown = "\r";
        shown += line_(s);
        shown += "\x1b[K";
        std::fputs(shown.c_str(), to_);
        std::fflush(to_);
        lock.lock();
    }
}

}  // namespace frontend
