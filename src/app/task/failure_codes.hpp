// The machine-readable codes of why a job failed or a restore was refused, so that a client never
// parses the reason, whose wording is for people and may change. docs/events.md has the table.
#pragma once

#include <string_view>

#include "app/util/error.hpp"

namespace kivo::task {

// One of: not_smaller, already_compressed, not_supported, missing, not_regular, read_only,
// changed, same_file, output_exists, output_folder, invalid_option, invalid_result, tool_limit,
// tool_failed, interrupted, cancelled, removed, no_backup, failed (anything else).
std::string_view failureCode(const Error& err);

}  // namespace kivo::task
