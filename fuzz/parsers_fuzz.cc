// Fuzz target of the log parsers. The first byte of an input picks one parser (or the shared
// readers: decodeUTF16, validIP and the time readers); the rest is cut into lines at line feeds,
// fed to it alternating between two file paths so per-file state is exercised. Feeding every
// parser every input made one input cost milliseconds under the sanitizers; one parser per input
// keeps the fuzzer fast and lets it keep inputs that matter to one format. The parsers live across
// inputs; those holding records are flushed after each input (and everything pending every 16th
// input). Every document is encoded. The entry point is libFuzzer's; without a fuzzing driver
// (the normal build) main() replays the files named on the command line. The parsers that read JSON
// lines as a stream are checked against their reading through the decoded tree.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "applogs/generic_parsers.h"
#include "applogs/mongo_parsers.h"
#include "applogs/mssql_parser.h"
#include "applogs/multiline.h"
#include "applogs/mysql_parsers.h"
#include "applogs/parser_helpers.h"
#include "applogs/postgres_parsers.h"
#include "applogs/times.h"
#include "applogs/web_parsers.h"

namespace {

using namespace tarn::applogs;

using Docs = std::vector<tarn::telemetry::Doc>;

struct Parsers {
  std::vector<std::shared_ptr<Parser>> all;
  std::vector<Flusher*> flushers;
  // Per parser that reads JSON as a stream: its reading through the decoded tree, which must give
  // the same documents.
  std::vector<std::function<void(const tarn::tail::Line&, Docs&)>> tree;

  Parsers() {
    all.push_back(std::make_shared<MySQLErrorParser>());
    auto slow = NewMySQLSlowParser();
    flushers.push_back(slow.get());
    all.push_back(slow);
    all.push_back(std::make_shared<MySQLGeneralParser>());
    all.push_back(std::make_shared<MariaDBAuditParser>());
    all.push_back(std::make_shared<PostgresParser>());
    all.push_back(NewPostgresCSVParser());
    all.push_back(std::make_shared<AccessParser>("tarn.nginx.access"));
    all.push_back(std::make_shared<NginxErrorParser>());
    all.push_back(std::make_shared<ApacheErrorParser>());
    all.push_back(NewW3CParser("tarn.iis.access"));
    all.push_back(std::make_shared<MongoParser>());
    all.push_back(std::make_shared<MongoAuditParser>());
    all.push_back(std::make_shared<MSSQLErrorlogParser>());
    for (const char* format : {"", "json", "syslog"}) {
      all.push_back(*GenericParser::New("fz", format));
    }
    all.push_back(*GenericParser::New(
        "fz", "regex", R"(^(?P<timestamp>\S+ \S+) (?P<level>\w+) (?P<user>\w*) ?(?P<message>.*))"));
    auto multi = *MultilineParser::New(
        R"(^\d{4}-)", *GenericParser::New("fz", "regex", R"(^(?P<timestamp>\S+) (?P<message>.*))"));
    flushers.push_back(multi.get());
    all.push_back(multi);
    tree.resize(all.size());
    withTree<PostgresParser>(4);
    withTree<MongoParser>(10);
    withTree<MongoAuditParser>(11);
    withTree<GenericParser>(14);
  }

  template <typename P>
  void withTree(size_t i) {
    auto p = std::dynamic_pointer_cast<P>(all[i]);
    if (!p) std::abort();  // the table above changed
    tree[i] = [p](const tarn::tail::Line& line, Docs& out) { p->ParseWithTree(line, "dev", out); };
  }
};

// The encoding without "@timestamp", which is the current time where a line has none.
std::string withoutTime(const tarn::telemetry::Doc& d) {
  std::string text = *d.Encode();
  constexpr std::string_view kTime = "{\"@timestamp\":\"";
  if (text.starts_with(kTime)) {
    size_t end = text.find('"', kTime.size());
    if (end != std::string::npos) text.erase(1, end + (text[end + 1] == ',' ? 1 : 0));
  }
  return text;
}

// The stream and the tree reading give the same documents, or the fuzzer stops.
void compareWithTree(const Docs& streamed, const Docs& tree, std::string_view text) {
  bool same = streamed.size() == tree.size();
  for (size_t i = 0; same && i < streamed.size(); ++i) {
    same = withoutTime(streamed[i]) == withoutTime(tree[i]);
  }
  if (same) return;
  std::cerr << "stream and tree differ on: " << text << "\n";
  for (const auto& d : streamed) std::cerr << "stream: " << withoutTime(d) << "\n";
  for (const auto& d : tree) std::cerr << "tree:   " << withoutTime(d) << "\n";
  std::abort();
}

void consume(std::vector<tarn::telemetry::Doc>& docs) {
  for (const auto& d : docs) {
    auto text = d.Encode();
    (void)text;
  }
  docs.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Parsers parsers;
  static unsigned inputs = 0;
  if (size == 0) return 0;
  // Index all.size() stands for the shared readers.
  const size_t pick = data[0] % (parsers.all.size() + 1);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<tarn::telemetry::Doc> docs;
  // The W3C parser reads a file when a path has no columns yet; these paths never exist.
  const std::string_view paths[2] = {"/nonexistent/tarn-fuzz/a.log",
                                     "/nonexistent/tarn-fuzz/b.log"};
  size_t start = 0;
  int64_t offset = 0;
  for (int n = 0; start <= input.size(); ++n) {
    size_t nl = input.find('\n', start);
    std::string_view text =
        input.substr(start, nl == std::string_view::npos ? input.npos : nl - start);
    if (pick < parsers.all.size()) {
      tarn::tail::Line line{paths[n % 2], text, "fuzz-1", offset};
      parsers.all[pick]->Parse(line, "dev", docs);
      if (parsers.tree[pick]) {
        Docs reference;
        parsers.tree[pick](line, reference);
        compareWithTree(docs, reference, text);
      }
      consume(docs);
    } else {
      (void)decodeUTF16(text);
      (void)validIP(text);
      (void)parsePGTime(text, tarn::platform::SystemZone());
      (void)parseAnyTime(text, tarn::platform::SystemZone(), Now());
    }
    if (nl == std::string_view::npos) break;
    offset += static_cast<int64_t>(nl - start) + 1;
    start = nl + 1;
  }
  for (Flusher* f : parsers.flushers) {
    f->Flush("dev", docs);
    if (++inputs % 16 == 0) f->FlushPending("dev", docs);
    consume(docs);
  }
  return 0;
}

#ifndef TARN_FUZZ_DRIVER
// Replays inputs: each argument is a file fed as one input.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  std::cout << "replayed " << (argc - 1) << " inputs\n";
  return 0;
}
#endif
