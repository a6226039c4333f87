// Error reports: the client's set-up from the environment, and
// the forwarding of the application log's error and fatal entries to it,
// with a throttle that keeps one repeated error from flooding the service
// (at most 5 events per key in a window of 600 seconds that opens with the
// key's first event, then one suppression notice; fatal entries always go).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "internal/logger/logger.h"
#include "internal/sentryreport/client.h"

namespace zentora::sentryreport {

// The error-report address of this build; empty unless the release build
// supplies one with -DZENTORA_BUILTIN_SENTRY_DSN="...".
#ifdef ZENTORA_BUILTIN_SENTRY_DSN
inline constexpr std::string_view kBuiltInAddress = ZENTORA_BUILTIN_SENTRY_DSN;
#else
inline constexpr std::string_view kBuiltInAddress = "";
#endif

inline constexpr int kThrottleLimit = 5;
inline constexpr std::chrono::seconds kThrottleWindow{600};
// The throttle table is pruned when a new key finds it above the first size
// and never stays above the second.
inline constexpr size_t kThrottlePruneAbove = 256;
inline constexpr size_t kThrottleMaxKeys = 512;

struct ReportConfig {
  bool Enabled = false;  // forward log entries and report panics
  std::string Address{};
  std::string Environment{};
  std::string Release{};
  double TracesSampleRate = 0;  // 0 to 1
};

// The settings read from ZENTORA_SENTRY_ENABLED, ZENTORA_SENTRY_DSN,
// ZENTORA_SENTRY_ENVIRONMENT, ZENTORA_SENTRY_RELEASE and
// ZENTORA_SENTRY_TRACES_SAMPLE_RATE (each trimmed), with ZENTORA_ENV for
// the defaults. A sample rate that is not a finite number reads as 0.
ReportConfig ConfigFromEnv(std::string_view version);

// The error-report client of a process and its reporting flag. `main` makes
// it and hands the client to what reports (the log's forwarder, the panic
// reports, the account's report user, the feedback service).
struct Reporting {
  std::shared_ptr<Client> client;  // null without an address
  bool enabled = false;            // forward log entries and report panics
};

// A client when the address is not empty, and the reporting flag: Enabled
// when a client was made, false without an address. Fails (reporting off)
// when the address is not accepted.
Result<Reporting> NewReporting(const ReportConfig& config);
Result<Reporting> NewReportingFromEnv(std::string_view version);

// The key that groups repeats of one error: the message, the host and path
// of the `url` (else `httpURL`) field, the status, the first code field and
// a digest of the cause fields.
std::string ThrottleKey(std::string_view message, const json::Value& fields);

// Per-key counting of events in windows. Thread-safe.
class Throttle {
 public:
  explicit Throttle(const Clock& clock = Clock::System()) : clock_(&clock) {}

  struct Decision {
    bool send = false;
    int64_t suppressed = 0;  // on suppression: entries dropped in this window so far
  };
  Decision Decide(const std::string& key);
  size_t size() const;

 private:
  struct Bucket {
    int64_t count = 0;
    int64_t suppressed = 0;
    std::chrono::steady_clock::time_point resetAt;
  };
  void PruneLocked(std::chrono::steady_clock::time_point now);

  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

// Forwards log entries to a client through a throttle.
class LogForwarder {
 public:
  using ClientSource = std::function<std::shared_ptr<Client>()>;
  explicit LogForwarder(ClientSource client, const Clock& clock = Clock::System())
      : client_(std::move(client)), throttle_(clock) {}

  // An ErrorReporter: runs on the logging thread and never blocks on the
  // network.
  void Report(logger::Source source, logger::Level level, const std::string& message, const logger::Fields& fields);

 private:
  ClientSource client_;
  Throttle throttle_;
};

}  // namespace zentora::sentryreport
