// The reports of a run: the nearest support point and the summary block on the
// console and in the run log, and the boxed result sheet "velmora.out".
#pragma once

#include "run/context.hpp"
#include "text/text.hpp"

namespace report {

// The distance to the nearest support point and its station code, one write
// to the console and the same write to `log` (the run log). With an empty
// support set there is no nearest station and the code field is blank.
void write_nearest(const run::RunContext& c, text::Unit& log);

// The components of the gravity value and the weights of the support points:
// the block whole to the console, then whole to `log` (the run log).
void write_summary(const run::RunContext& c, text::Unit& log);

// Creates or replaces "velmora.out" with 11 empty records and the sheet box and
// closes it, then appends the same box to the run log c.log and closes that.
// A sheet that cannot be written ends the run with the run-time error report.
void write_sheet(run::RunContext& c);

}  // namespace report
