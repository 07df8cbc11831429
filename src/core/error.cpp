/*
 * Builds error values as cause chains and searches them. Wrapping moves the cause into a shared
 * const node, so copies of an error share one chain, walked from the outermost error inwards.
 */
#include "core/error.hpp"

namespace dsx {

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error Error::canceled() {
  return Error("context canceled", ErrorKind::Canceled);
}

Error Error::deadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
}

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += cause.text();
  // The result's own kind is Other: wrapping canceled() gives kind() Other, while is(Canceled)
  // still finds the cause.
  return withCause(std::move(text), std::move(cause));
}

Error Error::withCause(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::withCause(std::string text, ErrorKind kind, Error cause) {
  Error e = withCause(std::move(text), std::move(cause));
  e.kind_ = kind;
  return e;
}

std::string Error::detail() const {
  std::string out = text_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    // Searches out as grown so far, so a text that wrap already included, or one repeated deeper
    // down, is not added again.
    if (!e->text_.empty() && out.find(e->text_) == std::string::npos) out += " (" + e->text_ + ")";
  }
  return out;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace dsx
