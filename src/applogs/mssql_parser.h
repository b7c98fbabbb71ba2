// The SQL Server ERRORLOG parser ("tarn.mssql.errorlog"). The file is UTF-16LE; the tailer cuts
// it at 0x0A bytes, so each piece after the first starts with the NUL that completed the previous
// line feed. Stateless and thread-safe. The zone must outlive the parser.
#pragma once

#include <memory>
#include <string>

#include "applogs/parser.h"
#include "platform/local_time.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tarn::applogs {

// One line piece as UTF-8: bytes without any NUL are returned unchanged (not UTF-16); otherwise
// a byte-order mark or the leading NUL is dropped, an odd last byte dropped, the rest decoded as
// UTF-16LE (unpaired surrogates become U+FFFD) and trailing CR, LF and NUL removed.
std::string decodeUTF16(std::string_view bytes);

class MSSQLErrorlogParser final : public Parser {
 public:
  explicit MSSQLErrorlogParser(const platform::LocalZone& zone = platform::SystemZone());
  ~MSSQLErrorlogParser() override;
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;

 private:
  const platform::LocalZone& zone_;
  std::unique_ptr<re2::RE2> line_, error_, client_;
};

}  // namespace tarn::applogs
