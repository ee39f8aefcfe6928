// Threads that share out jobs 0 .. count-1 of one call at a time, each job
// given the carry of the thread that runs it (see Carry): the batch tool's runs
// of points, the grid's tiles of cells, the Python module's slices of points.
#pragma once

#include <atomic>
#include <barrier>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/engine.hpp"

namespace engine {

// `asked` threads, or one per core for 0.
unsigned thread_count(unsigned asked);

// The threads and their carries last as long as the Workers, so work kept for
// points nearby carries over from one run to the next; since compute_next
// gives the same doubles whatever its carry holds, results do not depend on
// which thread ran a job. The calling thread takes part in every run.
class Workers {
public:
    explicit Workers(unsigned threads);  // 0: one per core
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    unsigned threads() const { return static_cast<unsigned>(carries_.size()); }

    using Job = std::function<void(std::size_t, Carry&)>;
    // Runs job(i, carry) for i = 0 .. count-1, each once, and returns when all
    // are done. A job that throws ends the handing out of jobs; the first
    // exception is thrown here once every thread has stopped. One run at a time.
    void run(std::size_t count, const Job& job);

private:
    void work(Carry& carry);

    std::barrier<> start_, done_;
    std::vector<std::unique_ptr<Carry>> carries_;  // about 2 MB each: on the heap
    std::vector<std::thread> threads_;
    const Job* job_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::exception_ptr failure_;  // the first job's exception, set under failed_
    std::atomic<bool> failed_{false};
    bool stopping_ = false;
};

}  // namespace engine
