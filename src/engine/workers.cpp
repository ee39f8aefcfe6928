#include "engine/workers.hpp"

#include <algorithm>

namespace engine {

unsigned thread_count(unsigned asked) { return asked != 0 ? asked : std::max(1u, std::thread::hardware_concurrency()); }

Workers::Workers(unsigned threads) : start_(thread_count(threads)), done_(thread_count(threads)) {
    const unsigned n = thread_count(threads);
    for (unsigned t = 0; t < n; ++t) carries_.push_back(std::make_unique<Carry>());
    for (unsigned t = 1; t < n; ++t) {
        threads_.emplace_back([this, t] {
            for (;;) {
                start_.arrive_and_wait();
                if (stopping_) return;
                work(*carries_[t]);
                done_.arrive_and_wait();
            }
        });
    }
}

Workers::~Workers() {
    stopping_ = true;
    start_.arrive_and_wait();
    for (std::thread& t : threads_) t.join();
}

void Workers::run(std::size_t count, const Job& job) {
    job_ = &job;
    count_ = count;
    next_ = 0;
    failed_ = false;
    failure_ = nullptr;
    // The barriers order these stores before the threads' reads, and the
    // threads' work before what follows here.
    start_.arrive_and_wait();
    work(*carries_[0]);
    done_.arrive_and_wait();
    if (failure_) std::rethrow_exception(failure_);
}

void Workers::work(Carry& carry) {
    for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;) {
        try {
            (*job_)(i, carry);
        } catch (...) {
            // The first failure is kept; the jobs not yet handed out are not run.
            if (!failed_.exchange(true)) failure_ = std::current_exception();
            next_ = count_;
        }
    }
}

}  // namespace engine
