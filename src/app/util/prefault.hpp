// Bulk page faulting of a fresh buffer that is about to be written whole.
#pragma once

#include <cstddef>

namespace kivo::util {

// Asks the kernel to back the whole pages inside [data, data + size) at once. The first write to
// each page of a fresh buffer otherwise faults separately, which costs microseconds a page under
// virtualisation: a listing of megabytes would spend much of its time there. Does nothing where the
// kernel cannot (before Linux 5.14).
void prefaultForWrite(void* data, size_t size);

}  // namespace kivo::util
