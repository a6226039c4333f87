/*
 * Runs NormalizeTeamSubvolumes over a table of loosely shaped replies and compares the cleaned
 * list as JSON. Records come from the first reply and permissions from the second, matched by ID.
 * Where no usable record counts as the team's default, one is made up with the negated team ID, so
 * the result is not empty. Defaults lead the list and the others follow by name.
 */
#include "services/auth/subvolume.h"

#include <gtest/gtest.h>

namespace zentora::auth {
namespace {

// Serves both the literals of the table and the encoded result, so the two sides of a comparison
// are parsed alike.
json::Value J(std::string_view text) { return json::Parse(text).value(); }

struct Case {
  std::string name;
  std::string subvolumes;
  std::string overview;  // "null": the overview request failed
  std::string want;      // JSON of the expected list
};
// Lets GoogleTest name the failing case without dumping its JSON texts.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NormalizeTeamSubvolumesTest : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizeTeamSubvolumesTest, Case) {
  const auto& c = GetParam();
  // Every case runs as team 12, which is why the made-up default in the table has ID -12.
  auto got = NormalizeTeamSubvolumes(12, J(c.subvolumes), J(c.overview));
  EXPECT_EQ(json::Dump(J(json::Encode(got).value())), json::Dump(J(c.want)));
}

// Expected records, written in the field order of the output.
std::string Sub(int64_t id, std::string_view name, std::string_view dir, bool def, int64_t perm = 0, int64_t quota = 0,
                int64_t usage = 0, int64_t domain = 0) {
  // The zero defaults of the arguments are what the output holds when a reply says nothing about
  // quota, usage, domain or permission, so a case spells out only what it sets.
  return R"({"id":)" + std::to_string(id) + R"(,"name":")" + std::string(name) + R"(","directory":")" +
         std::string(dir) + R"(","quotaGb":)" + std::to_string(quota) + R"(,"usageMb":)" + std::to_string(usage) +
         R"(,"domain":)" + std::to_string(domain) + R"(,"isDefault":)" + (def ? "true" : "false") +
         R"(,"permission":)" + std::to_string(perm) + "}";
}
std::string List(std::initializer_list<std::string> items) {
  std::string out = "[";
  // A size above 1 means an item already follows the opening bracket, so a comma goes before each
  // item but the first.
  for (const auto& i : items) out += (out.size() > 1 ? "," : "") + i;
  return out + "]";
}
// The default added when no record is one. Cases whose own record counts as default, by flag or by
// a parent ID of 0, expect that record in its place and not this one as well.
const std::string kDefault = Sub(-12, "公共网盘", "", true);

