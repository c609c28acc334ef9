/*
 * Builds the engine and binds the server's methods and paths to their handlers. The caller gets it
 * complete; HttpServer then holds it as const and its connection threads share it, so routes
 * belong here, before serving starts.
 */
#include "app/web/routes.hpp"

#include "app/web/api.hpp"
#include "app/web/browse_api.hpp"
#include "app/web/cache_api.hpp"
#include "app/web/image_api.hpp"
#include "app/web/page_api.hpp"
#include "app/web/ws/channel.hpp"

namespace kivo::web {

std::shared_ptr<Engine> Router(bool debug) {
  auto engine = std::make_shared<Engine>(debug);
  // The one route that passes appliesPolicy; the others keep the default.
  engine->handle(http::verb::get, "/ws", "web.WebSocket", WebSocket, /*appliesPolicy=*/true);
  engine->handle(http::verb::get, "/info", "web.Info", Info);
  engine->handle(http::verb::post, "/include", "web.Include", Include);
  engine->handle(http::verb::post, "/remove", "web.Remove", Remove);
  engine->handle(http::verb::post, "/restore", "web.Restore", Restore);
  engine->handle(http::verb::post, "/compress", "web.Compress", Compress);
  engine->handle(http::verb::post, "/cancel", "web.Cancel", Cancel);
  engine->handle(http::verb::get, "/images", "web.RegisterImages", RegisterImages);
  engine->handle(http::verb::get, "/state", "web.State", State);
  engine->handle(http::verb::get, "/cache", "web.Cache", Cache);
  // Image reads these segments by name through ctx.param, so "id" and "type" must match there.
  engine->handle(http::verb::get, "/image/:id/:type", "web.Image", Image);
  engine->handle(http::verb::get, "/openapi.json", "web.OpenAPI", OpenAPI);
  engine->handle(http::verb::get, "/browse", "web.Browse", Browse);
  engine->handle(http::verb::get, "/", "web.Page", Page);
  engine->handle(http::verb::get, "/page/:file", "web.PageFile", PageFile);
  return engine;
}

}  // namespace kivo::web
