// One compression of one image, from the moment its file is opened to its outcome. It owns what
// the compression takes for its run: the image's claim on its file, the scratch names on record
// with the scratch file they name, and a backup made afresh for it. Whatever the way out (a
// refusal, a tool's failure, a cancel, a result that is not smaller, an exception), what stays is
// decided in one place, TaskImage::endJob: the claim goes back to the image only with a file to
// guard (the result, or a backup kept for the next attempt); a fresh backup of an image left as it
// was goes; then the scratch file goes, and after it its names leave the record. A removal that
// comes while the job runs waits for it (TaskImage::dropCacheFiles), and so finds only what stayed.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

#include "app/task/backup_journal.hpp"
#include "app/task/errors.hpp"
#include "app/task/file_claims.hpp"
#include "app/task/task_image.hpp"
#include "app/util/replace_file.hpp"
#include "app/util/temp_file.hpp"
#include "app/util/user_file.hpp"

namespace kivo::task {

// Somebody else's file at the destination: never ours to replace or delete.
inline Error outputExists(const std::string& output) { return Errorf("output {} already exists", output); }

struct TaskImage::Job {
  Job(TaskImage& image, std::string source, util::OpenedFile file)
      : image(image), source(std::move(source)), file(std::move(file)) {}
  // A job left before its end (an exception) ends as a failure all the same.
  ~Job() {
    if (began && !ended) image.endJob(*this, {ErrJobUnfinished, touched});
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  TaskImage& image;
  // What is read, and where the result goes.
  std::string source;             // the image's file, links followed
  util::OpenedFile file;          // source, open since the start
  std::string output;             // OutputPath()
  std::string dest;               // output made absolute, links followed
  util::Destination destination;  // what may stand at dest when the result takes its place
  bool replacing = false;
  CompressRecipe recipe;
  std::array<timespec, 2> dates{};  // the source's access and modification times before it was read
  int64_t formerOutput = 0;         // the record of a result an earlier run wrote at dest, replaced now

  // What the job holds while it runs, in the order it goes: the scratch file before its names.
  bool began = false;  // the claim is the job's: from here on the job ends through endJob
  bool ended = false;
  bool freshBackup = false;  // the backup was made for this job (not kept from an earlier failure)
  bool touched = false;      // the result began to take dest's place
  FileClaim claim;           // the image's claim, for the run
  ScratchRows scratch;       // every scratch name, on record before its file exists
  util::TempFile result;     // where the tools write; its private folder goes with it
};

}  // namespace kivo::task
