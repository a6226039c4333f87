/*
 * Turns canned account service replies into the selectors offered for teams, courses and
 * instances, and checks the outcome field by field or as JSON. Small string builders write both
 * the reply and the expected output of the team table, so a case shows only the numbers that
 * matter to it. Course tests go through the same decoding, first from the list reply alone and
 * then with a detail reply added. The rest pins the helpers under them: flag reading, region
 * merging and mount path clean-up.
 */
#include "services/auth/scopes.h"

#include <gtest/gtest.h>

namespace zentora::auth {
namespace {

template <typename T>
T Decode(std::string_view text) {
  // A reply that does not decode is recorded as a failure and replaced by an empty T, so the test
  // runs on without reading a missing value.
  auto r = json::Decode<T>(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r.value_or(T{});
}

// ---------------------------------------------------------------- teams

struct TeamCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string reply;
  std::string want;  // JSON of the selectors
};
// GoogleTest finds this by argument-dependent lookup and prints the case name on failure, not the
// whole reply.
void PrintTo(const TeamCase& c, std::ostream* os) { *os << c.name; }

class TeamSelectorsTest : public ::testing::TestWithParam<TeamCase> {};

TEST_P(TeamSelectorsTest, Case) {
  auto got = BuildTeamSelectors(Decode<TeamListResponse>(GetParam().reply));
  // Both sides pass through the same parse and dump, so spacing in the hand-written JSON cannot
  // make a case fail.
  EXPECT_EQ(json::Dump(json::Parse(json::Encode(got).value()).value()),
            json::Dump(json::Parse(GetParam().want).value()));
}

// Goes into the replies and the expected output alike, so the team cases also show that services
// pass through unchanged.
constexpr std::string_view kLines = R"({"disk":{"accessableServices":[{"label":"l","value":"https://f","weight":1}]}})";

// One region as the service sends it. Its own usage and quotas may differ from those expected,
// because the team's volume can replace them.
std::string Region(int d, int usage, int quota, int initial) {
  return R"({"domain":)" + std::to_string(d) + R"(,"services":)" + std::string(kLines) + R"(,"volume":{"usageMB":)" +
         std::to_string(usage) + R"(,"quotaGB":)" + std::to_string(quota) + R"(,"initialQuotaGB":)" +
         std::to_string(initial) + "}}";
}
// The usage here is the team's, apart from the usage inside each region. A case gives the two
// different values to show which one wins.
std::string Stat(int id, int usage, const std::string& regions, int status = 1) {
  return R"({"groupID":)" + std::to_string(id) + R"(,"usageMB":)" + std::to_string(usage) + R"(,"teamStatus":)" +
         std::to_string(status) + R"(,"domainServicesVolume":[)" + regions + "]}";
}
// Argument order is usage in MB, then quota and initial quota in GB, the same as in Region.
std::string Vol(int usage, int quota, int initial) {
  return R"({"usageMB":)" + std::to_string(usage) + R"(,"quotaGB":)" + std::to_string(quota) + R"(,"initialQuotaGB":)" +
         std::to_string(initial) + "}";
}
std::string RegionOut(int d, const std::string& vol) {
  return R"({"domain":)" + std::to_string(d) + R"(,"services":)" + std::string(kLines) + R"(,"volume":)" + vol + "}";
}
// canRead is fixed at true because a team without read access is left out of the list altogether.
// The last volume is the team's own, which in these cases equals that of its first region.
std::string TeamOut(int id, std::string_view name, bool owner, int role, bool write, const std::string& regions,
                    const std::string& vol, int status = 1) {
  return R"({"groupId":)" + std::to_string(id) + R"(,"name":")" + std::string(name) + R"(","isOwner":)" +
         (owner ? "true" : "false") + R"(,"memberRole":)" + std::to_string(role) + R"(,"canRead":true,"canWrite":)" +
         (write ? "true" : "false") + R"(,"teamStatus":)" + std::to_string(status) + R"(,"domainServicesVolume":[)" +
         regions + R"(],"volume":)" + vol + "}";
}

// Key 19 gives write access, while 18 or GroupVolumeReadOnly gives reading only. With a team usage
// of 300 and a capacity of " 1025 " MB, the capacity rounds up to 2 GB; regions 1 and 2 have no
// quota and become 300/2/2, while region 3 keeps 1/20/20. Without a capacity, the first region
// still takes the team usage: 7/10/0 with team usage 500 becomes 500/10/10, the missing initial
// quota copied from the quota. A team usage of 0 leaves the region's 5 or 7 standing. Role "2.5"
// rounds to 3.
INSTANTIATE_TEST_SUITE_P(
    Table, TeamSelectorsTest,
    ::testing::Values(
        TeamCase{"padded_id_found_under_plain_number",
                 R"({"groups":[{"id":" 12 ","name":" Lab "}],"stats":[)" + Stat(12, 0, Region(1, 5, 100, 50)) +
                     R"(],"privs":{"12":{"privs":{"19":true}}},"memberInfos":{"12":{"is_owner":"1","roleId":"2.5"}}})",
                 "[" + TeamOut(12, "Lab", true, 3, true, RegionOut(1, Vol(5, 100, 50)), Vol(5, 100, 50)) + "]"},
        TeamCase{"id_as_sent_wins_over_plain_number",
                 R"({"groups":[{"id":" 12 ","name":"x"}],"stats":[)" + Stat(12, 0, Region(1, 5, 100, 50)) +
                     R"(],"privs":{" 12 ":{"18":1},"12":{"19":true}},"memberInfos":{}})",
                 "[" + TeamOut(12, "x", false, 0, false, RegionOut(1, Vol(5, 100, 50)), Vol(5, 100, 50)) + "]"},
        TeamCase{
            "read_only_names_and_unreadable_teams",
            R"({"groups":[{"id":"1","name":"ro"},{"id":"2","name":"none"},{"id":"3","name":"named"}],
                     "stats":[)" +
                Stat(1, 0, Region(0, 1, 10, 10)) + "," + Stat(2, 0, Region(0, 1, 10, 10)) + "," +
                Stat(3, 0, Region(0, 1, 10, 10)) +
                R"(],"privs":{"1":{"18":true,"19":false},"2":{"18":"false","19":0},"3":{"GroupVolumeReadOnly":"TRUE"}}})",
            "[" + TeamOut(1, "ro", false, 0, false, RegionOut(0, Vol(1, 10, 10)), Vol(1, 10, 10)) + "," +
                TeamOut(3, "named", false, 0, false, RegionOut(0, Vol(1, 10, 10)), Vol(1, 10, 10)) + "]"},
        TeamCase{"no_stats_or_no_regions_or_bad_id_left_out",
                 R"({"groups":[{"id":"1"},{"id":"2"},{"id":"x"},{"id":"0"}],"stats":[)" + Stat(2, 0, "") +
                     R"(],"privs":{"1":{"19":true},"2":{"19":true}}})",
                 "[]"},
        TeamCase{"capacity_1025_mb_gives_2_gb_and_fills_small_regions",
                 R"({"groups":[{"id":"4","name":"t","profile":{"limit":{"volumeCapMB":" 1025 "}}}],"stats":[)" +
                     Stat(4, 300, Region(1, 7, 0, 0) + "," + Region(2, 9, 0, 3) + "," + Region(3, 1, 20, 20), 2) +
                     R"(],"privs":{"4":{"19":1}}})",
                 "[" +
                     TeamOut(4, "t", false, 0, true,
                             RegionOut(1, Vol(300, 2, 2)) + "," + RegionOut(2, Vol(300, 2, 2)) + "," +
                                 RegionOut(3, Vol(1, 20, 20)),
                             Vol(300, 2, 2), 2) +
                     "]"},
        TeamCase{"capacity_abc_gives_0",
                 R"({"groups":[{"id":"4","name":"t","profile":{"limit":{"volumeCapMB":"abc"}}}],"stats":[)" +
                     Stat(4, 0, Region(1, 7, 0, 0)) + R"(],"privs":{"4":{"19":1}}})",
                 "[" + TeamOut(4, "t", false, 0, true, RegionOut(1, Vol(7, 0, 0)), Vol(7, 0, 0)) + "]"},
        TeamCase{"first_region_always_takes_team_volume",
                 R"({"groups":[{"id":"4","name":"t"}],"stats":[)" + Stat(4, 500, Region(1, 7, 10, 0)) +
                     R"(],"privs":{"4":{"19":1}}})",
                 "[" + TeamOut(4, "t", false, 0, true, RegionOut(1, Vol(500, 10, 10)), Vol(500, 10, 10)) + "]"}),
    [](const auto& info) { return info.param.name; });

TEST(TeamSelectors, WrongTypeFailsTheWholeReply) {
  // An ID sent as a number where text is expected rejects the whole reply; the group is not
  // quietly skipped.
  EXPECT_FALSE(json::Decode<TeamListResponse>(R"({"groups":[{"id":12}]})").has_value());
}

TEST(PrivilegeSet, ReadsFlagsTolerantly) {
  // Non-zero numbers count as true, and text is trimmed and compared without regard to case.
  // Values that cannot be read as a flag, here "maybe" and an object, get no entry at all, so f
  // and g are absent and not false.
  auto v = json::Parse(R"({"a":true,"b":2,"c":0,"d":" True ","e":"0","f":"maybe","g":{}})").value();
  auto p = ReadPrivilegeSet(&v).value();
  EXPECT_EQ(p, (PrivilegeSet{{"a", true}, {"b", true}, {"c", false}, {"d", true}, {"e", false}}));
  auto not_object = json::Value(3);
  // Only an object can be read as a privilege set; a bare number yields no value, not an empty
  // set.
  EXPECT_FALSE(ReadPrivilegeSet(&not_object).has_value());
}

// ---------------------------------------------------------------- courses

TEST(CourseSelectors, CourseInOwnedAndJoinedAppearsOnceAtOwnedPlace) {
  // Owned courses come first, then joined ones. ID 0 is dropped, and the joined 3 is a repeat, so
  // the result is 3, 5, 7 and course 3 keeps the owned name "a".
  auto reply = Decode<CourseListResponse>(
      R"({"owned":[{"id":3,"group":{"name":"a"}},{"id":0},{"id":5,"group":{"name":"b"}}],
          "joined":[{"id":7,"group":{"name":"c"}},{"id":3,"group":{"name":"dup"}}]})");
  auto got = BuildCourseSelectors(reply, {});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].courseId, 3);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[1].courseId, 5);
  EXPECT_EQ(got[2].courseId, 7);
}

