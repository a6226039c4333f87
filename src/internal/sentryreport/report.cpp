/*
 * Decides whether and how log entries become Sentry events. Environment variables are read into a
 * configuration, from which the client is built. At run time LogForwarder takes each log entry,
 * drops those below error level, redacts the rest and, for plain errors, asks Throttle whether an
 * event with the same key may still be sent. The buckets in Throttle are the shared state here,
 * guarded by its mutex.
 */
#include "internal/sentryreport/report.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/url.h"
#include "internal/redact/redact.h"

namespace zentora::sentryreport {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(strings::TrimSpace(v)) : std::string();
}

// A decimal number; anything that is not a finite number reads as 0.
double ParseRate(std::string_view text) {
  // from_chars does not accept a leading plus. "+0.25" gives 0.25, "2" is cut to 1, "-0.5" to 0,
  // and "0.5x" gives 0 because the whole text must be used up.
  if (text.starts_with('+')) text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return 0;
  if (v < 0) return 0;
  if (v > 1) return 1;
  return v;
}

// A field's value as plain text: a text unchanged, anything else as JSON.
std::string PlainText(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::Dump(v); }

}  // namespace

ReportConfig ConfigFromEnv(std::string_view version) {
  ReportConfig c;
  auto enabled = strings::ToLower(Env("ZENTORA_SENTRY_ENABLED"));
  if (enabled == "0" || enabled == "no" || enabled == "off" || enabled == "false" || enabled == "disabled") {
    c.Enabled = false;
  } else if (enabled == "1" || enabled == "on" || enabled == "yes" || enabled == "true" || enabled == "enabled") {
    c.Enabled = true;
  } else {
    // Unset or unrecognized: on, except in development mode.
    c.Enabled = !logger::DevelopmentMode();
  }
  c.Address = Env("ZENTORA_SENTRY_DSN");
  if (c.Address.empty()) c.Address = std::string(kBuiltInAddress);
  c.Environment = Env("ZENTORA_SENTRY_ENVIRONMENT");
  // Env trims its result, so a blank variable falls through to the next source just like an unset
  // one.
  if (c.Environment.empty()) c.Environment = Env("ZENTORA_ENV");
  if (c.Environment.empty()) c.Environment = "production";
  c.Release = Env("ZENTORA_SENTRY_RELEASE");
  if (c.Release.empty()) {
    auto v = strings::TrimSpace(version);
    if (!v.empty()) c.Release = "zentora@" + std::string(v);
  }
  c.TracesSampleRate = ParseRate(Env("ZENTORA_SENTRY_TRACES_SAMPLE_RATE"));
  return c;
}

Result<Reporting> NewReporting(const ReportConfig& config) {
  auto address = strings::TrimSpace(config.Address);
  // No address is not an error, whereas one that cannot be parsed is.
  if (address.empty()) return Reporting{};
  ClientOptions options;
  options.address = std::string(address);
  options.environment = std::string(strings::TrimSpace(config.Environment));
  options.release = std::string(strings::TrimSpace(config.Release));
  options.traces_sample_rate = config.TracesSampleRate;
  // The client is created even when config.Enabled is false; the flag travels beside it for the
  // caller to act on.
  return Reporting{TRY(Client::Create(std::move(options))), config.Enabled};
}

Result<Reporting> NewReportingFromEnv(std::string_view version) { return NewReporting(ConfigFromEnv(version)); }

// Builds the text under which repeated errors are counted together. The message "request failed"
// with a url of host "h", path "/v1" and query "q=1", and status 500, gives "request
// failed|h/v1|status=500". The query is left out, so requests differing only there share one
// limit.
std::string ThrottleKey(std::string_view message, const json::Value& fields) {
  auto get = [&](const char* name) -> const json::Value* {
    if (!fields.is_object()) return nullptr;
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &*it;
  };
  std::string key(message);
  for (const char* name : {"url", "httpURL"}) {
    const auto* v = get(name);
    // The first of the two names that holds a non-blank text decides. If it does not parse, the
    // key gets no address part and the other name is not tried.
    if (!v || !v->is_string() || strings::TrimSpace(v->get_ref<const std::string&>()).empty()) continue;
    if (auto u = url::Parse(v->get_ref<const std::string&>())) key += "|" + u->host + u->path;
    break;
  }
  if (const auto* status = get("status")) key += "|status=" + PlainText(*status);
  const json::Value* code = nullptr;
  for (const char* name : {"code", "errorCode", "appErrorCode"}) {
    if ((code = get(name))) break;
  }
  if (code) key += "|code=" + PlainText(*code);

  // The cause separates errors that would otherwise share a key. Frontend messages use their text
  // and position even beside a code; elsewhere the error text counts only when there is no code,
  // as a code already tells the errors apart.
  json::Value cause = json::Value::object();
  if (message.starts_with("frontend_")) {
    for (const char* name : {"message", "error", "reason", "filename", "lineno", "colno"}) {
      if (const auto* v = get(name)) cause[name] = *v;
    }
  } else if (message == "transfer_parent_expand_failed") {
    for (const char* name : {"kind", "scopeType"}) {
      if (const auto* v = get(name)) cause[name] = *v;
    }
    if (!code) {
      const auto* v = get("error");
      // A missing error is recorded as null, so without a code this message still gets a cause
      // part.
      cause["error"] = v ? *v : json::Value(nullptr);
    }
  } else if (!code) {
    if (const auto* v = get("error")) cause["error"] = *v;
  }
  if (!cause.empty()) {
    // Hashed so that a long error text does not lengthen the key; 16 bytes of the digest make 32
    // hex digits.
    auto digest = encoding::Sha256(json::Dump(cause));
    key += "|cause=" + encoding::HexEncode(digest.substr(0, 16));
  }
  return key;
}

