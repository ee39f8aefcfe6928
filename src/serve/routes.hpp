// The endpoints and the page: a complete request to its answer.
#pragma once

#include "engine/engine.hpp"
#include "serve/server.hpp"

namespace serve {

// Called on several threads at once; `set` must outlive the server.
Response respond(const engine::StationSet& set, const Request& request);

// The path of the route or page file that answers `target` (in any form
// respond takes), or "other": the bounded set of labels of the server's
// metrics (RouteOf).
std::string_view route_of(std::string_view target);

}  // namespace serve
