/*
 * Tests the store of embedded assets from the payload text up to the file view handed to readers.
 * The placeholder picture in the source tree serves as the reference: embedded bytes must equal
 * it, lookups must lead to the one shared entry, and local mode must read it from disk anew.
 * gzipMember and payload build encoded texts, so that decoding can also be tried on damaged input.
 */
#include "app/web/assets/asset_store_detail.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app/util/util.hpp"
#include "support/build_paths.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::web {
namespace {

const std::string kPlaceholderPath = testing::sourceDir() + "/src/app/web/assets/no-thumbnail.png";

std::string gzipMember(std::string_view raw) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own
  // format; the trailer's CRC is what one of the cases below damages.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the whole result, so a single deflate call with Z_FINISH completes
  // it.
  std::string out(deflateBound(&z, raw.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The payload layout of the table: leading line break, 80-character lines, each ended by one.
std::string payload(std::string_view bytes) {
  // Base64 makes 4 characters of each 3 bytes begun, and EVP_EncodeBlock adds a NUL: 12 bytes need
  // 16 + 1. Resizing to the returned count, 16, drops the NUL again.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                                  static_cast<int>(bytes.size()))));
  std::string lines = "\n";
  // A text of 100 characters becomes one line of 80 and one of 20.
  for (size_t at = 0; at < text.size(); at += 80) lines += text.substr(at, 80) + "\n";
  return lines;
}

// First in the file: run alone (as CTest does), this is the entry's very first use.
TEST(AssetsTest, ConcurrentFirstUseDecodesOnceForEveryone) {
  constexpr int kThreads = 16;
  // Each thread writes its own element, so the vector needs no lock.
  std::vector<Result<Bytes>> results(kThreads);
  // The latch holds the threads back until all 16 have arrived, so that their first calls overlap
  // as far as possible.
  std::latch start(kThreads);
  {
    // Leaving the inner scope joins the threads, so all results are complete before they are
    // compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        results[t] = FSByte(false, "/no-thumbnail.png");
      });
  }
  const std::string onDisk = testing::readBytes(kPlaceholderPath);
  for (const auto& r : results) {
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.out.get(), results[0].out.get()) << "every caller shares the entry's bytes";
  }
  EXPECT_EQ(*results[0].out, onDisk);
}

