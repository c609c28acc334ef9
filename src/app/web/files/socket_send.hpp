// Blocking writes of an answer on a connected socket: text, and slices of a file copied by the
// kernel (sendfile), so a large file never passes through our memory.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::web {

// Sends all of bytes; more: further data follows at once, so the kernel may hold the bytes back
// to fill a packet. False when the connection failed.
bool sendText(int socket, std::string_view bytes, bool more);

// Sends length bytes of file from offset. False when the connection failed or the file ended
// early (it shrank while being served).
bool sendFileSlice(int socket, int file, std::int64_t offset, std::int64_t length);

}  // namespace kivo::web
