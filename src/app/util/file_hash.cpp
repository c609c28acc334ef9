/*
 * Reads regular files in chunks of 128 KiB to hash or compare their content, with OpenSSL
 * computing the SHA-256. Sha256 takes the bytes a caller feeds to update() and gives the digest
 * once through hex(), telling of a failure by an empty text; sha256OfFile runs its own digest over
 * a path and reports a failure as an Error. sameBytes hashes nothing and stops at the first chunk
 * that differs.
 */
#include "app/util/file_hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "app/util/unique_fd.hpp"

namespace kivo::util {
namespace {

constexpr size_t kChunk = 128 * 1024;

// Reads up to buffer.size() bytes, going on after short reads; the count read.
Result<size_t> readFull(int fd, char* buffer, size_t size, const std::string& name) {
  size_t got = 0;
  // Without an error, a count below size means the end of the file. sameBytes relies on this: a
  // short read of just one file would otherwise look like a difference.
  while (got < size) {
    ssize_t n = ::read(fd, buffer + got, size - got);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {got, SysError("read", name, errno)};
    got += static_cast<size_t>(n);
  }
  return {got, {}};
}

Result<UniqueFd> openForReading(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO, so that the file type
  // check below can refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return {{}, SysError("open", path, errno)};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {{}, SysError("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {{}, Errorf("{} is not a regular file", path)};
  return {std::move(fd), {}};
}

struct FreeDigest {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string hexOf(const unsigned char* digest, unsigned int size) {
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, FreeDigest> ctx{EVP_MD_CTX_new()};
  // Must stay declared after ctx: members are initialised in order of declaration, and this one
  // uses it.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (state_->ok) state_->ok = EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1;
}

// A failed digest gives an empty text, which matches no recorded hash.
std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &size) != 1) return {};
  // The digest is finished, so a second hex() gives an empty text and a later update() does
  // nothing.
  state_->ok = false;
  return hexOf(digest.data(), size);
}

Result<std::string> sha256OfFile(const std::string& path) {
  Result<UniqueFd> fd = openForReading(path);
  if (fd.err) return {{}, fd.err};
  std::unique_ptr<EVP_MD_CTX, FreeDigest> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return {{}, Error::New("sha256 failed")};
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    Result<size_t> n = readFull(fd.out.get(), buffer.get(), kChunk, path);
    if (n.err) return {{}, n.err};
    // An empty file gets here in the first round and yields the digest of no bytes.
    if (n.out == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), n.out) != 1) return {{}, Error::New("sha256 failed")};
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) return {{}, Error::New("sha256 failed")};
  return {hexOf(digest.data(), size), {}};
}

Result<bool> sameBytes(const std::string& a, const std::string& b) {
  Result<UniqueFd> fa = openForReading(a), fb = openForReading(b);
  if (fa.err) return {false, fa.err};
  if (fb.err) return {false, fb.err};
  std::unique_ptr<char[]> ba(new char[kChunk]), bb(new char[kChunk]);
  for (;;) {
    Result<size_t> na = readFull(fa.out.get(), ba.get(), kChunk, a);
    Result<size_t> nb = readFull(fb.out.get(), bb.get(), kChunk, b);
    if (na.err) return {false, na.err};
    if (nb.err) return {false, nb.err};
    // Counts differ when one file ends earlier: with 200000 and 150000 bytes and equal first
    // chunks, the second round reads 68928 against 18928.
    if (na.out != nb.out || std::char_traits<char>::compare(ba.get(), bb.get(), na.out) != 0)
      return {false, {}};
    if (na.out == 0) return {true, {}};
  }
}

}  // namespace kivo::util
