#pragma once

// The typefaces of the desktop window, compiled into the program from Debian's font packages
// (licences in src/fonts/licenses/). Each is a whole TrueType file in static storage; the bytes
// are the same in every build.

#include <span>
#include <string_view>

namespace tarn::fonts {

using Bytes = std::span<const unsigned char>;

Bytes RobotoRegular();
Bytes RobotoMedium();
Bytes RobotoBold();
Bytes JetBrainsMonoRegular();
Bytes JetBrainsMonoMedium();
Bytes DejaVuSans();  // wide Unicode coverage, for merging in glyphs the others lack

struct Face {
  std::string_view name;  // the file's name without extension, e.g. "Roboto-Regular"
  Bytes data;
};
// Every face above, in the order declared.
std::span<const Face> AllFaces();

}  // namespace tarn::fonts
