/*
 * Turns setting descriptors into typed reads and writes over the store's texts. A read fetches the
 * text by key and, for flags and integers, parses it; what is unset or unreadable yields nothing,
 * and the Read overloads then put the descriptor's fallback in its place. Writes format the value
 * and pass on the result of Store::Set.
 */
#include "internal/appconfig/settings.h"

#include <charconv>

#include "base/strings.h"
#include "internal/appconfig/bools.h"

namespace zentora::appconfig {
namespace {

std::optional<std::string> Get(const Store* store, std::string_view key) {
  if (store == nullptr) return std::nullopt;
  return store->Get(std::string(key));
}

}  // namespace

std::optional<bool> Stored(const Store* store, const BoolSetting& setting) {
  auto text = Get(store, setting.key);
  if (!text) return std::nullopt;
  // The strict parser does not trim, so it is done here; " on " is true under kLenient but nothing
  // under kStrict.
  return setting.rule == BoolRule::kStrict ? ParseStrictBool(strings::TrimSpace(*text)) : ParseLenientBool(*text);
}

bool Read(const Store* store, const BoolSetting& setting) { return Stored(store, setting).value_or(setting.fallback); }

Result<void> Write(const Context& ctx, Store& store, const BoolSetting& setting, bool value) {
  return store.Set(ctx, std::string(setting.key), BoolText(value));
}

std::optional<int64_t> Stored(const Store* store, const IntSetting& setting) {
  auto text = Get(store, setting.key);
  if (!text) return std::nullopt;
  auto t = strings::TrimSpace(*text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Parsing stops at the first character that does not fit, so "5x" yields 5 and only the end
  // check rejects it; overflow shows in ec.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  // Out of range counts as unset and is not clamped: for kTransferConcurrency a stored "9" gives
  // nothing, and Read answers 5.
  if (v < setting.min || v > setting.max) return std::nullopt;
  return v;
}

int64_t Read(const Store* store, const IntSetting& setting) {
  return Stored(store, setting).value_or(setting.fallback);
}

Result<void> Write(const Context& ctx, Store& store, const IntSetting& setting, int64_t value) {
  return store.Set(ctx, std::string(setting.key), std::to_string(value));
}

std::optional<std::string> Stored(const Store* store, const TextSetting& setting) { return Get(store, setting.key); }

std::optional<std::string> ReadTrimmed(const Store* store, const TextSetting& setting) {
  auto text = Get(store, setting.key);
  if (!text) return std::nullopt;
  auto trimmed = strings::TrimSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<void> Write(const Context& ctx, Store& store, const TextSetting& setting, const std::string& value) {
  return store.Set(ctx, std::string(setting.key), value);
}

}  // namespace zentora::appconfig
