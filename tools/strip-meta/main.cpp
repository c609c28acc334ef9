// strip-meta private|none FILE: removes metadata from a JPEG, PNG or WebP file in place, with
// exiv2; the pixels and the colour profile are left as they are. The file is read whole and
// edited in memory, so only a complete result is ever written back. Prints nothing on success; a
// failure prints one line on standard error and exits 1 (the server only hands it scratch files).
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "png.hpp"
#include "rules.hpp"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "strip-meta: %s\n", message.c_str());
  return 1;
}

std::string readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeWhole(const char* path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write");
}

void strip(const char* path, stripmeta::Choice choice) {
  const std::string file = readWhole(path);
  if (stripmeta::isPng(file)) return writeWhole(path, stripmeta::stripPng(file, choice));
  auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file.data()),
                                         static_cast<long>(file.size()));
  image->readMetadata();
  const auto records = [&image] {
    return image->exifData().count() + image->xmpData().count() + image->iptcData().count() +
           image->comment().size();
  };
  const size_t before = records();
  stripmeta::apply(*image, choice);
  // Nothing to remove: the file stays as it is (exiv2 would rewrite a plain WebP as an extended one).
  if (records() == before) return;
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.seek(0, Exiv2::BasicIo::beg);
  const Exiv2::DataBuf written = io.read(static_cast<long>(io.size()));
  writeWhole(path,
             std::string(reinterpret_cast<const char*>(written.pData_), static_cast<size_t>(written.size_)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: strip-meta private|none FILE");
  const std::string_view choiceName = argv[1];
  if (choiceName != "private" && choiceName != "none")
    return fail("unknown choice " + std::string(choiceName));
  const auto choice = choiceName == "private" ? stripmeta::Choice::Private : stripmeta::Choice::None;
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);  // its warnings are not failures
  try {
    strip(argv[2], choice);
  } catch (const std::exception& e) { return fail(std::string(argv[2]) + ": " + e.what()); }
  return 0;
}
