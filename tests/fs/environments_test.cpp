// Saved environments and snapshots against the main API's stand-in: the
// requests sent, the argument rules, the quota and the file check.
#include <gtest/gtest.h>

#include <future>

#include "fakes/environment_routes.h"
#include "fakes/fake_service.h"
#include "fs/fs_fixture.h"

namespace zentora::fs::testing {
namespace {

using fakes::Reply;

// Adds the environment routes and their demo data to the service fixture. The base SetUp has to
// run first; the data is then seeded before the routes that serve it are installed.
class EnvironmentsTest : public FsServiceTest {
 protected:
  void SetUp() override {
    FsServiceTest::SetUp();
    fakes::SeedDemoEnvironments(envs_);
    fakes::InstallEnvironmentRoutes(api_, envs_);
  }

  // The requests of one method and path, after the test's own calls.
  std::vector<fakes::RecordedRequest> Sent(std::string_view method, std::string_view path) const {
    return api_.Requests(method, path);
  }
  // Counts only calls to the environment API. The "/snapshot" prefix also covers "/snapshots",
  // "/snapshot/stat" and the sync task paths, while login and grant requests are left out so they
  // cannot disturb a check for zero.
  size_t EnvironmentRequests() const {
    size_t n = 0;
    for (const auto& r : api_.Journal()) {
      if (r.path.starts_with("/snapshot") || r.path == "/flag" || r.path == "/privilege") ++n;
    }
    return n;
  }

