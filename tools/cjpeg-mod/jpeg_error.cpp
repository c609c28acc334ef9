#include "jpeg_error.hpp"

namespace cjpegmod {
inline namespace CJPEGMOD_LIBRARY {
namespace {

JpegErrorTrap& trapOf(j_common_ptr info) {
  // The manager is the trap's first member, so the two share their address.
  return *reinterpret_cast<JpegErrorTrap*>(info->err);
}

[[noreturn]] void onError(j_common_ptr info) {
  JpegErrorTrap& trap = trapOf(info);
  (*info->err->format_message)(info, trap.message);
  std::longjmp(trap.jump, 1);
}

void onMessage(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace output
  JpegErrorTrap& trap = trapOf(info);
  if (trap.warnings++ == 0) (*info->err->format_message)(info, trap.firstWarning);
}

}  // namespace

jpeg_error_mgr* installTrap(JpegErrorTrap& trap) {
  jpeg_error_mgr* manager = jpeg_std_error(&trap.manager);
  manager->error_exit = onError;
  manager->emit_message = onMessage;
  return manager;
}

}  // namespace CJPEGMOD_LIBRARY
}  // namespace cjpegmod
