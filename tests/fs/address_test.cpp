/*
 * Checks the text and number rules behind a storage address: which space is meant, which region
 * and line serve it, and how remote paths are cleaned, joined and stripped. The functions are
 * called directly with no service or network, mostly from tables of input and expected output.
 * Refusals are compared as coded errors, so both the code 1001 and the message have to match.
 */
#include "services/fs/address.h"

#include <gtest/gtest.h>

#include "internal/apperr/apperr.h"

namespace zentora::fs {
namespace {

// A row is either accepted, with want_type and want_id, or refused, with want_message. The fields
// of the other outcome are not read.
struct ScopeCase {
  const char* name;
  const char* type;
  int64_t id;
  const char* want_type;  // null: refused
  int64_t want_id;
  const char* want_message;
};

class ScopeTest : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(ScopeTest, Normalises) {
  const auto& c = GetParam();
  auto r = normalizeScopeSelection(c.type, c.id);
  // Returns early, since a refused row has no type to compare with.
  if (!c.want_type) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().AsCoded(), apperr::New(1001, c.want_message));
    return;
  }
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->type, c.want_type);
  EXPECT_EQ(r->id, c.want_id);
}

// The type is trimmed but its case counts, so "  team " passes and "Team" does not. An empty type
// means personal, and personal drops its number: 7 becomes 0. The other types need a number above
// zero and have their own message when it is missing. The row names become test names, so they
// must be unique and without blanks.
INSTANTIATE_TEST_SUITE_P(Table, ScopeTest,
                         ::testing::Values(ScopeCase{"empty_is_personal", "", 0, "personal", 0, ""},
                                           ScopeCase{"personal_ignores_number", "personal", 7, "personal", 0, ""},
                                           ScopeCase{"team_with_blanks", "  team ", 5, "team", 5, ""},
                                           ScopeCase{"course", "course", 3, "course", 3, ""},
                                           ScopeCase{"instance", "instance", 9, "instance", 9, ""},
                                           ScopeCase{"capital_team", "Team", 5, nullptr, 0, "存储空间类型无效"},
                                           ScopeCase{"unknown", "group", 5, nullptr, 0, "存储空间类型无效"},
                                           ScopeCase{"team_without_number", "team", 0, nullptr, 0, "请选择团队"},
                                           ScopeCase{"course_negative", "course", -1, nullptr, 0, "请选择课程"},
                                           ScopeCase{"instance_without_number", "instance", 0, nullptr, 0,
                                                     "请选择实例"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Different spellings of one space have to give one key: personal with number 9 is stored under 0,
// and an empty mode is stored as "read". An unknown mode is refused, not replaced by a default.
TEST(TokenKeyTest, TeamWithBlanksAndEmptyModeReadsAndPersonalIsNumberZero) {
  auto team = buildTokenCacheKey(2, " team ", 5, "");
  ASSERT_TRUE(team);
  EXPECT_EQ(*team, (TokenCacheKey{2, "team", 5, "read"}));
  auto personal = buildTokenCacheKey(2, "personal", 9, "write");
  ASSERT_TRUE(personal);
  EXPECT_EQ(*personal, (TokenCacheKey{2, "personal", 0, "write"}));
  auto bad = buildTokenCacheKey(2, "", 0, "admin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().AsCoded(), apperr::New(1001, "文件访问权限类型无效"));
}

TEST(RegionAndLineTest, NeedsRegionZeroOrMoreAndALine) {
  EXPECT_EQ(checkRegionAndLine(0, "  http://x/  ").value(), "http://x/");
  // Breaks one condition at a time: a negative region, an empty line, a line of blanks. Region 0
  // is valid, as the check above shows.
  for (auto [domain, line] : {std::pair<int64_t, const char*>{-1, "http://x"}, {1, ""}, {1, " \t"}}) {
    auto r = checkRegionAndLine(domain, line);
    ASSERT_FALSE(r) << domain << " " << line;
    EXPECT_EQ(r.error().AsCoded(), apperr::New(1001, "请先选择区域和线路"));
  }
}

TEST(SameLineTest, ComparesAfterTrimmingBlanksAndSlashes) {
  EXPECT_TRUE(sameLine("http://a:1/", " http://a:1// "));
  EXPECT_FALSE(sameLine("http://a:1", "http://a:2"));
  EXPECT_FALSE(sameLine("http://a:1/x", "http://a:1"));
  // Both sides trim to nothing, yet they do not match: an empty line is not the same as another
  // empty one.
  EXPECT_FALSE(sameLine("", "/"));
}

// `run` is a function so that the call happens inside the test, not while the table is being
// built.
struct PathCase {
  const char* name;
  std::function<std::string()> run;
  const char* want;
};

class PathTextTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathTextTest, Gives) { EXPECT_EQ(GetParam().run(), GetParam().want); }

// Blanks inside a path are part of its name: "/a " becomes "/a /", while a path of nothing but
// blanks is the root. Slashes are evened out, so the mount folder may be written "mnt/c1" or
// "/mnt/c1/". Dots that stay inside the mount folder are kept as written: "/m/" and "/a/../b" give
// "/m/a/../b". A path outside the mount folder comes back from stripping unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, PathTextTest,
    ::testing::Values(PathCase{"dir_empty", [] { return ensureDirPath(" "); }, "/"},
                      PathCase{"dir_slash", [] { return ensureDirPath("/"); }, "/"},
                      PathCase{"dir_kept", [] { return ensureDirPath("/a/"); }, "/a/"},
                      PathCase{"dir_added", [] { return ensureDirPath("/a"); }, "/a/"},
                      PathCase{"dir_keeps_blanks", [] { return ensureDirPath("/a "); }, "/a /"},
                      PathCase{"join_file", [] { return joinRemotePath("/a", "/b/", false); }, "/a/b"},
                      PathCase{"join_file_keeps_blanks", [] { return joinRemotePath("/a", " b ", false); }, "/a/ b "},
                      PathCase{"join_folder", [] { return joinRemotePath("/a/", "b", true); }, "/a/b/"},
                      PathCase{"join_empty_name", [] { return joinRemotePath("/a", "//", true); }, "/a/"},
                      PathCase{"base_name", [] { return folderBaseName("/a/b/"); }, "b"},
                      PathCase{"base_name_root", [] { return folderBaseName("/"); }, "folder"},
                      PathCase{"base_name_blank_folder", [] { return folderBaseName("/ /"); }, " "},
                      PathCase{"source_doubled", [] { return normalizeCourseSource("course//a"); }, "/course/a/"},
                      PathCase{"source_blank", [] { return normalizeCourseSource("  "); }, "/"},
                      PathCase{"source_slash_between_blanks", [] { return normalizeCourseSource(" / "); }, "/"},
                      PathCase{"course_join", [] { return joinCoursePath("mnt/c1", "x/y/").value(); }, "/mnt/c1/x/y/"},
                      PathCase{"course_join_root", [] { return joinCoursePath("mnt/c1", "/").value(); }, "/mnt/c1/"},
                      PathCase{"course_join_inner_dots", [] { return joinCoursePath("/m/", "/a/../b").value(); },
                               "/m/a/../b"},
                      PathCase{"course_blank_source", [] { return joinCoursePath("", "/x").value(); }, "/x"},
                      PathCase{"strip", [] { return stripCourseSource("/mnt/c1/x", "/mnt/c1/"); }, "/x"},
                      PathCase{"strip_root", [] { return stripCourseSource("/mnt/c1/", "mnt/c1"); }, "/"},
                      PathCase{"strip_keeps_slash", [] { return stripCourseSource("mnt/c1/x/", "/mnt/c1/"); }, "/x/"},
                      PathCase{"strip_outside", [] { return stripCourseSource("/other/x", "/mnt/c1/"); }, "/other/x"},
                      PathCase{"strip_empty", [] { return stripCourseSource(" ", "/mnt/c1/"); }, "/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoursePathTest, ClimbingOutOfTheMountFolderIsRefused) {
  // What counts is the depth after each step. "a/../../b" goes 1, 0, -1 and is refused at the
  // second "..", even though it then goes down again. A single dot changes nothing.
  for (const char* p : {"..", "/../x", "a/../../b", "/a/./../../.."}) {
    auto r = joinCoursePath("/mnt/c1/", p);
    ASSERT_FALSE(r) << p << " gave " << r.value_or("");
    EXPECT_EQ(r.error().AsCoded(), apperr::New(1001, "路径不能超出课程目录")) << p;
  }
}

TEST(RootPathTest, RootOnceDotsAreRead) {
  // "a/b/../.." goes down two and up two, which is the root again. "/..a" below is an ordinary
  // name that begins with dots, not a step up.
  for (const char* p : {"/", "", " ", "//", "/./", "/a/..", "a/b/../.."}) EXPECT_TRUE(isRootPath(p)) << p;
  for (const char* p : {"/a", "/..a", "/a/b/..", "/../a"}) EXPECT_FALSE(isRootPath(p)) << p;
}

TEST(ProfileLinesTest, EachScopeOffersItsOwnRegionsLines) {
  // Builds a region that offers one line under one service, so that an expected result names
  // exactly one address.
  auto region = [](int64_t domain, const char* line) {
    auth::DomainServicesVolume r;
    r.domain = domain;
    r.services = auth::ServiceMap{{"a", auth::ServiceAccess{{{"l", line, 1}}}}};
    return r;
  };
  auth::UserProfile p;
  p.domainServicesVolume = {region(1, "http://personal-1"), region(2, "http://personal-2")};
  auth::TeamSelector t;
  t.groupId = 5;
  t.domainServicesVolume = {region(1, "http://team-1")};
  p.teamSelectors = {t};
  auth::CourseSelector c;
  c.courseId = 3;
  c.domainServicesVolume = {region(1, "http://course-1")};
  p.courseSelectors = {c};

  using V = std::vector<std::string>;
  EXPECT_EQ(profileLines(p, {1, "personal", 0, "read"}), V{"http://personal-1"});
  EXPECT_EQ(profileLines(p, {2, "personal", 0, "read"}), V{"http://personal-2"});
  EXPECT_EQ(profileLines(p, {1, "team", 5, "write"}), V{"http://team-1"});
  // A team the profile does not list gives no lines, rather than those of another team or of the
  // personal space.
  EXPECT_EQ(profileLines(p, {1, "team", 6, "read"}), V{});
  EXPECT_EQ(profileLines(p, {1, "course", 3, "read"}), V{"http://course-1"});
  // Course 3 exists but has no region 2. The personal space does have one, and its line must not
  // be borrowed.
  EXPECT_EQ(profileLines(p, {2, "course", 3, "read"}), V{});
}

}  // namespace
}  // namespace zentora::fs
