// The recipes' arguments, tolerances and file handling, with fake tools in a private tool folder.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "app/util/img/compress.hpp"
#include "app/util/img/png_meta.hpp"
#include "support/fake_tools.hpp"
#include "support/log_capture.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

using namespace std::string_literals;
using Args = std::vector<std::string>;

// The eight-byte PNG signature. On its own it is enough for the format sniffing tested further
// down.
const std::string kPngHead = "\x89PNG\r\n\x1a\n"s;

// Builds the chunk with the application's own PNGChunk, so its framing matches what the recipe's
// probe reads. SetType returns an error value, and false means the type was accepted.
std::string pngChunk(const std::string& type, const std::string& data) {
  img::PNGChunk c;
  EXPECT_FALSE(c.SetType(type));
  c.SetData(data);
  return c.Bytes();
}

// Enough of a PNG for the probe: signature, IHDR, the extra chunk types, IEND.
std::string pngWith(const std::vector<std::string>& extra) {
  // IHDR data is 13 bytes long by the PNG standard. The bytes are filler and describe no sensible
  // picture, so these files suit fake tools only.
  std::string out = kPngHead + pngChunk("IHDR", std::string(13, '\1'));
  for (const std::string& t : extra) out += pngChunk(t, "1234");
  return out + pngChunk("IEND", "");
}

// Members are built in the order declared and destroyed in reverse. scoped must stay after bin: it
// needs the folder's path, and it has to end before the folder goes away.
class RecipeTest : public ::testing::Test {
 protected:
  TempDir bin;
  TempDir work;
  ScopedBinDir scoped{bin.path()};

  // A default FakeTool succeeds silently, so tests name an outcome only where it matters. The
  // fields are exit code, standard output, standard error and an extra shell script.
  void tool(const std::string& name, FakeTool t = {}) { installFakeTool(bin.path(), name, t); }
  std::vector<RecordedCall> calls(const std::string& name) { return recordedCalls(bin.path(), name); }
  // Writing to a name already used replaces the content, which the loops below use to give each
  // case a new source under the same path.
  std::string file(const std::string& name, const std::string& content) {
    writeBytes(work.file(name), content);
    return work.file(name);
  }
};

