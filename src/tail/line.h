// One complete line handed out by a Tailer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::tail {

// The views point into storage the Tailer owns for the lines of one Read: they stay valid until
// the next Read of the same Tailer (or its destruction). A parser that keeps a line past its
// Parse call copies what it needs.
struct Line {
  std::string_view Path;    // the file's path exactly as the glob expansion produced it
  std::string_view Text;    // the line's bytes without its terminator, at most 262144 bytes
  std::string_view FileID;  // the incarnation of the file the line was read from
  int64_t Offset = 0;       // byte offset of the line's first byte within that file

  // FileID ":" Offset: unique per line of one file incarnation and stable across re-reads.
  std::string Key() const {
    std::string k;
    k.reserve(FileID.size() + 21);
    k.append(FileID);
    k.push_back(':');
    k.append(std::to_string(Offset));
    return k;
  }
};

}  // namespace tarn::tail