TEST(CourseSelectors, WithoutMountRegionsOrDetailsTheRegionIsZero) {
  // With no mount, stats or privileges the course can be read but not written, its blank-padded
  // name is trimmed, and region 0 stands in so that the region list is not empty. Comparing the
  // raw text also fixes the field order of the output.
  auto got = BuildCourseSelectors(Decode<CourseListResponse>(R"({"owned":[{"id":3,"group":{"name":" c "}}]})"), {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      json::Encode(got[0]).value(),
      R"({"courseId":3,"name":"c","canRead":true,"canWrite":false,"mountSource":"/",)"
      R"("domainServicesVolume":[{"domain":0,"services":null,"volume":{"usageMB":0,"quotaGB":0,)"
      R"("initialQuotaGB":0}}],"registerableDomains":[0],"volume":{"usageMB":0,"quotaGB":0,"initialQuotaGB":0}})");
}

TEST(CourseSelectors, WithoutDetailsRegionsComeFromMountsAndListStats) {
  // Mounts name region 2, then an entry without a domain, which counts as 0, then 2 again, so the
  // regions are 2 and 0. The services from the list stats are found on region 0. CoursewareMgr is
  // the privilege by name that allows writing.
  auto reply = Decode<CourseListResponse>(
      R"({"owned":[{"id":3,"group":{"mountInfo":{"source":"course//a","domainVolumes":[{"domain":2},{},{"domain":2}]}}}],
          "stats":{"3":{"services":{"disk":{"accessableServices":[{"label":"x","value":"https://v","weight":2,
          "authToken":"secret"}]}}}},"privs":{"3":{"CoursewareMgr":true}}})");
  auto got = BuildCourseSelectors(reply, {});
  ASSERT_EQ(got.size(), 1u);
  const auto& c = got[0];
  EXPECT_TRUE(c.canWrite);
  EXPECT_EQ(c.mountSource, "/course/a/");
  ASSERT_EQ(c.domainServicesVolume.size(), 2u);
  EXPECT_EQ(c.domainServicesVolume[0].domain, 2);
  EXPECT_EQ(c.domainServicesVolume[1].domain, 0);
  ASSERT_TRUE(c.domainServicesVolume[1].services.has_value());
  EXPECT_EQ(c.domainServicesVolume[1].services->at("disk").accessableServices.at(0).value, "https://v");
  EXPECT_EQ(c.registerableDomains, (std::vector<int64_t>{2, 0}));
  // The reply carries an authToken beside the service address; it must not reach the encoded
  // selector.
  EXPECT_EQ(json::Encode(c).value().find("authToken"), std::string::npos);
}

