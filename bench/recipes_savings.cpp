// Bytes saved by each recipe with the provisioned tools on a small generated corpus; printed as a
// table, never asserted. Usage: kivo_bench_recipes_savings TOOL_DIR
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/util/img/compress.hpp"
#include "app/util/img/execute.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace {

using kivo::Result;
using namespace kivo::testing;

// One corpus file. The format does three jobs: it picks the recipe in nativeRecipe, ends the name
// of that recipe's result and names the group its totals go to. Anything other than png and jpg is
// sent to Gifsicle.
struct Sample {
  std::string name;
  std::string format;  // "jpg", "png", "gif"
  std::string path;
};

std::vector<Sample> makeCorpus(const TempDir& dir) {
  std::vector<Sample> corpus;
  // Records the sample before its file exists and returns the path, so the call can stand as the
  // path argument of the function that writes the file.
  auto add = [&](const std::string& name, const std::string& format) {
    corpus.push_back({name, format, dir.file(name)});
    return dir.file(name);
  };
  saveJpeg(photo(1024, 768), add("photo-1024-q92.jpg", "jpg"), 92);
  saveJpeg(photo(640, 480, 3, 7), add("photo-640-q85.jpg", "jpg"), 85);
  saveJpeg(photo(800, 600, 1, 3), add("grey-800-q90.jpg", "jpg"), 90);
  savePng(flatColours(800, 600), add("flat-800.png", "png"));
  const std::string photoPng = add("photo-640.png", "png");
  savePng(photo(640, 480, 3, 5), photoPng);
  // The same picture as photo-640.png plus one chunk, so the two rows differ only by what the
  // chunk causes. The explicit length 4 is needed because the chunk data starts with zero bytes,
  // which would end a plain C string.
  writeBytes(add("photo-640-gama.png", "png"),
             withChunkAfterHeader(readBytes(photoPng), "gAMA", std::string("\0\0\xb1\x8f", 4)));
  const std::string flat = readBytes(dir.file("flat-800.png"));
  writeBytes(add("flat-800-srgb.png", "png"), withChunkAfterHeader(flat, "sRGB", std::string(1, '\0')));
  savePngWithProfile(photo(480, 360, 3, 9), add("photo-480-iccp.png", "png"));
  std::vector<Raster> frames, cartoon;
  for (int i = 0; i < 8; ++i) {
    frames.push_back(photo(200, 150, 3, i));
    // The source is 24 pixels wider than a frame to leave room for the slide: frame 7 copies
    // columns 21 to 220 of 224. A tenth frame would start at 27 and run into the next row.
    Raster f = flatColours(224, 150);
    cartoon.push_back(Raster{200, 150, 3, {}});
    for (int y = 0; y < 150; ++y)  // the blocks slide to the left from frame to frame
      cartoon.back().samples.insert(cartoon.back().samples.end(), f.samples.begin() + (y * 224 + 3 * i) * 3,
                                    f.samples.begin() + (y * 224 + 3 * i + 200) * 3);
  }
  saveAnimatedGif(frames, add("photo-anim-8.gif", "gif"));
  saveAnimatedGif(cartoon, add("flat-anim-8.gif", "gif"));
  return corpus;
}

// Sums for one recipe group. Failed runs are only counted, so before and after cover the same
// files.
struct Totals {
  uintmax_t before = 0;
  uintmax_t after = 0;
  int failed = 0;
};

// Percentage saved: 200 to 150 bytes gives 25, and a result that grew gives a negative number. The
// sizes become doubles before the subtraction because unsigned values would wrap there. A group
// without a success has before 0 and gives 0.
double saving(uintmax_t before, uintmax_t after) {
  return before ? 100.0 * (static_cast<double>(before) - static_cast<double>(after)) / before : 0;
}

std::FILE* out = stdout;

void runOne(const std::string& label, const Sample& s, const std::string& result,
            const std::function<Result<std::string>()>& recipe, Totals& totals) {
  const uintmax_t before = std::filesystem::file_size(s.path);
  Result<std::string> r = recipe();
  // A recipe counts as done only when it reports no error and its result file is there, since the
  // size is read from that file next.
  if (r.err || !std::filesystem::exists(result)) {
    fmt::print(out, "{:<22} {:<14} {:>10} {:>10} {:>8}  failed: {}\n", s.name, label, before, "-", "-",
               r.err.message().substr(0, 60));
    ++totals.failed;
    return;
  }
  const uintmax_t after = std::filesystem::file_size(result);
  totals.before += before;
  totals.after += after;
  fmt::print(out, "{:<22} {:<14} {:>10} {:>10} {:>7.1f}%\n", s.name, label, before, after,
             saving(before, after));
}

// In place on a copy, the way the server compresses an image whose original went to the backup.
Result<std::string> nativeRecipe(const Sample& s, const std::string& copy) {
  // The copy keeps the sample itself unchanged, which matters because the WebP recipes read it
  // afterwards.
  std::filesystem::copy_file(s.path, copy, std::filesystem::copy_options::overwrite_existing);
  if (s.format == "png") return kivo::img::CompressPng(copy, copy);
  if (s.format == "jpg") return kivo::img::Cjpeg(copy, copy);
  return kivo::img::Gifsicle(copy, copy);
}

// The runner logs every tool message on standard output, the WebP encoders' size reports
// included; the table goes to the original standard output, the log to /dev/null.
std::FILE* tableStream() {
  // Text still in the buffer has to leave before descriptor 1 is pointed elsewhere, or it would
  // end up in /dev/null.
  std::fflush(stdout);
  // This duplicate keeps the original output reachable after dup2 replaces descriptor 1.
  int table = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  return ::fdopen(table, "w");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TOOL_DIR\n", argv[0]);
    return 2;
  }
  kivo::img::configureTools({.folder = argv[1]});
  // Has to precede the first print and the first recipe, so that the table and the tool log never
  // share a stream.
  out = tableStream();
  TempDir dir;
  std::vector<Sample> corpus = makeCorpus(dir);
  std::map<std::string, Totals> totals;  // by recipe group

  fmt::print(out, "{:<22} {:<14} {:>10} {:>10} {:>8}\n", "file", "recipe", "before", "after", "saving");
  for (const Sample& s : corpus) {
    // For photo-640.png this gives photo-640.png.out.png, next to the sample and with the
    // extension of its format.
    const std::string result = s.path + ".out." + s.format;
    runOne(
        s.format, s, result, [&] { return nativeRecipe(s, result); }, totals[s.format]);
    // Every sample, the GIFs included, also goes through both WebP modes; separate suffixes keep
    // the two results apart.
    for (bool lossless : {false, true}) {
      const std::string label = lossless ? "webp lossless" : "webp lossy";
      const std::string webp = s.path + (lossless ? ".ll.webp" : ".ly.webp");
      runOne(
          label, s, webp, [&] { return kivo::img::CompressWebp(s.path, webp, lossless); }, totals[label]);
    }
  }
  fmt::print(out, "\n{:<14} {:>12} {:>12} {:>8} {:>7}\n", "totals", "before", "after", "saving", "failed");
  for (const auto& [group, t] : totals)
    fmt::print(out, "{:<14} {:>12} {:>12} {:>7.1f}% {:>7}\n", group, t.before, t.after,
               saving(t.before, t.after), t.failed);
  return 0;
}
