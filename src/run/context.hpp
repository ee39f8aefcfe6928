// The run context: every value of one run that more than one step uses.
#pragma once

#include <array>
#include <cstdint>

#include "stations/stations.hpp"
#include "text/text.hpp"

namespace run {

inline constexpr std::int32_t nmxsup = 50;  // largest support set
using stations::nmxinp;

struct RunContext {
    // Dialogue answers; a null answer leaves the start value 0.
    double rdx = 0;   // RD x (m), or the latitude entered; -1 after latitude/longitude input
    double rdy = 0;   // RD y (m), or the longitude entered; -1 after latitude/longitude input
    double hnap = 0;  // NAP height, m
    double sh = 0;    // standard deviation of the height: m as entered, mGal after the synthesis
    std::int32_t nsupa = 0;  // support points asked for
    char stropd[61] = {};    // for whom
    char strrek[61] = {};    // by whom
    char strdat[61] = {};    // run stamp
    char str[61] = {};       // rule line

    double dp = 0.25;   // latitude half-width of the station window, degrees
    double dl = 0.406;  // longitude half-width, degrees
    double phi = 0;     // latitude of the point, degrees WGS84
    double lab = 0;     // longitude of the point, degrees WGS84, east positive

    stations::StationTable table;

    // Prediction and support set; positions in isup and imin count from 1.
    double zo = 0;  // predicted anomaly, mGal
    double so = 0;  // its standard deviation, mGal
    std::array<std::int32_t, nmxsup> isup{};
    std::int32_t nsup = 0;
    std::array<double, nmxsup> ctmp{};
    std::int32_t imin = 0;  // 0: no nearest support point
    double psimin = 0;      // degrees
    std::array<double, nmxsup> cpi{};
    std::array<double, nmxsup*(nmxsup + 1) / 2> cij{};

    // Gravity synthesis.
    double gamma = 0;  // normal gravity, mGal
    double zw = 0;     // gravity, mGal
    double st = 0;     // its standard deviation, mGal
    double sumw = 0;   // sum of the weights

    text::Unit log;  // the run log "velmora.log"
};

}  // namespace run
