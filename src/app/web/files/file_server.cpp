#include "app/web/files/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "app/util/unique_fd.hpp"
#include "app/web/files/byte_ranges.hpp"
#include "app/web/files/http_date.hpp"
#include "app/web/files/media_type.hpp"
#include "app/web/files/preconditions.hpp"
#include "app/web/files/socket_send.hpp"
#include "app/web/http/header_text.hpp"

namespace kivo::web {
namespace {

using Headers = std::vector<std::pair<std::string_view, std::string>>;

struct OpenFile {
  util::UniqueFd fd;
  struct stat info {};
};

// The errno of the failure, or 0 with file filled in. A FIFO must not block the open while it
// waits for a writer, hence O_NONBLOCK, which regular files ignore; anything but a regular file
// (a folder, a FIFO, a device) is refused rather than read.
int openRegularFile(const std::string& path, OpenFile& file) {
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.fd) return errno;
  if (::fstat(file.fd.get(), &file.info) != 0) return errno;
  if (S_ISDIR(file.info.st_mode)) return EISDIR;
  if (!S_ISREG(file.info.st_mode)) return ENODEV;
  return 0;
}

void plainError(Context& ctx, http::status status, std::string body) {
  ctx.text(status, "text/plain; charset=utf-8", std::move(body));
  ctx.response.set("X-Content-Type-Options", "nosniff");
}

void answerOpenFailure(Context& ctx, int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:  // a folder on the way has become a file: the file is gone all the same
    case EISDIR:   // the file has become a folder, a FIFO, a socket or a device: there is no
    case ENODEV:   // file to serve any more, as when it was deleted
    case ENXIO: return plainError(ctx, http::status::not_found, "404 page not found\n");
    case EACCES:
    case EPERM: return plainError(ctx, http::status::forbidden, "403 Forbidden\n");
    default: return plainError(ctx, http::status::internal_server_error, "500 Internal Server Error\n");
  }
}

// A time of 0 is what tools write when they do not know the time; such a file has no date to
// offer or to compare, and neither has one whose time no HTTP date can write.
std::optional<std::int64_t> lastModified(const struct stat& info) {
  if (info.st_mtim.tv_sec == 0 || !httpDateCanHold(info.st_mtim.tv_sec)) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

std::string contentType(const std::string& path, int fd) {
  std::string type = contentTypeOfName(path);
  if (!type.empty()) return type;
  std::array<char, kSniffLength> head;
  ssize_t n;
  do n = ::pread(fd, head.data(), head.size(), 0);
  while (n < 0 && errno == EINTR);
  return contentTypeOfBytes(std::string_view(head.data(), n > 0 ? static_cast<size_t>(n) : 0));
}

// One stretch of the body: text first, then a slice of the file.
struct Piece {
  std::string text;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// Everything of an answer with a body except the connection header.
struct FileAnswer {
  http::status status = http::status::ok;
  Headers headers;
  std::vector<Piece> body;

  std::int64_t contentLength() const {
    std::int64_t n = 0;
    for (const Piece& p : body) n += static_cast<std::int64_t>(p.text.size()) + p.length;
    return n;
  }
};

std::string randomBoundary() {
  std::array<unsigned char, 30> bytes;
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) throw std::runtime_error("no random bytes for a boundary");
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

FileAnswer wholeFile(std::string type, std::int64_t size) {
  return {http::status::ok, {{"Content-Type", std::move(type)}}, {{"", 0, size}}};
}

FileAnswer onePart(std::string type, const ByteRange& range, std::int64_t size) {
  return {http::status::partial_content,
          {{"Content-Range", range.contentRange(size)}, {"Content-Type", std::move(type)}},
          {{"", range.start, range.length}}};
}

FileAnswer multipart(const std::string& type, const std::vector<ByteRange>& ranges, std::int64_t size) {
  std::string boundary = randomBoundary();
  FileAnswer answer{
      http::status::partial_content, {{"Content-Type", "multipart/byteranges; boundary=" + boundary}}, {}};
  for (const ByteRange& r : ranges) {
    std::string head = fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                   answer.body.empty() ? "" : "\r\n", boundary, r.contentRange(size), type);
    answer.body.push_back({std::move(head), r.start, r.length});
  }
  answer.body.push_back({fmt::format("\r\n--{}--\r\n", boundary), 0, 0});
  return answer;
}

std::string headText(const FileAnswer& answer, const Headers& common, const Request& request,
                     bool keepAlive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", static_cast<int>(answer.status),
                                 http::obsolete_reason(answer.status));
  for (const auto* list : {&common, &answer.headers})
    for (const auto& [name, value] : *list) head += fmt::format("{}: {}\r\n", name, value);
  head += fmt::format("Content-Length: {}\r\n", answer.contentLength());
  if (!keepAlive) head += "Connection: close\r\n";
  else if (request.version() < 11) head += "Connection: keep-alive\r\n";
  return head + "\r\n";
}

