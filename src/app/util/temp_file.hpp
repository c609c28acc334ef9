// A scratch file beside its final destination. Its name carries no image suffix, so a folder scan
// never registers it; it either becomes the destination in one rename or is deleted.
#pragma once

#include <string>

#include "app/util/error.hpp"

namespace kivo::util {

class TempFile {
 public:
  // An empty file (mode 0600) with a fresh name ".kivo-XXXXXX.tmp" in dir.
  static Result<TempFile> createIn(const std::string& dir);
  // A name createIn could give, for a caller that must record the name before the file exists
  // (so that a crash in between leaves nothing unrecorded behind).
  static std::string freshName(const std::string& dir);
  // Creates exactly that file (mode 0600); fails when something is there already.
  static Result<TempFile> createAt(const std::string& path);

  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();  // deletes the file unless it was committed

  const std::string& path() const { return path_; }

  // Renames the file onto dest and, with durable set, flushes the file before and dest's folder
  // after the rename. Afterwards the file is no longer this object's to delete.
  Error commitTo(const std::string& dest, bool durable = true);

  // The two halves of a durable commit, for a caller that checks dest in between: flush() the
  // content, then renameTo() dest, which flushes dest's folder. With keepExisting, a file that
  // appeared at dest is never replaced: the answer is then ErrDestinationExists.
  Error flush() const;
  Error renameTo(const std::string& dest, bool keepExisting = false);

  // Deletes the file now.
  void discard();

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once committed or discarded
};

extern const Error ErrDestinationExists;  // "destination exists"

// Flushes a file (or a folder) to disk.
Error syncPath(const std::string& path);

}  // namespace kivo::util
