# cmake -DIN=<file> -DOUT=<file.cc> -DNAME=<identifier> -P embed.cmake
# Writes a C++ source defining tarn::fonts::internal::<NAME> (the bytes of IN, as string literals
# of 32 escaped bytes a line, which compilers read far faster than a list of numbers) and
# <NAME>Size. The output depends on the input bytes alone.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REPEAT "[0-9a-f][0-9a-f]" 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
string(REGEX REPLACE "\n$" "" hex "${hex}")
string(REPLACE "\n" "\"\n    \"" hex "${hex}")
get_filename_component(base "${IN}" NAME)
file(CONFIGURE OUTPUT "${OUT}" @ONLY CONTENT [[
// Generated at build time from @base@; do not edit.
#include <cstddef>

namespace tarn::fonts::internal {

extern const unsigned char @NAME@[];
extern const std::size_t @NAME@Size;
// The literal's closing NUL is one byte past the data.
alignas(16) const unsigned char @NAME@[@size@ + 1] =
    "@hex@";
const std::size_t @NAME@Size = @size@;

}  // namespace tarn::fonts::internal
]])
