// The files the server carries inside its own executable (the placeholder picture and the API
// reference), looked up by absolute slash-separated name. Each entry is stored gzip-compressed as
// base64 text by the build, decoded on its first use and kept decoded for the life of the process.
// Every lookup can instead read the same file from a source checkout (local mode), for working on
// the assets.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace kivo::web {

// The bytes of an asset. In embedded mode every caller shares the entry's own decoded bytes (the
// pointer owns nothing and stays valid for the life of the process); in local mode the pointer
// owns what was just read. Never null; callers must not change the bytes.
using Bytes = std::shared_ptr<const std::string>;

// The asset's bytes: embedded mode decodes the entry on first use and hands out the entry's own
// bytes; local mode reads the file from the source checkout each time (with what was read so far
// when the read fails). An unknown name gives ErrNotExist.
Result<Bytes> FSByte(bool useLocal, std::string_view name);

// FSByte's bytes; a failure is raised as util::Panic, which an HTTP handler answers with 500.
Bytes FSMustByte(bool useLocal, std::string_view name);

extern const Error ErrNotExist;  // "file does not exist"
extern const Error ErrEOF;       // "EOF": a read at the end of an asset

}  // namespace kivo::web
