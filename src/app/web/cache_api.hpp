// A look at the cache folder: how large it is and which originals it keeps, and why.
#pragma once

#include "app/web/http/context.hpp"

namespace kivo::web {

// GET /cache
void Cache(Context& ctx);

}  // namespace kivo::web