// Counts in fixed windows that start with a key's first event. Calls 1 to kThrottleLimit are sent,
// and the next returns suppressed = 1, then 2, and so on. Refused calls do not extend the window.
// The steady clock keeps changes of the system time from stretching or cutting it.
Throttle::Decision Throttle::Decide(const std::string& key) {
  auto now = clock_->Steady();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end() || now >= it->second.resetAt) {
    // Replacing an expired bucket also sets suppressed back to 0, so a new window can announce its
    // own suppression.
    buckets_[key] = Bucket{1, 0, now + kThrottleWindow};
    PruneLocked(now);
    return {true, 0};
  }
  auto& b = it->second;
  if (b.count >= kThrottleLimit) return {false, ++b.suppressed};
  ++b.count;
  return {true, 0};
}

// The caller must hold mu_. Expired buckets go first; if too many remain, those that reset soonest
// follow, one scan of the map for each. A key evicted early simply starts a new window at its next
// event. As only Decide's new-bucket path calls this, expired buckets can linger below the
// threshold.
void Throttle::PruneLocked(std::chrono::steady_clock::time_point now) {
  if (buckets_.size() <= kThrottlePruneAbove) return;
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.resetAt <= now; });
  while (buckets_.size() > kThrottleMaxKeys) {
    auto oldest = buckets_.begin();
    for (auto it = buckets_.begin(); it != buckets_.end(); ++it) {
      if (it->second.resetAt < oldest->second.resetAt) oldest = it;
    }
    buckets_.erase(oldest);
  }
}

size_t Throttle::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

void LogForwarder::Report(logger::Source source, logger::Level level, const std::string& message,
                          const logger::Fields& fields) {
  if (level != logger::Level::kError && level != logger::Level::kFatal) return;
  // Redaction comes first, so the throttle key as well as the event is built from redacted text.
  const json::Value redacted_fields = redact::Fields(fields);
  std::string redacted_message = redact::Text(strings::TrimSpace(message));
  if (redacted_message.empty()) redacted_message = "application error";
  const std::string source_name(logger::SourceName(source));

  // Fatal entries skip the throttle and neither use up nor depend on a key's limit.
  if (level == logger::Level::kError) {
    auto decision = throttle_.Decide(ThrottleKey(redacted_message, redacted_fields));
    if (!decision.send) {
      // The first suppressed error of a window sends one notice in place of the event; later ones
      // in that window are dropped silently.
      if (decision.suppressed != 1) return;
      auto client = client_();
      if (!client) return;
      Scope scope = client->NewScope();
      scope.SetLevel("info");
      scope.SetTag("source", source_name);
      scope.SetTag("throttled", "true");
      scope.SetExtra("original_message", redacted_message);
      scope.SetExtra("fields", redacted_fields);
      scope.SetExtra("limit", kThrottleLimit);
      scope.SetExtra("window_seconds", static_cast<int64_t>(kThrottleWindow.count()));
      client->CaptureMessage(scope, "repeated application errors suppressed");
      return;
    }
  }
  // The client is asked for at each report and not kept, and it may be null, in which case the
  // entry is dropped here.
  auto client = client_();
  if (!client) return;
  Scope scope = client->NewScope();
  scope.SetLevel(level == logger::Level::kFatal ? "fatal" : "error");
  scope.SetTag("source", source_name);
  scope.SetTag("log_level", std::string(logger::LevelName(level)));
  if (!redacted_fields.is_null()) scope.SetExtra("fields", redacted_fields);
  client->CaptureError(scope, redacted_message);
}

}  // namespace zentora::sentryreport
