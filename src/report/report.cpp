// Records of a computation and the result sheet.
#include "report/report.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace report {
namespace {

using namespace text;

// ------------------------------------------------------------ summary

void mgal_record(Unit& u, std::string_view label, double v) {
    write(u, {lit(label), F(10, 3), lit(" mgal")}, {v});
}

// Five pairs of station code and weight to a record.
void weights_to(Unit& u, const engine::Result& r) {
    // A pair takes 2 + 8 + 1 + 4 = 15 columns, so a full record of five is 75 wide; seven support
    // points give five pairs and then two.
    static constexpr Piece pair[] = {group(5), X(2), A(8), X(1), F(4, 2), group_end};
    std::vector<Value> values;
    // nsup must not be negative: the cast would turn it into a huge count and the loop would run
    // past isup. The code goes in before the weight, the order in which A(8) and F(4, 2) take
    // them.
    for (std::size_t i = 0; i < static_cast<std::size_t>(r.search.nsup); ++i) {
        values.emplace_back(engine::station_code(r, r.search.isup[i]));
        values.emplace_back(r.solution.ctmp[i]);
    }
    write(u, pair, values);
}

// ---------------------------------------------------------- sheet box

// Every bordered row is 70 columns, "||" in columns 10-11 and 69-70, so the
// fields have fixed columns whatever their values.
void bordered_empty(Unit& u) { write(u, {X(8), lit(" ||"), X(57), lit("||")}); }

// The rule line: 61 underscores.
void rule(Unit& u) {
    static const std::string line(61, '_');
    // Nine blanks and 61 underscores end in column 70, flush with the right border of the rows.
    write(u, {X(9), A(61)}, {std::string_view(line)});
}

// The sheet's fields, shared by the box and the printed figures.
constexpr Piece rd_field = F(10, 3), degree_field = F(10, 5), height_field = F(10, 3), mgal_field = F(10, 3),
                count_field = I(10), ms2_field = F(10, 7), km_field = F(8, 4);

// The label brings the left border with it and must be 35 characters long: 8 + 35 + 10 for the
// value + 5 for the unit + 10 + 2 = 70.
void value_row(Unit& u, std::string_view label, double v) {
    write(u, {X(8), lit(label), mgal_field, lit(" mgal"), X(10), lit("||")}, {v});
}

// One value in its field, without the blanks that right-align it.
std::string in_field(Piece field, Value v) {
    const std::string s = render({&field, 1}, {&v, 1}, Ending::open);
    // In a field of blanks find_first_not_of returns npos, for which substr would throw; the cap
    // at size() gives an empty string instead. 12.3456 in F(10, 3) is four blanks and 12.346, and
    // comes back as 12.346.
    return s.substr(std::min(s.find_first_not_of(' '), s.size()));
}

// The frame is 26 columns wide: 8 + 3 + 15 + 26 + 16 + 2 = 70. The two value rows in write_box
// draw their own sides, 7 + 10 + 9 = 26, so a new width has to be set there and in frame_side too.
void frame_edge(Unit& u) {
    write(u, {X(8), lit(" ||"), X(15), lit("+------------------------+"), X(16), lit("||")});
}

void frame_side(Unit& u) { write(u, {X(8), lit(" ||"), X(15), lit("|"), X(24), lit("|"), X(16), lit("||")}); }

// The sheet shows characters 1 to 37 of a text.
void text_row(Unit& u, std::string_view label, const engine::Text& t) {
    // The label must be 22 characters long: 8 + 22 + 37 + 3 = 70.
    write(u, {X(8), lit(label), A(37), lit(" ||")}, {std::string_view(t.data(), t.size())});
}

}  // namespace

void write_notice(Unit& u) { write(u, {rec_end, lit("  coordinaten zijn phi/lab wgs84 !! ")}); }

void write_adaptations(Unit& u, const stations::Load& load) {
    const bool last_moved = load.end == stations::LoadEnd::alternating;
    // Three passes give three messages after an alternating end, otherwise two. The empty list is
    // tested first because 0 - 1 in size_t would wrap round to a huge count.
    const std::size_t moved = load.passes.empty() ? 0 : load.passes.size() - (last_moved ? 0 : 1);
    for (std::size_t i = 0; i < moved; ++i)
        write(u, {lit(load.passes[i] == stations::PassEnd::full ? "  dp en dl * 0.9 " : "  dp en dl / 0.9 ")});
}

void write_count(Unit& u, const stations::Load& load) {
    write(u, {lit("  aantal ingelezen punten : "), I(4), F(8, 5), F(8, 5)}, {load.ninp, load.dp, load.dl});
}

void write_search(Unit& u, const collocation::Search& s) {
    write(u,
          {lit("  iteraties = "), I(6), rec_end, lit("  rp        = "), F(8, 4), lit(" km"), rec_end,
           lit("  nsup      = "), I(6)},
          {s.nit, engine::km(s.rp), s.nsup});
}

void write_unstable(Unit& u, std::int32_t ier) {
    write(u, {lit(" * ier = "), I(4), lit(" unstable inversion ")}, {ier});
}

void write_nearest(Unit& u, const engine::Result& r) {
    write(u,
          {lit("  kleinste afstand        :   "), km_field, lit(" km"), rec_end, lit("  puntcode                :   "),
           A(8)},
          {engine::km(r.search.psimin), engine::nearest_code(r)});
}

