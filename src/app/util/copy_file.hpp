// Byte-for-byte file copies.
#pragma once

#include <string>

#include <sys/types.h>

#include "app/util/error.hpp"
#include "app/util/user_file.hpp"

namespace kivo::util {

// Makes dst a copy of src: dst's folder is created (with parents) when missing, dst is created
// (mode 0777 less the umask) or truncated, and the copy is flushed to disk before it counts as made.
Error CopyFile(const std::string& src, const std::string& dst);

// Copies src's content into the open file dst (a scratch file, say; dstName names it in errors)
// without flushing it: the rename that commits dst flushes it. Gives src's mode.
Result<mode_t> copyIntoFile(const std::string& src, int dst, const std::string& dstName);

// The same from a file already open for reading (from its current offset); srcName names it in
// errors.
Error copyOpenFileInto(int src, const std::string& srcName, int dst, const std::string& dstName);

// The same, giving the SHA-256 of the bytes copied: a copy that must be recognised later (a
// backup) is hashed on the way, at no extra read.
Result<std::string> copyOpenFileHashed(int src, const std::string& srcName, int dst,
                                       const std::string& dstName);

// Writes src's bytes over the existing file dst's own, for a file whose hard links must all see
// them. The space is reserved first and dst is cut to length only once all of src is written and
// flushed, so a full disk leaves dst as it was. A file system that cannot reserve space is written
// all the same: src still holds every byte for another attempt.
// src is read from its start; srcName names it in errors. Gives dst as written.
Result<FileIdentity> overwriteInPlace(int src, const std::string& srcName, const std::string& dst);

}  // namespace kivo::util
