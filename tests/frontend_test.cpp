// The progress line of a long run.
#include "frontend/frontend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace frontend;

struct TimeCase {
    double seconds;
    const char* expected;
};

TEST(Progress, MinutesSecondsRoundToTheNearestSecond) {
    const TimeCase cases[] = {
        {0, "0:00"},     {0.49, "0:00"},   {0.5, "0:01"},        {9.6, "0:10"},
        {59.49, "0:59"}, {59.5, "1:00"},   {61, "1:01"},         {599.5, "10:00"},
        {3599.5, "60:00"}, {5999.4, "99:59"}, {360000, "6000:00"},
    };
    for (const TimeCase& c : cases) EXPECT_EQ(minutes_seconds(c.seconds), c.expected) << c.seconds;
}

// What is written to a stream in memory, once it is closed.
class Captured {
public:
    Captured() : fp_(open_memstream(&data_, &size_)) {}
    ~Captured() { std::free(data_); }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    std::FILE* fp() { return fp_; }
    std::string close() {
        std::fclose(fp_);
        return {data_, size_};
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* fp_;
};

// Each line the callback gives is written over the one before; the last is
// cleared when the progress ends; the seconds given never go back.
TEST(Progress, RewritesTheLineUntilItEnds) {
    Captured out;
    int calls = 0;
    std::vector<double> seconds;
    std::promise<void> second_line;
    {
        Progress progress(out.fp(), [&](double s) {
            seconds.push_back(s);
            if (++calls == 2) second_line.set_value();
            return "line " + std::to_string(calls);
        }, std::chrono::milliseconds(1));
        second_line.get_future().wait();
    }
    std::string expected;
    for (int k = 1; k <= calls; ++k) expected += "\rline " + std::to_string(k) + "\x1b[K";
    expected += "\r\x1b[K";
    EXPECT_EQ(out.close(), expected);
    EXPECT_GE(seconds.front(), 0);
    EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end()));
}

// The end of a run does not wait for the next rewrite: with a day between
// rewrites this test would hang if it did.
TEST(Progress, EndsAtOnceAndClearsTheLine) {
    Captured out;
    int calls = 0;
    {
        Progress progress(out.fp(), [&](double) {
            ++calls;
            return std::string("never");
        }, std::chrono::hours(24));
    }
    EXPECT_EQ(out.close(), "\r\x1b[K");
    EXPECT_EQ(calls, 0);
}

}  // namespace
