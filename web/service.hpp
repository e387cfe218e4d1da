#pragma once
// The web service: the frame (web/http) with every subsystem's routes.
#include <memory>

#include "audit/logger.hpp"
#include "web/http/server.hpp"

namespace zuv41::web {

// A new Server with its file set, development flag and logger (may be null),
// the pages bound and the route table of every subsystem set; everything
// else empty.
[[nodiscard]] std::unique_ptr<http::Server> NewServer(const http::FileSet& frontend, bool devMode,
                                                      const audit::Logger* auditLogger);

// Binds the routes of every subsystem on `server`; NewServer's route table.
void installRouteTable(http::Server& server);

}  // namespace zuv41::web
