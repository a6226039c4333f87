// Our client of the Sentry event protocol: events are built from a scope,
// wrapped in envelopes and sent over HTTP from a thread of the client's
// own, so that capturing never waits for the network.
//
// A Client holds one process-wide scope (user, tags) that every event
// carries. A report adds to a copy of it (level, tags, extras, attachments)
// that lives only as long as the report, so concurrent reports never see
// each other's additions:
//
//   auto scope = client->NewScope();
//   scope.SetLevel("error");
//   scope.SetTag("source", "backend");
//   client->CaptureError(scope, "open data.db: permission denied");
//
// All members are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/httpclient/transport.h"

namespace zentora::sentryreport {

// The parts of a project address: {scheme}://{key}[:{secret}]@{host}[:{port}]{path}/{project}.
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string secret_key;
  std::string host;  // with its port when not the scheme's default
  std::string path;  // "" or "/prefix"
  std::string project_id;

  static Result<Dsn> Parse(std::string_view address);
  // Where envelopes go: {scheme}://{host}{path}/api/{project}/envelope/
  std::string EnvelopeURL() const;
  // The X-Sentry-Auth header's value.
  std::string AuthHeader() const;
};

struct User {
  std::string id{};
  std::string email{};
  std::string username{};
};

struct Attachment {
  std::string filename{};
  std::string content_type{};
  std::string data{};
};

class Scope {
 public:
  void SetLevel(std::string level) { level_ = std::move(level); }
  void SetTag(const std::string& key, std::string value) { tags_[key] = std::move(value); }
  void RemoveTag(const std::string& key) { tags_.erase(key); }
  void SetExtra(const std::string& key, json::Value value) { extras_[key] = std::move(value); }
  void AddAttachment(Attachment attachment) { attachments_.push_back(std::move(attachment)); }
  void SetUser(User user) { user_ = std::move(user); }
  void ClearUser() { user_.reset(); }

  const std::string& level() const { return level_; }
  const std::map<std::string, std::string>& tags() const { return tags_; }
  const std::map<std::string, json::Value>& extras() const { return extras_; }
  const std::vector<Attachment>& attachments() const { return attachments_; }
  const std::optional<User>& user() const { return user_; }

 private:
  std::string level_;
  std::map<std::string, std::string> tags_;
  std::map<std::string, json::Value> extras_;
  std::vector<Attachment> attachments_;
  std::optional<User> user_;
};

struct ClientOptions {
  std::string address{};  // the project address (DSN)
  std::string environment{};
  std::string release{};
  double traces_sample_rate = 0;
  // Message events carry the stack of the capturing thread.
  bool attach_stacktrace = true;
  // Events waiting to be sent; a capture beyond this is dropped.
  size_t queue_capacity = 64;
  // Time allowed for sending one envelope.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(30);
  const Clock* clock = &Clock::System();
};

class Client {
 public:
  // Fails when the address cannot be read.
  static Result<std::shared_ptr<Client>> Create(ClientOptions options);
  // Stops the sender: a send in progress is cancelled, waiting events are lost.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A copy of the process-wide scope for one report.
  Scope NewScope() const;
  // Changes the process-wide scope (user, tags).
  void ConfigureScope(const std::function<void(Scope&)>& change);

  // Queue one event; each returns the event's ID, or empty when the queue
  // was full. The scope's level is the event's, "info" for a message and
  // "error" for an error when it sets none.
  std::string CaptureMessage(const Scope& scope, std::string_view message);
  std::string CaptureError(const Scope& scope, std::string_view text);
  // A panic caught on the way out of a thread: a fatal, unhandled event.
  std::string CapturePanic(const Scope& scope, std::string_view value);

  // Waits until every queued event has been sent (or given up on), or the
  // time-out passes; true when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);
  // The same, until the context ends instead.
  bool Flush(const Context& ctx);

  const ClientOptions& options() const { return options_; }

  struct Impl;

 private:
  Client(ClientOptions options, Dsn dsn);
  std::string Capture(const Scope& scope, std::string_view default_level, json::Value payload, bool stacktrace);

  const ClientOptions options_;
  const Dsn dsn_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentora::sentryreport
