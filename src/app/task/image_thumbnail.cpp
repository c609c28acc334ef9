// The thumbnail of an image: made once from the original and kept in the private cache.
#include "app/task/cache_folder.hpp"
#include "app/task/cache_names.hpp"
#include "app/task/task_image.hpp"
#include "app/util/file_io.hpp"
#include "app/util/img/thumbnail.hpp"
#include "app/util/path.hpp"
#include "app/util/temp_file.hpp"

namespace kivo::task {

Result<std::string> TaskImage::ThumbnailImagePath() {
  std::lock_guard lock(thumbnail_);
  if (!thumbnailPath_.empty()) return {thumbnailPath_, {}};
  Error err = initThumbnailPath();
  return {thumbnailPath_, err};
}

// A compression may run meanwhile: it replaces the image's file in one rename, so the picture is
// read from one version or the other, and a file that changes while it is read is refused.
Error TaskImage::initThumbnailPath() {
  // A compressed-in-place image shows its original, read from the backup.
  std::string source;
  {
    std::lock_guard lock(state_);
    source = originalImagePath();
  }
  Result<img::Picture> picture = img::MakeThumbnail(source);
  if (picture.err) return picture.err;
  Result<std::string> png = img::PNGImageToBytes(picture.out);
  if (png.err) return png.err;
  Result<std::string> folder = privateCacheFolder(kThumbnailFolder);
  if (folder.err) return folder.err;
  Result<util::TempFile> tmp = util::TempFile::createIn(folder.out);
  if (tmp.err) return tmp.err;
  if (Error err = util::writeFile(tmp.out.path(), png.out, 0600)) return err;
  // A thumbnail can always be made again, so it is not worth a flush to disk.
  std::string target = util::joinPath(folder.out, cacheName(Path));
  if (Error err = tmp.out.commitTo(target, false)) return err;
  thumbnailPath_ = std::move(target);
  return {};
}

}  // namespace kivo::task
