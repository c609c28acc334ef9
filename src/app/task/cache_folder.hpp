// The private folders of the cache: backups hold the user's originals and thumbnails show them,
// so nobody else may read them or slip a folder of their own in.
#pragma once

#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace kivo::task {

// The root of the cache; start-up hands it in once, before anything is cached. Empty (the
// default) means the working directory.
void setCacheRoot(std::string root);

// The folder root/sub. Whatever of it is missing is created with mode 0700; it is refused when
// it or the root is a symbolic link, not a folder, or owned by another user.
Result<std::string> privateCacheFolder(std::string_view sub);

}  // namespace kivo::task
