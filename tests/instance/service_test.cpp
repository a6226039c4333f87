// The instance service's reads against the stand-in: the exact requests of
// the list, details, bills, monitor data and charts, the detail shapes and
// the quick-save supplement, credential stripping and the passwords.
#include <gtest/gtest.h>

#include <functional>

#include "instance/instance_fixture.h"
#include "internal/apperr/apperr.h"

namespace zentora::services::instance {
namespace {

using fakes::Reply;
using json::Value;

// Groups the reads that need no table of cases; the other suites here take their inputs as
// parameters.
class InstanceReadTest : public testing::InstanceFixture {};

// Pairs one service call with the single GET it has to produce. The query is compared as raw text,
// so the order of its members and their percent-encoding count, not just their values.
struct RequestCase {
  std::string name;
  std::function<Result<Value>(InstanceService&, const Context&)> call;
  std::string api;  // "main" or "monitor"
  std::string path;
  std::string raw_query;
};
// gtest finds this by argument-dependent lookup and prints the case's name in a failure, where it
// would otherwise dump the struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class InstanceRequestTest : public testing::InstanceFixture, public ::testing::WithParamInterface<RequestCase> {};

// Each case runs one call and then looks at both journals: the API named by the case must hold
// exactly one request and the other none, so a call that goes to the wrong server or to both
// fails.
TEST_P(InstanceRequestTest, SendsExactlyThisRequest) {
  const auto& c = GetParam();
  LoginDemo();
  // Whatever the login recorded is dropped here, so the counts below cover the tested call alone.
  ClearJournals();
  auto reply = c.call(*service, ctx);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ((*reply)["code"], 0);
  auto reqs = c.api == "main" ? MainRequests() : MonitorRequests();
  auto others = c.api == "main" ? MonitorRequests() : MainRequests();
  // Stops the test unless there is one request, because reqs[0] is read below.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(others.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, c.path);
  EXPECT_EQ(reqs[0].raw_query, c.raw_query);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + DemoToken());
}

// The last argument turns each case's name into the test's suffix, so names have to be unique and
// made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Reads, InstanceRequestTest,
    ::testing::Values(
        RequestCase{"list_defaults",
                    [](auto& s, auto& c) {
                      // Page 0 becomes 1 and size 0 becomes 20, while empty filters leave no
                      // member in the query at all.
                      return s.ListInstances(c, {0, 0, "", ""});
                    },
                    "main", "/nodes", "order=false&page=1&per_page=20"},
        RequestCase{"list_all_members",
                    [](auto& s, auto& c) {
                      // Both filters are trimmed before they are sent: " 2,3 " becomes "2,3",
                      // whose comma is then encoded as %2C. A size of 100 is still accepted.
                      return s.ListInstances(c, {3, 100, " demo ", " 2,3 "});
                    },
                    "main", "/nodes", "keywords=demo&order=false&page=3&per_page=100&statuses=2%2C3"},
        RequestCase{"list_per_page_above_100",
                    [](auto& s, auto& c) {
                      // A size above 100 falls back to the default of 20; it is not cut down to
                      // 100.
                      return s.ListInstances(c, {1, 101, "", ""});
                    },
                    "main", "/nodes", "order=false&page=1&per_page=20"},
        RequestCase{"list_negative_page_and_size",
                    [](auto& s, auto& c) {
                      // Negative numbers get the same defaults as zero, and filters of spaces or a
                      // tab count as empty.
                      return s.ListInstances(c, {-4, -5, "   ", "\t"});
                    },
                    "main", "/nodes", "order=false&page=1&per_page=20"},
        RequestCase{"bills_by_display_id", [](auto& s, auto& c) { return s.GetBills(c, "ins-demo02"); }, "main",
                    "/node/bill", "request_id=ins-demo02"},
        RequestCase{"monitor_snapshot", [](auto& s, auto& c) { return s.GetMonitor(c, "ins-demo01"); }, "monitor",
                    "/mon/node", "request_id=ins-demo01"},
        RequestCase{"charts_repeat_types_in_order",
                    [](auto& s, auto& c) {
                      // The types go out as given, neither sorted nor made unique: {3, 3, 1} gives
                      // three chart_type members in that order. The caller names no interval, yet
                      // 3600 is sent.
                      return s.GetMonitorChart(c, "ins-demo01", {3, 3, 1});
                    },
                    "monitor", "/mon",
                    "chart_type=3&chart_type=3&chart_type=1&request_id=ins-demo01&time_interval_in_sec=3600"},
        RequestCase{"charts_without_types", [](auto& s, auto& c) { return s.GetMonitorChart(c, "ins-demo01", {}); },
                    "monitor", "/mon", "request_id=ins-demo01&time_interval_in_sec=3600"}),
    [](const auto& info) { return info.param.name; });

