// Pieces of the spool exposed to its tests: the cursor file's encoding and the line counter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "telemetry/spool.h"

namespace tarn::telemetry {

// Decodes the cursor file's text. A syntax error gives the empty cursor; a member of the wrong
// type is left at its zero value while the others are taken; a negative offset reads as 0.
SpoolCursor DecodeSpoolCursor(std::string_view text);
// Compact JSON with the members "segment", "offset" and "dropped", in that order.
std::string EncodeSpoolCursor(const SpoolCursor& c);

// Counts the lines of the file at `path` from `offset`: every line feed ends a line (empty lines
// count) and a final non-empty line without one counts too; counting stops at the first line
// longer than 16 MiB. 0 when the file cannot be opened or read at `offset`.
int64_t countLines(const std::string& path, int64_t offset);

// True for "seg-" + anything + ".ndjson".
bool IsSegmentName(std::string_view name);

}  // namespace tarn::telemetry
