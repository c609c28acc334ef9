/*
 * Rounds the buffer inwards to page boundaries and has madvise populate the pages between,
 * ignoring the result.
 */
#include "app/util/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace kivo::util {

void prefaultForWrite(void* data, size_t size) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, data at 5000 and size 10000 give begin 8192 and end 12288: one page.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes the page address as a pointer
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace kivo::util
