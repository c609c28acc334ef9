#include "app/task/adoption.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "app/task/cache_folder.hpp"
#include "app/task/cache_names.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/path.hpp"
#include "app/util/user_file.hpp"

namespace kivo::task {
namespace {

// The image as it was when the record's compression read it, by size and date.
bool unchangedSince(const std::string& file, const BackupRecord& record) {
  Result<util::FileIdentity> now = util::identityOf(file);
  return !now.err && now.out.size == record.originalSize &&
         util::nanoseconds(now.out.mtime) == record.originalMtimeNs;
}

// The newest record whose result the file (or, for an output folder, the result there) holds; a
// conversion's result is another file, which no include registers.
std::optional<Adoption> adoptionFor(const std::string& path, const std::string& backupFolder) {
  const std::string file = util::absolutePath(path);
  if (!Journal().mayHave(file)) return std::nullopt;
  for (BackupRecord& record : Journal().recordsFor(file)) {
    if (!record.result) continue;
    if (record.backup.empty()) {  // a result in an output folder, the image untouched
      // One that was not smaller stayed there without the image ever counting as compressed; one
      // of an earlier version of the image is no compression of this one (a new one may replace it).
      if (record.result->size >= record.originalSize || !unchangedSince(file, record)) continue;
      Adoption adoption{std::move(record), "", {}};
      if (holdsResult(adoption.record.output, *adoption.record.result, &adoption.result)) return adoption;
      continue;
    }
    if (!record.format.empty()) continue;
    Adoption adoption{std::move(record), "", {}};
    adoption.backupFile = util::joinPath(backupFolder, adoption.record.backup);
    struct stat st;
    if (::lstat(adoption.backupFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (holdsResult(util::followLinks(file), *adoption.record.result, &adoption.result)) return adoption;
  }
  return std::nullopt;
}

// Whether the first `scanned` entries of found (in byte order) hold path.
bool scannedAlready(const std::vector<util::FoundImage>& found, size_t scanned, const std::string& path) {
  const auto end = found.begin() + static_cast<std::ptrdiff_t>(scanned);
  const auto it =
      std::lower_bound(found.begin(), end, path,
                       [](const util::FoundImage& image, const std::string& p) { return image.first < p; });
  return it != end && it->first == path;
}

}  // namespace

void addConversions(const std::vector<std::string>& included, std::vector<util::FoundImage>& found,
                    std::map<std::string, Adoption>& adoptions) {
  if (!Journal().anyResults()) return;
  Result<std::string> folder = privateCacheFolder(kBackupFolder);
  if (folder.err) return;
  const size_t scanned = found.size();
  for (const std::string& root : included) {
    if (root.empty() || util::hasNulByte(root)) continue;
    for (BackupRecord& record : Journal().conversionsUnder(util::cleanPath(util::absolutePath(root)))) {
      // Made again: not ours. A symbolic link stays while its file is converted, leading nowhere.
      if (adoptions.count(record.path) != 0 || util::entryExists(util::linkTarget(record.path))) continue;
      Adoption adoption{std::move(record), "", {}};
      adoption.backupFile = util::joinPath(folder.out, adoption.record.backup);
      if (!util::entryExists(adoption.backupFile) ||
          !holdsResult(adoption.record.output, *adoption.record.result, &adoption.result))
        continue;
      // Such a link is found by the scan already.
      if (!scannedAlready(found, scanned, adoption.record.path))
        found.emplace_back(adoption.record.path, adoption.record.originalSize);
      adoptions.emplace(adoption.record.path, std::move(adoption));
    }
  }
  if (found.size() != scanned) std::sort(found.begin(), found.end());
}

std::map<std::string, Adoption> findAdoptions(const std::vector<util::FoundImage>& found) {
  std::map<std::string, Adoption> adoptions;
  if (!Journal().anyResults()) return adoptions;
  Result<std::string> folder = privateCacheFolder(kBackupFolder);
  if (folder.err) return adoptions;
  for (const util::FoundImage& image : found)
    if (std::optional<Adoption> adoption = adoptionFor(image.first, folder.out))
      adoptions.emplace(image.first, std::move(*adoption));
  return adoptions;
}

}  // namespace kivo::task