void write_summary(Unit& u, const engine::Result& r) {
    const geodesy::Synthesis& g = r.gravity.synthesis;
    mgal_record(u, "  geprediceerde anomalie  : ", r.solution.zo);
    mgal_record(u, "  standaardafwijking      : ", r.solution.so);
    mgal_record(u, "  normaalzwaartekracht    : ", g.gamma);
    mgal_record(u, "  hoogtecorrectie         : ", r.gravity.height_correction);
    mgal_record(u, "  zwaartekracht           : ", g.zw);
    // 1 mGal is 0.00001 m/s^2, so eight decimals keep the three of the mGal line: 981234.567 mGal
    // is 9.81234567 m/s^2, which just fills the ten columns.
    write(u, {lit("                            "), F(10, 8), lit(" m/s^2")}, {engine::g_ms2(r.gravity)});
    write(u, {rec_end, lit("  gebruikte punten met gewicht : "), F(5, 2)}, {g.sumw});
    weights_to(u, r);
    empty_record(u);
}

void write_box(Unit& u, const engine::Result& r, const engine::Answers& a, const engine::Text& strdat) {
    const geodesy::Synthesis& g = r.gravity.synthesis;
    const engine::Point& p = r.point;
    rule(u);
    empty_record(u);
    write(u, {X(8), lit(" ||  V e l m o r a m e t i n g    i n   R D - g e b i e d   ||")});
    bordered_empty(u);
    // In the third record X(22) replaces the 14 characters of the angle label and the 10 of its
    // field, less the 2 of the unit, which keeps the border in place. The values follow the rows:
    // x with phi, then y with lab.
    write(u,
          {X(8), lit(" ||      RD-X  : "), rd_field, lit("         phi :"), degree_field, X(9), lit("||"), rec_end,
           X(8), lit(" ||      RD-Y  : "), rd_field, lit("         lab :"), degree_field, X(9), lit("||"), rec_end,
           X(8), lit(" ||      H-NAP : "), height_field, lit(" m"), X(22), X(9), lit("||")},
          {p.rdx, p.phi, p.rdy, p.lab, a.hnap});
    bordered_empty(u);
    value_row(u, " ||      geprediceerde anomalie  : ", r.solution.zo);
    value_row(u, " ||      standaardafwijking pred : ", r.solution.so);
    // A count has no unit, so X(15) covers the 5 + 10 columns that value_row gives to the unit and
    // the blanks.
    write(u, {X(8), lit(" ||      aantal gebruikte punten : "), count_field, X(15), lit("||")}, {r.search.nsup});
    value_row(u, " ||      normaalzwaartekracht    : ", g.gamma);
    value_row(u, " ||      hoogtecorrectie         : ", r.gravity.height_correction);
    value_row(u, " ||      standaardafwijking h    : ", g.sh);
    value_row(u, " ||      zwaartekracht g         : ", g.zw);
    value_row(u, " ||      standaardafwijking g    : ", g.st);
    bordered_empty(u);
    bordered_empty(u);
    frame_edge(u);
    frame_side(u);
    write(u, {X(8), lit(" ||"), X(15), lit("|  g  ="), ms2_field, lit("  m/s^2 |"), X(16), lit("||")},
          {engine::g_ms2(r.gravity)});
    write(u, {X(8), lit(" ||"), X(15), lit("| 2sd ="), ms2_field, lit("    \"   |"), X(16), lit("||")},
          {engine::two_sd_ms2(r.gravity)});
    frame_side(u);
    frame_edge(u);
    bordered_empty(u);
    bordered_empty(u);
    write(u, {X(8), lit(" || Berekeningssoftware door Orvan Dekst    - augustus 1995 ||")});
    bordered_empty(u);
    write(u, {X(8), lit(" || Zwaartekrachtdata van Peilbureau Marvendel, Holsterwijk ||")});
    bordered_empty(u);
    text_row(u, " || Datum           : ", strdat);
    bordered_empty(u);
    text_row(u, " || Berekening door : ", a.strrek);
    bordered_empty(u);
    text_row(u, " || Berekening voor : ", a.stropd);
    bordered_empty(u);
    rule(u);
}

void write_sheet_file(Unit& u, const engine::Result& r, const engine::Answers& a, const engine::Text& strdat) {
    for (int i = 0; i < 11; ++i) empty_record(u);
    write_box(u, r, a, strdat);
}

Printed printed(const engine::Result& r, const engine::Answers& a) {
    const geodesy::Synthesis& g = r.gravity.synthesis;
    const engine::Point& p = r.point;
    // The initialisers fill Printed by position and are all strings, so two swapped entries would
    // still compile and put figures under the wrong names. Keep them in the order of the struct.
    return {in_field(rd_field, p.rdx),          in_field(rd_field, p.rdy),
            in_field(degree_field, p.phi),      in_field(degree_field, p.lab),
            in_field(height_field, a.hnap),     in_field(mgal_field, r.solution.zo),
            in_field(mgal_field, r.solution.so), in_field(count_field, r.search.nsup),
            in_field(mgal_field, g.gamma),      in_field(mgal_field, r.gravity.height_correction),
            in_field(mgal_field, g.sh),         in_field(mgal_field, g.zw),
            in_field(mgal_field, g.st),         in_field(ms2_field, engine::g_ms2(r.gravity)),
            in_field(ms2_field, engine::two_sd_ms2(r.gravity)), in_field(km_field, engine::km(r.search.psimin))};
}

std::string sheet(const engine::Result& r, const engine::Answers& a, const engine::Text& strdat) {
    std::string bytes;
    Unit u;
    u.name = "the sheet";
    // The unit now writes into bytes, which is declared before u and so outlives the unit that
    // points at it.
    u.into = &bytes;
    write_sheet_file(u, r, a, strdat);
    return bytes;
}

}  // namespace report
