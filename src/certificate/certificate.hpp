// The certificate of local gravity: one A4 page of PDF with the point, its
// gravity with the standard deviation and the expanded uncertainty (k = 2),
// the support stations on a map, for whom and by whom, the date, velmora's
// version and the SHA-256 fingerprints of the station file and the inputs.
// Its figures are the texts of the sheet (report::printed). Nothing here
// writes to standard output or error or ends the process.
#pragma once

#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "outcome/outcome.hpp"

namespace certificate {

enum class Language { nl, en };
// "nl" or "en", in any case; a problem names `lang`.
outcome::Checked<Language> parse_language(std::string_view name);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The SHA-256 of the regular file at `path`, or why not, the path its subject.
outcome::Checked<std::string> sha256_of_file(const std::string& path);

// The inputs the figures follow from, as one line whose SHA-256 the
// certificate carries: "EPSG:28992 x=155000 y=463000 h=0 sd_h=0 n=25" (RD
// input) or "EPSG:4326 lat=52.1 lon=5.3 h=0 sd_h=0 n=25", numbers as their
// shortest round-trip text.
std::string inputs_line(const engine::Result& r, const engine::Answers& a);

struct Details {
    engine::Text stamp = engine::make_text("");  // the date and time, as on the sheet
    std::string stations_sha256;                 // empty: not known
    Language language = Language::nl;
};

// The PDF of a complete computation (r.end is complete), or why cairo could not make it.
outcome::Checked<std::string> pdf(const engine::Result& r, const engine::Answers& a, const Details& d);

}  // namespace certificate
