// The download of a registered image's files for display.
#pragma once

#include "app/web/http/context.hpp"

namespace kivo::web {

// GET /image/:id/:type — type "original", "compressed" or "thumbnail"; id is an image's ID or
// its registered path (a path only when it has no slash, as a segment never does).
void Image(Context& ctx);

}  // namespace kivo::web
