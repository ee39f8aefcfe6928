// The endpoints and the page on a server, with the headers every answer carries.
#pragma once

#include <httplib.h>

#include "engine/engine.hpp"

namespace serve {

// The Content-Security-Policy of every answer: scripts and styles from this
// server's own files only, nothing inline, no other origin.
inline constexpr const char* content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// `set` must outlive the server.
void add_routes(httplib::Server& server, const engine::StationSet& set);

}  // namespace serve