TEST(AssetsTest, PlaceholderIsTheCommittedPicture) {
  auto bytes = FSByte(false, "/no-thumbnail.png");
  ASSERT_FALSE(bytes.err) << bytes.err.message();
  const std::string onDisk = testing::readBytes(kPlaceholderPath);
  EXPECT_EQ(*bytes.out, onDisk);
  // Gives the length explicitly and compares the eight-byte PNG signature; decoding the picture
  // below goes further and checks its dimensions.
  EXPECT_EQ(bytes.out->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const img::Picture picture = testing::loadBuffer(*bytes.out);
  EXPECT_EQ(picture.width(), 205);
  EXPECT_EQ(picture.height(), 205);

  auto entry = _escStaticFS::prepare("/no-thumbnail.png");
  ASSERT_FALSE(entry.err);
  using namespace std::chrono;
  EXPECT_EQ(entry.out->Size(), static_cast<std::int64_t>(onDisk.size()));
  // sys_days counts in UTC, so the expectation does not depend on the time zone of the machine.
  EXPECT_EQ(entry.out->ModTime(), sys_days{2019y / January / 14} + 14h + 40min + 55s);
  EXPECT_EQ(entry.out->Name(), "no-thumbnail.png");
  EXPECT_EQ(entry.out->Mode(), 0u);
  EXPECT_FALSE(entry.out->IsDir());
  // Sys and Stat both lead back to the entry itself, not to a copy.
  EXPECT_EQ(entry.out->Sys(), entry.out);
  EXPECT_EQ(entry.out->Stat().out, entry.out);
  EXPECT_EQ(FSMustByte(false, "/no-thumbnail.png").get(), bytes.out.get());
}

// Cleaning turns "/x/../no-thumbnail.png" into "/no-thumbnail.png" and drops a ".." at the root. A
// name without a leading slash is not given one and so is not found; case matters too.
TEST(AssetsTest, NamesAreCleanedButNotRooted) {
  const _escFile* placeholder = _escStaticFS::prepare("/no-thumbnail.png").out;
  ASSERT_NE(placeholder, nullptr);
  struct Case {
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {"/no-thumbnail.png", true},      {"//no-thumbnail.png", true},   {"/./no-thumbnail.png", true},
      {"/x/../no-thumbnail.png", true}, {"/../no-thumbnail.png", true}, {"no-thumbnail.png", false},
      {"/no-thumbnail.png/x", false},   {"/missing.png", false},        {"", false},
      {"/NO-THUMBNAIL.PNG", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = _escStaticFS::prepare(c.name);
    auto bytes = FSByte(false, c.name);
    if (c.found) {
      EXPECT_EQ(entry.out, placeholder);
      EXPECT_FALSE(bytes.err);
      // The returned pointer refers to the data inside the entry, so a lookup hands out the shared
      // bytes without copying them.
      EXPECT_EQ(bytes.out.get(), &placeholder->data);
    } else {
      EXPECT_TRUE(entry.err == ErrNotExist);
      EXPECT_EQ(bytes.err.message(), "file does not exist");
      // Local mode gives the same error for a name the store does not know.
      EXPECT_TRUE(FSByte(true, c.name).err == ErrNotExist);
      EXPECT_THROW(FSMustByte(false, c.name), util::Panic);
    }
  }
}

TEST(AssetsTest, RootFolderIsAnEntryWithNothingToDecode) {
  // All three spellings clean to "/".
  for (const char* name : {"/", "//", "/."}) {
    SCOPED_TRACE(name);
    auto bytes = FSByte(false, name);
    ASSERT_FALSE(bytes.err) << bytes.err.message();
    // A folder succeeds with empty bytes; it is not treated as an error.
    EXPECT_TRUE(bytes.out->empty());
    auto entry = _escStaticFS::prepare(name);
    ASSERT_FALSE(entry.err);
    EXPECT_TRUE(entry.out->IsDir());
    EXPECT_EQ(entry.out->Mode(), 0u);
    EXPECT_EQ(entry.out->Size(), 0);
    EXPECT_EQ(entry.out->Name(), "/");
    auto listing = entry.out->Readdir(0);
    EXPECT_FALSE(listing.err);
    EXPECT_TRUE(listing.out.empty());
  }
  // The placeholder, the API reference and the folder, besides the web page's files.
  EXPECT_EQ(std::count_if(_escData.begin(), _escData.end(),
                          [](const auto& entry) { return !entry.first.starts_with("/page/"); }),
            3);
}

TEST(AssetsTest, PayloadDecodingChecksEverything) {
  const std::string member = gzipMember("hello, asset");
  std::string badCrc = member;
  // A gzip member ends with four CRC bytes and four length bytes, so the fifth byte from the end
  // is the last one of the CRC. The compressed data itself stays intact.
  badCrc[badCrc.size() - 5] ^= 0x01;
  std::string badHeader = member;
  // Spoils the first of the two bytes that identify gzip.
  badHeader[0] = 'x';
  struct Case {
    const char* what;
    std::string text;
    const char* want;  // nullptr: must fail
  };
  // Joined members decode to their joined texts, and CR LF line ends are accepted. Cutting 6 bytes
  // leaves 2 of the 8 trailer bytes, so that case fails although its compressed data is whole. The
  // stray space falls after the eighth character of the first line.
  const Case cases[] = {
      {"one member", payload(member), "hello, asset"},
      {"two members", payload(member + member), "hello, assethello, asset"},
      {"CR LF lines", "\r\n" + payload(member).substr(1), "hello, asset"},
      {"bad CRC", payload(badCrc), nullptr},
      {"bad header", payload(badHeader), nullptr},
      {"truncated", payload(member.substr(0, member.size() - 6)), nullptr},
      {"not gzip", payload("hello, asset"), nullptr},
      {"URL-safe alphabet", "\n-_-_\n", nullptr},
      {"stray space", "\n" + payload(member).substr(1, 8) + " " + payload(member).substr(9), nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    auto decoded = decodePayload(c.text);
    if (c.want) {
      EXPECT_FALSE(decoded.err) << c.what << ": " << decoded.err.message();
      EXPECT_EQ(decoded.out, c.want) << c.what;
    } else {
      EXPECT_TRUE(decoded.err) << c.what;
    }
  }
}

TEST(AssetsTest, FailedDecodingStaysFailed) {
  // "!" is outside the base64 alphabet, so decoding this payload must fail.
  _escFile broken(AssetSource{"/broken.png", "\n!!!!\n", 4, 0, "broken.png", false});
  const Error first = broken.decode("/broken.png");
  ASSERT_TRUE(first);
  // A retry would make a new error value; the same value means the first outcome was kept.
  EXPECT_TRUE(broken.decode("/broken.png") == first);
  // A failed decode leaves no partial data behind, while the entry's name can still be read.
  EXPECT_TRUE(broken.data.empty());
  EXPECT_EQ(broken.Name(), "broken.png");
}

TEST(AssetsTest, LocalModeReadsTheCheckoutEveryTime) {
  const std::string onDisk = testing::readBytes(kPlaceholderPath);
  {
    // Local paths are relative to the working folder, so the test enters the source tree first;
    // the end of the scope moves it back.
    testing::ScopedCwd checkout(testing::sourceDir());
    auto first = FSByte(true, "//no-thumbnail.png");
    auto second = FSByte(true, "/no-thumbnail.png");
    ASSERT_FALSE(first.err) << first.err.message();
    EXPECT_EQ(*first.out, onDisk);
    // Two calls give two separate buffers, unlike the embedded mode, where callers share one.
    EXPECT_NE(first.out.get(), second.out.get());
    // Opening a folder for reading succeeds and the read then fails, so the message starts with
    // "read" rather than "open".
    EXPECT_EQ(FSByte(true, "/").err.message(), "read src/app/web/assets: Is a directory");
  }
  // Declared before the scoped change, so it is destroyed after it: the process has left the
  // folder by the time it is removed.
  testing::TempDir elsewhere;
  testing::ScopedCwd outside(elsewhere.path());
  for (const char* name : {"/no-thumbnail.png", "/"}) {
    auto bytes = FSByte(true, name);
    // For "/" the second character is the closing NUL, so the expected path is the folder without
    // a trailing slash.
    const std::string local = std::string("src/app/web/assets") + (name[1] ? name : "");
    EXPECT_EQ(bytes.err.message(), "open " + local + ": No such file or directory");
    EXPECT_THROW(FSMustByte(true, name), util::Panic);
  }
}

TEST(AssetsTest, FileViewReadsSeeksAndReports) {
  auto entry = _escStaticFS::prepare("/no-thumbnail.png");
  ASSERT_FALSE(entry.err);
  const std::string& data = entry.out->data;
  httpFile file = entry.out->File();
  EXPECT_EQ(file.Name(), "no-thumbnail.png");
  EXPECT_EQ(file.Len(), data.size());

  std::string all;
  std::array<char, 100> chunk;
  for (;;) {
    auto n = file.Read(chunk);
    // The end of the data is reported as ErrEOF, and that ends the loop.
    if (n.err) {
      EXPECT_TRUE(n.err == ErrEOF);
      break;
    }
    all.append(chunk.data(), n.out);
  }
  EXPECT_EQ(all, data);
  // Len counts the bytes not yet read: the full size at first, 0 after reading to the end.
  EXPECT_EQ(file.Len(), 0u);

  // A PNG ends with an IEND chunk of 12 bytes: a length, the type and a CRC of four bytes each.
  // The type therefore stands at offset 4 of the tail.
  EXPECT_EQ(file.Seek(-12, SEEK_END).out, static_cast<std::int64_t>(data.size()) - 12);
  std::string tail;
  EXPECT_EQ(file.WriteTo(tail).out, 12);
  EXPECT_EQ(tail.substr(4, 4), "IEND");
  EXPECT_TRUE(file.Seek(-1, SEEK_SET).err);

  std::array<char, 4> four;
  // WriteTo left the view at its end, yet ReadAt takes its own offset. The type of the first chunk
  // starts at 12, after 8 signature bytes and 4 length bytes.
  auto at = file.ReadAt(four, 12);
  EXPECT_EQ(std::string(four.data(), at.out), "IHDR");
  // With two bytes left for a buffer of four, the call reports both the count and ErrEOF.
  auto past = file.ReadAt(four, static_cast<std::int64_t>(data.size()) - 2);
  EXPECT_EQ(past.out, 2u);
  EXPECT_TRUE(past.err == ErrEOF);

  ASSERT_FALSE(file.Seek(0, SEEK_SET).err);
  EXPECT_EQ(file.ReadByte().out, '\x89');
  // Puts the byte back, so the next ReadByte returns the same one again.
  EXPECT_FALSE(file.UnreadByte());
  EXPECT_EQ(file.ReadByte().out, '\x89');
  // Reset gives the view new contents and starts again at their first byte.
  file.Reset("ab");
  EXPECT_EQ(file.Len(), 2u);
  EXPECT_EQ(file.ReadByte().out, 'a');
}

}  // namespace
}  // namespace kivo::web