TEST(CourseSelectors, DetailsGiveRegionsVolumesAndRegisterableDomains) {
  // Here write access comes from the numeric key 47, given as the text "1".
  auto reply = Decode<CourseListResponse>(
      R"({"owned":[{"id":3,"group":{"name":"c","mountInfo":{"domainVolumes":[{"domain":4}]}}}],
          "privs":{"3":{"47":"1"}}})");
  // Region 1 has two stats entries to show that the later one wins. Stats for the course as a
  // whole are present too, but region 0 is not among the regions, so no entry appears for it.
  auto detail = Decode<CourseDetailResponse>(
      R"({"stat":{"services":{"s0":{"accessableServices":[]}}},
          "domainStats":[{"domain":1,"services":{"old":{}}},{"domain":1,"services":{"new":{}}}],
          "domainVolumes":[{"domain":5,"usageMB":-1,"quotaGB":9,"initialQuotaGB":3},{"domain":1,"usageMB":7}],
          "registerableDomains":[6,-1,5]})");
  // Details are keyed by course ID; a course without an entry falls back to the list reply, as in
  // the tests above.
  auto got = BuildCourseSelectors(reply, {{3, detail}});
  ASSERT_EQ(got.size(), 1u);
  const auto& c = got[0];
  EXPECT_TRUE(c.canWrite);
  std::vector<int64_t> regions;
  for (const auto& r : c.domainServicesVolume) regions.push_back(r.domain);
  // The detail's volumes give 5 and 1 in their order, and the mount then adds 4, which has no
  // volume of its own and so reads as all zeros.
  EXPECT_EQ(regions, (std::vector<int64_t>{5, 1, 4}));
  // A usage of -1 is raised to 0. Region 5 has no stats entry, so its services stay unset, which
  // is not the same as an empty map.
  EXPECT_EQ(c.domainServicesVolume[0].volume, (VolumeInfo{0, 9, 3}));
  EXPECT_FALSE(c.domainServicesVolume[0].services.has_value());
  EXPECT_TRUE(c.domainServicesVolume[1].services->contains("new"));
  EXPECT_FALSE(c.domainServicesVolume[1].services->contains("old"));
  EXPECT_EQ(c.domainServicesVolume[2].volume, VolumeInfo{});
  // The course's own volume is that of its first region, here region 5.
  EXPECT_EQ(c.volume, (VolumeInfo{0, 9, 3}));
  // The mount's 4 comes first, then 6 and 5 from registerableDomains with -1 dropped, and last
  // region 1, which only the other lists name.
  EXPECT_EQ(c.registerableDomains, (std::vector<int64_t>{4, 6, 5, 1}));
}

