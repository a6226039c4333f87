/*
 * Turns node entries of the list reply into connection selectors and checks which entries qualify.
 * Entries are written as JSON and decoded first, so members left out take their decoded defaults.
 * ToSelector judges a single entry, BuildSelectors applies the same rules to a list, and
 * FindSelectorByNodeID picks one entry by number. A selector needs a non-zero node ID, a URL and
 * one complete pair of user and password.
 */
#include "internal/instance/selector.h"

#include <gtest/gtest.h>

namespace zentora::instance {
namespace {

std::vector<UserNodeRaw> Nodes(std::string_view text) {
  return json::Decode<NodesListResponse>(text).value().userNodes;
}

// A bare member without braces, meant to be spliced into the object that Entry builds.
constexpr std::string_view kCred = R"("sshAuths":[{"BaseOn":{"Cred":{"user":"root","password":"pw"}}}])";

// The second argument replaces the default credentials; a case that wants them together with more
// members has to pass kCred plus the rest.
std::string Entry(std::string_view node, std::string_view rest = kCred) {
  return std::string(R"({"node":)") + std::string(node) + "," + std::string(rest) + "}";
}

struct SelectorCase {
  std::string name;
  std::string entry;             // one UserNodeRaw
  std::optional<Selector> want;  // nothing: no selector
};
void PrintTo(const SelectorCase& c, std::ostream* os) { *os << c.name; }

class ToSelectorTest : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(ToSelectorTest, Case) {
  const auto& c = GetParam();
  auto entry = json::Decode<UserNodeRaw>(c.entry).value();
  // The selector is an out parameter, compared only on success, so nothing is promised about its
  // content after a refusal.
  Selector got;
  bool ok = ToSelector(entry, got);
  ASSERT_EQ(ok, c.want.has_value());
  if (ok) {
    EXPECT_EQ(got, *c.want);
  }
}

// The default user and password are those of kCred, so a case names them only when it brings its
// own credentials.
Selector Sel(int64_t id, std::string display, int64_t domain, std::string url, std::string user = "root",
             std::string password = "pw") {
  return Selector{id, std::move(display), domain, std::move(url), std::move(user), std::move(password)};
}

// The first non-blank mapping of port 22 gives the URL, then the node's own URL; a mapping of port
// 23 does not count. A blank display ID becomes "实例-" and the node ID, and a negative region
// becomes 0. A pair with a blank half is skipped whole, so the third pair wins and is trimmed to
// "admin" and "s3".
INSTANTIATE_TEST_SUITE_P(
    Table, ToSelectorTest,
    ::testing::Values(
        SelectorCase{"port_22_mapping_wins_over_node_url",
                     Entry(R"({"id":5,"domain":1,"url":"10.0.0.1:22",
                               "ports":[{"srcPort":80,"url":"web:1"},{"srcPort":22,"url":"gw.example:30022"}]})",
                           std::string(kCred) + R"(,"displayID":"i-abc")"),
                     Sel(5, "i-abc", 1, "ssh://gw.example:30022")},
        SelectorCase{"blank_port_22_url_falls_to_later_mapping",
                     Entry(R"({"id":5,"url":"node:22","ports":[{"srcPort":22,"url":"  "},
                               {"srcPort":22,"url":" ssh://b:2 "}]})"),
                     Sel(5, "实例-5", 0, "ssh://b:2")},
        SelectorCase{"blank_port_22_url_falls_to_node_url",
                     Entry(R"({"id":5,"url":" node:22 ","ports":[{"srcPort":22,"url":""}]})"),
                     Sel(5, "实例-5", 0, "ssh://node:22")},
        SelectorCase{"other_scheme_kept", Entry(R"({"id":5,"url":"http://x"})"), Sel(5, "实例-5", 0, "http://x")},
        SelectorCase{"no_url_gives_none", Entry(R"({"id":5,"ports":[{"srcPort":23,"url":"x"}]})"), std::nullopt},
        SelectorCase{"node_id_zero_gives_none", Entry(R"({"id":0,"url":"x"})"), std::nullopt},
        SelectorCase{"blank_credentials_passed_over",
                     Entry(R"({"id":5,"url":"x"})",
                           R"("sshAuths":[{"BaseOn":{"Cred":{"user":"root","password":"  "}}},
                               {"BaseOn":{"Cred":{"user":" ","password":"p"}}},
                               {"BaseOn":{"Cred":{"user":" admin ","password":" s3 "}}}])"),
                     Sel(5, "实例-5", 0, "ssh://x", "admin", "s3")},
        SelectorCase{"no_complete_credentials_gives_none",
                     Entry(R"({"id":5,"url":"x"})", R"("sshAuths":[{"BaseOn":{"Cred":{"user":"root"}}}])"),
                     std::nullopt},
        SelectorCase{"blank_display_id_and_negative_region",
                     Entry(R"({"id":9,"domain":-3,"url":"x"})", std::string(kCred) + R"(,"displayID":"   ")"),
                     Sel(9, "实例-9", 0, "ssh://x")}),
    [](const auto& info) { return info.param.name; });

// Node 2 has no URL and is dropped, so four entries give three selectors. Node 1 appears twice
// because entries are not merged by ID.
TEST(BuildSelectors, KeepsOrderDropsBadEntriesAndKeepsDuplicates) {
  auto nodes = Nodes(std::string(R"({"userNodes":[)") + Entry(R"({"id":1,"url":"a"})") + "," + Entry(R"({"id":2})") +
                     "," + Entry(R"({"id":3,"url":"c"})") + "," + Entry(R"({"id":1,"url":"a2"})") + "]}");
  auto got = BuildSelectors(nodes);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].SSHURL, "ssh://a");
  EXPECT_EQ(got[1].NodeID, 3);
  EXPECT_EQ(got[2].SSHURL, "ssh://a2");
  EXPECT_TRUE(BuildSelectors({}).empty());
}

// The search stops at the first entry with the number. Node 1 fails for lack of credentials even
// though its second entry is complete.
TEST(FindSelectorByNodeID, FirstEntryOfTheNumberDecides) {
  auto nodes = Nodes(std::string(R"({"userNodes":[)") + Entry(R"({"id":1,"url":"a"})", R"("sshAuths":[])") + "," +
                     Entry(R"({"id":1,"url":"b"})") + "," + Entry(R"({"id":2,"url":"c"})") + "]}");
  Selector s;
  EXPECT_FALSE(FindSelectorByNodeID(nodes, 1, s)) << "first entry lacks credentials";
  ASSERT_TRUE(FindSelectorByNodeID(nodes, 2, s));
  EXPECT_EQ(s.SSHURL, "ssh://c");
  EXPECT_FALSE(FindSelectorByNodeID(nodes, 3, s));
  EXPECT_FALSE(FindSelectorByNodeID(nodes, 0, s));
  EXPECT_FALSE(FindSelectorByNodeID(nodes, -2, s));
}

TEST(EnsureSSHURL, Table) {
  EXPECT_EQ(EnsureSSHURL(""), "");
  EXPECT_EQ(EnsureSSHURL("   "), "");
  EXPECT_EQ(EnsureSSHURL(" h:22 "), "ssh://h:22");
  EXPECT_EQ(EnsureSSHURL("ssh://h"), "ssh://h");
  EXPECT_EQ(EnsureSSHURL("tcp://h"), "tcp://h");
}

}  // namespace
}  // namespace zentora::instance
