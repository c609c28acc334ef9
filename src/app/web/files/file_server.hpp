// The answer to a GET for one file on disk: plain-text errors for files that cannot be opened,
// Last-Modified and the conditional headers, the Content-Type by name or content, byte ranges,
// and the body copied by the kernel straight from the file to the connection.
#pragma once

#include <string>

#include "app/web/http/context.hpp"

namespace kivo::web {

// Answers ctx with the file at path. Only regular files are served. Answers with a body are
// written on the connection here (ctx.written()); the others are left in ctx.response.
void serveFile(Context& ctx, const std::string& path);

}  // namespace kivo::web
