/*
 * Keeps a string map in memory and mirrors it to one JSON file. LoadCheckpoints fills the map
 * once; after that, lookups are answered from memory and the file is only written. SetMany changes
 * the map under the lock and, still holding it, has saveLocked encode the whole map, write it
 * beside the real file and rename it into place.
 */
#include "telemetry/checkpoints.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "platform/files.h"

namespace tarn::telemetry {

Checkpoints::Checkpoints(std::string path) : path_(std::move(path)) {}

std::string EncodeCheckpoints(const std::map<std::string, std::string, std::less<>>& m) {
  if (m.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    // The separator goes before each member, so the last one has no trailing comma, which JSON
    // forbids.
    out += first ? "\n  " : ",\n  ";
    first = false;
    AppendJsonString(out, k);
    out += ": ";
    AppendJsonString(out, v);
  }
  out += "\n}";
  return out;
}

Result<std::unique_ptr<Checkpoints>> LoadCheckpoints(const std::string& dir) {
  if (auto st = platform::MakeDirs(dir, 0700); !st) {
    return Fail(st.error().Wrap("creating checkpoint dir"));
  }
  auto store = std::make_unique<Checkpoints>(platform::JoinPath(dir, kCheckpointsFile));
  auto text = platform::ReadFile(store->path_);
  if (!text) {
    if (text.error().Is(errc::kNotFound)) return store;
    return Fail(text.error().Wrap("reading checkpoints"));
  }
  if (text->empty()) return store;
  auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Malformed text parses to a discarded value, which is not an object, so it returns here too.
  if (!j.is_object()) return store;
  std::map<std::string, std::string, std::less<>> m;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return store;  // all or nothing
    std::string s = v.get<std::string>();
    // Get could not tell an empty value from a missing key, yet Keys would list it.
    if (!s.empty()) m.emplace(k, std::move(s));
  }
  store->m_ = std::move(m);
  return store;
}

std::string Checkpoints::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? std::string() : it->second;
}

Status Checkpoints::SetMany(const Updates& updates) {
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : updates) {
    if (v.empty()) {
      m_.erase(k);
    } else {
      m_.insert_or_assign(k, v);
    }
  }
  return saveLocked();
}

std::vector<std::string> Checkpoints::Keys(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Keys are sorted, so those with the prefix form one run starting at its lower bound.
  for (auto it = m_.lower_bound(prefix); it != m_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

// The caller must hold mu_: encoding walks m_, and every save shares one temporary path, so
// overlapping saves would overwrite each other.
Status Checkpoints::saveLocked() {
  const std::string tmp = path_ + ".tmp";
  // Flushed before the rename, so that even a power loss leaves the old or the new map.
  if (auto st = platform::WriteFileDurable(tmp, EncodeCheckpoints(m_), 0600); !st) {
    return Fail(st.error().Wrap("writing checkpoints"));
  }
  return platform::RenameFile(tmp, path_);
}

}  // namespace tarn::telemetry
