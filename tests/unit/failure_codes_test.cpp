// The code a client gets for each way a job can fail or a restore be refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/task/errors.hpp"
#include "app/task/failure_codes.hpp"
#include "app/task/recipe_choice.hpp"

namespace kivo::task {
namespace {

// Two ways of recognising an error are pinned here. The shared error objects are matched by
// identity, while errors built on the spot with Error::New are told apart by their text, so
// rewording such a message where it is made can cost it its code.
TEST(FailureCodes, EveryKnownFailureHasItsCodeAndAnythingElseIsFailed) {
  struct Case {
    Error err;
    std::string code;
  };
  // Messages that begin alike need not share a code: after "tool stopped: " the reason decides, so
  // "cancelled" gives cancelled while either limit gives tool_limit. Both kinds of error can lead
  // to one code, as ErrImageChanged and the text about a kept backup do with changed. A fork/exec
  // message counts as tool_failed, but a similar system message from utimes ends up as plain
  // failed.
  const std::vector<Case> cases{
      {ErrorCompressLarger, "not_smaller"},
      {errorAlreadyCompressed, "already_compressed"},
      {errorFormatNotSupported, "not_supported"},
      {ErrImageMissing, "missing"},
      {ErrReadOnly, "read_only"},
      {ErrImageChanged, "changed"},
      {ErrImageRemoved, "removed"},
      {ErrOutputFolderMissing, "output_folder"},
      {ErrJobCancelled, "cancelled"},
      {ErrLossyWebpNotLossless, "invalid_option"},
      {ErrUnknownMetadata, "invalid_option"},
      {errorNoBackup, "no_backup"},
      {Error::New("tool stopped: server stopping"), "interrupted"},
      {Error::New("tool stopped: cancelled"), "cancelled"},
      {Error::New("tool stopped: memory limit"), "tool_limit"},
      {Error::New("tool stopped: time limit"), "tool_limit"},
      {Error::New("output /o/a.png already exists"), "output_exists"},
      {Error::New("output /p/a.png is the image itself"), "same_file"},
      {Error::New("same file as image 3, compressed under that name"), "same_file"},
      {Error::New("/p/fifo.png is not a regular file"), "not_regular"},
      {Error::New("the tool's result is 2x2 pixels, the image 4x4"), "invalid_result"},
      {Error::New("/p/a.png changed since it was compressed; its backup is kept"), "changed"},
      {Error::New("exit status 3|broken input"), "tool_failed"},
      {Error::New("signal: killed"), "tool_failed"},
      {Error::New("fork/exec /t/cjpeg-mod: No such file or directory"), "tool_failed"},
      {Error::New("utimes /p/a.png: Operation not permitted"), "failed"},
      // Made anew, a known text is not the fixed error: only its identity counts.
      {Error::New("the file no longer exists"), "failed"},
  };
  // Several rows expect the same code, so the message is printed to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(failureCode(c.err), c.code) << c.err.message();
}

}  // namespace
}  // namespace kivo::task
