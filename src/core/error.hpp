// Error: an error value with a text and an optional wrapped cause.
//
// Errors travel as values (std::expected<T, Error>). Wrapping keeps the cause reachable so a
// caller far up can still ask whether the root of a failure was a cancellation or a deadline.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace dsx {

enum class ErrorKind {
  Other,
  Canceled,          // the Context was cancelled
  DeadlineExceeded,  // the Context's deadline passed
  // How a peer's failure stands; the nearest of these in a cause chain decides (hostFaultOf):
  Transient,     // a moment of weather (the link, a peer restarting): the same call may work later
  NotFound,      // the peer does not know what was asked for (a job it forgot)
  Permanent,     // a refusal, or weather that lasted too long: trying again will not help
  NeedsConsent,  // going on would need the user's agreement, which was not given
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other);

  static Error canceled();          // "context canceled"
  static Error deadlineExceeded();  // "context deadline exceeded"

  // prefix + cause.text(), with cause kept reachable.
  static Error wrap(std::string_view prefix, Error cause);
  // An error with its own text that still carries cause (for example a friendlier message).
  static Error withCause(std::string text, Error cause);
  // The same with a kind of its own.
  static Error withCause(std::string text, ErrorKind kind, Error cause);

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  ErrorKind kind() const { return kind_; }
  // The text with every cause whose text it does not already hold, for a log line: the plain
  // words a user reads, then what the library or the peer said.
  std::string detail() const;
  // True when this error or any error in its cause chain has the kind.
  bool is(ErrorKind kind) const;
  bool isCanceled() const { return is(ErrorKind::Canceled); }
  bool isDeadlineExceeded() const { return is(ErrorKind::DeadlineExceeded); }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace dsx
