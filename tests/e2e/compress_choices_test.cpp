// The compress option's choices through the real server and tools: lossless mode (results that
// decode to exactly the original's pixels, markers and chunks kept) and the metadata choice, read
// back tag by tag with exiftool, an independent reader; restore undoes each byte for byte.
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "support/compress_session.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Inside single quotes the shell takes every character literally. A single quote in the argument
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Arguments
// such as "-ICC_Profile<=file" need this, or the shell would see a redirection.
std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a program to its end through the shell; its standard output, or a test failure when it
// fails.
std::string run(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& arg : argv) command += quoted(arg) + " ";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start " << command;
    return {};
  }
  std::string out;
  std::array<char, 4096> buffer;
  // The count from fread is passed to append, so NUL bytes survive. addCameraMetadata relies on
  // this when it reads a binary ICC profile through here.
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
  // pclose gives the wait status, which is nonzero for a failing exit code as well as for a
  // signal. The failure is not fatal: the caller still gets whatever was printed.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// Every page, composed as shown, as raw samples.
std::vector<std::uint8_t> allPixels(const std::string& path) {
  img::initVips();
  // n = -1 asks for all pages, which the GIF loader accepts. Loaders without that option, such as
  // those for JPEG and PNG, fail on it, and the next line opens the file again without it.
  img::Picture picture(vips_image_new_from_file(path.c_str(), "n", -1, nullptr));
  if (!picture) picture = img::Picture(vips_image_new_from_file(path.c_str(), nullptr));
  EXPECT_TRUE(picture) << path;
  // Two unreadable files would both give an empty vector and compare equal; the EXPECT above is
  // what makes the test fail then.
  return picture ? pixels(picture) : std::vector<std::uint8_t>{};
}

