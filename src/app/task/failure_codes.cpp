#include "app/task/failure_codes.hpp"

#include <array>
#include <string_view>

#include "app/task/errors.hpp"
#include "app/task/recipe_choice.hpp"

namespace kivo::task {
namespace {

struct ByIdentity {
  const Error* error;
  std::string_view code;
};

// Errors made from a path or a tool's words are known by the fixed part of their text, which is
// written in one place each (task_image.cpp, process.cpp, result_check.cpp, user_file.cpp).
struct ByText {
  enum class Where { Starts, Contains, Ends } where;
  std::string_view text;
  std::string_view code;
};

bool matches(std::string_view message, const ByText& rule) {
  switch (rule.where) {
    case ByText::Where::Starts: return message.starts_with(rule.text);
    case ByText::Where::Contains: return message.find(rule.text) != std::string_view::npos;
    case ByText::Where::Ends: return message.ends_with(rule.text);
  }
  return false;
}

}  // namespace

std::string_view failureCode(const Error& err) {
  const std::array<ByIdentity, 14> kFixed{{
      {&ErrJobCancelled, "cancelled"},
      {&ErrorCompressLarger, "not_smaller"},
      {&errorAlreadyCompressed, "already_compressed"},
      {&errorFormatNotSupported, "not_supported"},
      {&ErrImageMissing, "missing"},
      {&ErrReadOnly, "read_only"},
      {&ErrImageChanged, "changed"},
      {&ErrImageRemoved, "removed"},
      {&ErrOutputFolderMissing, "output_folder"},
      {&ErrNulInOutputDir, "invalid_option"},
      {&ErrLossyWebpNotLossless, "invalid_option"},
      {&ErrUnknownMetadata, "invalid_option"},
      {&errorNoBackup, "no_backup"},
      {&errorNotCompressed, "not_compressed"},
  }};
  for (const ByIdentity& fixed : kFixed)
    if (err == *fixed.error) return fixed.code;
  using W = ByText::Where;
  static constexpr std::array<ByText, 14> kTexts{{
      {W::Starts, "tool stopped: server stopping", "interrupted"},
      {W::Starts, "tool stopped: cancelled", "cancelled"},
      {W::Starts, "tool stopped: ", "tool_limit"},
      {W::Starts, "output ", "output_exists"},  // "output X already exists" / "output X is the image itself"
      {W::Starts, "same file as image ", "same_file"},
      {W::Ends, " is not a regular file", "not_regular"},
      {W::Starts, "unsupported format for webp", "not_supported"},
      {W::Starts, "the tool's result", "invalid_result"},
      {W::Starts, "the result's pixels differ", "invalid_result"},
      {W::Contains, " changed since ", "changed"},
      {W::Contains, " exists again", "changed"},
      {W::Starts, "exit status ", "tool_failed"},
      {W::Starts, "signal: ", "tool_failed"},
      {W::Starts, "fork/exec ", "tool_failed"},
  }};
  const std::string_view message = err.message();
  // "output X is the image itself" names the same file under two names.
  if (message.starts_with("output ") && message.ends_with(" is the image itself")) return "same_file";
  for (const ByText& rule : kTexts)
    if (matches(message, rule)) return rule.code;
  return "failed";
}

}  // namespace kivo::task
