// The one failure value of the client and the Result type built on it.
//
// An Error is an immutable chain: a root failure (a CodedError, a
// cancellation, a passed deadline, the database's "no rows", a database
// failure with SQLite's extended code, or a plain text), optionally wrapped
// by prefixes. Text() reads like "prefix: cause". Cheap to copy.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/coded_error.h"

namespace zentora {

enum class ErrorKind {
  kText,              // a plain text failure not meant for the user
  kCoded,             // a CodedError
  kCancelled,         // the caller cancelled the call context
  kDeadlineExceeded,  // the call context's deadline passed
  kNoRows,            // a single-row query found nothing
  kDatabase,          // a SQLite failure; carries the extended result code

  // What a failure says of its target, whichever of the above carries it.
  // Set where the failure is born (an SFTP or HTTP status, a service code,
  // errno) with WithKind(), so callers ask Is() instead of reading text.
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
};

class [[nodiscard]] Error {
 public:
  static Error Text(std::string message);
  static Error Coded(CodedError coded);
  static Error Coded(ErrorCode code, std::string message);
  static Error Cancelled();
  static Error DeadlineExceeded();
  static Error NoRows();
  static Error Database(int extended_code, std::string message);
  // Plain text failures of those kinds.
  static Error NotFound(std::string message);
  static Error PermissionDenied(std::string message);
  static Error AlreadyExists(std::string message);

  // The same failure (same text, same chain) also of `what`: kNotFound,
  // kPermissionDenied or kAlreadyExists; any other kind gives it unchanged.
  Error WithKind(ErrorKind what) const;

  // A new error whose text is "prefix: <this text>" and whose chain still
  // holds this one, so Is() and AsCoded() see through the prefix.
  Error Wrap(std::string prefix) const;

  // The kind of the innermost failure (never one of the kinds WithKind adds).
  ErrorKind kind() const;
  // Whether the innermost failure is of this kind, or any link was given it
  // with WithKind().
  bool Is(ErrorKind kind) const;
  // The first coded error in the chain, if any.
  std::optional<CodedError> AsCoded() const;
  // SQLite's extended result code of a database failure in the chain, else 0.
  int DatabaseCode() const;

  // The full text: prefixes joined with ": " before the root's text. A coded
  // error's text is its compact JSON form.
  std::string Text() const;

  struct Node;  // opaque link of the chain

 private:
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A Result<void> success.
inline Result<void> Ok() { return {}; }

}  // namespace zentora

// Evaluates a Result expression; on failure returns its error from the
// enclosing function, otherwise yields the value. Reads like Go's "if err".
#define TRY(expr)                                                                                           \
  ({                                                                                                        \
    auto&& zentora_try_result_ = (expr);                                                                    \
    if (!zentora_try_result_.has_value()) return ::std::unexpected(std::move(zentora_try_result_).error()); \
    std::move(zentora_try_result_).value();                                                                 \
  })

// Like TRY, but wraps a failure with a prefix first.
#define TRY_WRAP(expr, prefix)                                                       \
  ({                                                                                 \
    auto&& zentora_try_result_ = (expr);                                             \
    if (!zentora_try_result_.has_value())                                            \
      return ::std::unexpected(std::move(zentora_try_result_).error().Wrap(prefix)); \
    std::move(zentora_try_result_).value();                                          \
  })