  // State behind the installed routes. A test can change it after SetUp and the next reply
  // reflects it, but must hold its mutex while doing so.
  fakes::EnvironmentState envs_;
};

// One row of ListEnvironments arguments with the exact query string they have to produce.
struct QueryCase {
  std::string name;
  int64_t domain;
  int64_t page;
  std::string keywords;
  std::vector<int64_t> statuses;
  int64_t page_size;
  std::string want_query;
};
// Lets the test framework print a row by its name instead of dumping its raw bytes.
std::ostream& operator<<(std::ostream& os, const QueryCase& c) { return os << c.name; }

class EnvironmentQueries : public EnvironmentsTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(EnvironmentQueries, SendsTheQueryInNameOrder) {
  const auto& c = GetParam();
  auto reply = svc().ListEnvironments(ctx_, c.domain, c.page, c.keywords, c.statuses, c.page_size);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  auto sent = Sent("GET", "/snapshots");
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the undecoded query checks parameter order and percent-encoding as well as the
  // values.
  EXPECT_EQ(sent[0].raw_query, c.want_query);
  // These calls go to the main API and carry the login token itself, not one obtained through a
  // grant.
  EXPECT_EQ(sent[0].Header("Authorization").value_or(""), "Bearer login-token-1");
  // The reply object comes back as the service sent it.
  EXPECT_TRUE(reply->contains("snapshots"));
  EXPECT_EQ((*reply)["code"], 0);
}

// The first row shows the defaults: page 0 becomes 1, page size 0 becomes 20, blank keywords are
// dropped, and an empty status list becomes 2, 3 and 7. A page size of 1000 passes unchanged. In
// the last row the keywords are trimmed and then encoded as UTF-8 bytes. Parameter names are
// sorted, but repeated statuses stay in the caller's order, here 3 before 2.
INSTANTIATE_TEST_SUITE_P(
    Shapes, EnvironmentQueries,
    ::testing::Values(
        QueryCase{"defaults", 2, 0, "   ", {}, 0, "domain=2&page=1&per_page=20&status=2&status=3&status=7"},
        QueryCase{"one_status_large_page", 2, 3, "", {5}, 1000, "domain=2&page=3&per_page=1000&status=5"},
        QueryCase{"keywords_trimmed_and_encoded",
                  0,
                  1,
                  " 训练 ",
                  {3, 2},
                  20,
                  "domain=0&keywords=%E8%AE%AD%E7%BB%83&page=1&per_page=20&status=3&status=2"}),
    [](const auto& info) { return info.param.name; });

// One row pairs a call that breaks an argument rule with the message it must be refused with. The
// callable has a single signature, so methods with different result types fit in one table.
struct RuleCase {
  std::string name;
  std::function<Result<void>(FsService&, const Context&)> call;
  std::string message;
};
std::ostream& operator<<(std::ostream& os, const RuleCase& c) { return os << c.name; }

class EnvironmentArgumentRules : public EnvironmentsTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(EnvironmentArgumentRules, RefusedBeforeAnyRequest) {
  const auto& c = GetParam();
  EXPECT_TRUE(IsCoded(c.call(svc(), ctx_), 1001, c.message));
  EXPECT_EQ(EnvironmentRequests(), 0u);
  // Argument checks have to come before fetching a token too, so even a grant request would count
  // as a failure.
  EXPECT_TRUE(Grants().empty());
}

// Shared by all rename rows, including the one where the name is fine and the id is 0.
const std::string kNameMessage = "环境名称须为 1–32 个字符，且不能包含 / > | & * ? \" ' 等字符";

// Repeats the whole string, not a byte, so multi-byte characters stay intact. A count of zero or
// less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Adapts a call that returns some value to the Result<void> the table needs: the value is dropped
// and an error is passed on unchanged.
template <typename F>
std::function<Result<void>(FsService&, const Context&)> Void(F f) {
  // The callable is captured by value because the returned function outlives this one's parameter.
  return [f](FsService& s, const Context& c) -> Result<void> {
    auto r = f(s, c);
    if (!r) return Fail(r.error());
    return Ok();
  };
}

// Each row breaks one rule and keeps its other arguments valid, so the message can be traced to
// that rule. A name of 33 characters is one over the limit, and a name of blanks counts as empty.
// Region 1 is refused as a transfer target, although region 0 is accepted in a later test.
// Transfer operations are matched exactly: "Cancel" and " retry" are neither lowercased nor
// trimmed first.
INSTANTIATE_TEST_SUITE_P(
    Rules, EnvironmentArgumentRules,
    ::testing::Values(
        RuleCase{"list_negative_region",
                 Void([](FsService& s, const Context& c) { return s.ListEnvironments(c, -1, 1, "", {}, 20); }),
                 "请选择区域"},
        RuleCase{"rename_33_cjk",
                 [](FsService& s, const Context& c) { return s.RenameEnvironment(c, 901, Repeat("环", 33)); },
                 kNameMessage},
        RuleCase{"rename_empty", [](FsService& s, const Context& c) { return s.RenameEnvironment(c, 901, ""); },
                 kNameMessage},
        RuleCase{"rename_blanks", [](FsService& s, const Context& c) { return s.RenameEnvironment(c, 901, " \t "); },
                 kNameMessage},
        RuleCase{"rename_apostrophe",
                 [](FsService& s, const Context& c) { return s.RenameEnvironment(c, 901, "it's"); }, kNameMessage},
        RuleCase{"rename_double_quote",
                 [](FsService& s, const Context& c) { return s.RenameEnvironment(c, 901, "a\"b"); }, kNameMessage},
        RuleCase{"rename_slash", [](FsService& s, const Context& c) { return s.RenameEnvironment(c, 901, "a/b"); },
                 kNameMessage},
        RuleCase{"rename_flag_zero", [](FsService& s, const Context& c) { return s.RenameEnvironment(c, 0, "ok"); },
                 kNameMessage},
        RuleCase{"delete_zero", [](FsService& s, const Context& c) { return s.DeleteEnvironment(c, 0); }, "请选择环境"},
        RuleCase{"recover_negative", [](FsService& s, const Context& c) { return s.RecoverEnvironment(c, -3); },
                 "请选择环境"},
        RuleCase{"transfer_to_region_1",
                 [](FsService& s, const Context& c) { return s.TransferEnvironment(c, 101, 1); },
                 "请选择环境和目标区域"},
        RuleCase{"transfer_negative_region",
                 [](FsService& s, const Context& c) { return s.TransferEnvironment(c, 101, -1); },
                 "请选择环境和目标区域"},
        RuleCase{"transfer_no_snapshot", [](FsService& s, const Context& c) { return s.TransferEnvironment(c, 0, 2); },
                 "请选择环境和目标区域"},
        RuleCase{"operate_capitalised",
                 [](FsService& s, const Context& c) { return s.OperateEnvironmentTransfer(c, 1, "Cancel"); },
                 "迁移任务操作无效"},
        RuleCase{"operate_untrimmed",
                 [](FsService& s, const Context& c) { return s.OperateEnvironmentTransfer(c, 1, " retry"); },
                 "迁移任务操作无效"},
        RuleCase{"operate_no_task",
                 [](FsService& s, const Context& c) { return s.OperateEnvironmentTransfer(c, 0, "cancel"); },
                 "迁移任务操作无效"},
        RuleCase{"check_negative_region",
                 Void([](FsService& s, const Context& c) { return s.CheckEnvironmentFile(c, -1, "http://x", "/a"); }),
                 "请选择区域和环境文件"},
        RuleCase{"check_blank_line",
                 Void([](FsService& s, const Context& c) { return s.CheckEnvironmentFile(c, 2, "  ", "/a"); }),
                 "请选择区域和环境文件"},
        RuleCase{"check_blank_path",
                 Void([](FsService& s, const Context& c) { return s.CheckEnvironmentFile(c, 2, "http://x", " "); }),
                 "请选择区域和环境文件"},
        RuleCase{"snapshots_negative_region",
                 Void([](FsService& s, const Context& c) { return s.ListSnapshots(c, -1); }), "区域无效"}),
    [](const auto& info) { return info.param.name; });

TEST_F(EnvironmentsTest, RenameCountsCodePointsAndSendsTheTrimmedName) {
  // 32 of these characters take 96 bytes in UTF-8, so a limit counted in bytes would refuse a name
  // that is allowed.
  const std::string name = Repeat("环", 32);
  // With its four blanks the argument is 36 characters long, so trimming has to happen before the
  // length check.
  ASSERT_TRUE(svc().RenameEnvironment(ctx_, 1001, "  " + name + "  "));
  auto sent = Sent("PATCH", "/flag");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{\"id\":1001,\"subject\":\"" + name + "\"}");
}

TEST_F(EnvironmentsTest, WritesSendTheirBodiesAndQueries) {
  ASSERT_TRUE(svc().DeleteEnvironment(ctx_, 101));
  ASSERT_TRUE(svc().RecoverEnvironment(ctx_, 103));
  // Region 0 is a real target here, so the argument check must not treat zero as "not chosen" the
  // way it does for ids.
  ASSERT_TRUE(svc().TransferEnvironment(ctx_, 104, 0));
  ASSERT_TRUE(svc().OperateEnvironmentTransfer(ctx_, 2, "retry"));
  auto tasks = svc().ListEnvironmentTransfers(ctx_, 2);
  ASSERT_TRUE(tasks.has_value());

  auto del = Sent("DELETE", "/snapshot");
  ASSERT_EQ(del.size(), 1u);
  // The delete passes its id in the query, whereas the recover call on the same path uses a JSON
  // body.
  EXPECT_EQ(del[0].raw_query, "id=101");
  auto rec = Sent("PATCH", "/snapshot");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].body, R"({"id":103,"resume_snapshot":true})");
  auto tr = Sent("POST", "/snapshot/sync_task");
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0].body, R"({"snap_id":104,"target_domain":0})");
  // The operation becomes the last part of the path and only the task id is in the body, which is
  // why the word has to be one of the accepted ones.
  auto op = Sent("POST", "/snapshot/sync_task/retry");
  ASSERT_EQ(op.size(), 1u);
  EXPECT_EQ(op[0].body, R"({"id":2})");
  auto list = Sent("GET", "/snapshot/sync_tasks");
  ASSERT_EQ(list.size(), 1u);
  // The caller gives only the page; the page size of 20 is added by the service.
  EXPECT_EQ(list[0].raw_query, "page=2&per_page=20");
}

