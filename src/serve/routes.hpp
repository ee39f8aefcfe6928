// The endpoints and the page: a complete request to its answer.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/engine.hpp"
#include "serve/server.hpp"

namespace serve {

// Parts a form upload to /api/batch may have (a file and a few fields); more
// is 413 before any part is built: GMime spends some kilobytes on each, empty
// or not, so 70,000 empty parts cost a request 190 MB.
inline constexpr std::size_t max_form_parts = 32;

// Called on several threads at once; `set` must outlive the server.
// `stations_sha256`, the SHA-256 of the station file, goes on the
// certificates (empty: not known).
Response respond(const engine::StationSet& set, const Request& request, std::string_view stations_sha256 = {});

// The path of the route or page file that answers `target` (in any form
// respond takes), or "other": the bounded set of labels of the server's
// metrics (RouteOf).
std::string_view route_of(std::string_view target);

}  // namespace serve
