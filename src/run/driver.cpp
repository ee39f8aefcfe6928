/*
 * Takes one point through a whole run, from the questions on the console to the reports, and then
 * stops the process. The steps share one RunContext, and each reads what earlier ones left there,
 * so their order is fixed: the position must be known before the station window is loaded, and the
 * prediction supplies the anomaly and weights for the gravity synthesis. The log is created before
 * the first question, so a run that cannot have its log ends before anything is asked.
 */
#include "run/driver.hpp"

#include <algorithm>
#include <ctime>
#include <span>

#include "collocation/collocation.hpp"
#include "geodesy/geodesy.hpp"
#include "report/report.hpp"

namespace run {
namespace {

using namespace text;

constexpr std::string_view banner = "  v e l m o r a m e t i n g    i n   r d - g e b i e d     versie 19-09-00";
constexpr std::string_view credit = "door orvan dekst";

void take_stamp(RunContext& c) {
    const std::time_t now = std::time(nullptr);
    const std::tm* t = std::localtime(&now);
    // Without a local time the stamp falls back to " 1-01-1970    0:00".
    if (t == nullptr) {
        make_stamp(c.strdat, 1, 1, 1970, 0, 0);
        return;
    }
    make_stamp(c.strdat, t->tm_mday, t->tm_mon + 1, t->tm_year + 1900, t->tm_hour, t->tm_min);
}

void create_log(RunContext& c) {
    std::string reason;
    if (!open(c.log, "velmora.log", Mode::must_not_exist, reason)) {
        empty_record(console());
        write(console(), {lit("  file velmora.log bestaat al/nog ")});
        stop(" ");
    }
}

// D4: the number of support points, asked again until it lies in 1 .. nmxsup.
void ask_points(RunContext& c) {
    for (;;) {
        write(console(), {lit("  geef aantal te gebruiken punten : ")}, {}, Ending::open);
        read_list({&c.nsupa}, "question 4 (aantal te gebruiken punten)");
        // The upper limit is the size of the support arrays in the context. A null answer leaves
        // nsupa as it was, at first 0, which is refused as below 1.
        if (c.nsupa > nmxsup)
            write(console(), {lit("  maximaal "), I(4), lit(" punten ")}, {nmxsup});
        else if (c.nsupa < 1)
            write(console(), {lit("  minimaal "), I(4), lit(" punt ")}, {std::int32_t{1}});
        else
            return;
    }
}

void dialogue(RunContext& c) {
    write(console(), {lit(banner), rec_end, X(58), lit(credit), rec_end, rec_end, lit("  geef rd-x, rd-y (m) : ")},
          {}, Ending::open);
    read_list({&c.rdx, &c.rdy}, "question 1 (rd-x, rd-y)");
    write(console(), {lit("  geef nap-h (m) : ")}, {}, Ending::open);
    read_list({&c.hnap}, "question 2 (nap-h)");
    write(console(), {lit("  geef standaardafwijking hoogte (m) : ")}, {}, Ending::open);
    read_list({&c.sh}, "question 3 (standaardafwijking hoogte)");
    ask_points(c);
    write(console(), {lit("  berekening is voor (max 37 kar)      | =37 "), rec_end, lit("  >")}, {}, Ending::open);
    read_line(c.stropd, "question 5 (berekening is voor)");
    write(console(), {lit("  berekening gedaan door (max 37 kar)  | =37 "), rec_end, lit("  >")}, {}, Ending::open);
    read_line(c.strrek, "question 6 (berekening gedaan door)");
}

// The first answer as RD grid coordinates, or as latitude and longitude with
// a notice on the console and in the run log.
void convert_point(RunContext& c) {
    if (geodesy::is_grid(c.rdx, c.rdy)) {
        const geodesy::Position p = geodesy::grid_to_wgs84(c.rdx, c.rdy);
        c.phi = p.phi;
        c.lab = p.lab;
        return;
    }
    for (Unit* u : {&console(), &c.log}) write(*u, {rec_end, lit("  coordinaten zijn phi/lab wgs84 !! ")});
    // The answers are copied before -1 replaces them; the other order would lose the position.
    c.phi = c.rdx;
    c.lab = c.rdy;
    c.rdx = -1;
    c.rdy = -1;
}

void predict(RunContext& c) {
    const stations::StationTable& t = c.table;
    c.zo = 0;
    c.so = 0;
    // The longitude goes in before the latitude here, while load_window takes the latitude first;
    // both are doubles, so a swap would compile.
    collocation::predict(nmxsup, t.xi, t.yi, t.zi, t.si, nmxinp, t.ninp, c.lab, c.phi, c.zo, c.so, c.isup, c.nsup,
                         c.cpi, c.cij, c.ctmp, c.nsupa, c.imin, c.psimin, c.log);
}

void synthesize(RunContext& c) {
    // Just the first nsup of the 50 weights are in use. A negative count becomes 0 and gives an
    // empty span, not a huge size.
    const auto weights = std::span<const double>(c.ctmp).first(static_cast<std::size_t>(std::max(c.nsup, 0)));
    const geodesy::Synthesis g = geodesy::synthesize(c.zo, c.so, c.phi, c.hnap, c.sh, weights);
    // From here sh is in mGal and no longer the metres entered, so a second call would work from
    // the wrong unit.
    c.sh = g.sh;
    c.st = g.st;
    c.gamma = g.gamma;
    c.zw = g.zw;
    c.sumw = g.sumw;
}

}  // namespace

void make_stamp(char (&strdat)[61], int iday, int imon, int iyr, int ihr, int imun) {
    render_into(strdat, {I(2), lit("-"), I(2), lit("-"), I(4), lit("   "), I(2), lit(":"), I(2)},
                {iday, imon, iyr, ihr, imun});
    // Index 3 is the tens digit of the month and 16 that of the minute: 5, 9, 2000, 8, 7 gives "
    // 5-09-2000    8:07".
    if (strdat[3] == ' ') strdat[3] = '0';
    if (strdat[16] == ' ') strdat[16] = '0';
}

void run_driver() {
    static RunContext c;
    take_stamp(c);
    // All 61 characters are filled, with no terminating null, so str must be used with its length.
    std::fill(std::begin(c.str), std::end(c.str), '_');
    create_log(c);
    empty_record(console());
    dialogue(c);
    write(c.log, {lit(banner), rec_end, X(58), lit(credit)});
    convert_point(c);
    stations::load_window(c.phi, c.lab, c.dp, c.dl, c.table, c.log);
    predict(c);
    report::write_nearest(c, c.log);
    synthesize(c);
    report::write_summary(c, c.log);
    report::write_sheet(c);
    stop(" ");
}

}  // namespace run