// exiftool's "Group:Tag" names of everything it reads in each file, file-system facts left out;
// one run for all of them (exiftool takes a second to start on a busy machine).
std::map<std::string, std::set<std::string>> tagsOf(const std::vector<std::string>& paths) {
  // -j prints JSON, -a keeps duplicate tags, -G1 puts the specific group before each name (IFD0,
  // ExifIFD, GPS) and -s prints tag names instead of descriptions. The expected sets below are
  // written in that form.
  std::vector<std::string> argv{"exiftool", "-j", "-a", "-G1", "-s"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  const json::value read = json::parse(run(argv));
  std::map<std::string, std::set<std::string>> tags;
  for (const auto& file : read.as_array()) {
    // SourceFile repeats the path as it was given, so callers can look up the result with the same
    // string they passed in.
    std::set<std::string>& found = tags[std::string(file.at("SourceFile").as_string())];
    for (const auto& member : file.as_object()) {
      const std::string key = member.key();
      // rfind with position 0 tests for a prefix. Composite tags are left out because exiftool
      // computes them from other tags; they are not stored in the file.
      if (key.rfind("System:", 0) != 0 && key.rfind("ExifTool:", 0) != 0 && key.rfind("File:", 0) != 0 &&
          key.rfind("Composite:", 0) != 0 && key != "SourceFile")
        found.insert(key);
    }
  }
  return tags;
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::directory_iterator(folder)) paths.push_back(entry.path());
  // Directory iteration has no set order, so the sort gives every run the same one. Subfolders are
  // not entered.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// What a camera or phone writes, with the ICC profile of a PNG that libvips made.
void addCameraMetadata(const std::string& path, const std::string& profileSource) {
  // The profile goes through a file because exiftool's "<=" reads a tag's value from one. It lies
  // next to the picture and must be removed at the end, or filesIn would list it as one more
  // picture.
  const std::string icc = path + ".icc";
  writeBytes(icc, run({"exiftool", "-b", "-ICC_Profile", profileSource}));
  // Without -overwrite_original, exiftool would leave a copy named with "_original" in the folder,
  // and the tests would pick it up. The "#" after Orientation writes the raw number 6 rather than
  // its description.
  run({"exiftool",
       "-q",
       "-overwrite_original",
       "-ICC_Profile<=" + icc,
       "-Make=Canon",
       "-Model=EOS R6",
       "-Orientation#=6",
       "-Artist=Jane Doe",
       "-Copyright=(c) Jane Doe",
       "-DateTimeOriginal=2024:05:01 10:00:00",
       "-SerialNumber=BODY1234",
       "-LensSerialNumber=LENS5678",
       "-OwnerName=Jane Doe",
       "-GPSLatitude=48.8584",
       "-GPSLatitudeRef=N",
       "-GPSLongitude=2.2945",
       "-GPSLongitudeRef=E",
       "-XMP-dc:Creator=Jane Doe",
       "-XMP-photoshop:City=Paris",
       "-XMP-iptcCore:Location=Champ de Mars",
       "-XMP-xmpMM:DocumentID=doc-1",
       path});
  fs::remove(icc);
}

void addCameraJpegExtras(const std::string& path, const std::string& thumbnail) {
  run({"exiftool", "-q", "-overwrite_original", "-ThumbnailImage<=" + thumbnail, "-Comment=holiday", path});
  // The maker's own notes, decoded by both readers: exiftool cannot make them from nothing.
  run({"exiv2", "-M", "set Exif.Canon.SerialNumber Long 4242", "-M", "set Exif.Canon.OwnerName Ascii Jane",
       path});
}

// choice is both the "metadata" value sent to the server and the start of the file names. A tag in
// neither set is not checked.
struct Expectation {
  std::string choice;
  std::set<std::string> present;
  std::set<std::string> absent;
};

// These decide how the picture is shown, so even the choice "none" must keep them.
const std::set<std::string> kLooks{"ICC_Profile:ProfileDescription", "IFD0:Orientation"};
// "private" keeps these and "none" removes them.
const std::set<std::string> kAuthorship{"IFD0:Artist", "IFD0:Copyright", "ExifIFD:DateTimeOriginal",
                                        "XMP-dc:Creator", "IFD0:Make"};
// Both "private" and "none" remove these: the place, the owner and the numbers that identify a
// device or document.
const std::set<std::string> kPrivate{
    "GPS:GPSLatitude",    "ExifIFD:SerialNumber",  "ExifIFD:LensSerialNumber", "ExifIFD:OwnerName",
    "XMP-photoshop:City", "XMP-iptcCore:Location", "XMP-xmpMM:DocumentID"};

std::set<std::string> joined(std::initializer_list<std::set<std::string>> sets) {
  std::set<std::string> all;
  for (const auto& s : sets) all.insert(s.begin(), s.end());
  return all;
}

// The checks are not fatal, so one run reports every wrong tag of a file.
void expectTags(const std::set<std::string>& tags, const Expectation& e) {
  for (const std::string& t : e.present) EXPECT_TRUE(tags.count(t)) << e.choice << " lost " << t;
  for (const std::string& t : e.absent) EXPECT_FALSE(tags.count(t)) << e.choice << " kept " << t;
}

class CompressChoices : public ::testing::Test {
 protected:
  CompressSession session;
  // Its initialiser uses session, and members are initialised in the order of declaration, so
  // session must stay above it.
  const std::string folder = session.dir().file("album");
  void SetUp() override { fs::create_directories(folder); }
};

TEST_F(CompressChoices, LosslessResultsShowTheOriginalsPixelsWithEveryMarkerKept) {
  // The local name photo hides the helper function of that name, which is why the calls below are
  // written testing::photo.
  const std::string profile = folder + "/profile.png", photo = folder + "/photo.jpg";
  savePngWithProfile(testing::photo(160, 120), profile);
  saveJpeg(testing::photo(320, 240), photo, 92, true);
  addCameraMetadata(photo, profile);
  savePng(testing::photo(160, 120), folder + "/plain.png");
  saveAnimatedGif({testing::photo(96, 64, 3, 0), testing::photo(96, 64, 3, 1)}, folder + "/anim.gif");
  const std::vector<std::string> paths = filesIn(folder);
  std::map<std::string, std::set<std::string>> tagsBefore = tagsOf(paths);
  std::map<std::string, std::vector<std::uint8_t>> pixelsBefore;
  // Tags and pixels are recorded before compressing, because the run replaces these same files.
  for (const std::string& path : paths) pixelsBefore[path] = allPixels(path);
  std::vector<std::string> ids = session.include(folder);
  ASSERT_EQ(ids.size(), 4u);
  session.compress(ids, R"({"lossless":true})");
  for (const auto& [path, pixels] : pixelsBefore) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(session.succeeded(path)) << session.outcome(path);
    // Strictly smaller than the backup: a file that was merely left alone would not pass as a
    // lossless result.
    EXPECT_LT(fs::file_size(path), readBytes(session.backupOf(path)).size());
    EXPECT_EQ(allPixels(path), pixels);
  }
  std::map<std::string, std::set<std::string>> tagsAfter = tagsOf(paths);
  for (const std::string& path : paths) {
    const std::set<std::string>& before = tagsBefore[path];
    // Only losses count here; a tag that a tool adds does not fail the test.
    for (const std::string& tag : before) EXPECT_TRUE(tagsAfter[path].count(tag)) << path << " lost " << tag;
  }
  EXPECT_TRUE(tagsAfter[photo].count("GPS:GPSLatitude"));  // "keep" is the default
  std::map<std::string, std::string> backups;
  // The backups are read before the restore, since restoring removes them.
  for (const auto& entry : pixelsBefore) backups[entry.first] = readBytes(session.backupOf(entry.first));
  session.restore(ids);
  for (const auto& [path, original] : backups) EXPECT_EQ(readBytes(path), original) << path;
}

