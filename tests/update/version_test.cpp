/*
 * Checks the update helpers for versions, pre-release tags, file extensions, test manifest
 * addresses and checksums, mainly with tables of input and expected output. A manifest version
 * goes through NormalizeVersion and then CompareVersions, which yields either a signed number or
 * an error. The tests share no state, so they can run in any order.
 */
#include "services/update/version.h"

#include <gtest/gtest.h>

#include "services/update/manifest.h"

namespace zentora::update {
namespace {

// kNotNewer covers equal as well as older, so 3.1.2+5 and 3.1.1 fall under the same value.
enum class Want { kNewer, kNotNewer, kInvalid };

struct VersionCase {
  std::string manifest;
  Want want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VersionCase. The quotes make the blanks around "  3.1.1  " visible.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << '"' << c.manifest << '"'; }

class AgainstRunning : public ::testing::TestWithParam<VersionCase> {};

TEST_P(AgainstRunning, ComparesWithThreeOneTwo) {
  const auto& c = GetParam();
  auto latest = NormalizeVersion(c.manifest);
  auto cmp = CompareVersions(latest, NormalizeVersion("3.1.2"));
  switch (c.want) {
    case Want::kNewer:
      // ASSERT stops the case here, because reading *cmp below needs a value.
      ASSERT_TRUE(cmp.has_value()) << cmp.error().Text();
      EXPECT_GT(*cmp, 0);
      break;
    case Want::kNotNewer:
      ASSERT_TRUE(cmp.has_value()) << cmp.error().Text();
      EXPECT_LE(*cmp, 0);
      break;
    case Want::kInvalid:
      ASSERT_FALSE(cmp.has_value());
      // The message carries the normalised text, not the manifest's own spelling.
      EXPECT_EQ(cmp.error().Text(), "invalid version: " + latest);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgainstRunning,
    ::testing::Values(VersionCase{"3.1.3", Want::kNewer}, VersionCase{"v3.1.3", Want::kNewer},
                      VersionCase{"V3.1.3", Want::kNewer}, VersionCase{"3.1.3+build.7", Want::kNewer},
                      VersionCase{"3.1.10", Want::kNewer}, VersionCase{"3.2", Want::kNewer},
                      VersionCase{"3.1.3-rc.1", Want::kNewer}, VersionCase{"3.1.2", Want::kNotNewer},
                      VersionCase{"03.01.02", Want::kNotNewer}, VersionCase{"3.1.2+5", Want::kNotNewer},
                      VersionCase{"3.1.2.9", Want::kNotNewer}, VersionCase{"3.1.2-beta", Want::kNotNewer},
                      VersionCase{"  3.1.1  ", Want::kNotNewer}, VersionCase{"3.1.x", Want::kInvalid},
                      VersionCase{"3..1", Want::kInvalid}, VersionCase{"-rc.1", Want::kInvalid},
                      VersionCase{"99999999999999999999.0.0", Want::kInvalid}));

TEST(PreRelease, RanksInOrder) {
  const char* ordered[] = {"alpha", "alpha.1", "alpha.beta", "beta", "beta.2", "beta.11", "rc.1", ""};
  // Neighbours are compared in both directions, so a result with the wrong sign on either side
  // fails.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(ComparePreRelease(ordered[i], ordered[i + 1]), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(ComparePreRelease(ordered[i + 1], ordered[i]), 0) << ordered[i + 1] << " > " << ordered[i];
  }
}

TEST(PreRelease, PairsBeyondPlainSemver) {
  // These rows expect exactly -1 or 0, not just a sign. Digits at the end of a word count as a
  // number (beta2 before beta10), while case and leading zeros make no difference.
  struct Pair {
    const char* a;
    const char* b;
    int want;
  } pairs[] = {
      {"beta2", "beta10", -1}, {"beta9", "beta10", -1}, {"1", "alpha", -1},  {"RC.1", "rc.1", 0},
      {"rc.01", "rc.1", 0},    {"rc1a", "rc1b", -1},    {"rc1", "rc1a", -1}, {"2a", "a", -1},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(ComparePreRelease(p.a, p.b), p.want) << p.a << " vs " << p.b;
  }
}

// The results fit dropping one "v" first and then one "V": "vV3.1.3" loses both, but "Vv3.1.3"
// loses just the capital and keeps "v3.1.3".
TEST(Normalize, DropsOnePrefixOfEachCaseAndBuildInfo) {
  EXPECT_EQ(NormalizeVersion(" v3.1.3+build.7 "), "3.1.3");
  EXPECT_EQ(NormalizeVersion("vV3.1.3"), "3.1.3");
  EXPECT_EQ(NormalizeVersion("Vv3.1.3"), "v3.1.3");
  EXPECT_EQ(NormalizeVersion("+5"), "");
}

struct ExtCase {
  std::string url;
  std::string want;
};

TEST(FileExtByURL, Table) {
  // The query is ignored and the result is in lower case. A dot in the host, or in a folder before
  // a backslash, does not start an extension.
  const ExtCase cases[] = {
      {"https://h/dl/Setup.EXE?sig=1", ".exe"},
      {"https://h/dl/quorrel-3.2.0.run", ".run"},
      {"https://h/dl/quorrel.tar.gz", ".tar.gz"},
      {"https://h/dl/quorrel.tar", ".tar"},
      {"https://h/dl/latest", ""},
      {"https://h.example/dl/latest", ""},
      {"https://h/dl.d\\latest", ""},
      {"https://h/dl/Quorrel.AppImage", ".appimage"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExtByURL(c.url), c.want) << c.url;
}

TEST(ToTestManifestURL, Table) {
  // The last path segment is replaced whatever its name, while query, fragment and percent escapes
  // stay as written. Text with neither a usable path nor update.json falls back to the built-in
  // address.
  const ExtCase cases[] = {
      {"https://h/zentora/v3/update.json?x=1", "https://h/zentora/v3/update-test.json?x=1"},
      {"https://h/zentora/v3/", "https://h/zentora/v3/update-test.json"},
      {"https://h", "https://h/update-test.json"},
      {"http://127.0.0.1:8080/a/feed.json", "http://127.0.0.1:8080/a/update-test.json"},
      {"https://h/a%20b/update.json#top", "https://h/a%20b/update-test.json#top"},
      {"https://h/a%2Fb/update.json", "https://h/a%2Fb/update-test.json"},
      {"HTTPS://h:8443/v3/update.json", "https://h:8443/v3/update-test.json"},
      {"dl/update.json", "dl/update-test.json"},
      {"::bad update.json", "::bad update-test.json"},
      {"::bad", "https://download.quorrel.com/zentora/v3/update-test.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToTestManifestURL(c.url), c.want) << c.url;
  EXPECT_EQ(BuiltinTestManifestURL(), "https://download.quorrel.com/zentora/v3/update-test.json");
}

TEST(Checksum, NormalisedForComparison) {
  // The prefix is matched without regard to case, and the length is not checked, as "abc" shows.
  EXPECT_EQ(NormalizeChecksum("  SHA256:ABCdef "), "abcdef");
  EXPECT_EQ(NormalizeChecksum("abc"), "abc");
  EXPECT_EQ(NormalizeChecksum("   "), "");
}

}  // namespace
}  // namespace zentora::update
