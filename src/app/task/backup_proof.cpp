/*
 * Checks a kept backup against the size and SHA-256 of its original before its bytes are put to
 * use. Both entry points go through openBackup(), which refuses links, other file types and a
 * wrong size, then hash the content read from that same descriptor. One hashes while it copies
 * into the caller's file; the other hashes first and hands back the open descriptor.
 */
#include "app/task/backup_proof.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/util/copy_file.hpp"
#include "app/util/file_hash.hpp"

namespace kivo::task {
namespace {

// Never through a link: whatever a link at the backup's name leads to is not the backup.
Result<util::UniqueFd> openBackup(const std::string& backup, const OriginalProof& proof) {
  // O_NONBLOCK keeps the open from hanging when a FIFO lies at the name; the fstat() below then
  // refuses it, as it does a folder or a device.
  util::UniqueFd fd(::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd && errno == ELOOP) return {{}, Errorf("backup {} is a symbolic link", backup)};
  if (!fd) return {{}, SysError("open", backup, errno)};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {{}, SysError("stat", backup, errno)};
  if (!S_ISREG(st.st_mode)) return {{}, Errorf("backup {} is not a regular file", backup)};
  // A proof left at its default size of -1 stops here, before its empty hash could pass in
  // checkHash().
  if (proof.size < 0) return {{}, Errorf("backup {} has no record of its original's size", backup)};
  if (st.st_size != proof.size)
    return {{},
            Errorf("backup {} holds {} bytes, the original {}", backup, static_cast<int64_t>(st.st_size),
                   proof.size)};
  return {std::move(fd), {}};
}

Error checkHash(const std::string& backup, const OriginalProof& proof, const std::string& sha) {
  if (proof.sha256.empty() || sha == proof.sha256) return {};
  return Errorf("backup {} is not the original: its SHA-256 differs from the one recorded", backup);
}

}  // namespace

Error copyProvenBackup(const std::string& backup, const OriginalProof& proof, int dst,
                       const std::string& dstName) {
  Result<util::UniqueFd> fd = openBackup(backup, proof);
  if (fd.err) return fd.err;
  Result<std::string> sha = util::copyOpenFileHashed(fd.out.get(), backup, dst, dstName);
  if (sha.err) return sha.err;
  struct stat st;
  if (::fstat(dst, &st) != 0) return SysError("stat", dstName, errno);
  // The whole length of dst is compared, so dst must hold nothing past the copy: older bytes left
  // behind a shorter backup fail here too.
  if (st.st_size != proof.size)
    return Errorf("backup {} changed while it was read ({} bytes, the original {})", backup,
                  static_cast<int64_t>(st.st_size), proof.size);
  return checkHash(backup, proof, sha.out);
}

Result<util::UniqueFd> openProvenBackup(const std::string& backup, const OriginalProof& proof) {
  Result<util::UniqueFd> fd = openBackup(backup, proof);
  if (fd.err) return fd;
  util::Sha256 hash;
  std::array<char, 128 * 1024> buffer;
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.out.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, SysError("read", backup, errno)};
    hash.update({buffer.data(), static_cast<size_t>(n)});
    total += n;
  }
  if (total != proof.size)
    return {
        {},
        Errorf("backup {} changed while it was read ({} bytes, the original {})", backup, total, proof.size)};
  if (Error err = checkHash(backup, proof, hash.hex())) return {{}, err};
  // Hashing left the offset at the end of the file; without the rewind the caller would read zero
  // bytes.
  if (::lseek(fd.out.get(), 0, SEEK_SET) != 0) return {{}, SysError("seek", backup, errno)};
  return fd;
}

}  // namespace kivo::task
