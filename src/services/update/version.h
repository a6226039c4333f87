// Version texts of update manifests: normalisation, parsing and ordering.
//
// The ordering is semantic versioning with three differences: digit runs
// inside a pre-release identifier compare by value (beta10 > beta9), case is
// ignored, and leading zeros are accepted. A fourth and later core part is
// ignored; missing parts count as 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentora::update {

struct ParsedVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string preRelease;  // lower case, may be empty
};

// Trimmed, one leading "v" then one leading "V" dropped, and everything from
// the first "+" on (build information) cut.
std::string NormalizeVersion(std::string_view version);

// Parses a normalised version; fails with "invalid version: <text>".
Result<ParsedVersion> ParseVersion(std::string_view normalized);

// -1, 0 or 1.
int CompareParsedVersion(const ParsedVersion& a, const ParsedVersion& b);
int ComparePreRelease(std::string_view a, std::string_view b);

// Parses both normalised texts and compares them; the failure names the
// first text that does not parse.
Result<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace zentora::update
