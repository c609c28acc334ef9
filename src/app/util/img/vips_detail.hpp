// Owning handles for libvips objects and its error buffer, shared by the files of this folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <vips/vips.h>

#include "app/util/error.hpp"
#include "app/util/util.hpp"

namespace kivo::img {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};

// libvips keeps one error buffer for the whole process; take what is there and empty it, so that
// the next failure on this or another thread starts clean.
inline Error vipsError(std::string_view fallback) {
  std::unique_ptr<char, GFree> text(vips_error_buffer_copy());
  std::string_view message =
      util::withoutTrailingSpace(text ? std::string_view(text.get()) : std::string_view());
  if (message.empty()) message = fallback;
  return Error::New(std::string(message));
}

}  // namespace kivo::img
