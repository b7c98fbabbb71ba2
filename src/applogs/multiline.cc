#include "applogs/multiline.h"

#include <re2/re2.h>

namespace tarn::applogs {

Result<std::shared_ptr<MultilineParser>> MultilineParser::New(std::string_view start,
                                                              std::shared_ptr<Parser> inner) {
  auto re = std::make_unique<RE2>(re2::StringPiece(start.data(), start.size()), RE2::Quiet);
  if (!re->ok()) {
    return Fail(errc::kInvalidArgument, "pattern " + std::string(start) + ": " + re->error());
  }
  return std::make_shared<MultilineParser>(std::move(re), std::move(inner));
}

MultilineParser::MultilineParser(std::unique_ptr<RE2> start, std::shared_ptr<Parser> inner)
    : start_(std::move(start)), inner_(std::move(inner)) {}

MultilineParser::~MultilineParser() = default;

void MultilineParser::emit(const PendingEvent& e, std::string_view deviceID,
                           std::vector<telemetry::Doc>& out) {
  inner_->Parse(tail::Line{e.path, e.text, e.fileID, e.offset}, deviceID, out);
}

void MultilineParser::Parse(const tail::Line& line, std::string_view deviceID,
                            std::vector<telemetry::Doc>& out) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(line.Path);
  bool starts = RE2::PartialMatch(re2::StringPiece(line.Text.data(), line.Text.size()), *start_);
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
