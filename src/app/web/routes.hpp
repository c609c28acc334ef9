// The route table of the server.
#pragma once

#include <memory>

#include "app/web/http/engine.hpp"

namespace kivo::web {

// The engine with every route of the system; debug mode writes its diagnostic lines.
std::shared_ptr<Engine> Router(bool debug);

}  // namespace kivo::web