TEST_F(InstanceReadTest, RefusalsSendNothing) {
  // This call has to come before LoginDemo, since it checks the answer given when no one is signed
  // in.
  auto signed_out = service->ListInstances(ctx, {});
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().Text(), R"({"code":1002,"message":"未登录，请重新登录"})");
  LoginDemo();
  // The journals are emptied after the login, so the two checks at the end cover the four refused
  // calls that follow.
  ClearJournals();
  EXPECT_EQ(service->GetInstance(ctx, 0).error().Text(), R"({"code":1001,"message":"请选择实例"})");
  EXPECT_EQ(service->GetSSHPassword(ctx, -1).error().Text(), R"({"code":1001,"message":"请选择实例"})");
  // One bad type refuses the whole list. Types 1 and 3 are accepted in the request table above,
  // while 8 here and 0 below are not.
  EXPECT_EQ(service->GetMonitorChart(ctx, "ins-demo01", {1, 8}).error().Text(),
            R"({"code":1001,"message":"监控类型无效"})");
  EXPECT_EQ(service->GetMonitorChart(ctx, "ins-demo01", {0}).error().Text(),
            R"({"code":1001,"message":"监控类型无效"})");
  EXPECT_TRUE(MainRequests().empty());
  EXPECT_TRUE(MonitorRequests().empty());
}

// Covers two kinds of failure. An HTTP status of 502 comes back as code 1002 with the reply's body
// as the message, and a code of 6 inside a monitor reply comes back as 200000 + 6 = 200006.
TEST_F(InstanceReadTest, ClientFailuresPassUnchanged) {
  LoginDemo();
  fakes::Fault status;
  status.path = "/node/bill";
  status.status = 502;
  status.body = "bad gateway";
  api.SetFault(status);
  EXPECT_EQ(service->GetBills(ctx, "ins-demo01").error().Text(), R"({"code":1002,"message":"bad gateway"})");
  monitor->SetFault({.path = "/mon/node", .code = 6, .msg = "服务异常"});
  EXPECT_EQ(service->GetMonitor(ctx, "ins-demo01").error().AsCoded()->code, 200006);
}

// A 200 reply without a body is not a parse error: callers get an object they can read members
// from, not null.
TEST_F(InstanceReadTest, EmptyReplyIsAnEmptyObject) {
  LoginDemo();
  api.Handle("GET", "/node/bill", [](const fakes::RecordedRequest&) { return Reply::Text("", 200); });
  EXPECT_EQ(json::Dump(service->GetBills(ctx, "x").value()), "{}");
}

struct DetailCase {
  std::string name;
  std::string reply;  // the whole body of GET /node
  std::string want;   // the record, or the error text
};
void PrintTo(const DetailCase& c, std::ostream* os) { *os << c.name; }

class InstanceDetailShapeTest : public testing::InstanceFixture, public ::testing::WithParamInterface<DetailCase> {};

TEST_P(InstanceDetailShapeTest, FindsTheRecord) {
  LoginDemo();
  auto body = GetParam().reply;
  api.Handle("GET", "/node",
             [body](const fakes::RecordedRequest&) { return Reply::Text(body, 200, "application/json"); });
  auto got = service->GetInstance(ctx, 5);
  // Success and failure go through one comparison: want holds the record's JSON or the error's
  // text. The dump lists members in key order, so the wanted text must be written in that order
  // too.
  EXPECT_EQ(got ? json::Dump(*got) : got.error().Text(), GetParam().want);
}

// The record may sit at several depths. userNode is taken even with an empty node beside it.
// data.node is the record only when it has a node of its own; with {"id":5} alone, data is the
// record instead, and without data the whole envelope is. In the last case node is a string and
// userNode an array, so nothing qualifies and error 1004 is returned. The first case also shows
// sshAuths removed and its user kept as sshUsername.
INSTANTIATE_TEST_SUITE_P(
    Shapes, InstanceDetailShapeTest,
    ::testing::Values(
        DetailCase{
            "user_node_of_data",
            R"({"code":0,"data":{"userNode":{"status":4,"sshAuths":[{"BaseOn":{"Cred":{"user":"u","password":"p"}}}]},"node":{}}})",
            R"({"sshUsername":"u","status":4})"},
        DetailCase{"node_wrapping_a_node", R"({"code":0,"data":{"node":{"node":{"id":5},"status":4}}})",
                   R"({"node":{"id":5},"status":4})"},
        DetailCase{"data_is_the_record", R"({"code":0,"data":{"node":{"id":5},"status":4,"displayID":"x"}})",
                   R"({"displayID":"x","node":{"id":5},"status":4})"},
        DetailCase{"envelope_is_the_record", R"({"code":0,"msg":"","node":{"id":5},"status":4})",
                   R"({"code":0,"msg":"","node":{"id":5},"status":4})"},
        DetailCase{"no_record", R"({"code":0,"data":{"node":"5","userNode":[]}})",
                   R"({"code":1004,"message":"实例信息不完整，请刷新后重试"})"}),
    [](const auto& info) { return info.param.name; });

