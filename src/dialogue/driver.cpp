#include "dialogue/driver.hpp"

#include "engine/engine.hpp"
#include "report/report.hpp"
#include "text/text.hpp"

namespace dialogue {
namespace {

using namespace text;

constexpr std::string_view banner = "  v e l m o r a m e t i n g    i n   r d - g e b i e d     versie 19-09-00";
constexpr std::string_view credit = "door orvan dekst";

// A record to the console, then the same record to the run log.
template <typename Records>
void both(Unit& log, Records records) {
    records(console());
    records(log);
}

// A message on the console after an empty line, and the stop.
[[noreturn]] void give_up(std::string_view message) {
    empty_record(console());
    write(console(), {lit(message)});
    stop(" ");
}

// Written, the sheet would replace the station file it was computed from.
void refuse_sheet_onto_stations() {
    if (same_file("velmora.out", "velmora3.in")) give_up("  file velmora.out is dezelfde file als velmora3.in ");
}

void create_log(Unit& log) {
    if (open(log, "velmora.log", Mode::must_not_exist)) give_up("  file velmora.log bestaat al/nog ");
}

// D4: the number of support points, asked again until it lies in 1 .. nmxsup.
void ask_points(engine::Answers& a) {
    for (;;) {
        write(console(), {lit("  geef aantal te gebruiken punten : ")}, {}, Ending::open);
        read_list({&a.nsupa}, "question 4 (aantal te gebruiken punten)");
        if (a.nsupa > engine::nmxsup)
            write(console(), {lit("  maximaal "), I(4), lit(" punten ")}, {engine::nmxsup});
        else if (a.nsupa < 1)
            write(console(), {lit("  minimaal "), I(4), lit(" punt ")}, {std::int32_t{1}});
        else
            return;
    }
}

// The six questions; a null answer leaves the start value 0.
engine::Answers dialogue() {
    engine::Answers a;
    write(console(), {lit(banner), rec_end, X(58), lit(credit), rec_end, rec_end, lit("  geef rd-x, rd-y (m) : ")},
          {}, Ending::open);
    read_list({&a.rdx, &a.rdy}, "question 1 (rd-x, rd-y)");
    write(console(), {lit("  geef nap-h (m) : ")}, {}, Ending::open);
    read_list({&a.hnap}, "question 2 (nap-h)");
    write(console(), {lit("  geef standaardafwijking hoogte (m) : ")}, {}, Ending::open);
    read_list({&a.sh}, "question 3 (standaardafwijking hoogte)");
    ask_points(a);
    write(console(), {lit("  berekening is voor (max 37 kar)      | =37 "), rec_end, lit("  >")}, {}, Ending::open);
    read_line(a.stropd, "question 5 (berekening is voor)");
    write(console(), {lit("  berekening gedaan door (max 37 kar)  | =37 "), rec_end, lit("  >")}, {}, Ending::open);
    read_line(a.strrek, "question 6 (berekening gedaan door)");
    return a;
}

// The records of the computation in the order of the run, up to the stop of
// an early end, then the result sheet.
[[noreturn]] void report_result(const engine::Result& r, const engine::Answers& a, const engine::Text& strdat,
                                Unit& log) {
    report::write_adaptations(console(), r.load);
    if (!r.loaded()) give_up(engine::message(r.end));
    both(log, [&](Unit& u) { report::write_count(u, r.load); });
    if (r.end == engine::End::radius) stop(engine::message(r.end));
    if (!r.searched()) {
        write(console(), {lit(engine::message(r.end))});
        stop(" ");
    }
    both(log, [&](Unit& u) { report::write_search(u, r.search); });
    if (r.end == engine::End::singular) {
        both(log, [&](Unit& u) { write(u, {lit(engine::message(r.end))}); });
        stop(" ");
    }
    if (r.solution.ier > 0) both(log, [&](Unit& u) { report::write_unstable(u, r.solution.ier); });
    if (r.end == engine::End::distance) {
        write(console(), {lit(engine::message(r.end))});
        stop(" ");
    }
    both(log, [&](Unit& u) { report::write_nearest(u, r); });
    both(log, [&](Unit& u) { report::write_summary(u, r); });
    Unit sheet;
    open_or_fail(sheet, "velmora.out", Mode::create_or_replace);
    report::write_sheet_file(sheet, r, a, strdat);
    close(sheet);
    report::write_box(log, r, a, strdat);
    close(log);
    stop(" ");
}

}  // namespace

void run_driver() {
    const engine::Text strdat = engine::stamp_now();
    static Unit log;
    refuse_sheet_onto_stations();
    create_log(log);
    empty_record(console());
    const engine::Answers a = dialogue();
    write(log, {lit(banner), rec_end, X(58), lit(credit)});
    const engine::Point point = engine::locate(a.rdx, a.rdy);
    if (!point.grid) both(log, report::write_notice);
    // The station file is read where its first window pass read it, and not at
    // all for a point that lies in no window. For one point a sweep of the set
    // per window costs less than building the grid.
    const engine::StationSet set = engine::position_valid(point)
                                       ? engine::read_station_set("velmora3.in", engine::Index::none)
                                       : engine::StationSet{};
    report_result(engine::compute(set, a), a, strdat, log);
}

}  // namespace dialogue
