/*
 * Answers a picture request in two steps: the id finds the registered image, then the type picks a
 * serving function from a small table. An unknown id, an unknown type or a missing compressed copy
 * ends in an empty 404 with the reason recorded on the context, while a failed thumbnail still
 * answers 200.
 */
#include "app/web/image_api.hpp"

#include <string_view>

#include "app/task/task_manager.hpp"
#include "app/util/log.hpp"
#include "app/web/assets/asset_store.hpp"
#include "app/web/files/file_server.hpp"

namespace kivo::web {
namespace {

void serveOriginal(Context& ctx, task::TaskImage& image) { serveFile(ctx, image.OriginalImagePath()); }

void serveCompressed(Context& ctx, task::TaskImage& image) {
  // An empty path is how the image says that it has no compressed copy yet.
  std::string path = image.CompressedImagePath();
  if (path.empty()) {
    ctx.empty(http::status::not_found);
    ctx.recordError("image not compressed");
    return;
  }
  serveFile(ctx, path);
}

// A picture that cannot be thumbnailed still gets a picture: the placeholder.
void serveThumbnail(Context& ctx, task::TaskImage& image) {
  auto [path, err] = image.ThumbnailImagePath();
  if (!err) return serveFile(ctx, path);
  log::warn("thumbnail {} {}", image.OriginalImagePath(), err.message());
  ctx.text(http::status::ok, "image/png", *FSMustByte(false, "/no-thumbnail.png"));
}

struct ImageType {
  std::string_view name;
  void (*serve)(Context&, task::TaskImage&);
};

// The names are matched exactly, case included; a new type needs only a function and a row here.
constexpr ImageType kImageTypes[] = {
    {"original", serveOriginal},
    {"compressed", serveCompressed},
    {"thumbnail", serveThumbnail},
};

}  // namespace

void Image(Context& ctx) {
  std::string_view id = ctx.param("id"), type = ctx.param("type");
  log::info("image: {} {}", type, id);
  // The registry's lock is held for the lookup only, never while a file is sent.
  task::ImagePtr image = task::Manager->GetImage(id);
  if (!image) {
    ctx.empty(http::status::not_found);
    ctx.recordError("image not found");
    return;
  }
  // The shared pointer taken above keeps the image alive while its file is served.
  for (const ImageType& known : kImageTypes)
    if (known.name == type) return known.serve(ctx, *image);
  ctx.empty(http::status::not_found);
  ctx.recordError("unknown image type");
}

}  // namespace kivo::web
