/*
 * Builds errors as chains of const nodes held by shared_ptr, and answers questions by walking from
 * the outermost prefix down to the root, the one node without a cause. Copying an Error shares its
 * node. Wrap and a WithKind that takes effect allocate a new head and leave the old chain as it
 * was, so several errors can share one chain.
 */
#include "base/error.h"

namespace zentora {

struct Error::Node {
  ErrorKind kind = ErrorKind::kText;
  std::string message;  // root text, or the prefix of a wrapping link
  CodedError coded;
  int db_code = 0;
  ErrorKind also = ErrorKind::kText;  // the kind WithKind gave; kText for none
  std::shared_ptr<const Node> cause;  // set on wrapping links only
};

namespace {
// Returns a node because Error's constructor is private and out of reach here.
std::shared_ptr<const Error::Node> MakeRoot(ErrorKind kind, std::string message) {
  auto n = std::make_shared<Error::Node>();
  n->kind = kind;
  n->message = std::move(message);
  return n;
}
}  // namespace

Error Error::Text(std::string message) { return Error(MakeRoot(ErrorKind::kText, std::move(message))); }

Error Error::Coded(CodedError coded) {
  auto n = std::make_shared<Node>();
  n->kind = ErrorKind::kCoded;
  n->coded = std::move(coded);
  return Error(std::move(n));
}

Error Error::Coded(ErrorCode code, std::string message) { return Coded(CodedError{code, std::move(message)}); }

Error Error::Cancelled() {
  // Built once and shared by all such errors; WithKind marks a copy, so this node stays unmarked.
  static const auto node = MakeRoot(ErrorKind::kCancelled, "context canceled");
  return Error(node);
}

Error Error::DeadlineExceeded() {
  static const auto node = MakeRoot(ErrorKind::kDeadlineExceeded, "context deadline exceeded");
  return Error(node);
}

Error Error::NoRows() {
  static const auto node = MakeRoot(ErrorKind::kNoRows, "sql: no rows in result set");
  return Error(node);
}

Error Error::Database(int extended_code, std::string message) {
  auto n = std::make_shared<Node>();
  n->kind = ErrorKind::kDatabase;
  n->message = std::move(message);
  n->db_code = extended_code;
  return Error(std::move(n));
}

Error Error::NotFound(std::string message) { return Text(std::move(message)).WithKind(ErrorKind::kNotFound); }

Error Error::PermissionDenied(std::string message) {
  return Text(std::move(message)).WithKind(ErrorKind::kPermissionDenied);
}

Error Error::AlreadyExists(std::string message) { return Text(std::move(message)).WithKind(ErrorKind::kAlreadyExists); }

Error Error::WithKind(ErrorKind what) const {
  if (what != ErrorKind::kNotFound && what != ErrorKind::kPermissionDenied && what != ErrorKind::kAlreadyExists) {
    return *this;
  }
  // Copies the head only; links below stay shared. A second call replaces the mark unless a Wrap
  // came between, which keeps both.
  auto n = std::make_shared<Node>(*node_);
  n->also = what;
  return Error(std::move(n));
}

Error Error::Wrap(std::string prefix) const {
  auto n = std::make_shared<Node>();
  n->message = std::move(prefix);
  n->cause = node_;
  // A wrapping link carries the kind of what it wraps.
  n->kind = node_->kind;
  return Error(std::move(n));
}

// Needs no walk, since Wrap copies the kind upward. NotFound("x") gives kText here, yet
// Is(kNotFound) is true.
ErrorKind Error::kind() const { return node_->kind; }

bool Error::Is(ErrorKind kind) const {
  for (auto* n = node_.get(); n; n = n->cause.get()) {
    // In `also`, kText means no mark, so it must not count as a match.
    if (n->also == kind && kind != ErrorKind::kText) return true;
    if (!n->cause && n->kind == kind) return true;
  }
  return false;
}

std::optional<CodedError> Error::AsCoded() const {
  for (auto* n = node_.get(); n; n = n->cause.get()) {
    // A wrapping link repeats kCoded but leaves `coded` at its default, so only the root's may be
    // returned.
    if (!n->cause && n->kind == ErrorKind::kCoded) return n->coded;
  }
  return std::nullopt;
}

int Error::DatabaseCode() const {
  for (auto* n = node_.get(); n; n = n->cause.get()) {
    // Likewise, a wrapping link's db_code is just 0.
    if (!n->cause && n->kind == ErrorKind::kDatabase) return n->db_code;
  }
  return 0;
}

std::string Error::Text() const {
  std::string out;
  for (auto* n = node_.get(); n; n = n->cause.get()) {
    // Text("denied").Wrap("open").Wrap("load") reads "load: open: denied".
    if (n->cause) {
      out += n->message;
      out += ": ";
    } else if (n->kind == ErrorKind::kCoded) {
      out += n->coded.Text();
    } else {
      out += n->message;
    }
  }
  return out;
}

}  // namespace zentora
