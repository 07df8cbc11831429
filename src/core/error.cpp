/*
 * Builds errors as a chain: wrap composes the text and hands over to withCause, which links the
 * cause, and is() walks those links from the outermost error inwards.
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
  return withCause(std::move(text), std::move(cause));
}

Error Error::withCause(std::string text, Error cause) {
  // e itself has kind Other; the cause's kind shows only through is().
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace dsx
