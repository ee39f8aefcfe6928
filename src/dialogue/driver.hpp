// The run driver: one start of the program computes one point and ends.
#pragma once

namespace dialogue {

// Runs the whole run order; ends by raising text::RunEnd, the stop or the
// run-time error report.
[[noreturn]] void run_driver();

}  // namespace dialogue
