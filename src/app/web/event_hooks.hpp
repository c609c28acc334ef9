// The task manager's hooks, turned into events on the channel.
#pragma once

namespace kivo::web {

// Replaces the do-nothing hooks of task::Manager with broadcasts of COMPRESS_START,
// COMPRESS_SUCCESS, COMPRESS_FAILED (with a "reason") and COMPRESS_WITHDRAWN.
void installEventHooks();

}  // namespace kivo::web
