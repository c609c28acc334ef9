// Real compressions with the provisioned tools through the real server: every format in place
// and into an output folder, WebP conversion in place, and restores.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/compress_session.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// name is the file's name inside the folder, and pages is the number of frames that must survive,
// 3 for the animation.
struct Sample {
  std::string name;
  std::string loader;  // what the result must decode as
  int pages;
};

// One picture of each kind the recipes tell apart, written into folder.
std::vector<Sample> writeSamples(const std::string& folder) {
  fs::create_directories(folder);
  saveJpeg(photo(320, 240), folder + "/photo.jpg", 95);
  savePng(photo(160, 120), folder + "/plain.png");
  savePngWithProfile(photo(160, 120), folder + "/profile.png");
  saveAnimatedGif({photo(96, 64, 3, 0), photo(96, 64, 3, 1), photo(96, 64, 3, 2)}, folder + "/anim.gif");
  return {{"photo.jpg", "jpegload", 1},
          {"plain.png", "pngload", 1},
          {"profile.png", "pngload", 1},
          {"anim.gif", "gifload", 3}};
}

std::map<std::string, std::string> idsByPath(CompressSession& session, const std::string& folder) {
  // The IDs are matched to files through the path in each summary, so nothing depends on the order
  // in which include returns them. Looking up a path that is not there would quietly add an empty
  // ID, which is why a caller may want to check the size first.
  std::map<std::string, std::string> ids;
  for (const std::string& id : session.include(folder))
    ids[std::string(session.summary(id)->at("path").as_string())] = id;
  return ids;
}

// original holds the bytes of the source while result is a path; both are strings, so swapping
// them would compile. A failed ASSERT leaves only this function, and the caller goes on with its
// next check.
void expectSmallerPicture(const std::string& original, const std::string& result, const Sample& s) {
  Decoded decoded = decodeFully(result);
  ASSERT_TRUE(decoded.ok) << result << ": " << decoded.error;
  EXPECT_EQ(decoded.loader, s.loader);
  EXPECT_EQ(decoded.pages, s.pages);
  EXPECT_LT(fs::file_size(result), original.size());
}

TEST(CompressFormats, EachFormatInPlaceWithAPrivateBackupThenRestored) {
  CompressSession session;
  const std::string folder = session.dir().file("album");
  std::vector<Sample> samples = writeSamples(folder);
  std::map<std::string, std::string> originals;
  // The originals are kept in memory because compressing in place overwrites the files.
  for (const Sample& s : samples) originals[s.name] = readBytes(folder + "/" + s.name);
  std::map<std::string, std::string> ids = idsByPath(session, folder);
  ASSERT_EQ(ids.size(), samples.size());

  session.compress({});  // every registered image
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    const std::string path = folder + "/" + s.name;
    ASSERT_TRUE(session.succeeded(path)) << session.outcome(path);
    expectSmallerPicture(originals[s.name], path, s);
    EXPECT_EQ(session.compressedSize(ids[path]), static_cast<int64_t>(fs::file_size(path)));
    // A success is reported as ">>> " and the new size in bytes, so for a result of 5000 bytes the
    // outcome is ">>> 5000".
    EXPECT_EQ(session.outcome(path), ">>> " + std::to_string(fs::file_size(path)));
    EXPECT_EQ(readBytes(session.backupOf(path)), originals[s.name]);
    EXPECT_EQ(modeOf(session.backupOf(path)), 0600);
  }
  EXPECT_EQ(modeOf(session.cacheDir()), 0700);
  EXPECT_EQ(modeOf(session.cacheDir() + "/backup"), 0700);
  // Exactly one backup for each picture: any temporary file left behind would raise the count.
  EXPECT_EQ(listFolder(session.cacheDir() + "/backup").size(), samples.size());  // no scratch files
  std::set<std::string> names;
  for (const Sample& s : samples) names.insert(s.name);
  // Comparing the whole listing also catches extra files left beside the pictures.
  EXPECT_EQ(listFolder(folder), names);

  std::vector<std::string> all;
  for (const auto& entry : ids) all.push_back(entry.second);
  session.restore(all);
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    const std::string path = folder + "/" + s.name;
    EXPECT_EQ(readBytes(path), originals[s.name]);
    EXPECT_FALSE(fileExists(session.backupOf(path)));
    EXPECT_EQ(session.compressedSize(ids[path]), std::nullopt);
  }
  EXPECT_EQ(listFolder(folder), names);
}

