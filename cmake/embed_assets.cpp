// Build-time generator of the embedded asset table: each file becomes a gzip stream in base64 text,
// written as a C++ source that the server compiles in. The output depends only on the files'
// contents and the arguments, so that two builds of the same tree give the same program.
//
// Usage: kivo_embed_assets OUTPUT.cpp LOCAL_DIR MODTIME FILE...
//   LOCAL_DIR  the assets folder relative to a source checkout, e.g. src/app/web/assets
//   MODTIME    the modification time recorded for every file, in seconds since 1970
//   FILE       the asset files; each is keyed "/" + its path below LOCAL_DIR (its name when it is
//              elsewhere), and the folder itself is "/"
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

namespace {

constexpr size_t kLineWidth = 80;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A gzip stream whose header carries no name and no time, so its bytes depend on the content only.
std::string gzip(const std::string& raw) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  gz_header header{};
  header.time = 0;
  header.os = 255;  // unknown: the same whatever machine builds it
  deflateSetHeader(&z, &header);
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// Standard base64 with padding, starting with a line break and broken after every 80 characters,
// each line (the last, shorter one too) ended by a line break.
std::string base64Lines(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  std::string lines = "\n";
  for (size_t at = 0; at < text.size(); at += kLineWidth) lines += text.substr(at, kLineWidth) + "\n";
  return lines;
}

// The payload as adjacent string literals, one per line of base64 text.
std::string literal(const std::string& lines) {
  std::string out;
  size_t start = 0;
  while (start < lines.size()) {
    const size_t end = lines.find('\n', start);
    out += "\n        \"" + lines.substr(start, end - start) + "\\n\"";
    start = end + 1;
  }
  return out.empty() ? " \"\"" : out;
}

struct Entry {
  std::string key, payload, local;
  std::int64_t size = 0, modtime = 0;
  bool isDir = false;
};

std::string render(const std::vector<Entry>& entries) {
  std::ostringstream out;
  out << "// Generated at build time by kivo_embed_assets from the assets folder; edit the assets.\n"
         "#include \"app/web/assets/asset_store_detail.hpp\"\n\n"
         "namespace kivo::web {\n\n"
         "std::span<const AssetSource> assetSources() {\n"
         "  static constexpr AssetSource kSources[] = {\n";
  for (const auto& e : entries)
    out << "    {\"" << e.key << "\"," << literal(e.payload) << ",\n        " << e.size << ", " << e.modtime
        << ", \"" << e.local << "\", " << (e.isDir ? "true" : "false") << "},\n";
  out << "  };\n  return kSources;\n}\n\n}  // namespace kivo::web\n";
  return out.str();
}

void writeAll(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// The file's path below the assets folder ("page/app.js"), or its base name when it lies elsewhere.
std::string assetName(const std::string& file, const std::string& localDir) {
  const std::string marker = "/" + localDir + "/";
  const size_t at = file.rfind(marker);
  if (at != std::string::npos) return file.substr(at + marker.size());
  return std::filesystem::path(file).filename().string();
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::cerr << "usage: kivo_embed_assets OUTPUT.cpp LOCAL_DIR MODTIME FILE...\n";
    return 2;
  }
  const std::string output = argv[1], localDir = argv[2];
  const std::int64_t modtime = std::stoll(argv[3]);
  std::vector<Entry> entries;
  for (int i = 4; i < argc; ++i) {
    const std::string name = assetName(argv[i], localDir);
    const std::string content = readAll(argv[i]);
    entries.push_back({"/" + name, base64Lines(gzip(content)), localDir + "/" + name,
                       static_cast<std::int64_t>(content.size()), modtime, false});
  }
  entries.push_back({"/", "", localDir, 0, 0, true});
  writeAll(output, render(entries));
  return 0;
} catch (const std::exception& e) {
  std::cerr << "kivo_embed_assets: " << e.what() << "\n";
  return 1;
}