struct QuickSaveCase {
  std::string name;
  Value detail_patch;  // merged into the stored record of node 9002
  Value list_entry;    // the list entry of node 9002 (null: the list call fails)
  size_t lookups;      // GET /nodes made
  std::string want;    // the detail's supportQuickSave member, "absent" when missing
};
void PrintTo(const QuickSaveCase& c, std::ostream* os) { *os << c.name; }

class QuickSaveTest : public testing::InstanceFixture, public ::testing::WithParamInterface<QuickSaveCase> {};

// Reads one detail whose quick-save flag may have to be fetched from the list. The read itself
// must succeed in each case; only the flag's value and the number of list calls differ.
TEST_P(QuickSaveTest, SupplementsSilently) {
  const auto& c = GetParam();
  LoginDemo();
  PatchNode(9002, c.detail_patch);
  if (c.list_entry.is_null()) {
    // With the list failing, the detail must still be returned, just without the flag.
    api.SetFault({.method = "GET", .path = "/nodes", .status = 500});
  } else {
    auto entry = c.list_entry;
    // An unrelated entry with id 1 and a false flag comes first, so code that took the first entry
    // without comparing ids would give "false" where the cases want "true", "null" or "absent".
    api.Handle("GET", "/nodes", [entry](const fakes::RecordedRequest&) {
      return Reply::Ok(
          Value{{"userNodes", Value::array({Value{{"node", {{"id", 1}}}, {"supportQuickSave", false}}, entry})}});
    });
  }
  // The stand-in strips the flag from details; a record that keeps one is served as is.
  if (c.detail_patch.contains("supportQuickSave")) {
    api.Handle("GET", "/node", [this](const fakes::RecordedRequest&) {
      // The handler reads the shared account table, so it holds the table's mutex while it builds
      // the reply from the second node, the one PatchNode changed.
      std::lock_guard lock(accounts.mu);
      return Reply::Ok(Value{{"userNode", accounts.UserByID(fakes::kDemoUserID)->nodes[1]}});
    });
  }
  // Only the list calls made by the next line may count towards lookups.
  ClearJournals();
  auto record = service->GetInstance(ctx, 9002);
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(api.Requests("GET", "/nodes").size(), c.lookups);
  // A missing member and a member holding null are different results, so the lookup uses find;
  // indexing could not tell them apart.
  auto it = record->find("supportQuickSave");
  EXPECT_EQ(it == record->end() ? "absent" : json::Dump(*it), c.want);
  // Requests[0] exists only when a lookup was made. The lookup searches by display ID among
  // entries of status 2, with a page size of 100.
  if (c.lookups == 1) {
    EXPECT_EQ(api.Requests("GET", "/nodes")[0].raw_query,
              "keywords=ins-demo02&order=false&page=1&per_page=100&statuses=2");
  }
}

// No lookup is made when the record already has the flag, even as false, or when its status is 8.
// A matching entry without the flag gives null, and there the id is the text "9002", so ids match
// across number and string. An entry for 9003 leaves the flag absent.
INSTANTIATE_TEST_SUITE_P(
    Supplement, QuickSaveTest,
    ::testing::Values(QuickSaveCase{"present_false_not_looked_up", Value{{"supportQuickSave", false}},
                                    Value{{"node", {{"id", 9002}}}, {"supportQuickSave", true}}, 0, "false"},
                      QuickSaveCase{"missing_taken_from_list", Value::object(),
                                    Value{{"node", {{"id", 9002}}}, {"supportQuickSave", true}}, 1, "true"},
                      QuickSaveCase{"list_entry_without_flag_gives_null", Value::object(),
                                    Value{{"node", {{"id", "9002"}}}}, 1, "null"},
                      QuickSaveCase{"no_matching_entry", Value::object(),
                                    Value{{"node", {{"id", 9003}}}, {"supportQuickSave", true}}, 1, "absent"},
                      QuickSaveCase{"list_failure_is_silent", Value::object(), Value(nullptr), 1, "absent"},
                      QuickSaveCase{"not_running_not_looked_up", Value{{"status", 8}},
                                    Value{{"node", {{"id", 9002}}}, {"supportQuickSave", true}}, 0, "absent"}),
    [](const auto& info) { return info.param.name; });

