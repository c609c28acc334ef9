/*
 * Holds the cache root and makes the folders under it, open to the server's own user alone.
 * setCacheRoot() must run before other threads ask for a folder, since the root is a plain string
 * read without a lock. privateCacheFolder() creates and checks on each call, so a folder removed
 * since the last call is made again and one replaced by a link is refused.
 */
#include "app/task/cache_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/util/file_attributes.hpp"
#include "app/util/path.hpp"

namespace kivo::task {
namespace {

std::string cacheRoot;  // written at start-up only

constexpr mode_t kPrivateFolder = 0700;

Error makePrivateFolders(const std::string& dir) {
  // EEXIST may also mean a file or a link of that name; for the folder asked for, checkPrivate()
  // tells them apart.
  if (::mkdir(dir.c_str(), kPrivateFolder) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return SysError("mkdir", dir, errno);
  // With only /a present, /a/b/c fails with ENOENT, the call for /a/b makes that one, and then c
  // is tried again.
  std::string parent = util::dirName(dir);
  if (parent == dir) return SysError("mkdir", dir, ENOENT);
  if (Error err = makePrivateFolders(parent)) return err;
  if (::mkdir(dir.c_str(), kPrivateFolder) == 0 || errno == EEXIST) return {};
  return SysError("mkdir", dir, errno);
}

Error checkPrivate(const std::string& dir) {
  struct stat st;
  // lstat() looks at the entry itself; stat() would follow a link and report its target as a
  // folder.
  if (::lstat(dir.c_str(), &st) != 0) return SysError("stat", dir, errno);
  if (S_ISLNK(st.st_mode)) return Errorf("cache folder {} is a symbolic link", dir);
  if (!S_ISDIR(st.st_mode)) return Errorf("cache folder {} is not a folder", dir);
  if (st.st_uid != ::geteuid()) return Errorf("cache folder {} belongs to another user", dir);
  return {};
}

}  // namespace

Error setCacheRoot(std::string root) {
  cacheRoot = std::move(root);
  if (cacheRoot.empty()) return {};
  struct stat st;
  if (::stat(cacheRoot.c_str(), &st) != 0) return {};  // made when first needed
  if (!S_ISDIR(st.st_mode)) return Errorf("cache folder {} is not a folder", cacheRoot);
  if (st.st_uid != ::geteuid())
    return Errorf(
        "cache folder {} belongs to another user (uid {}); give a folder of your own with -cacheDir",
        cacheRoot, st.st_uid);
  cacheRoot = util::followLinks(util::cleanPath(cacheRoot));
  return {};
}

Result<std::string> privateCacheFolder(std::string_view sub) {
  // The root is checked before anything is made inside it, so that a refused root stays untouched.
  const std::string& root = cacheRoot;
  if (!root.empty()) {
    std::string clean = util::cleanPath(root);
    if (Error err = makePrivateFolders(clean)) return {{}, err};
    if (Error err = checkPrivate(clean)) return {{}, err};
  }
  std::string dir = util::joinPath(root, sub);
  if (Error err = makePrivateFolders(dir)) return {{}, err};
  if (Error err = checkPrivate(dir)) return {{}, err};
  return {dir, {}};
}

}  // namespace kivo::task
