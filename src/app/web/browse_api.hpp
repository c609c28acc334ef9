// GET /browse: what the page's path field offers while the user types, read-only.
#pragma once

#include "app/web/http/context.hpp"

namespace kivo::web {

// ?path=FOLDER[&hidden=1]: {"entries":[{"kind":"folder"|"image","name":…,"size":…},…],"path":…}
// with the folder made absolute and cleaned; without a path, the user's home folder. A folder
// that cannot be listed answers {"error":CODE,"path":…,"reason":TEXT} with 400, 403 or 404.
void Browse(Context& ctx);

}  // namespace kivo::web
