#include "app/web/http/deadline_reader.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace kivo::web {

bool DeadlineReader::waitReadable() const {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{socket_.native_handle(), POLLIN, 0};
    int n = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return true;                    // bytes, the peer's end or an error: the read tells which
    if (n < 0 && errno != EINTR) return true;  // let the read report the failure
  }
}

}  // namespace kivo::web