TEST_F(EnvironmentsTest, AServerRefusalComesBackAsItsCode) {
  // No seeded environment has this id, so the refusal comes from the server. The code above 200000
  // shows that, unlike the 1001 of a local argument check.
  auto r = svc().DeleteEnvironment(ctx_, 999);
  EXPECT_TRUE(IsCoded(r, 200404, "环境不存在"));
}

TEST_F(EnvironmentsTest, WithoutALoginNothingIsSent) {
  // Removing the stored login leaves no token to send, and both a write and a read have to stop at
  // that point.
  ASSERT_TRUE(store_->Clear(ctx_));
  EXPECT_TRUE(IsCoded(svc().DeleteEnvironment(ctx_, 101), 1002, "未登录，请重新登录"));
  EXPECT_TRUE(IsCoded(svc().ListSnapshots(ctx_, 2), 1002, "未登录，请重新登录"));
  EXPECT_EQ(EnvironmentRequests(), 0u);
}

TEST_F(EnvironmentsTest, QuotaCarriesRecoveryAllowedFromThePrivilegeRead) {
  {
    // The lock is released at the end of this block, before the quota call, so a route that needs
    // the same mutex is not kept waiting.
    std::lock_guard lock(envs_.mu);
    envs_.quota = {{"resumeQuota", 2}};
  }
  auto q = svc().GetEnvironmentQuota(ctx_);
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  // The result joins two replies: resumeQuota comes from the quota read and recoveryAllowed is
  // added from the privilege read.
  EXPECT_EQ(json::Encode(*q).value(), R"({"recoveryAllowed":true,"resumeQuota":2})");
  auto priv = Sent("GET", "/privilege");
  ASSERT_EQ(priv.size(), 1u);
  EXPECT_EQ(priv[0].raw_query, "type=49");

  // A failing privilege read still gives the quota, with recovery off.
  api_.SetFault({.method = "GET", .path = "/privilege", .status = 500});
  q = svc().GetEnvironmentQuota(ctx_);
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(json::Encode(*q).value(), R"({"recoveryAllowed":false,"resumeQuota":2})");
}

