// Console and log summary, and the result sheet.
#include "report/report.hpp"

#include <cstddef>
#include <vector>

#include "geodesy/geodesy.hpp"

namespace report {
namespace {

using namespace text;

constexpr double km_per_degree = 111.19;  // of spherical distance
constexpr double mgal_per_ms2 = 100000;

// imin names no station when the support set is empty.
std::string_view nearest_code(const run::RunContext& c) {
    if (c.nsup < 1 || c.imin < 1 || c.imin > c.table.ninp) return "        ";
    return view(c.table.stat[static_cast<std::size_t>(c.imin - 1)]);
}

// ------------------------------------------------------------ summary

void mgal_record(Unit& u, std::string_view label, double v) {
    write(u, {lit(label), F(10, 3), lit(" mgal")}, {v});
}

// Five pairs of station code and weight to a record.
void weights_to(Unit& u, const run::RunContext& c) {
    static constexpr Piece pair[] = {group(5), X(2), A(8), X(1), F(4, 2), group_end};
    std::vector<Value> values;
    for (std::size_t i = 0; i < static_cast<std::size_t>(c.nsup); ++i) {
        values.emplace_back(view(c.table.stat[static_cast<std::size_t>(c.isup[i] - 1)]));
        values.emplace_back(c.ctmp[i]);
    }
    write(u, pair, values);
}

void summary_to(Unit& u, const run::RunContext& c) {
    mgal_record(u, "  geprediceerde anomalie  : ", c.zo);
    mgal_record(u, "  standaardafwijking      : ", c.so);
    mgal_record(u, "  normaalzwaartekracht    : ", c.gamma);
    mgal_record(u, "  hoogtecorrectie         : ", geodesy::height_correction(c.hnap));
    mgal_record(u, "  zwaartekracht           : ", c.zw);
    write(u, {lit("                            "), F(10, 8), lit(" m/s^2")}, {c.zw / mgal_per_ms2});
    write(u, {rec_end, lit("  gebruikte punten met gewicht : "), F(5, 2)}, {c.sumw});
    weights_to(u, c);
    empty_record(u);
}

// ---------------------------------------------------------- sheet box

// Every bordered row is 70 columns, "||" in columns 10-11 and 69-70, so the
// fields have fixed columns whatever their values.
void bordered_empty(Unit& u) { write(u, {X(8), lit(" ||"), X(57), lit("||")}); }

void rule(Unit& u, const char (&str)[61]) { write(u, {X(9), A(61)}, {view(str)}); }

void value_row(Unit& u, std::string_view label, double v) {
    write(u, {X(8), lit(label), F(10, 3), lit(" mgal"), X(10), lit("||")}, {v});
}

void frame_edge(Unit& u) {
    write(u, {X(8), lit(" ||"), X(15), lit("+------------------------+"), X(16), lit("||")});
}

void frame_side(Unit& u) { write(u, {X(8), lit(" ||"), X(15), lit("|"), X(24), lit("|"), X(16), lit("||")}); }

// The sheet shows characters 1 to 37 of a text.
void text_row(Unit& u, std::string_view label, const char (&t)[61]) {
    write(u, {X(8), lit(label), A(37), lit(" ||")}, {view(t)});
}

void box_to(Unit& u, const run::RunContext& c) {
    rule(u, c.str);
    empty_record(u);
    write(u, {X(8), lit(" ||  V e l m o r a m e t i n g    i n   R D - g e b i e d   ||")});
    bordered_empty(u);
    write(u,
          {X(8), lit(" ||      RD-X  : "), F(10, 3), lit("         phi :"), F(10, 5), X(9), lit("||"), rec_end,
           X(8), lit(" ||      RD-Y  : "), F(10, 3), lit("         lab :"), F(10, 5), X(9), lit("||"), rec_end,
           X(8), lit(" ||      H-NAP : "), F(10, 3), lit(" m"), X(22), X(9), lit("||")},
          {c.rdx, c.phi, c.rdy, c.lab, c.hnap});
    bordered_empty(u);
    value_row(u, " ||      geprediceerde anomalie  : ", c.zo);
    value_row(u, " ||      standaardafwijking pred : ", c.so);
    write(u, {X(8), lit(" ||      aantal gebruikte punten : "), I(10), X(15), lit("||")}, {c.nsup});
    value_row(u, " ||      normaalzwaartekracht    : ", c.gamma);
    value_row(u, " ||      hoogtecorrectie         : ", geodesy::height_correction(c.hnap));
    value_row(u, " ||      standaardafwijking h    : ", c.sh);
    value_row(u, " ||      zwaartekracht g         : ", c.zw);
    value_row(u, " ||      standaardafwijking g    : ", c.st);
    bordered_empty(u);
    bordered_empty(u);
    frame_edge(u);
    frame_side(u);
    write(u, {X(8), lit(" ||"), X(15), lit("|  g  ="), F(10, 7), lit("  m/s^2 |"), X(16), lit("||")},
          {c.zw / mgal_per_ms2});
    write(u, {X(8), lit(" ||"), X(15), lit("| 2sd ="), F(10, 7), lit("    \"   |"), X(16), lit("||")},
          {(c.st + c.st) / mgal_per_ms2});
    frame_side(u);
    frame_edge(u);
    bordered_empty(u);
    bordered_empty(u);
    write(u, {X(8), lit(" || Berekeningssoftware door Orvan Dekst    - augustus 1995 ||")});
    bordered_empty(u);
    write(u, {X(8), lit(" || Zwaartekrachtdata van Peilbureau Marvendel, Holsterwijk ||")});
    bordered_empty(u);
    text_row(u, " || Datum           : ", c.strdat);
    bordered_empty(u);
    text_row(u, " || Berekening door : ", c.strrek);
    bordered_empty(u);
    text_row(u, " || Berekening voor : ", c.stropd);
    bordered_empty(u);
    rule(u, c.str);
}

}  // namespace

void write_nearest(const run::RunContext& c, Unit& log) {
    const Piece pieces[] = {lit("  kleinste afstand        :   "), F(8, 4), lit(" km"), rec_end,
                            lit("  puntcode                :   "), A(8)};
    const Value values[] = {c.psimin * km_per_degree, nearest_code(c)};
    write(console(), pieces, values);
    write(log, pieces, values);
}

void write_summary(const run::RunContext& c, Unit& log) {
    summary_to(console(), c);
    summary_to(log, c);
}

void write_sheet(run::RunContext& c) {
    Unit sheet;
    open_or_fail(sheet, "velmora.out", Mode::create_or_replace);
    for (int i = 0; i < 11; ++i) empty_record(sheet);
    box_to(sheet, c);
    close(sheet);
    box_to(c.log, c);
    close(c.log);
}

}  // namespace report
