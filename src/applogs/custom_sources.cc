/*
 * Turns the administrator's JSON file into checked source descriptions, and each description into
 * a module that discovery can treat like a built-in one. LoadCustom reads the text, decode checks
 * its shape and types, and LoadCustom then checks names, formats and regular expressions; the
 * first failure ends the load with an error. CustomModule expects a source that passed these
 * checks, picks the parser for its format and does not validate again.
 */
#include "applogs/custom_sources.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "platform/files.h"

namespace tarn::applogs {
namespace {

using nlohmann::json;

// The member of `obj` whose name equals `key` in any letter case (the first such), or nullptr.
const json* member(const json& obj, std::string_view key) {
  // Only the member's name is lowered, so `key` must be given in lower case. The library iterates
  // in sorted key order, not file order: with both "name" and "Name" present, "Name" is taken.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (AsciiLower(it.key()) == key) return &*it;
  }
  return nullptr;
}

// The name becomes the module id and the end of the dataset name, so it is held to a small ASCII
// set.
bool validName(std::string_view n) {
  if (n.empty() || n.size() > 40) return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Decodes the file's form; the error text says where the form was not met.
Result<std::vector<CustomSource>> decode(const std::string& text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return Fail(Error(e.what()));
  }
  if (!j.is_object()) return Fail(Error("expected a JSON object"));
  std::vector<CustomSource> out;
  const json* list = member(j, "sources");
  // A null counts as absent, here and for the fields below, so an object without "sources" is a
  // valid empty configuration.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Fail(Error("\"sources\" must be a list"));
  for (size_t i = 0; i < list->size(); ++i) {
    const json& s = (*list)[i];
    std::string where = "sources[" + std::to_string(i) + "]";
    if (!s.is_object()) return Fail(Error(where + " must be an object"));
    CustomSource cs;
    // Leaves `dst` untouched when the member is absent or null; the default empty string then
    // stands for "not given".
    auto str = [&](const char* key, std::string& dst) -> Status {
      const json* v = member(s, key);
      if (v == nullptr || v->is_null()) return Ok();
      if (!v->is_string()) return Fail(Error(where + "." + key + " must be a string"));
      dst = v->get<std::string>();
      return Ok();
    };
    if (auto st = str("name", cs.Name); !st) return Fail(st.error());
    if (auto st = str("format", cs.Format); !st) return Fail(st.error());
    if (auto st = str("pattern", cs.Pattern); !st) return Fail(st.error());
    if (const json* p = member(s, "paths"); p != nullptr && !p->is_null()) {
      if (!p->is_array()) return Fail(Error(where + ".paths must be a list of strings"));
      for (const json& e : *p) {
        if (!e.is_string()) return Fail(Error(where + ".paths must be a list of strings"));
        cs.Paths.push_back(e.get<std::string>());
      }
    }
    if (const json* m = member(s, "multiline"); m != nullptr && !m->is_null()) {
      if (!m->is_object()) return Fail(Error(where + ".multiline must be an object"));
      std::string start;
      const json* st = member(*m, "start");
      if (st != nullptr && !st->is_null()) {
        if (!st->is_string()) return Fail(Error(where + ".multiline.start must be a string"));
        start = st->get<std::string>();
      }
      // Set even when "start" is missing: the empty string records that "multiline" was there, and
      // LoadCustom rejects it instead of silently ignoring the rule.
      cs.MultilineStart = start;
    }
    out.push_back(std::move(cs));
  }
  return out;
}

}  // namespace

Result<std::vector<CustomSource>> LoadCustom(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    // Only absence means "no sources"; other read failures, such as denied access, are returned to
    // the caller.
    if (text.error().Is(errc::kNotFound)) return std::vector<CustomSource>{};
    return Fail(text.error());
  }
  auto sources = decode(*text);
  if (!sources) return Fail(sources.error().Wrap(path));
  for (const CustomSource& s : *sources) {
    if (!validName(s.Name)) {
      return Fail(Error(path + ": source name " + Quote(s.Name) +
                        " must be 1-40 characters a-z, 0-9 or _"));
    }
    const std::string src = path + ": source " + Quote(s.Name);
    if (s.Format == "regex") {
      // Quiet keeps RE2 from logging a bad pattern itself; the reason goes into the returned
      // error.
      RE2 re(s.Pattern, RE2::Quiet);
      if (!re.ok()) return Fail(Error(src + ": pattern: " + re.error()));
      if (re.NumberOfCapturingGroups() == 0) {
        return Fail(Error(src + ": pattern needs named groups, e.g. (?P<message>.*)"));
      }
    } else if (s.Format != "" && s.Format != "plain" && s.Format != "json" &&
               s.Format != "syslog" && s.Format != "w3c" && s.Format != "combined") {
      return Fail(Error(src + ": unknown format " + Quote(s.Format)));
    }
    if (s.MultilineStart) {
      RE2 re(*s.MultilineStart, RE2::Quiet);
      // An empty expression compiles and would match every line, so it has to be refused
      // separately.
      if (s.MultilineStart->empty() || !re.ok()) {
        return Fail(Error(src + ": multiline.start must be a regular expression"));
      }
    }
  }
  return sources;
}

// A missing factory leaves the parser null, but the paths are still listed with it.
Module CustomModule(const CustomSource& src, const Parsers& parsers) {
  Module m;
  m.id = src.Name;
  m.custom = true;
  const std::string dataset = "tarn.custom." + src.Name;
  std::shared_ptr<Parser> parser;
  if (src.Format == "w3c") {
    if (parsers.w3c) parser = parsers.w3c(dataset);
  } else if (src.Format == "combined") {
    if (parsers.access) parser = parsers.access(dataset);
  } else if (parsers.generic) {
    parser = parsers.generic(src.Name, src.Format, src.Pattern);
  }
  if (parser && src.MultilineStart) {
    // Without the multi-line wrapper the parser is dropped altogether, so records spanning several
    // lines are not parsed line by line.
    parser = parsers.multiline ? parsers.multiline(parser, *src.MultilineStart) : nullptr;
  }
  std::vector<std::string> paths = src.Paths;
  // The lambda holds its own copies of the paths and the parser pointer, so the module may outlive
  // `src`, and repeated calls hand out the same parser.
  m.sources = [paths, parser](const Env&) {
    std::vector<Source> out;
    for (const auto& p : paths) out.push_back({p, parser});
    return out;
  };
  return m;
}

}  // namespace tarn::applogs
