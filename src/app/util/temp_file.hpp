// A scratch file beside its final destination. Its name carries no image suffix, so a folder scan
// never registers it; it either becomes the destination in one rename or is deleted. It is reached
// through a descriptor opened without following links, never opened again by a name that another
// user could turn into a link; a tool that writes to a name gets one inside a private folder.
#pragma once

#include <string>
#include <string_view>

#include "app/util/error.hpp"
#include "app/util/unique_fd.hpp"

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
  // Creates a private folder (mode 0700) at folder, a name freshName gave, with the empty scratch
  // file inside it: for tools, which write to a name, may replace the file by another and leave
  // files of their own beside it. Everything in the folder goes with it.
  static Result<TempFile> createInPrivateFolder(const std::string& folder);

  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();  // deletes the file (and its private folder) unless it was committed

  // The name, for a tool; everything the server does itself goes through fd().
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Opens the descriptor again on what the name in the private folder holds now, after a tool
  // wrote it: a tool may have replaced the file. It must be a regular file.
  Error reopen();

  // Renames the file onto dest and, with durable set, flushes the file before and dest's folder
  // after the rename. Afterwards the file is no longer this object's to delete.
  Error commitTo(const std::string& dest, bool durable = true);

  // The two halves of a durable commit, for a caller that checks dest in between: flush() the
  // content, then renameTo() dest, which flushes dest's folder. With keepExisting, a file that
  // appeared at dest is never replaced: the answer is then ErrDestinationExists. The rename
  // happens only while the name still leads to the file of the descriptor.
  Error flush() const;
  Error renameTo(const std::string& dest, bool keepExisting = false);

  // Deletes the file now.
  void discard();

 private:
  Error move(const std::string& dest, bool keepExisting);

  std::string path_;    // empty once committed or discarded
  UniqueFd fd_;         // the scratch file
  std::string folder_;  // the private folder; empty when the file has none
  UniqueFd folderFd_;
};

extern const Error ErrDestinationExists;  // "destination exists"
// The scratch file's name leads to another file than the one that was written.
extern const Error ErrScratchReplaced;  // "scratch file was replaced"

// Whether name is one TempFile gives: ".kivo-", 6 to 12 letters or digits, ".tmp".
bool isScratchName(std::string_view name);

// Deletes what a server that died left at path, a name TempFile gave: the scratch file, or its
// private folder with everything in it, and the files a tool made from the name beside it
// (advpng's "<name>.tmpNNN"). Only what can be the server's own is touched: a name of that form, a
// regular file or a private (0700) folder of this user, reached without following any link; when
// anything else stands at the name, nothing is deleted.
void deleteLeftScratch(const std::string& path);

// Flushes a file (or a folder) to disk.
Error syncPath(const std::string& path);

}  // namespace kivo::util
