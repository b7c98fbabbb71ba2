#include "applogs/discovery.h"
#include "applogs/generic_parsers.h"
#include "applogs/mongo_parsers.h"
#include "applogs/mssql_parser.h"
#include "applogs/multiline.h"
#include "applogs/mysql_parsers.h"
#include "applogs/postgres_parsers.h"
#include "applogs/web_parsers.h"

namespace tarn::applogs {
namespace {

// The access-log parser as the collector sees it: a parser whose counters feed Health.
class CountedAccessParser final : public Parser, public AccessCounters {
 public:
  explicit CountedAccessParser(std::string dataset) : p_(std::move(dataset)) {}
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override {
    p_.Parse(line, deviceID, out);
  }
  AccessCounts TakeCounts() override {
    AccessStats s = p_.stats();
    return {s.lines, s.withDuration, s.unparsed};
  }

 private:
  AccessParser p_;
};

}  // namespace

// The format parsers of this build, plugged in here. A slot left empty keeps its patterns
// untailed.
Parsers BuiltInParsers() {
  Parsers p;
  p.access = [](std::string dataset) -> std::shared_ptr<Parser> {
    return std::make_shared<CountedAccessParser>(std::move(dataset));
  };
  p.w3c = [](std::string dataset) -> std::shared_ptr<Parser> {
    return NewW3CParser(std::move(dataset));
  };
  p.nginxError = [] { return std::make_shared<NginxErrorParser>(); };
  p.apacheError = [] { return std::make_shared<ApacheErrorParser>(); };
  p.mysqlError = [] { return std::make_shared<MySQLErrorParser>(); };
  p.mysqlSlow = [] { return NewMySQLSlowParser(); };
  p.mysqlGeneral = [] { return std::make_shared<MySQLGeneralParser>(); };
  p.mariadbAudit = [] { return std::make_shared<MariaDBAuditParser>(); };
  p.postgres = [] { return std::make_shared<PostgresParser>(); };
  p.postgresCSV = [] { return NewPostgresCSVParser(); };
  p.mongo = [] { return std::make_shared<MongoParser>(); };
  p.mongoAudit = [] { return std::make_shared<MongoAuditParser>(); };
  p.mssqlErrorlog = [] { return std::make_shared<MSSQLErrorlogParser>(); };
  // Custom sources were validated before they get here, so a pattern that does not compile
  // only leaves its source without a parser.
  p.generic = [](std::string name, std::string format,
                 std::string pattern) -> std::shared_ptr<Parser> {
    auto g = GenericParser::New(std::move(name), std::move(format), pattern);
    if (!g) return nullptr;
    return *g;
  };
  p.multiline = [](std::shared_ptr<Parser> inner, std::string start) -> std::shared_ptr<Parser> {
    auto m = MultilineParser::New(start, std::move(inner));
    if (!m) return nullptr;
    return *m;
  };
  return p;
}

}  // namespace tarn::applogs
