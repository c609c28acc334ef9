// The handlers of the JSON endpoints.
#pragma once

#include "app/web/http/context.hpp"

namespace kivo::web {

void Info(Context& ctx);            // GET /info
void Include(Context& ctx);         // POST /include
void Remove(Context& ctx);          // POST /remove
void Restore(Context& ctx);         // POST /restore
void Compress(Context& ctx);        // POST /compress
void Cancel(Context& ctx);          // POST /cancel
void RegisterImages(Context& ctx);  // GET /images
void State(Context& ctx);           // GET /state: each image's job state and the latest event number
void OpenAPI(Context& ctx);         // GET /openapi.json: the reference of these routes, as embedded

}  // namespace kivo::web