TEST_F(EnvironmentsTest, OnlyTheJsonTrueAllowsRecovery) {
  // The string "true" and the number 1 would both pass a loose truth test, so the flag has to be
  // checked for the JSON boolean type.
  for (auto allowed : {json::Value("true"), json::Value(1)}) {
    api_.Handle("GET", "/privilege", [allowed](const fakes::RecordedRequest&) {
      return Reply::Ok({{"allowed", allowed}});
    });
    auto q = svc().GetEnvironmentQuota(ctx_);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ((*q)["recoveryAllowed"], false) << allowed.dump();
  }
}

TEST_F(EnvironmentsTest, QuotaWithoutAReplyBodyIsAnError) {
  // Unlike the privilege read, this reply is the quota itself. With no body there is nothing to
  // return, so the call fails.
  api_.SetFault({.method = "GET", .path = "/snapshot/stat", .body = ""});
  EXPECT_TRUE(IsCoded(svc().GetEnvironmentQuota(ctx_), 1004, "恢复配额响应异常，请刷新重试"));
}

TEST_F(EnvironmentsTest, SnapshotsAreTypedAndAMissingListIsNull) {
  auto list = svc().ListSnapshots(ctx_, 2);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  // There are two layers here: the result says whether the call worked, and the optional inside it
  // says whether the reply held a list.
  ASSERT_TRUE(list->has_value());
  ASSERT_EQ((*list)->size(), 2u);  // the two saved environments of region 2
  EXPECT_EQ((**list)[0].flag.subject, "PyTorch 2.3 训练环境");
  EXPECT_EQ((**list)[0].status, 3);
  auto sent = Sent("GET", "/snapshots");
  ASSERT_EQ(sent.size(), 1u);
  // The listing asks for status 3 only, in a single page of 1000 entries, without the caller
  // choosing either.
  EXPECT_EQ(sent[0].raw_query, "domain=2&page=1&per_page=1000&status=3");

  // A successful reply without "snapshots" gives an empty optional, which encodes as null and so
  // stays distinct from an empty list.
  api_.Handle("GET", "/snapshots", [](const fakes::RecordedRequest&) { return Reply::Ok(); });
  list = svc().ListSnapshots(ctx_, 2);
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(list->has_value());
  EXPECT_EQ(json::Encode(*list).value(), "null");

  // The id and status are strings where numbers are expected. One such entry fails the whole
  // listing; it is neither converted nor skipped.
  api_.Handle("GET", "/snapshots", [](const fakes::RecordedRequest&) {
    return Reply::Envelope(0, "ok", {{"snapshots", {{{"id", "1"}, {"status", "3"}}}}});
  });
  EXPECT_TRUE(IsCoded(svc().ListSnapshots(ctx_, 2), 1004, "服务响应异常，请稍后再试"));
}

// The listing runs under the caller's context: the page's cancel ends a
// listing the server holds, at once and with the cancel.
TEST_F(EnvironmentsTest, SnapshotsEndWithTheCallersContext) {
  api_.SetFault({.method = "GET", .path = "/snapshots", .times = 1, .hold = true});
  // Counting from the journal's present size makes the wait below react to this listing and not to
  // an earlier request.
  const size_t before = api_.Journal().size();
  auto call = Context::Background().Child();
  auto listing = std::async(std::launch::async, [&] { return svc().ListSnapshots(call, 2); });
  ASSERT_TRUE(api_.WaitForRequests(before + 1, 5s));
  call.Cancel();
  auto r = listing.get();  // returns while the server still holds the reply
  // The held reply is released only after the result is in, so the result cannot have come from
  // the server.
  api_.Release();
  // A cancel, not the operation's deadline ("请求超时，请稍后再试").
  EXPECT_TRUE(IsCoded(r, 1003, "网络异常，请稍后再试"));
}

