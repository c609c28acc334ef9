// The private folders of the cache: backups hold the user's originals and thumbnails show them,
// so nobody else may read them or slip a folder of their own in.
#pragma once

#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace kivo::task {

// The root of the cache; start-up hands it in once, before anything is cached. Empty (the
// default) means the working directory. A root that exists is taken as the folder it is now, its
// symbolic links resolved (a cache on another disk is often reached through one); one that is not
// a folder, or is another user's, is refused here, so that the server does not start rather than
// fail every compression. A root that does not exist yet is made when first needed.
Error setCacheRoot(std::string root);

// The folder root/sub. Whatever of it is missing is created with mode 0700; it is refused when
// it or the root is a symbolic link (by now: the root's links were resolved at start), not a
// folder, or owned by another user.
Result<std::string> privateCacheFolder(std::string_view sub);

}  // namespace kivo::task
