// The one value that carries a failure below a front end's main: what went wrong, the parameter, column or
// file it concerns, and the row or index where there is one. Every layer returns it; only a front end turns
// it into a message, an exit status, an HTTP answer or a Python exception.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace outcome {

struct Problem {
    std::string text;                  // what went wrong: "n: must be 1 to 50", "not a regular file"
    std::string subject = {};          // the parameter, column or file it concerns ("n", "--dem"); empty: none
    std::optional<std::uint64_t> at = {};  // the row (from 1) or index (from 0) it concerns, where there is one
};

// A value, or why there is none.
template <typename T>
using Checked = std::variant<T, Problem>;

// A step that gives no value: nullopt when it went well.
using Failure = std::optional<Problem>;

// A run's stop flag, set by SIGINT, SIGTERM or SIGHUP, where it has one.
inline bool stop_set(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }
// The problem of work the stop flag ended, whatever the layer: its subject is "stop".
inline Problem stopped() { return Problem{"stopped", "stop"}; }
inline bool is_stop(const Problem& p) { return p.subject == "stop"; }

}  // namespace outcome