TEST(CompressFormats, EachFormatIntoAnOutputFolderLeavesTheOriginalsAlone) {
  CompressSession session;
  const std::string folder = session.dir().file("album");
  const std::string out = session.dir().file("out");
  fs::create_directories(out);
  std::vector<Sample> samples = writeSamples(folder);
  std::map<std::string, std::string> originals;
  for (const Sample& s : samples) originals[s.name] = readBytes(folder + "/" + s.name);
  std::map<std::string, std::string> ids = idsByPath(session, folder);

  // The folder is given with a trailing slash, and the results are still expected directly inside
  // it.
  session.compress({}, outputDirOption(out + "/"));
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    const std::string path = folder + "/" + s.name;
    ASSERT_TRUE(session.succeeded(path)) << session.outcome(path);
    expectSmallerPicture(originals[s.name], out + "/" + s.name, s);
    EXPECT_EQ(readBytes(path), originals[s.name]);
    EXPECT_EQ(modeOf(out + "/" + s.name), 0644);  // a new file, as the tools would make it
    EXPECT_EQ(session.compressedSize(ids[path]), static_cast<int64_t>(fs::file_size(out + "/" + s.name)));
  }
  // Nothing was replaced, so not even the backup folder may have been created.
  EXPECT_FALSE(fs::exists(session.cacheDir() + "/backup"));
  EXPECT_EQ(listFolder(out).size(), samples.size());

  std::vector<std::string> all;
  for (const auto& entry : ids) all.push_back(entry.second);
  session.restore(all);
  // With an output folder, restoring means deleting the results; the originals were never changed.
  EXPECT_TRUE(listFolder(out).empty());
  for (const Sample& s : samples) EXPECT_EQ(readBytes(folder + "/" + s.name), originals[s.name]);
}

TEST(CompressFormats, WebpInPlaceReplacesTheOriginalAndRestoreBringsItBack) {
  CompressSession session;
  const std::string folder = session.dir().file("album");
  std::vector<Sample> samples = writeSamples(folder);
  for (const std::string name : {"plain.png", "anim.gif"}) {
    SCOPED_TRACE(name);
    const std::string path = folder + "/" + name;
    ::chmod(path.c_str(), 0640);
    const std::string original = readBytes(path);
    // Only this one file is included although the folder holds four, so the compression and the
    // restore concern a single ID.
    std::vector<std::string> ids = session.include(path);
    ASSERT_EQ(ids.size(), 1u);

    session.compress(ids, R"({"format":"webp_lossy"})");
    ASSERT_TRUE(session.succeeded(path)) << session.outcome(path);
    // The extension is added to the full name, so plain.png becomes plain.png.webp.
    Decoded webp = decodeFully(path + ".webp");
    ASSERT_TRUE(webp.ok) << webp.error;
    EXPECT_EQ(webp.loader, "webpload");
    // The original leaves the folder in this mode, and from here until the restore its bytes are
    // held in the backup.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(readBytes(session.backupOf(path)), original);
    EXPECT_EQ(session.outcome(path), ">>> " + std::to_string(fs::file_size(path + ".webp")));

    session.restore(ids);
    EXPECT_EQ(readBytes(path), original);
    EXPECT_EQ(modeOf(path), 0640);  // recreated with the bits the original had
    EXPECT_FALSE(fs::exists(path + ".webp"));
    EXPECT_FALSE(fs::exists(session.backupOf(path)));
  }
}

// Colour noise that the quantiser cannot bring down to the quality floor.
void saveNoise(const std::string& path) {
  Raster noise{200, 150, 3, {}};
  uint32_t state = 12345;
  for (int i = 0; i < 200 * 150 * 3; ++i) {
    // The fixed seed gives the same picture in every run. Unsigned arithmetic wraps around by
    // definition, and the top eight bits are taken because the low bits of such a generator repeat
    // after short periods.
    state = state * 1664525u + 1013904223u;
    noise.samples.push_back(static_cast<uint8_t>(state >> 24));
  }
  savePng(noise, path);
}

TEST(CompressFormats, DeclinedQuantisationRecompressesAFreshCopyOfTheSource) {
  CompressSession session;
  const std::string out = session.dir().file("out");
  fs::create_directories(out);
  const std::string path = session.dir().file("noise.png");
  saveNoise(path);
  std::vector<std::string> ids = session.include(path);

  session.compress(ids, outputDirOption(out));
  std::string outcome = session.outcome(path);
  // Noise hardly compresses, so the second attempt may or may not end up smaller than the source.
  // Both outcomes are accepted; any other failure stops the test.
  ASSERT_TRUE(outcome.rfind(">>> ", 0) == 0 || outcome == "!!! COMPRESS_LARGER") << outcome;
  EXPECT_TRUE(session.server().waitOut("pngquant-mod: exit status 99"));  // it did decline
  // Equal pixels show that the result was made from the source: a quantised copy has at most 256
  // colours and could not match this noise. The file is read after either outcome, so it must
  // exist even when the answer was COMPRESS_LARGER.
  EXPECT_EQ(testing::pixels(testing::load(out + "/noise.png")), testing::pixels(testing::load(path)));
}

}  // namespace
}  // namespace kivo::testing
