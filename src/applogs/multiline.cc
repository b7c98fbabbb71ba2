#include "applogs/multiline.h"

#include <re2/re2.h>

namespace tarn::applogs {
namespace {

// True when every match of `p` must begin at the start of the text: it begins with "^" and has no
// alternation outside parentheses ("^a|b" matches "b" anywhere). Anything this scan does not follow
// (\Q quoting, "^" under a repetition) counts as not anchored, which only costs the shortcut.
bool anchoredAtStart(std::string_view p) {
  if (p.size() < 2 || p[0] != '^') return false;
  if (p[1] == '*' || p[1] == '+' || p[1] == '?' || p[1] == '{') return false;
  int depth = 0;
  bool inClass = false;
  for (size_t i = 1; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') return false;
      ++i;
    } else if (inClass) {
      if (c == ']') inClass = false;
    } else if (c == '[') {
      inClass = true;
      // A "]" first in a class (after an optional "^") is a member, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth <= 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<MultilineParser>> MultilineParser::New(std::string_view start,
                                                              std::shared_ptr<Parser> inner) {
  auto re = std::make_unique<RE2>(re2::StringPiece(start.data(), start.size()), RE2::Quiet);
  if (!re->ok()) {
    return Fail(errc::kInvalidArgument, "pattern " + std::string(start) + ": " + re->error());
  }
  return std::make_shared<MultilineParser>(std::move(re), std::move(inner));
}

MultilineParser::MultilineParser(std::unique_ptr<RE2> start, std::shared_ptr<Parser> inner)
    : start_(std::move(start)), inner_(std::move(inner)) {
  // Every string an anchored match can be lies between lo and hi (bytewise), so its first byte
  // lies between theirs. An empty lo means an empty match is possible: no shortcut then.
  std::string lo, hi;
  if (anchoredAtStart(start_->pattern()) && start_->PossibleMatchRange(&lo, &hi, 1) &&
      !lo.empty() && !hi.empty()) {
    firstKnown_ = true;
    firstLo_ = static_cast<unsigned char>(lo[0]);
    firstHi_ = static_cast<unsigned char>(hi[0]);
  }
}

bool MultilineParser::StartsRecord(std::string_view line) const {
  if (firstKnown_ && !line.empty()) {
    const auto b = static_cast<unsigned char>(line[0]);
    if (b < firstLo_ || b > firstHi_) return false;
  }
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *start_);
}

MultilineParser::~MultilineParser() = default;

void MultilineParser::emit(const PendingEvent& e, std::string_view deviceID,
                           std::vector<telemetry::Doc>& out) {
  inner_->Parse(tail::Line{e.path, e.text, e.fileID, e.offset}, deviceID, out);
}

void MultilineParser::Parse(const tail::Line& line, std::string_view deviceID,
                            std::vector<telemetry::Doc>& out) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(line.Path);
  const bool starts = StartsRecord(line.Text);
  if (it != pending_.end() && !starts && it->second.lines < kMaxLines &&
      it->second.text.size() < kMaxText) {
    PendingEvent& e = it->second;
    e.text.push_back('\n');
    e.text.append(line.Text);
    ++e.lines;
    e.touched = true;
    return;
  }
  if (it == pending_.end()) {
    it = pending_.emplace(std::string(line.Path), PendingEvent{}).first;
  } else {
    emit(it->second, deviceID, out);
  }
  PendingEvent& e = it->second;
  e.path.assign(line.Path);
  e.fileID.assign(line.FileID);
  e.offset = line.Offset;
  e.text.assign(line.Text);
  e.lines = 1;
  e.touched = true;
}

void MultilineParser::Flush(std::string_view deviceID, std::vector<telemetry::Doc>& out) {
  std::lock_guard lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.touched) {
      it->second.touched = false;
      ++it;
      continue;
    }
    emit(it->second, deviceID, out);
    it = pending_.erase(it);
  }
}

void MultilineParser::FlushPending(std::string_view deviceID, std::vector<telemetry::Doc>& out) {
  std::lock_guard lock(mu_);
  for (const auto& [path, e] : pending_) emit(e, deviceID, out);
  pending_.clear();
}

}  // namespace tarn::applogs