// Adds a second server that plays the region's file line. Its address has to be allowed after it
// starts, since an address that is not listed is refused before any request.
class EnvironmentFileCheck : public EnvironmentsTest {
 protected:
  void SetUp() override {
    EnvironmentsTest::SetUp();
    ASSERT_TRUE(line_.Start());
    AllowLine(line_.URL());
  }
  void TearDown() override {
    // The line is stopped before the base fixture is torn down, in the reverse order of SetUp.
    line_.Stop();
    EnvironmentsTest::TearDown();
  }
  fakes::FakeService line_;
};

TEST_F(EnvironmentFileCheck, PresentFileGivesItsSizeAndThePathGoesUnchanged) {
  line_.Handle("GET", "/fs/stat", [](const fakes::RecordedRequest&) {
    // The size is 12 × 1024³ bytes, or 12 GiB, which does not fit in 32 bits.
    return Reply::Envelope(0, "ok", {{"stat", {{"name", "101.tar.zst"}, {"size", 12884901888}}}});
  });
  // The two arguments are treated differently: the line loses its trailing slash and blank, while
  // the path keeps its trailing blank because that may be part of a file name.
  auto st = svc().CheckEnvironmentFile(ctx_, kRegion, line_.URL() + "/ ", "/environments/101.tar.zst ");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(st->exists);
  EXPECT_EQ(st->size, 12884901888);
  auto sent = line_.Requests("GET", "/fs/stat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query.at("path"), "/environments/101.tar.zst ");
  EXPECT_TRUE(sent[0].Header("Authorization").value_or("").starts_with("Bearer "));
  // The file line must get the token from the grant; the login token belongs to the main API and
  // must not be sent here.
  EXPECT_NE(sent[0].Header("Authorization").value_or(""), "Bearer login-token-1");
}

TEST_F(EnvironmentFileCheck, Code15MeansMissingWithoutAnError) {
  // A missing file is a normal answer to this check, so code 15 becomes exists = false with size
  // 0, whereas a download returns it as an error.
  line_.Handle("GET", "/fs/stat", [](const fakes::RecordedRequest&) { return Reply::Envelope(15, "文件不存在"); });
  auto st = svc().CheckEnvironmentFile(ctx_, kRegion, line_.URL(), "/environments/gone.tar.zst");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_FALSE(st->exists);
  EXPECT_EQ(st->size, 0);
}

TEST_F(EnvironmentFileCheck, Code7RenewsTheTokenOnceAndTheSecondAnswerCounts) {
  line_.Handle("GET", "/fs/stat", [](const fakes::RecordedRequest&) {
    return Reply::Envelope(0, "ok", {{"stat", {{"name", "x"}, {"size", 7}}}});
  });
  // The fault is used up by the first request, so the repeated one reaches the handler above and
  // gets the size of 7.
  line_.SetFault({.method = "GET", .path = "/fs/stat", .times = 1, .code = 7, .msg = "token invalid"});
  auto st = svc().CheckEnvironmentFile(ctx_, kRegion, line_.URL(), "/environments/x");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(st->exists);
  EXPECT_EQ(st->size, 7);
  // One grant is for the first attempt and one for the renewal.
  EXPECT_EQ(Grants().size(), 2u);
  EXPECT_EQ(line_.Requests("GET", "/fs/stat").size(), 2u);
}

TEST_F(EnvironmentFileCheck, AReplyWithoutStatIsAnError) {
  // A success without "stat" says nothing about the file, so it must not be reported as missing.
  line_.Handle("GET", "/fs/stat", [](const fakes::RecordedRequest&) { return Reply::Ok(); });
  EXPECT_TRUE(
      IsCoded(svc().CheckEnvironmentFile(ctx_, kRegion, line_.URL(), "/environments/x"), 1004, "环境文件状态响应异常"));
}

TEST_F(EnvironmentFileCheck, ALineTheProfileDoesNotListGetsNoToken) {
  // This server is running but is not passed to AllowLine. Any request sent to it would show up in
  // its journal, which therefore has to stay empty.
  fakes::FakeService other;
  ASSERT_TRUE(other.Start());
  auto st = svc().CheckEnvironmentFile(ctx_, kRegion, other.URL(), "/environments/x");
  EXPECT_TRUE(IsCoded(st, 1001, "请先选择区域和线路"));
  EXPECT_TRUE(other.Journal().empty());
  other.Stop();
}

}  // namespace
}  // namespace zentora::fs::testing
