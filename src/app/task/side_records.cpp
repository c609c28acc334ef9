/*
 * Turns a BackupRecord into a small text file and back, and manages those files in the records
 * folder of the cache. Writing goes through encode and a scratch file that is renamed to the
 * backup's name; reading walks the folder and passes each file's text to decode. The file name is
 * the key that ties a record to its backup, so renaming and removing work on names alone and never
 * open the text. Writing and renaming ask privateCacheFolder for the folder and report its error,
 * while removing, checking and reading go through existingCacheFolder and treat an absent folder
 * as having no records.
 */
#include "app/task/side_records.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <memory>

#include "app/task/cache_folder.hpp"
#include "app/util/file_io.hpp"
#include "app/util/folder_handle.hpp"
#include "app/util/log.hpp"
#include "app/util/path.hpp"
#include "app/util/temp_file.hpp"

namespace kivo::task {
namespace {

// One "key value" line per field; a value keeps every byte but "%", CR and LF, which are escaped.
std::string escape(std::string_view value) {
  // "%" is escaped too, so a value that already holds "%0A" comes back unchanged: it is written as
  // "%250A", and only the "%25" in it is decoded.
  std::string out;
  for (char c : value) {
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else if (c == '\r') out += "%0D";
    else out += c;
  }
  return out;
}

std::string unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A code needs two characters after the "%": "%0A" has them (0 + 2 < 3), while a value ending
    // in "%0" keeps those bytes as they are.
    if (value[i] == '%' && i + 2 < value.size()) {
      std::string_view code = value.substr(i + 1, 2);
      out += code == "25" ? '%' : code == "0A" ? '\n' : '\r';
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

std::string encode(const BackupRecord& r) {
  std::string text = "kivo-backup-record 1\n";
  auto field = [&text](std::string_view key, std::string_view value) {
    text += key;
    text += ' ';
    text += escape(value);
    text += '\n';
  };
  field("path", r.path);
  field("backup", r.backup);
  field("original_size", std::to_string(r.originalSize));
  field("original_mtime_ns", std::to_string(r.originalMtimeNs));
  // Written in decimal, so mode 0644 appears as 420; number() reads it back the same way.
  field("original_mode", std::to_string(r.originalMode));
  field("original_sha256", r.originalSha256);
  field("format", r.format);
  field("output", r.output);
  // Without a result the three lines are left out altogether, and decode then leaves the result
  // unset.
  if (r.result) {
    field("result_size", std::to_string(r.result->size));
    field("result_mtime_ns", std::to_string(r.result->mtimeNs));
    field("result_sha256", r.result->sha256);
  }
  field("compressed_at", std::to_string(r.compressedAt));
  return text;
}

// True only when the field is there and its whole text is one number that fits: an empty value,
// "12x" or an overflow gives false.
bool number(const std::map<std::string, std::string>& fields, const std::string& key, int64_t& out) {
  auto it = fields.find(key);
  if (it == fields.end()) return false;
  const std::string& text = it->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Result<BackupRecord> decode(std::string_view text) {
  const Error bad = Error::New("not a backup record");
  if (!text.starts_with("kivo-backup-record 1\n")) return {{}, bad};
  std::map<std::string, std::string> fields;
  // Starts just past the header line, at offset 21. A key given twice keeps its last value.
  for (size_t at = text.find('\n') + 1; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return {{}, bad};  // cut short
    std::string_view line = text.substr(at, end - at);
    // Only the first space separates, so a path may contain spaces, and "format " gives an empty
    // value.
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return {{}, bad};
    fields[std::string(line.substr(0, space))] = unescape(line.substr(space + 1));
    at = end + 1;
  }
  BackupRecord r;
  int64_t mode = 0;
  // Without these fields a record is refused. The modification time is optional and keeps its
  // default when it can't be read.
  if (!number(fields, "original_size", r.originalSize) || !number(fields, "original_mode", mode) ||
      !number(fields, "compressed_at", r.compressedAt) || fields["path"].empty() || fields["backup"].empty())
    return {{}, bad};
  (void)number(fields, "original_mtime_ns", r.originalMtimeNs);
  r.originalMode = static_cast<mode_t>(mode);
  r.path = fields["path"];
  r.backup = fields["backup"];
  r.originalSha256 = fields["original_sha256"];
  r.format = fields["format"];
  r.output = fields["output"];
  ResultMark mark;
  // A result counts only when size, time and hash are all there; a partial one is dropped and the
  // rest of the record still serves.
  if (number(fields, "result_size", mark.size) && number(fields, "result_mtime_ns", mark.mtimeNs) &&
      !fields["result_sha256"].empty()) {
    mark.sha256 = fields["result_sha256"];
    r.result = mark;
  }
  return {r, {}};
}

}  // namespace

Error writeSideRecord(const BackupRecord& record) {
  Result<std::string> folder = privateCacheFolder(kRecordFolder);
  if (folder.err) return folder.err;
  Result<util::TempFile> tmp = util::TempFile::createIn(folder.out);
  if (tmp.err) return tmp.err;
  if (Error err = util::writeFile(tmp.out.path(), encode(record), 0600)) return err;
  // The scratch file is made in the same folder, so the record gets its final name by a rename and
  // a reader never meets a half-written one under it.
  return tmp.out.commitTo(util::joinPath(folder.out, record.backup));
}

Error renameSideRecord(const std::string& from, const std::string& to) {
  Result<std::string> folder = privateCacheFolder(kRecordFolder);
  if (folder.err) return folder.err;
  const std::string source = util::joinPath(folder.out, from);
  // A backup without a side record is no error: there is nothing to move.
  if (::rename(source.c_str(), util::joinPath(folder.out, to).c_str()) != 0 && errno != ENOENT)
    return SysError("rename", source, errno);
  return util::syncPath(folder.out);
}

void removeSideRecord(const std::string& backup) {
  if (const std::string folder = existingCacheFolder(kRecordFolder); !folder.empty())
    ::unlink(util::joinPath(folder, backup).c_str());
}

// Tells only that an entry has the name, not that decode would accept it.
bool hasSideRecord(const std::string& backup) {
  const std::string folder = existingCacheFolder(kRecordFolder);
  struct stat st;
  return !folder.empty() && ::lstat(util::joinPath(folder, backup).c_str(), &st) == 0;
}

std::string existingCacheFolder(std::string_view sub) {
  Result<std::string> root = privateCacheFolder("");
  if (root.err) return {};
  struct stat st;
  // Looked up before privateCacheFolder is asked for the sub-folder, so an absent one is answered
  // here with "".
  if (::lstat(util::joinPath(root.out, sub).c_str(), &st) != 0) return {};
  Result<std::string> folder = privateCacheFolder(sub);
  return folder.err ? std::string() : folder.out;
}

std::vector<BackupRecord> readSideRecords() {
  std::vector<BackupRecord> records;
  const std::string folder = existingCacheFolder(kRecordFolder);
  if (folder.empty()) return records;
  util::FolderHandle dir(::opendir(folder.c_str()));
  if (!dir) return records;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.starts_with(".")) continue;  // the folder itself, its parent, scratch files
    const std::string file = util::joinPath(folder, name);
    Result<std::string> text = util::readFile(file);
    Result<BackupRecord> record = text.err ? Result<BackupRecord>{{}, text.err} : decode(text.out);
    if (record.err) {
      log::warn("[task] backup record {} cannot be read ({}); it is kept", file, record.err);
      continue;
    }
    // After a rename from "a" to "b" the text inside still says "a", so the file's name overrides
    // it.
    record.out.backup = name;  // a record follows its backup when that is moved aside
    records.push_back(std::move(record.out));
  }
  return records;
}

}  // namespace kivo::task
