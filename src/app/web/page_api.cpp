#include "app/web/page_api.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "app/web/assets/asset_store.hpp"

namespace kivo::web {
namespace {

struct MediaType {
  std::string_view suffix;
  std::string_view type;
};

constexpr MediaType kPageTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
};

std::string_view typeOf(std::string_view name) {
  for (const MediaType& media : kPageTypes)
    if (name.ends_with(media.suffix)) return media.type;
  return {};
}

// A Host value fit to be written into the policy: a name or address with an optional port.
bool plainHost(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

// The page runs only its own scripts and styles, shows only this server's pictures, talks only to
// this server (HTTP and the event channel) and cannot be framed by another site. The event channel
// is named by the Host the browser used, since older engines do not count ws: as 'self'.
std::string contentSecurityPolicy(const Request& request) {
  std::string connect = "'self'";
  if (auto host = request.find(http::field::host); host != request.end() && plainHost(host->value()))
    connect += " ws://" + std::string(host->value());
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src " + connect +
         "; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
}

void serveAsset(Context& ctx, std::string_view name) {
  const std::string_view type = typeOf(name);
  Result<Bytes> bytes = type.empty() ? Result<Bytes>{nullptr, ErrNotExist} : FSByte(false, name);
  if (bytes.err) {
    ctx.text(http::status::not_found, "text/plain", "404 page not found");
    return;
  }
  ctx.text(http::status::ok, type, *bytes.out);
  ctx.response.set("Content-Security-Policy", contentSecurityPolicy(ctx.request));
  ctx.response.set("X-Content-Type-Options", "nosniff");
  ctx.response.set(http::field::x_frame_options, "DENY");
  ctx.response.set("Referrer-Policy", "no-referrer");
  // The files change with the binary: the browser asks again rather than run an old script.
  ctx.response.set(http::field::cache_control, "no-cache");
}

}  // namespace

void Page(Context& ctx) { serveAsset(ctx, "/page/index.html"); }

void PageFile(Context& ctx) {
  const std::string_view file = ctx.param("file");
  // One segment, but its decoding may hold "..": the store's lookup would clean it out of /page/.
  if (file.find('/') != std::string_view::npos || file.starts_with('.')) {
    ctx.text(http::status::not_found, "text/plain", "404 page not found");
    return;
  }
  serveAsset(ctx, "/page/" + std::string(file));
}

}  // namespace kivo::web