TEST_F(CompressChoices, LossyWebpInLosslessModeIsRefusedWithItsReason) {
  const std::string path = folder + "/plain.png";
  savePng(photo(64, 48), path);
  const std::string original = readBytes(path);
  session.compress(session.include(path), R"({"lossless":true,"format":"webp_lossy"})");
  EXPECT_EQ(session.outcome(path),
            "!!! lossless mode cannot make a lossy WebP: choose webp_lossless or keep the format");
  // A refusal must leave no trace: the original is unchanged and no .webp file stands beside it.
  EXPECT_EQ(readBytes(path), original);
  EXPECT_FALSE(fs::exists(path + ".webp"));
}

TEST_F(CompressChoices, MetadataChoicesRemoveWhatTheyNameTagByTag) {
  // One camera-style file of each kind, copied for every case.
  const std::string camera = session.dir().file("camera");
  fs::create_directories(camera);
  const std::string profile = camera + "/profile.png", jpeg = camera + "/camera.jpg",
                    png = camera + "/camera.png";
  savePngWithProfile(photo(160, 120), profile);
  saveJpeg(photo(40, 30), camera + "/thumb.jpg", 60, true);
  saveJpeg(photo(320, 240), jpeg, 92, true);
  addCameraJpegExtras(jpeg, camera + "/thumb.jpg");
  addCameraMetadata(jpeg, profile);
  savePngWithProfile(photo(160, 120), png);
  addCameraMetadata(png, profile);
  // Only the JPEG source carries these, so they are dropped from the expectations for PNG files
  // further down.
  const std::set<std::string> jpegOnly{"IFD1:ThumbnailImage", "Canon:SerialNumber"};
  const std::vector<Expectation> expectations{
      {"keep", joined({kLooks, kAuthorship, kPrivate}), {}},
      {"private", joined({kLooks, kAuthorship}), joined({kPrivate, jpegOnly})},
      {"none", kLooks, joined({kPrivate, kAuthorship, jpegOnly})},
  };
  struct Kind {
    std::string name;
    const std::string& source;
    bool lossless;
  };
  const std::vector<Kind> kinds{
      {"lossy.jpg", jpeg, false}, {"lossless.jpg", jpeg, true}, {"lossless.png", png, true}};
  std::map<std::string, std::string> originals;
  // Three choices times three kinds give nine files with names such as private-lossless.png. The
  // name alone tells which options a file gets.
  for (const Expectation& e : expectations) {
    for (const Kind& k : kinds) {
      const std::string path = folder + "/" + e.choice + "-" + k.name;
      fs::copy_file(k.source, path);
      originals[path] = readBytes(path);
    }
  }
  std::map<std::string, std::set<std::string>> before = tagsOf(filesIn(folder));
  // Finding a tag absent afterwards proves nothing if it was never there, so the source must hold
  // every tag first.
  for (const std::string& tag : joined({kLooks, kAuthorship, kPrivate, jpegOnly}))
    ASSERT_TRUE(before[folder + "/keep-lossy.jpg"].count(tag)) << "the camera file lacks " << tag;

  std::vector<std::string> all;
  for (const Expectation& e : expectations) {
    // "lossless" applies to a whole run, so each choice takes two: false compresses lossy.jpg,
    // true compresses lossless.jpg and lossless.png.
    for (const bool lossless : {false, true}) {
      std::vector<std::string> ids;
      for (const Kind& k : kinds)
        if (k.lossless == lossless)
          ids.push_back(session.include(folder + "/" + e.choice + "-" + k.name).at(0));
      // For "none" in the second run this builds {"metadata":"none","lossless":true}.
      session.compress(ids,
                       R"({"metadata":")" + e.choice + R"(","lossless":)" + (lossless ? "true}" : "false}"));
      all.insert(all.end(), ids.begin(), ids.end());
    }
  }
  for (const auto& [path, original] : originals)
    ASSERT_TRUE(session.succeeded(path)) << path << session.outcome(path);
  std::map<std::string, std::set<std::string>> after = tagsOf(filesIn(folder));
  for (const Expectation& e : expectations) {
    for (const Kind& k : kinds) {
      const std::string path = folder + "/" + e.choice + "-" + k.name;
      SCOPED_TRACE(path);
      // A copy, because tags are erased from it for PNG files while e serves the other kinds too.
      Expectation forFile = e;
      if (k.name.ends_with(".png"))  // PNG has no maker notes or EXIF thumbnails
        for (const std::string& tag : jpegOnly) forFile.absent.erase(tag);
      expectTags(after[path], forFile);
      // Removing metadata must not touch the pixels, so lossless results are compared with their
      // backups. The lossy JPEG may differ.
      if (k.lossless) { EXPECT_EQ(allPixels(path), allPixels(session.backupOf(path))); }
    }
  }
  // One restore takes the IDs gathered from all six runs.
  session.restore(all);
  for (const auto& [path, original] : originals) EXPECT_EQ(readBytes(path), original) << path;
}

}  // namespace
}  // namespace kivo::testing