// A top value that is not a list sends the search on to "data" for records, but for permissions
// any non-null top value ends it. Parent ID 0 makes a default even against isDefault false, and
// its name and directory are then replaced. Other records need a directory of plain characters. ID
// 41.5 rounds to 42, while "abc" and 0 drop the record. Quota -5 becomes 0 but domain -2 stays.
// Permissions 3, "x" and null all read as 0. Names sort by bytes, so "B" precedes "b", and equal
// names go by ID, 3 before 9.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeTeamSubvolumesTest,
    ::testing::Values(
        Case{"no_record_keys_gives_one_default", R"({"code":0})", "null", List({kDefault})},
        Case{"synthesised_default_takes_permission_of_minus_team", R"({})",
             R"({"subvolume_permissions":[{"subvolume_id":-12,"permission":2}]})",
             List({Sub(-12, "公共网盘", "", true, 2)})},
        Case{"records_under_data_when_top_is_null",
             R"({"subvolumes":null,"data":{"sub_volumes":[{"id":5,"directory":"a","name":"A"}]}})", "null",
             List({kDefault, Sub(5, "A", "a", false)})},
        Case{"records_under_data_when_top_is_not_a_list",
             R"({"subVolumes":"x","data":{"subvolumes":[{"id":5,"directory":"a","name":"A"}]}})", "null",
             List({kDefault, Sub(5, "A", "a", false)})},
        Case{"top_list_wins_over_data",
             R"({"subvolumes":[{"id":1,"directory":"top","name":"T"}],
                 "data":{"subvolumes":[{"id":2,"directory":"d","name":"D"}]}})",
             "null", List({kDefault, Sub(1, "T", "top", false)})},
        Case{"permissions_under_data_only_without_top_value", R"({"subvolumes":[{"id":1,"directory":"a","name":"A"}]})",
             R"({"data":{"subvolumePermissions":[{"subvolumeId":"1","perm":"2"}]}})",
             List({kDefault, Sub(1, "A", "a", false, 2)})},
        Case{"top_permission_value_not_a_list_hides_data", R"({"subvolumes":[{"id":1,"directory":"a","name":"A"}]})",
             R"({"subvolume_permissions":{},"data":{"subvolume_permissions":[{"subvolume_id":1,"permission":2}]}})",
             List({kDefault, Sub(1, "A", "a", false)})},
        Case{"marked_default_gets_fixed_name_and_no_directory",
             R"({"subvolumes":[{"id":3,"is_default":true,"name":"Main","directory":"main"}]})", "null",
             List({Sub(3, "公共网盘", "", true)})},
        Case{"parent_id_zero_is_default",
             R"({"subvolumes":[{"id":3,"parent_id":0},{"id":4,"isDefault":false,"parentId":"0"}]})", "null",
             List({Sub(3, "公共网盘", "", true), Sub(4, "公共网盘", "", true)})},
        Case{"no_parent_no_flag_needs_a_directory", R"({"subvolumes":[{"id":3,"name":"x"}]})", "null",
             List({kDefault})},
        Case{"directory_trimmed_of_blanks_and_slashes",
             R"({"subvolumes":[{"id":3,"drive_id":"  /data_1-x/ ","title":" T "}]})", "null",
             List({kDefault, Sub(3, "T", "data_1-x", false)})},
        Case{"bad_directories_drop_records",
             R"({"subvolumes":[{"id":3,"directory":"a/b"},{"id":4,"directory":"数据"},{"id":5,"directory":"a b"},
                 {"id":6,"directory":7}]})",
             "null", List({kDefault})},
        Case{"ids_read_tolerantly",
             R"({"subvolumes":[{"id":" 8 ","directory":"a"},{"volumeId":41.5,"directory":"b"},
                 {"id":"abc","directory":"c"},{"volume_id":0,"directory":"d"},"junk"]})",
             "null", List({kDefault, Sub(8, "未命名子网盘", "a", false), Sub(42, "未命名子网盘", "b", false)})},
        Case{"quota_negative_usage_text",
             R"({"subvolumes":[{"id":1,"directory":"a","name":"n","quota_gb":-5,"usageMb":" 300 ","domain":-2}]})",
             "null", List({kDefault, Sub(1, "n", "a", false, 0, 0, 300, -2)})},
        Case{"permission_values_clamped_and_later_entry_wins",
             R"({"subvolumes":[{"id":1,"directory":"a","name":"a"},{"id":2,"directory":"b","name":"b"},
                 {"id":3,"directory":"c","name":"c"},{"id":4,"directory":"d","name":"d"}]})",
             R"({"subvolume_permissions":[{"subvolume_id":1,"permission":3},{"subvolume_id":2,"permission":"x"},
                 {"subvolume_id":3,"permission":null},{"subvolume_id":4,"permission":1},
                 {"subvolume_id":4,"permission":"2"},{"subvolume_id":0,"permission":2}]})",
             List({kDefault, Sub(1, "a", "a", false), Sub(2, "b", "b", false), Sub(3, "c", "c", false),
                   Sub(4, "d", "d", false, 2)})},
        Case{"names_sort_by_bytes_then_id",
             R"({"subvolumes":[{"id":9,"directory":"x","name":"b"},{"id":7,"directory":"y","name":"B"},
                 {"id":3,"directory":"z","name":"b"},{"id":2,"directory":"w","name":"中"}]})",
             "null",
             List({kDefault, Sub(7, "B", "y", false), Sub(3, "b", "z", false), Sub(9, "b", "x", false),
                   Sub(2, "中", "w", false)})}),
    [](const auto& info) { return info.param.name; });

TEST(NormalizeTeamSubvolumes, EmptyBodyCountsAsEmptyObject) {
  // A null value stands for an overview that could not be fetched, as in the table. The list is
  // still built, only without permissions from it.
  auto got = NormalizeTeamSubvolumes(3, json::Value::object(), json::Value());
  ASSERT_EQ(got.size(), 1u);
  // Team 3 gives -3, which shows that the ID follows the argument and is not fixed to the table's
  // team.
  EXPECT_EQ(got[0].id, -3);
  EXPECT_TRUE(got[0].isDefault);
}

}  // namespace
}  // namespace zentora::auth