// Writes the answer on the connection; a connection that failed midway is closed afterwards.
// Every write but the last says more follows, so the head and small parts share packets.
void writeAnswer(Context& ctx, const FileAnswer& answer, int fd, const Headers& common) {
  int socket = ctx.socket.native_handle();
  bool keepAlive = ctx.request.keep_alive();
  bool ok = sendText(socket, headText(answer, common, ctx.request, keepAlive), answer.contentLength() > 0);
  for (size_t i = 0; ok && i < answer.body.size(); ++i) {
    const Piece& piece = answer.body[i];
    bool last = i + 1 == answer.body.size();
    ok = sendText(socket, piece.text, piece.length > 0 || !last) &&
         sendFileSlice(socket, fd, piece.offset, piece.length);
  }
  ctx.wroteItself(static_cast<int>(answer.status), keepAlive && ok);
}

// The answer for a file that opened: the conditions first, then what part of it to send.
void answerWithFile(Context& ctx, const std::string& path, const OpenFile& file) {
  std::optional<std::int64_t> modified = lastModified(file.info);
  Headers common{{"Accept-Ranges", "bytes"}};
  // What the engine decided for every answer (a page of an allowed origin may read it).
  for (std::string_view field : {"Access-Control-Allow-Origin", "Vary", "Cross-Origin-Resource-Policy"})
    if (auto it = ctx.response.find(field); it != ctx.response.end())
      common.emplace_back(field, std::string(it->value()));
  if (modified) {
    common.emplace_back("Last-Modified", formatHttpDate(*modified));
    ctx.response.set(http::field::last_modified, common.back().second);  // for 304, 412 and 416
  }
  switch (evaluatePreconditions(ctx.request, modified)) {
    case Precondition::NotModified: return ctx.empty(http::status::not_modified);
    case Precondition::Failed: return ctx.empty(http::status::precondition_failed);
    case Precondition::Proceed: break;
  }
  std::string type = contentType(path, file.fd.get());
  std::int64_t size = file.info.st_size;
  RangeSelection ranges;
  if (ifRangeHolds(ctx.request, modified)) ranges = selectRanges(headerValue(ctx.request, "Range"), size);
  switch (ranges.kind) {
    case RangeSelection::Kind::Unsatisfiable:
      plainError(ctx, http::status::range_not_satisfiable, "416 Requested Range Not Satisfiable\n");
      ctx.response.set(http::field::content_range, fmt::format("bytes */{}", size));
      return;
    case RangeSelection::Kind::Whole:
      return writeAnswer(ctx, wholeFile(std::move(type), size), file.fd.get(), common);
    case RangeSelection::Kind::Parts:
      if (ranges.parts.size() == 1)
        return writeAnswer(ctx, onePart(std::move(type), ranges.parts[0], size), file.fd.get(), common);
      return writeAnswer(ctx, multipart(type, ranges.parts, size), file.fd.get(), common);
  }
}

}  // namespace

void serveFile(Context& ctx, const std::string& path) {
  OpenFile file;
  if (int errnum = openRegularFile(path, file)) return answerOpenFailure(ctx, errnum);
  answerWithFile(ctx, path, file);
}

}  // namespace kivo::web
