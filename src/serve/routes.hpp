// The endpoints and the page: a complete request to its answer.
#pragma once

#include "engine/engine.hpp"
#include "serve/server.hpp"

namespace serve {

// Called on several threads at once; `set` must outlive the server.
Response respond(const engine::StationSet& set, const Request& request);

}  // namespace serve
