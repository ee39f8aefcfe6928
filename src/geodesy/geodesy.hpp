// The point as latitude and longitude, normal gravity and the gravity value
// with its error budget. Pure arithmetic: nothing here reads or writes text.
#pragma once

#include <span>

namespace geodesy {

// Radians per degree for the spherical distance: the double nearest pi/180.
inline constexpr double rad = 0.017453292519943295;

// A place on the sphere with the sine and cosine of its latitude worked out
// once, for many distances from it.
struct Place {
    double x;      // longitude, degrees
    double sin_y;  // of the latitude
    double cos_y;
};
Place place(double x, double y);

// The two numbers of the first answer are RD grid coordinates (m) only when the
// first is above 54 and the second above 8 (a NaN is neither); otherwise they
// are latitude and longitude in degrees.
bool is_grid(double rdx, double rdy);

// Decimal degrees, longitude east positive.
struct Position {
    double phi;
    double lab;
};

// RD grid coordinates (m) to latitude and longitude on the grid's own datum.
Position grid_to_datum(double rdx, double rdy);
// Linear shift from the grid's datum to WGS84.
Position shift_to_wgs84(Position p);
// RD grid coordinates (m) to WGS84: the two steps above.
Position grid_to_wgs84(double rdx, double rdy);

// Sine of the latitude and its square and fourth power.
struct SinePowers {
    double sl;
    double s2l;
    double s4l;
};

SinePowers sine_powers(double phi);
// Normal gravity (mGal) of the reference ellipsoid at latitude phi (degrees).
double normal_gravity(double phi);

struct Synthesis {
    double sh;     // standard deviation of the height as gravity, mGal
    double st;     // standard deviation of the gravity, mGal
    double gamma;  // normal gravity, mGal
    double zw;     // gravity, mGal
    double sumw;   // sum of the weights
};

// zo, so: predicted anomaly and its standard deviation (mGal); phi: latitude
// (degrees); hnap: NAP height (m); sh_m: standard deviation of the height (m);
// ctmp: the weights of the support points, in support-set order.
Synthesis synthesize(double zo, double so, double phi, double hnap, double sh_m,
                     std::span<const double> ctmp);

// Height correction (mGal) for hnap (m): the product negated, so 0 m gives -0.
double height_correction(double hnap);

}  // namespace geodesy
