// The server's own web page: GET / and its files under GET /page/:file, from the embedded store.
#pragma once

#include "app/web/http/context.hpp"

namespace kivo::web {

void Page(Context& ctx);      // GET /: the page itself
void PageFile(Context& ctx);  // GET /page/:file: its scripts, style sheet and icon

}  // namespace kivo::web
