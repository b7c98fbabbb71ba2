/*
 * Wrapping links errors into a chain, which the lookups then walk from the outermost inward to
 * match or render.
 */
#include "base/error.h"

namespace tarn {

Error Error::Wrap(std::string context) const {
  Error outer(std::move(context));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::Wrap(const ErrorKind& kind, std::string context) const {
  Error outer = Wrap(std::move(context));
  // The cause keeps its own kind, so Is matches either one.
  outer.kind_ = &kind;
  return outer;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

std::string Error::Message() const {
  std::string out = message_;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    // Skipping empty texts avoids doubled separators: "a", "", "b" gives "a: b".
    if (e->message_.empty()) continue;
    if (!out.empty()) out += ": ";
    out += e->message_;
  }
  return out;
}

}  // namespace tarn
