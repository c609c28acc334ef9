// What a file is besides its bytes: owner, permission bits, extended attributes, and where its
// symbolic links lead.
#pragma once

#include <sys/types.h>

#include <string>

#include "app/util/error.hpp"

namespace kivo::util {

// Gives the file `to` the owner of `from` where the process may set it, then `from`'s extended
// attributes and permission bits. A failure to set an attribute or the bits is returned; an owner
// the process may not give is not.
Error takeOverAttributes(int from, int to, const std::string& toName);

// The permission bits a newly created file gets from mode: mode less the process's umask.
mode_t lessUmask(mode_t mode);

// The file that path names once its symbolic links are followed; path itself when it is no link
// or a link that leads nowhere.
std::string followLinks(const std::string& path);

// Where path's symbolic links lead, whether or not a file is there: for a link whose file is gone
// (deleted on purpose, to be put back later), the name that file had. Otherwise as followLinks.
std::string linkTarget(const std::string& path);

}  // namespace kivo::util