TEST_F(InstanceReadTest, CredentialsNeverLeaveListsOrDetails) {
  LoginDemo();
  auto list = service->ListInstances(ctx, {1, 100, "", ""}).value();
  // Searching the dumped text catches a credential at any depth, under any member name, and as a
  // value such as demo-ssh.
  auto text = json::Dump(list);
  EXPECT_EQ(text.find("password"), std::string::npos);
  EXPECT_EQ(text.find("sshAuths"), std::string::npos);
  EXPECT_EQ(text.find("demo-ssh"), std::string::npos);
  const auto& nodes = list["userNodes"];  // the stand-in answers as the account service reads it
  // Stops here on a short list, because the entries are indexed next.
  ASSERT_EQ(nodes.size(), 7u);
  // The login names outlive the removed credential blocks as plain members of the entry.
  EXPECT_EQ(nodes[0]["sshUsername"], "root");
  EXPECT_EQ(nodes[1]["rdpUsername"], "Administrator");

  auto record = service->GetInstance(ctx, 9002).value();
  EXPECT_EQ(json::Dump(record).find("password"), std::string::npos);
  EXPECT_EQ(record["sshUsername"], "root");
  EXPECT_EQ(record["supportQuickSave"], true);  // from the list, the detail lacks it
}

struct PasswordCase {
  std::string name;
  Value patch;       // merged into node 9002
  std::string kind;  // "ssh" or "rdp"
  std::string want;  // the password, or the error text
};
void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class PasswordTest : public testing::InstanceFixture, public ::testing::WithParamInterface<PasswordCase> {};

// Patches the stored node and reads one password. The result is compared as it stands, so added or
// lost blanks fail the case.
TEST_P(PasswordTest, Reads) {
  const auto& c = GetParam();
  LoginDemo();
  PatchNode(9002, c.patch);
  // Any kind other than "ssh" reads the RDP password.
  auto got = c.kind == "ssh" ? service->GetSSHPassword(ctx, 9002) : service->GetRDPPassword(ctx, 9002);
  EXPECT_EQ(got ? *got : got.error().Text(), c.want);
}

// Blocks are tried in order and an empty password is passed over, so "" followed by "second" gives
// "second". With sshAuths null, the single sshAuth block serves SSH, whether its password is
// nested under BaseOn and Cred or stands directly in it. It never serves RDP, which answers 1004.
// A node of status 3 is refused with 1001 although its passwords are stored.
INSTANTIATE_TEST_SUITE_P(
    Passwords, PasswordTest,
    ::testing::Values(
        PasswordCase{"ssh_of_first_block", Value::object(), "ssh", "demo-ssh-9002"},
        PasswordCase{"rdp_of_first_block", Value::object(), "rdp", "demo-rdp-9002"},
        PasswordCase{"blanks_kept",
                     Value{{"sshAuths", Value::array({Value{{"BaseOn", {{"Cred", {{"password", "  p w "}}}}}}})}},
                     "ssh", "  p w "},
        PasswordCase{"later_block_when_first_is_empty",
                     Value{{"sshAuths", Value::array({Value{{"BaseOn", {{"Cred", {{"password", ""}}}}}},
                                                      Value{{"BaseOn", {{"Cred", {{"password", "second"}}}}}}})}},
                     "ssh", "second"},
        PasswordCase{"single_block_gives_ssh",
                     Value{{"sshAuths", nullptr}, {"sshAuth", {{"BaseOn", {{"Cred", {{"password", "single"}}}}}}}},
                     "ssh", "single"},
        PasswordCase{"single_block_direct_members", Value{{"sshAuths", nullptr}, {"sshAuth", {{"password", "direct"}}}},
                     "ssh", "direct"},
        PasswordCase{"single_block_has_no_rdp",
                     Value{{"sshAuths", nullptr}, {"sshAuth", {{"BaseOn", {{"Cred", {{"password", "single"}}}}}}}},
                     "rdp", R"({"code":1004,"message":"实例没有可用的连接密码"})"},
        PasswordCase{"not_running", Value{{"status", 3}}, "ssh",
                     R"({"code":1001,"message":"当前实例状态不支持此操作，请刷新后重试"})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(InstanceReadTest, ExpiredLoginRunsTheHandlerBeforeTheErrorReturns) {
  LoginDemo();
  std::vector<int64_t> codes;
  // The handler gets the server's own code, 176, whereas the returned error carries 200000 + 176 =
  // 200176.
  auth_expiry->Set([&](int64_t code, const std::string&) { codes.push_back(code); });
  {
    std::lock_guard lock(accounts.mu);
    // Changing the token on the server's side makes the one the client still holds invalid for
    // both APIs.
    accounts.UserByID(fakes::kDemoUserID)->token = "revoked";
  }
  EXPECT_EQ(service->GetMonitor(ctx, "ins-demo01").error().AsCoded()->code, 200176);
  EXPECT_EQ(service->ListInstances(ctx, {}).error().AsCoded()->code, 200176);
  // Both entries must be present as soon as the calls have returned, and the second expiry is
  // reported again, not merged with the first.
  EXPECT_EQ(codes, (std::vector<int64_t>{176, 176}));
}

}  // namespace
}  // namespace zentora::services::instance
