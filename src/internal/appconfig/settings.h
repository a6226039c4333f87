// The user's settings by name: each key in one place, with the type and the
// default it is read with, so no reader spells a key or parses a value
// itself. Reads come from the store's in-memory copy and never write back;
// a null store reads as every default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/appconfig/store.h"

namespace zentora::appconfig {

// How a stored text reads as a flag (see bools.h).
enum class BoolRule { kLenient, kStrict };

struct BoolSetting {
  std::string_view key;
  bool fallback;
  BoolRule rule = BoolRule::kLenient;
};

// An integer setting kept within [min, max].
struct IntSetting {
  std::string_view key;
  int64_t min;
  int64_t max;
  int64_t fallback;
};

// A text setting, read as it is stored.
struct TextSetting {
  std::string_view key;
};

inline constexpr TextSetting kTheme{"setting.theme"};
inline constexpr TextSetting kDownloadDir{"setting.download_dir"};
inline constexpr IntSetting kTransferConcurrency{"setting.transfer_concurrency", 1, 5, 5};
inline constexpr BoolSetting kTransferAutoResume{"setting.transfer_auto_resume", true};
inline constexpr BoolSetting kAutoTrustHostKey{"terminal.auto_trust_host_key", true};
inline constexpr BoolSetting kDeveloperMode{"setting.developer_mode", false};
inline constexpr TextSetting kWindowSize{"setting.window_size"};  // JSON
inline constexpr TextSetting kSelection{"setting.selection"};     // JSON
inline constexpr TextSetting kUpdateIgnoredVersion{"setting.update_ignored_version"};

// The stored flag by the setting's rule; nothing when it is unset or does
// not read as a flag.
std::optional<bool> Stored(const Store* store, const BoolSetting& setting);
// The stored flag, else the setting's default.
bool Read(const Store* store, const BoolSetting& setting);
// "true" or "false".
Result<void> Write(const Context& ctx, Store& store, const BoolSetting& setting, bool value);

// The stored integer when it is a whole decimal (blanks around it allowed)
// within the setting's range; else nothing.
std::optional<int64_t> Stored(const Store* store, const IntSetting& setting);
// The stored integer, else the setting's default.
int64_t Read(const Store* store, const IntSetting& setting);
// The integer in decimal; the caller checks the range.
Result<void> Write(const Context& ctx, Store& store, const IntSetting& setting, int64_t value);

// The stored text as it is; nothing when unset.
std::optional<std::string> Stored(const Store* store, const TextSetting& setting);
// The stored text trimmed of white space, when that leaves something.
std::optional<std::string> ReadTrimmed(const Store* store, const TextSetting& setting);
Result<void> Write(const Context& ctx, Store& store, const TextSetting& setting, const std::string& value);

}  // namespace zentora::appconfig
