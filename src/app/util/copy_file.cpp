/*
 * Copies file content between descriptors in blocks of up to 128 KiB. The public functions differ
 * in what surrounds that one loop, copyContent: who opens the files, whether a hash is taken on
 * the way and whether the result is flushed to disk. CopyFile and overwriteInPlace open and flush
 * the destination themselves, while the others write to a descriptor that stays the caller's to
 * close. The first failure ends the operation and is returned with the path concerned.
 */
#include "app/util/copy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/util/file_hash.hpp"
#include "app/util/file_io.hpp"
#include "app/util/path.hpp"
#include "app/util/unique_fd.hpp"

namespace kivo::util {
namespace {

// Only a missing folder is made; any other trouble with it shows up when dst is opened.
Error ensureFolderOf(const std::string& dst) {
  std::string dir = dirName(dst);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("mkdir {}: {}", dir, ec.message());
  return {};
}

// Copies everything from the current offset of `from` to `to`, and into the hash when given; the
// names only go into errors.
Error copyContent(int from, const std::string& fromName, int to, const std::string& toName,
                  Sha256* hash = nullptr) {
  std::array<char, 128 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", fromName, errno);
    if (hash) hash->update({buffer.data(), static_cast<size_t>(n)});
    if (Error err = writeAll(to, {buffer.data(), static_cast<size_t>(n)}, toName)) return err;
  }
}

Result<UniqueFd> openSource(const std::string& src, mode_t* mode) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return {{}, SysError("open", src, errno)};
  struct stat st;
  // The open descriptor is examined, not the path, so the mode belongs to the file whose bytes are
  // read even if another file takes its name meanwhile.
  if (::fstat(in.get(), &st) != 0) return {{}, SysError("stat", src, errno)};
  *mode = st.st_mode;
  return {std::move(in), {}};
}

// Reserves the blocks of dst's first size bytes without changing its size. Not every file
// system can; that is no failure.
Error reserveSpace(int fd, int64_t size, const std::string& name) {
  // fallocate refuses a length of zero with EINVAL, so an empty source skips the call.
  if (size == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return {};
  if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
  return SysError("reserve space for", name, errno);
}

}  // namespace

// A fresh copy, with dst's folder made, flushed to disk.
Error CopyFile(const std::string& src, const std::string& dst) {
  mode_t mode = 0;
  // The source is opened before dst is touched, so a missing src neither makes a folder nor
  // empties an existing dst.
  Result<UniqueFd> in = openSource(src, &mode);
  if (in.err) return in.err;
  if (Error err = ensureFolderOf(dst)) return err;
  // The mode counts only when dst is created; an existing file keeps its permission bits.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | O_TRUNC, 0777));
  if (!out) return SysError("open", dst, errno);
  if (Error err = copyContent(in.out.get(), src, out.get(), dst)) return err;
  if (::fsync(out.get()) != 0) return SysError("sync", dst, errno);
  if (out.close() != 0) return SysError("close", dst, errno);
  return {};
}

Result<mode_t> copyIntoFile(const std::string& src, int dst, const std::string& dstName) {
  mode_t mode = 0;
  Result<UniqueFd> in = openSource(src, &mode);
  if (in.err) return {0, in.err};
  if (Error err = copyContent(in.out.get(), src, dst, dstName)) return {0, err};
  return {mode, {}};
}

Error copyOpenFileInto(int src, const std::string& srcName, int dst, const std::string& dstName) {
  return copyContent(src, srcName, dst, dstName);
}

Result<std::string> copyOpenFileHashed(int src, const std::string& srcName, int dst,
                                       const std::string& dstName) {
  Sha256 hash;
  if (Error err = copyContent(src, srcName, dst, dstName, &hash)) return {{}, err};
  return {hash.hex(), {}};
}

Result<FileIdentity> overwriteInPlace(int in, const std::string& src, const std::string& dst) {
  struct stat st;
  if (::fstat(in, &st) != 0) return {{}, SysError("stat", src, errno)};
  // The caller may have read from this descriptor already; the copy must begin at byte 0 to match
  // st_size.
  if (::lseek(in, 0, SEEK_SET) != 0) return {{}, SysError("seek", src, errno)};
  // Without O_CREAT or O_TRUNC, a missing dst is an error and an existing one keeps its inode,
  // which is what lets its hard links see the new bytes.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!out) return {{}, SysError("open", dst, errno)};
  if (Error err = reserveSpace(out.get(), st.st_size, dst)) return {{}, err};
  if (Error err = copyContent(in, src, out.get(), dst)) return {{}, err};
  // A dst that was longer still has its old tail here: 200 bytes written over 300 leave 100 to cut
  // off.
  if (::ftruncate(out.get(), st.st_size) != 0) return {{}, SysError("truncate", dst, errno)};
  if (::fsync(out.get()) != 0) return {{}, SysError("sync", dst, errno)};
  struct stat written;
  if (::fstat(out.get(), &written) != 0) return {{}, SysError("stat", dst, errno)};
  if (out.close() != 0) return {{}, SysError("close", dst, errno)};
  return {FileIdentity::of(written), {}};
}

}  // namespace kivo::util