TEST(CourseSelectors, StatServicesFillRegionZeroOnlyWhenListed) {
  auto detail = Decode<CourseDetailResponse>(R"({"stat":{"services":{"s0":{}}}})");
  // The second argument lists the mounted regions. Since it names 0, that region exists and takes
  // the services of the course-wide stat.
  auto regions = CourseRegionsFromDetail(detail, {0});
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_TRUE(regions[0].services->contains("s0"));
  // An empty detail and no mounts still give one region 0, so a caller can read the first entry.
  auto none = CourseRegionsFromDetail(Decode<CourseDetailResponse>("{}"), {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].domain, 0);
  EXPECT_FALSE(none[0].services.has_value());
}

struct MountCase {
  std::string in, want;
};
// The quotes make blanks at either end of the input visible in a failure message.
void PrintTo(const MountCase& c, std::ostream* os) { *os << "'" << c.in << "'"; }
class MountSourceTest : public ::testing::TestWithParam<MountCase> {};
TEST_P(MountSourceTest, Case) { EXPECT_EQ(NormalizeMountSource(GetParam().in), GetParam().want); }
// The result starts and ends with a slash and has no doubled ones: "///a////b" becomes "/a/b/".
// Outer blanks are trimmed, and input with nothing between its slashes becomes the root "/".
INSTANTIATE_TEST_SUITE_P(Table, MountSourceTest,
                         ::testing::Values(MountCase{"course//a", "/course/a/"}, MountCase{" / ", "/"},
                                           MountCase{"", "/"}, MountCase{"///a////b", "/a/b/"}, MountCase{"/x/", "/x/"},
                                           MountCase{"  y ", "/y/"}));

TEST(MergeDomains, KeepsFirstOccurrencesOfNonNegativeRegions) {
  // Lists are read in order: 2 is kept, -1 dropped, 0 kept, then from the second list only 3 is
  // new.
  EXPECT_EQ(MergeDomains({{2, -1, 0}, {0, 3, 2}}), (std::vector<int64_t>{2, 0, 3}));
  // When nothing valid remains, the result is region 0 and not an empty list.
  EXPECT_EQ(MergeDomains({{-1}, {}}), (std::vector<int64_t>{0}));
}

TEST(InstanceSelectors, KeepOnlyThePublicFields) {
  // The first node carries SSH credentials that must not come through. The second has only an ID
  // and is left out.
  auto nodes = Decode<instance::NodesListResponse>(
      R"({"userNodes":[{"node":{"id":8,"domain":2,"url":"h:22"},"displayID":"i-8",
          "sshAuths":[{"BaseOn":{"Cred":{"user":"root","password":"pw"}}}]},{"node":{"id":9}}]})");
  auto got = BuildInstanceSelectors(nodes);
  EXPECT_EQ(json::Encode(got).value(), R"([{"nodeId":8,"displayId":"i-8","domain":2,"sshUrl":"ssh://h:22"}])");
}

}  // namespace
}  // namespace zentora::auth
