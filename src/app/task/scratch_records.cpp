#include "app/task/scratch_records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "app/task/cache_folder.hpp"
#include "app/task/cache_names.hpp"
#include "app/task/side_records.hpp"
#include "app/util/file_io.hpp"
#include "app/util/folder_handle.hpp"
#include "app/util/path.hpp"
#include "app/util/temp_file.hpp"
#include "app/util/unique_fd.hpp"

namespace kivo::task {
namespace {

constexpr std::string_view kHeader = "kivo-scratch-record 1\n";

// One record per name, under the SHA-256 of the name: any path fits in a file name that way.
std::string recordFile(const std::string& folder, const std::string& path) {
  return util::joinPath(folder, sha256Hex(path));
}

// The name a record holds; "" when it was cut short or is no record of ours. The closing line
// break proves it whole.
std::string nameIn(std::string_view text) {
  if (!text.starts_with(kHeader) || !text.ends_with('\n')) return {};
  std::string_view path = text.substr(kHeader.size(), text.size() - kHeader.size() - 1);
  if (path.find('\n') != std::string_view::npos || !path.starts_with('/')) return {};
  return std::string(path);
}

// The paths of every record on file, read before any of them is touched.
std::vector<std::string> recordFiles() {
  std::vector<std::string> files;
  const std::string folder = existingCacheFolder(kScratchRecordFolder);
  if (folder.empty()) return files;
  util::FolderHandle dir(::opendir(folder.c_str()));
  if (!dir) return files;
  while (const dirent* entry = ::readdir(dir.get()))
    if (entry->d_name[0] != '.') files.push_back(util::joinPath(folder, entry->d_name));
  return files;
}

}  // namespace

Error recordScratch(const std::string& path) {
  Result<std::string> folder = privateCacheFolder(kScratchRecordFolder);
  if (folder.err) return folder.err;
  const std::string file = recordFile(folder.out, path);
  util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return SysError("create", file, errno);
  const std::string text = std::string(kHeader) + path + "\n";
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return SysError("write", file, errno);
  return {};
}

void forgetScratchRecord(const std::string& path) {
  if (const std::string folder = existingCacheFolder(kScratchRecordFolder); !folder.empty())
    ::unlink(recordFile(folder, path).c_str());
}

std::vector<std::string> recordedScratch() {
  std::vector<std::string> names;
  for (const std::string& file : recordFiles()) {
    Result<std::string> text = util::readFile(file);
    // Only a name the server gives its scratch files is ever acted on.
    if (std::string name = text.err ? std::string() : nameIn(text.out);
        !name.empty() && util::isScratchName(util::baseName(name)))
      names.push_back(std::move(name));
  }
  return names;
}

void clearScratchRecords() {
  for (const std::string& file : recordFiles()) ::unlink(file.c_str());
}

}  // namespace kivo::task
