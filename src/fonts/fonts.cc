/*
 * Wraps byte arrays generated at build time in spans, one accessor per typeface, and lists them by
 * file name without copying the bytes.
 */
#include "fonts/fonts.h"

#include <array>
#include <cstddef>

// Defined in the sources generated at build time (embed.cmake).
#define TARN_FONT(name)                   \
  namespace tarn::fonts::internal {       \
  extern const unsigned char k##name[];   \
  extern const std::size_t k##name##Size; \
  }                                       \
  tarn::fonts::Bytes tarn::fonts::name() { return {internal::k##name, internal::k##name##Size}; }

// Each use declares an array and its size, here kRobotoRegular and kRobotoRegularSize; the
// generated sources must define exactly these names or linking fails.
TARN_FONT(RobotoRegular)
TARN_FONT(RobotoMedium)
TARN_FONT(RobotoBold)
TARN_FONT(JetBrainsMonoRegular)
TARN_FONT(JetBrainsMonoMedium)
TARN_FONT(DejaVuSans)

#undef TARN_FONT

namespace tarn::fonts {

// The table is built on the first call and is static, so the returned span stays valid.
std::span<const Face> AllFaces() {
  static const std::array<Face, 6> faces = {{
      {"Roboto-Regular", RobotoRegular()},
      {"Roboto-Medium", RobotoMedium()},
      {"Roboto-Bold", RobotoBold()},
      {"JetBrainsMono-Regular", JetBrainsMonoRegular()},
      {"JetBrainsMono-Medium", JetBrainsMonoMedium()},
      {"DejaVuSans", DejaVuSans()},
  }};
  return faces;
}

}  // namespace tarn::fonts
