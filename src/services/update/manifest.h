// The update manifest (JSON over HTTPS) and what a check hands its caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zentora::update {

struct PlatformPatch {
  std::string from;
  std::string url;
  int64_t size = 0;
  std::string checksum;
  ZJSON_FIELDS(PlatformPatch, from, url, size, checksum)
};

struct PlatformManifest {
  std::string url;
  int64_t size = 0;
  // SHA-256 of the package: 64 hexadecimal digits, optionally after "sha256:".
  std::string checksum;
  std::vector<PlatformPatch> patches;
  ZJSON_FIELDS(PlatformManifest, url, size, checksum, patches)
};

struct UpdateManifest {
  std::string version;
  std::string releaseDate;
  std::string releaseNotes;
  std::map<std::string, PlatformManifest> platforms;
  std::optional<std::string> minimumVersion;
  bool mandatory = false;
  using M = UpdateManifest;
  ZJSON_NAMED(json::F("version", &M::version), json::F("release_date", &M::releaseDate),
              json::F("release_notes", &M::releaseNotes), json::F("platforms", &M::platforms),
              json::F("minimum_version", &M::minimumVersion), json::F("mandatory", &M::mandatory))
};

struct CheckResult {
  bool hasUpdate = false;
  std::string currentVersion;
  std::string latestVersion;
  std::string releaseDate;
  std::string releaseNotes;
  bool mandatory = false;
  std::string downloadUrl;
  std::string checksum;
  std::string platform;
  ZJSON_FIELDS(CheckResult, hasUpdate, currentVersion, latestVersion, releaseDate, releaseNotes, mandatory, downloadUrl,
               checksum, platform)
};

struct DownloadResult {
  std::string filePath;
  std::string fileExtension;
  int64_t size = 0;
  ZJSON_FIELDS(DownloadResult, filePath, fileExtension, size)
};

// Payload of the front-end event "update:progress".
struct ProgressEvent {
  std::string phase;
  double percent = 0;
  int64_t downloadedBytes = 0;
  int64_t totalBytes = 0;
  std::string message;
  ZJSON_FIELDS(ProgressEvent, phase, percent, downloadedBytes, totalBytes, message)
};

inline constexpr std::string_view kProgressEvent = "update:progress";

// The manifest's key for this build: operating system, "-", architecture.
std::string_view PlatformKey();

// The built-in manifest URL, a setting of the build.
inline constexpr std::string_view kBuiltinManifestURL = "https://download.quorrel.com/zentora/v3/update.json";
// The built-in manifest URL with "update.json" replaced by "update-test.json".
std::string BuiltinTestManifestURL();

// The test manifest next to `url`: the path's folder joined with
// "update-test.json", everything else kept.
std::string ToTestManifestURL(std::string_view url);

// The package's extension by its URL or path: lower-cased and cut at the
// first "?", the endings ".tar.gz", ".dmg", ".zip", ".exe" and ".pkg" as
// they are, else the part from the last "." unless a "/" or "\" follows it;
// otherwise empty.
std::string FileExtByURL(std::string_view url);

// The expected checksum as compared: trimmed, lower-cased, "sha256:" dropped.
std::string NormalizeChecksum(std::string_view checksum);

}  // namespace zentora::update
