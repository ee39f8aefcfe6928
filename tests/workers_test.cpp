// The worker threads the front ends share jobs out on. Named *Threads* so the
// suite's ThreadSanitizer build runs them.
#include "engine/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Who ran a job, with which carry.
struct Seen {
    int runs = 0;
    std::thread::id thread;
    const engine::Carry* carry = nullptr;
};

// The carry each thread had; a failure when a thread had two, or two threads one.
std::map<std::thread::id, const engine::Carry*> carries_by_thread(const std::vector<Seen>& seen) {
    std::map<std::thread::id, const engine::Carry*> by_thread;
    std::set<const engine::Carry*> used;
    for (const Seen& s : seen) {
        const auto [at, added] = by_thread.emplace(s.thread, s.carry);
        EXPECT_EQ(at->second, s.carry) << "a thread with two carries";
        if (added) {
            EXPECT_TRUE(used.insert(s.carry).second) << "two threads with one carry";
        }
    }
    return by_thread;
}

TEST(WorkersThreads, EveryJobOnceWithTheCarryOfItsThread) {
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        engine::Workers workers(threads);
        EXPECT_EQ(workers.threads(), threads);
        constexpr std::size_t counts[] = {0, 1, 2, 7, 1000};
        for (const std::size_t count : counts) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " jobs");
            std::vector<Seen> seen(count);
            workers.run(count, [&](std::size_t i, engine::Carry& carry) {
                seen[i].runs += 1;
                seen[i].thread = std::this_thread::get_id();
                seen[i].carry = &carry;
            });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].runs, 1) << "job " << i;
            EXPECT_LE(carries_by_thread(seen).size(), threads);
        }
    }
}

// What a job leaves in its carry is there for the next job of that thread, in
// this run and the next: every job adds one to its carry's count, and the
// counts add up to every job of every run.
TEST(WorkersThreads, CarriesLastFromRunToRun) {
    engine::Workers workers(3);
    std::map<std::thread::id, const engine::Carry*> first;
    std::set<engine::Carry*> carries;
    std::mutex m;
    std::size_t jobs = 0;
    constexpr std::size_t counts[] = {50, 0, 1, 300};
    for (const std::size_t count : counts) {
        std::vector<Seen> seen(count);
        workers.run(count, [&](std::size_t i, engine::Carry& carry) {
            carry.shrinks += 1;
            seen[i] = {1, std::this_thread::get_id(), &carry};
            const std::lock_guard lock(m);
            carries.insert(&carry);
        });
        jobs += count;
        for (const auto& [thread, carry] : carries_by_thread(seen)) {
            const auto [at, added] = first.emplace(thread, carry);
            EXPECT_EQ(at->second, carry) << "a thread's carry changed between runs";
        }
    }
    std::size_t counted = 0;
    for (const engine::Carry* c : carries) counted += static_cast<std::size_t>(c->shrinks);
    EXPECT_EQ(counted, jobs);
}

// As many jobs as threads, each waiting until all are running: only when every
// thread, the caller's too, has taken one do they all finish.
TEST(WorkersThreads, AllThreadsAndTheCallerTakePart) {
    constexpr unsigned threads = 4;
    engine::Workers workers(threads);
    std::mutex m;
    std::condition_variable all_in;
    unsigned running = 0;
    bool together = true;
    std::set<std::thread::id> ran;
    workers.run(threads, [&](std::size_t, engine::Carry&) {
        std::unique_lock lock(m);
        ran.insert(std::this_thread::get_id());
        if (++running == threads) all_in.notify_all();
        // The time limit only turns a fault into a failure instead of a hang.
        together = all_in.wait_for(lock, std::chrono::minutes(1), [&] { return running == threads; }) && together;
    });
    EXPECT_TRUE(together);
    EXPECT_EQ(ran.size(), threads);
    EXPECT_TRUE(ran.contains(std::this_thread::get_id()));
}

// A job that throws: no job runs twice, the exception comes out of run once
// every thread has stopped, and the workers go on working.
TEST(WorkersThreads, AJobsExceptionComesOutOfRun) {
    engine::Workers workers(3);
    std::vector<int> runs(100);
    EXPECT_THROW(workers.run(runs.size(),
                             [&](std::size_t i, engine::Carry&) {
                                 runs[i] += 1;
                                 if (i == 10) throw std::runtime_error("job 10");
                             }),
                 std::runtime_error);
    for (int r : runs) EXPECT_LE(r, 1);
    EXPECT_EQ(runs[10], 1);
    std::vector<int> again(100);
    workers.run(again.size(), [&](std::size_t i, engine::Carry&) { again[i] += 1; });
    for (int r : again) EXPECT_EQ(r, 1);
}

TEST(WorkersThreads, NoneAskedIsOnePerCore) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(engine::thread_count(0), cores);
    EXPECT_EQ(engine::thread_count(5), 5u);
    EXPECT_EQ(engine::Workers(0).threads(), cores);
}

}  // namespace
