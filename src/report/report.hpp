// The records of a computation: the window and search records, the nearest
// support point and the summary block, and the boxed result sheet. Each function
// is one write or a fixed run of writes to one unit; velmora writes them to the
// console and then to the run log.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.hpp"
#include "text/text.hpp"

namespace report {

// Latitude/longitude input: an empty record and the notice.
void write_notice(text::Unit& u);
// The messages of the window passes that changed the window, one record each:
// every pass but the last, and the last too when the load ended alternating.
void write_adaptations(text::Unit& u, const stations::Load& load);
// The count record of a loaded station table: stations kept and final half-widths.
void write_count(text::Unit& u, const stations::Load& load);
// The three lines of the support search: passes, radius (km) and support points.
void write_search(text::Unit& u, const collocation::Search& s);
// The notice of an unstable inversion.
void write_unstable(text::Unit& u, std::int32_t ier);
// The distance to the nearest support point and its station code; with an empty
// support set the code field is blank.
void write_nearest(text::Unit& u, const engine::Result& r);
// The components of the gravity value and the weights of the support points.
void write_summary(text::Unit& u, const engine::Result& r);
// The sheet box (37 records).
void write_box(text::Unit& u, const engine::Result& r, const engine::Answers& a, const engine::Text& strdat);
// The whole sheet file: 11 empty records, then the box.
void write_sheet_file(text::Unit& u, const engine::Result& r, const engine::Answers& a, const engine::Text& strdat);
// The figures of the sheet box as it prints them (its fields' digits, without
// their leading blanks), and the nearest distance as the summary prints it.
struct Printed {
    std::string rdx, rdy, phi, lab, hnap;       // m, degrees, m
    std::string anomaly, sd_anomaly, support;   // mGal, count
    std::string normal, height_correction, sd_height, g, sd_g;  // mGal
    std::string g_ms2, two_sd_ms2;              // m/s^2
    std::string nearest_km;
};
Printed printed(const engine::Result& r, const engine::Answers& a);
// The same as bytes: exactly those of "velmora.out" for a complete computation.
std::string sheet(const engine::Result& r, const engine::Answers& a, const engine::Text& strdat);

}  // namespace report