// The argument lists are compared whole and in order, so a changed, added or moved option fails
// here. The lambdas capture src and dst by reference; both outlive the table.
TEST_F(RecipeTest, EachToolGetsItsFixedArguments) {
  const std::string src = work.file("in"), dst = work.file("out");
  struct Case {
    std::string tool;
    std::function<Result<std::string>()> run;
    Args args;
  };
  const std::vector<Case> cases{
      {"pngquant-mod",
       [&] { return img::Pngquant(src, dst); },
       {src, "--output=" + dst, "--quality=10-98", "-f"}},
      {"advpng", [&] { return img::Advpng(src); }, {"-z", "-3", src}},
      {"advdef", [&] { return img::Advdef(src); }, {"-z", "-3", src}},
      {"cjpeg-mod",
       [&] { return img::Cjpeg(src, dst); },
       {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", src}},
      {"gifsicle", [&] { return img::Gifsicle(src, dst); }, {"-O5", "--lossy=30", "-o", dst, src}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    tool(c.tool, {0, "tool output", "", ""});
    Result<std::string> r = c.run();
    EXPECT_FALSE(r.err) << r.err.message();
    // The JPEG encoder's output goes into the destination rather than into out.
    EXPECT_EQ(c.tool == "cjpeg-mod" ? readBytes(dst) : r.out, "tool output");
    ASSERT_EQ(calls(c.tool).size(), 1u);
    // The recorded argv starts with the tool's path joined to the tool folder, so the expected
    // list does too.
    Args want{bin.file(c.tool)};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(calls(c.tool)[0].argv, want);
  }
}

// Called alone, these recipes tolerate nothing. Exit status 99 from pngquant-mod is an error here,
// though CompressPng accepts it.
TEST_F(RecipeTest, SingleToolRecipesPassTheRunnersResultOn) {
  tool("advpng", {3, "", "advpng: bad file", ""});
  EXPECT_EQ(img::Advpng(work.file("x.png")).err.message(), "exit status 3|advpng: bad file");
  tool("pngquant-mod", {99, "", "", ""});
  EXPECT_EQ(img::Pngquant("a", "b").err.message(), "exit status 99");
}

TEST_F(RecipeTest, PngRecipeStartsNothingWhenTheSourceCannotBeRead) {
  tool("pngquant-mod");
  // The source is opened before the quantiser runs, so the failure is an open error and no call is
  // recorded.
  Result<std::string> r = img::CompressPng(work.file("missing.png"), work.file("out.png"));
  EXPECT_EQ(r.err.message(), "open " + work.file("missing.png") + ": No such file or directory");
  EXPECT_TRUE(calls("pngquant-mod").empty());
}

TEST_F(RecipeTest, PngRecipeJudgesTheQuantiser) {
  const std::string src = file("in.png", pngWith({}));
  const std::string dst = work.file("out.png");
  struct Case {
    FakeTool quantiser;
    bool recompressed;
    std::string wantErr;
  };
  // A success that talks stops the recipe, as "warning: odd" shows. Text mentioning status 99 is
  // accepted even with exit code 0, and a real exit 99 is accepted with or without a message.
  const std::vector<Case> cases{
      {{0, "", "", ""}, true, ""},
      {{99, "", "", ""}, true, ""},
      {{99, "", "quality too low", ""}, true, ""},
      {{1, "", "", ""}, false, "exit status 1"},
      {{1, "", "cannot read", ""}, false, "exit status 1|cannot read"},
      {{0, "", "warning: odd", ""}, false, "warning: odd"},
      {{0, "", "reached status 99 anyway", ""}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantiser.exitCode);
    SCOPED_TRACE(c.quantiser.err);
    // A new folder for each row starts the call records at zero. freshBin takes precedence over
    // the fixture's folder until the row ends.
    TempDir fresh;
    ScopedBinDir freshBin(fresh.path());
    installFakeTool(fresh.path(), "pngquant-mod", c.quantiser);
    installFakeTool(fresh.path(), "advpng", {0, "recompressed", "", ""});
    Result<std::string> r = img::CompressPng(src, dst);
    EXPECT_EQ(r.err.message(), c.wantErr);
    // Must hold before the recorded call is indexed below; it also proves that a rejected
    // quantiser result leaves the recompressor unstarted.
    ASSERT_EQ(recordedCalls(fresh.path(), "advpng").size(), c.recompressed ? 1u : 0u);
    if (c.recompressed) {
      // The recompressor works in place on the destination, not on the source, and its output
      // becomes the recipe's output.
      EXPECT_EQ(recordedCalls(fresh.path(), "advpng")[0].argv, (Args{fresh.file("advpng"), "-z", "-3", dst}));
      EXPECT_EQ(r.out, "recompressed");
    }
  }
}

TEST_F(RecipeTest, PngRecipeReturnsTheRecompressorsOutcome) {
  const std::string src = file("in.png", pngWith({}));
  // Exit 99 is tolerated and the fake writes no destination, so the recompressor still starts and
  // its complaint is what the caller sees.
  tool("pngquant-mod", {99, "", "", ""});
  tool("advpng", {2, "", "no such file", ""});
  EXPECT_EQ(img::CompressPng(src, work.file("never-written.png")).err.message(),
            "exit status 2|no such file");
}

TEST_F(RecipeTest, PngRecipeChoosesTheRecompressorByTheSourcesChunksToKeep) {
  // Each row lists the source's extra chunks and the tool expected to run. A text chunk is not
  // among those kept, so tEXt alone still goes to advpng.
  struct Case {
    std::vector<std::string> chunks;
    std::string recompressor;
  };
  // advpng drops every ancillary chunk, so any chunk the result keeps sends the file to advdef.
  const std::vector<Case> cases{
      {{}, "advpng"},       {{"gAMA"}, "advdef"}, {{"sRGB"}, "advdef"},
      {{"iCCP"}, "advdef"}, {{"cHRM"}, "advdef"}, {{"pHYs", "sRGB"}, "advdef"},
      {{"eXIf"}, "advdef"}, {{"pHYs"}, "advdef"}, {{"tEXt"}, "advpng"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recompressor + " " + (c.chunks.empty() ? "" : c.chunks.back()));
    TempDir fresh;
    ScopedBinDir freshBin(fresh.path());
    // All three tools are present in every row, so a wrong choice shows up as a call to the other
    // recompressor and not as a start error.
    installFakeTool(fresh.path(), "pngquant-mod");
    installFakeTool(fresh.path(), "advpng");
    installFakeTool(fresh.path(), "advdef");
    const std::string src = file("in.png", pngWith(c.chunks));
    ASSERT_FALSE(img::CompressPng(src, work.file("out.png")).err);
    const std::string other = c.recompressor == "advpng" ? "advdef" : "advpng";
    ASSERT_EQ(recordedCalls(fresh.path(), c.recompressor).size(), 1u);
    // The file is the last argument of both recompressors, so back() checks that either one is
    // pointed at the destination.
    EXPECT_EQ(recordedCalls(fresh.path(), c.recompressor)[0].argv.back(), work.file("out.png"));
    EXPECT_TRUE(recordedCalls(fresh.path(), other).empty());
  }
}

TEST_F(RecipeTest, PngRecipeProbesTheSourceAsItWasBeforeTheQuantiserReplacedIt) {
  const std::string src = file("in.png", pngWith({"gAMA"}));
  // The fake quantiser copies this file over the source. Its second argument is
  // --output=<destination>, and the shell expansion strips the prefix to leave the path.
  const std::string plain = file("plain.png", pngWith({}));
  // Compressing in place: the quantiser overwrites the source with a PNG without colour chunks.
  tool("pngquant-mod", {0, "", "", "cp " + shellQuote(plain) + " \"${2#--output=}\""});
  tool("advpng");
  tool("advdef");
  ASSERT_FALSE(img::CompressPng(src, src).err);
  // Confirms that the source really was replaced. Without this, advdef could be chosen simply
  // because gAMA was still in the file.
  EXPECT_EQ(readBytes(src), pngWith({}));
  // A probe made after the quantiser would find no gAMA and start advpng instead.
  EXPECT_EQ(calls("advdef").size(), 1u);
  EXPECT_TRUE(calls("advpng").empty());
}

TEST_F(RecipeTest, JpegRecipeHasTheEncoderWriteStraightIntoTheDestination) {
  const std::string src = file("in.jpg", "\xff\xd8source");
  // The old content is much longer than the new, so a destination opened without truncation would
  // keep a tail of o's and fail the comparison.
  const std::string dst = file("out.jpg", std::string(1000, 'o'));
  tool("cjpeg-mod", {0, "new jpeg", "", ""});
  Result<std::string> r = img::Cjpeg(src, dst);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out, "");  // the picture went into the file, not through our memory
  EXPECT_EQ(readBytes(dst), "new jpeg");

  // The umask belongs to the whole process, so it is set to a known value for this call and put
  // back afterwards. A file created with 0666 under 022 ends up as 0644.
  const mode_t mask = ::umask(022);
  // This path does not exist yet, so the recipe has to create the file itself.
  const std::string fresh = work.file("fresh.jpg");
  EXPECT_FALSE(img::Cjpeg(src, fresh).err);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(readBytes(fresh), "new jpeg");
}

TEST_F(RecipeTest, JpegRecipeHalvesChromaOnlyWhereTheSourceDid) {
  const Raster picture = photo(48, 32);
  const std::string full = work.file("444.jpg"), halved = work.file("420.jpg"), grey = work.file("grey.jpg");
  saveJpeg(picture, full, 90, false);
  saveJpeg(picture, halved, 90, true);
  // Halving is requested, but a grey picture has no chroma to halve, so 1x1 is expected for it
  // below.
  saveJpeg(photo(48, 32, 1), grey, 90, true);
  // 4:2:2 (chroma halved across only) stays halved across only.
  ToolRun across = runBuiltTool("cjpeg-mod", {"-sample", "2x1", full});
  // The real encoder made this sample. The fake with the same name is installed later, in the
  // private folder, and only records arguments.
  ASSERT_EQ(across.exitCode, 0) << across.err;
  const std::string halvedAcross = file("422.jpg", across.out);
  // The last two sources cannot tell their sampling: one ends right after the start of a frame
  // marker, the other does not exist. Both fall back to full chroma.
  const std::vector<std::pair<std::string, std::string>> cases{
      {full, "1x1"},
      {halved, "2x2"},
      {halvedAcross, "2x1"},
      {grey, "1x1"},
      {file("damaged.jpg", "\xff\xd8\xff\xc0"), "1x1"},
      {work.file("missing.jpg"), "1x1"}};
  tool("cjpeg-mod", {0, "new jpeg", "", ""});
  for (const auto& [source, sampling] : cases) {
    SCOPED_TRACE(source);
    (void)img::Cjpeg(source, work.file("out.jpg"));  // judged by the arguments alone
    // Calls add up over the loop, so back() is the one just made. The first argument, the tool's
    // path, is skipped in the comparison.
    const Args argv = calls("cjpeg-mod").back().argv;
    EXPECT_EQ(Args(argv.begin() + 1, argv.end()),
              (Args{"-optimize", "-quality", "67", "-sample", sampling, "-quant-table", "3", source}));
  }
}

TEST_F(RecipeTest, JpegRecipeReportsTheEncodersComplaint) {
  const std::string src = file("in.jpg", "\xff\xd8source");
  const std::string dst = file("out.jpg", "old content");
  // The first row exits with 0 and still counts as an error because the encoder wrote to standard
  // error. This recipe has no list of accepted warnings.
  const std::vector<std::pair<FakeTool, std::string>> cases{
      {{0, "new jpeg", "warning: odd", ""}, "warning: odd"},
      {{1, "", "cjpeg-mod: bad input", ""}, "exit status 1|cjpeg-mod: bad input"},
  };
  for (const auto& [encoder, want] : cases) {
    tool("cjpeg-mod", encoder);
    EXPECT_EQ(img::Cjpeg(src, dst).err.message(), want);
  }
}

TEST_F(RecipeTest, JpegRecipeStartsNothingWhenTheDestinationCannotBeOpened) {
  tool("cjpeg-mod", {0, "new jpeg", "", ""});
  // The parent folder is missing, so the destination cannot be created. The recipe opens it before
  // starting the encoder, which is why no call is recorded.
  const std::string dst = work.file("no-folder/out.jpg");
  Result<std::string> r = img::Cjpeg(file("in.jpg", "\xff\xd8"), dst);
  EXPECT_EQ(r.err.message(), "open " + dst + ": No such file or directory");
  EXPECT_TRUE(calls("cjpeg-mod").empty());
}

TEST_F(RecipeTest, GifRecipeToleratesTheWhitelistedWarnings) {
  // The huge GIF notice is accepted even with exit code 1, while a silent exit 1 is not. Matching
  // is case-sensitive: "Too Many Colors" remains an error.
  const std::vector<std::pair<FakeTool, std::string>> cases{
      {{0, "", "", ""}, ""},
      {{0, "", "gifsicle: warning: too many colors, using local colormaps", ""}, ""},
      {{1, "", "gifsicle: huge GIF, conserving memory (processing may take a while)", ""}, ""},
      {{1, "", "gifsicle: x.gif: not a GIF", ""}, "exit status 1|gifsicle: x.gif: not a GIF"},
      {{0, "", "gifsicle: Too Many Colors", ""}, "gifsicle: Too Many Colors"},
      {{1, "", "", ""}, "exit status 1"},
  };
  for (const auto& [gifsicle, want] : cases) {
    SCOPED_TRACE(gifsicle.err);
    tool("gifsicle", gifsicle);
    Result<std::string> r = img::Gifsicle(work.file("in.gif"), work.file("out.gif"));
    EXPECT_EQ(r.err.message(), want);
    // The runner hands back standard error as out when a tool succeeds with a message, and nothing
    // when it fails. The colour warning therefore appears in out, but the huge GIF notice does
    // not.
    if (want.empty()) { EXPECT_EQ(r.out, gifsicle.exitCode == 0 ? gifsicle.err : ""); }
  }
}

TEST_F(RecipeTest, WebpRecipeChoosesTheEncoderBySniffing) {
  const std::string gif = file("a.png", "GIF89a...");  // the name does not matter, the bytes do
  const std::string png = file("b.gif", kPngHead);
  const std::string jpg = file("c.jpg", "\xff\xd8\xff\xe0");
  const std::string dst = work.file("out.webp");
  struct Case {
    std::string src;
    bool lossless;
    std::string tool;
    Args lead;
  };
  // The two encoders have opposite defaults: gif2webp is lossless unless given -lossy, and cwebp
  // is lossy unless given -lossless. Each therefore gets a flag in only one of the two modes.
  const std::vector<Case> cases{
      {gif, true, "gif2webp", {}}, {gif, false, "gif2webp", {"-lossy"}}, {png, true, "cwebp", {"-lossless"}},
      {png, false, "cwebp", {}},   {jpg, true, "cwebp", {"-lossless"}},  {jpg, false, "cwebp", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src + (c.lossless ? " lossless" : " lossy"));
    TempDir fresh;
    ScopedBinDir freshBin(fresh.path());
    installFakeTool(fresh.path(), "cwebp", {0, "", "", ""});
    installFakeTool(fresh.path(), "gif2webp", {0, "", "", ""});
    EXPECT_FALSE(img::CompressWebp(c.src, dst, c.lossless).err);
    const std::string other = c.tool == "cwebp" ? "gif2webp" : "cwebp";
    ASSERT_EQ(recordedCalls(fresh.path(), c.tool).size(), 1u);
    Args want{fresh.file(c.tool)};
    want.insert(want.end(), c.lead.begin(), c.lead.end());
    // The source follows "--", so its name is not read as an option even if it starts with a dash.
    want.insert(want.end(), {"-o", dst, "--", c.src});
    EXPECT_EQ(recordedCalls(fresh.path(), c.tool)[0].argv, want);
    EXPECT_TRUE(recordedCalls(fresh.path(), other).empty());
  }
}

TEST_F(RecipeTest, WebpRecipeRefusesOtherFormatsWithoutStartingATool) {
  tool("cwebp");
  tool("gif2webp");
  // The s suffix keeps the zero bytes, making the file six bytes long instead of two.
  const std::string bmp = file("a.bmp", "BM\0\0\0\0"s);
  const std::string text = file("a.txt", "text file");
  for (const std::string& src : {bmp, text, work.file("missing.png")}) {
    SCOPED_TRACE(src);
    LogCapture log;
    Result<std::string> r = img::CompressWebp(src, work.file("out.webp"), false);
    EXPECT_EQ(r.err.message(), "unsupported format for webp compressions");
    EXPECT_EQ(r.out, "");
    size_t warnings = 0;
    for (const std::string& line : log.lines())
      warnings += line.find("!!!DetectFileFormat ") != std::string::npos;
    // A missing file gives the same error as an unknown format; the warning in the log is the only
    // thing that tells the two apart.
    EXPECT_EQ(warnings, src == work.file("missing.png") ? 1u : 0u);
  }
  EXPECT_TRUE(calls("cwebp").empty());
  EXPECT_TRUE(calls("gif2webp").empty());
}

TEST_F(RecipeTest, WebpRecipeTakesASizeReportForSuccess) {
  const std::string png = file("in.png", kPngHead);
  // A message such as "Output: 1234 bytes" passes, even with exit code 1. Upper-case "BYTES" does
  // not match and is returned as an error.
  const std::vector<std::pair<FakeTool, std::string>> cases{
      {{0, "", "", ""}, ""},
      {{0, "", "Output: 1234 bytes Y-U-V-All-PSNR", ""}, ""},
      {{1, "", "wrote 0 bytes before failing", ""}, ""},
      {{2, "", "Error! Could not process file", ""}, "exit status 2|Error! Could not process file"},
      {{0, "", "Saved: 12 BYTES", ""}, "Saved: 12 BYTES"},
  };
  for (const auto& [cwebp, want] : cases) {
    SCOPED_TRACE(cwebp.err);
    tool("cwebp", cwebp);
    EXPECT_EQ(img::CompressWebp(png, work.file("out.webp"), false).err.message(), want);
  }
}

}  // namespace
}  // namespace kivo::testing
