// The run driver: one start of the program computes one point and ends.
#pragma once

#include "run/context.hpp"

namespace run {

// The run stamp "dd-mm-yyyy   hh:mm", blank to its end; a month or minute below
// 10 gets a leading zero, a day or hour below 10 a leading blank.
void make_stamp(char (&strdat)[61], int iday, int imon, int iyr, int ihr, int imun);

// Runs the whole run order; ends the process through the stop or the run-time
// error report.
[[noreturn]] void run_driver();

}  // namespace run
