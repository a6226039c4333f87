// The three queue operations: their checks, the rows they create, local
// download names and the import payload.
#include <fstream>
#include <map>

#include "base/strings.h"
#include "transfer/engine_fixture.h"

namespace zentora::transfer::testing {
namespace {

::testing::AssertionResult IsCoded(const Error& e, int64_t code, std::string_view message) {
  auto coded = e.AsCoded();
  if (!coded) return ::testing::AssertionFailure() << "not coded: " << e.Text();
  if (coded->code != code || coded->message != message) {
    return ::testing::AssertionFailure() << coded->code << " " << coded->message;
  }
  return ::testing::AssertionSuccess();
}

struct CheckCase {
  const char* name;
  std::function<void(EngineTest&)> arrange;
  int64_t domain;
  std::string line;
  std::string scope;
  int64_t group;
  bool items;
  int64_t code;  // 0: a plain text
  std::string download, upload, import;
};
std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.name; }
class QueueChecks : public EngineTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(QueueChecks, RefuseInOrder) {
  const auto& c = GetParam();
  if (c.arrange) c.arrange(*this);
  std::vector<DownloadRequest> d;
  std::vector<UploadRequest> u;
  std::vector<ImportRequest> i;
  if (c.items) {
    d.push_back({"", "/a", false, 1});
    u.push_back({(dir_ / "x").string()});
    ImportRequest item;
    item.targetPath = "/t";
    item.totalBytes = 1;
    item.options.sourceType = "http";
    i.push_back(item);
  }
  auto& s = svc();
  auto check = [&](const Result<std::vector<TransferTask>>& r, const std::string& want) {
    ASSERT_FALSE(r) << "succeeded";
    if (c.code == 0) {
      EXPECT_EQ(r.error().Text(), want);
    } else {
      EXPECT_TRUE(IsCoded(r.error(), c.code, want));
    }
  };
  check(s.QueueDownloads(ctx_, c.domain, c.line, d, c.scope, c.group), c.download);
  check(s.QueueUploads(ctx_, c.domain, c.line, "/", u, c.scope, c.group), c.upload);
  check(s.QueueImports(ctx_, c.domain, c.line, i, c.scope, c.group), c.import);
}

INSTANTIATE_TEST_SUITE_P(Checks, QueueChecks,
                         ::testing::Values(CheckCase{"not_signed_in",
                                                     [](EngineTest& t) {
                                                       ASSERT_TRUE(
                                                           t.store_->Delete(Context::Background(), "auth.user_id"));
                                                     },
                                                     1, kLine, "", 0, true, 1002, "未登录，请重新登录",
                                                     "未登录，请重新登录", "未登录，请重新登录"},
                                           CheckCase{"region_below_zero", nullptr, -1, kLine, "", 0, true, 1001,
                                                     "请先选择区域和线路", "请先选择区域和线路", "请先选择区域和线路"},
                                           CheckCase{"blank_line", nullptr, 1, "  ", "", 0, true, 1001,
                                                     "请先选择区域和线路", "请先选择区域和线路", "请先选择区域和线路"},
                                           CheckCase{"team_without_id_before_empty_items", nullptr, 1, kLine, " team ",
                                                     0, false, 1001, "请选择团队", "请选择团队", "请选择团队"},
                                           CheckCase{"course_without_id", nullptr, 1, kLine, "course", 0, true, 1001,
                                                     "请选择课程", "请选择课程", "请选择课程"},
                                           CheckCase{"instance_without_id", nullptr, 1, kLine, "instance", -3, true,
                                                     1001, "请选择实例", "请选择实例", "请选择实例"},
                                           CheckCase{"scope_in_capitals", nullptr, 1, kLine, "Team", 5, true, 1001,
                                                     "存储空间类型无效", "存储空间类型无效", "存储空间类型无效"},
                                           CheckCase{"no_items", nullptr, 1, kLine, "personal", 42, false, 1001,
                                                     "未选择下载项", "未选择上传项", "未选择导入项"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, WithoutCloudFileOperationsTheEngineIsNotInitialised) {
  TransferService bare(db_, store_, nullptr, options_);
  auto r = bare.QueueDownloads(ctx_, 1, kLine, {DownloadRequest{"", "/a", false, 1}}, "", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "transfer service not initialized");
}

TEST_F(EngineTest, BlankPathsAreSkipped) {
  auto d = svc().QueueDownloads(ctx_, 1, kLine, {DownloadRequest{"x", "  ", false, 1}}, "", 0);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  auto u = svc().QueueUploads(ctx_, 1, kLine, "/", {UploadRequest{" "}}, "", 0);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->empty());
  ImportRequest item;
  item.targetPath = "/";
  item.options.sourceType = "http";
  auto i = svc().QueueImports(ctx_, 1, kLine, {item}, "", 0);
  ASSERT_FALSE(i);
  EXPECT_TRUE(IsCoded(i.error(), 1001, "未选择导入项"));
}

TEST_F(EngineTest, DownloadRowsAndRecords) {
  auto r = svc().QueueDownloads(ctx_, 1, " " + std::string(kLine) + " ",
                                {DownloadRequest{"", "a/b", true, 77}, DownloadRequest{"", "a/b.txt/", false, 5}},
                                "personal", 42);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  const auto& folder = (*r)[0];
  EXPECT_EQ(folder.remotePath, "/a/b/");
  EXPECT_EQ(folder.name, "b");
  EXPECT_EQ(statusText(folder.status), "preparing");
  EXPECT_EQ(folder.totalBytes, 77);
  EXPECT_EQ(folder.localPath, (dir_ / "Downloads" / "b").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "Downloads" / "b"));
  const auto& file = (*r)[1];
  EXPECT_EQ(file.remotePath, "/a/b.txt");
  EXPECT_EQ(statusText(file.status), "queued");
  EXPECT_EQ(file.line, kLine);
  EXPECT_EQ(file.scopeType, "personal");
  EXPECT_EQ(file.groupId, 0);
  EXPECT_EQ(file.retryCount, 0);
  EXPECT_EQ(file.maxRetries, 3);
  EXPECT_EQ(file.createdAt, folder.createdAt);
  EXPECT_EQ(events_.Statuses(file.id).front(), "queued");
  // The cloud folder is empty: its expansion ends "completed" with 0 bytes.
  ASSERT_TRUE(events_.WaitStatus(folder.id, "completed"));
  EXPECT_EQ(Row(folder.id).TotalBytes, 0);
}

struct NameCase {
  const char* name;
  std::string given;
  std::string remote;
  std::string want_file;  // under the download folder
};
std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.name; }
class DownloadNames : public EngineTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DownloadNames, StayInsideTheDownloadFolder) {
  const auto& c = GetParam();
  auto r = svc().QueueDownloads(ctx_, 1, kLine, {DownloadRequest{c.given, c.remote, false, 1}}, "", 0);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].localPath, (dir_ / "Downloads" / c.want_file).string());
  EXPECT_EQ((*r)[0].name,
            strings::TrimSpace(c.given).empty() ? lastPathElement(c.remote) : std::string(strings::TrimSpace(c.given)));
}

INSTANTIATE_TEST_SUITE_P(Names, DownloadNames,
                         ::testing::Values(NameCase{"plain", "", "/d/report.pdf", "report.pdf"},
                                           NameCase{"given_name", "mine.pdf", "/d/report.pdf", "mine.pdf"},
                                           NameCase{"climbing_name", "../../etc/passwd", "/d/report.pdf", "report.pdf"},
                                           NameCase{"absolute_name", "/etc/passwd", "/d/report.pdf", "report.pdf"},
                                           NameCase{"dot_dot", "..", "/d/report.pdf", "report.pdf"},
                                           NameCase{"backslash", "a\\b.txt", "/d/report.pdf", "a\\b.txt"},
                                           NameCase{"nul", std::string("a\0b", 3), "/d/report.pdf", "report.pdf"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, ATakenLocalNameGetsAFreeOne) {
  std::filesystem::create_directories(dir_ / "Downloads");
  std::ofstream(dir_ / "Downloads" / "x.txt") << "mine";
  std::ofstream(dir_ / "Downloads" / "y.txt.part") << "partial";
  auto r = svc().QueueDownloads(ctx_, 1, kLine,
                                {DownloadRequest{"", "/a/x.txt", false, 1}, DownloadRequest{"", "/b/x.txt", false, 1},
                                 DownloadRequest{"", "/c/y.txt", false, 1}, DownloadRequest{"", "/d/.env", false, 1}},
                                "", 0);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> names;
  for (auto& t : *r) names.push_back(std::filesystem::path(t.localPath).filename().string());
  // A leftover partial file would be resumed into: its name is taken too.
  EXPECT_EQ(names, (std::vector<std::string>{"x (1).txt", "x (2).txt", "y (1).txt", ".env"}));
  // A later call sees the names the live tasks hold.
  auto again = svc().QueueDownloads(ctx_, 1, kLine, {DownloadRequest{"", "/e/.env", false, 1}}, "", 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::filesystem::path((*again)[0].localPath).filename(), ".env (1)");
}

TEST_F(EngineTest, UploadWithAMissingPathQueuesNothing) {
  auto a = dir_ / "a.txt";
  std::ofstream(a) << "12345";
  std::filesystem::create_directories(dir_ / "folder");
  auto r = svc().QueueUploads(ctx_, 1, kLine, "in",
                              {UploadRequest{a.string()}, UploadRequest{(dir_ / "folder").string() + "/"},
                               UploadRequest{(dir_ / "missing.txt").string()}, UploadRequest{a.string()}},
                              "", 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("missing.txt"), std::string::npos) << r.error().Text();
  // The call failed, so nothing of it was stored, announced or started.
  auto listed = svc().ListUploadTasks(ctx_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(events_.Size(), 0u);

  auto ok = svc().QueueUploads(ctx_, 1, kLine, "in",
                               {UploadRequest{a.string()}, UploadRequest{(dir_ / "folder").string() + "/"}}, "", 0);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 2u);
  const auto& file = (*ok)[0];
  const auto& folder = (*ok)[1];
  EXPECT_EQ(file.remotePath, "/in/a.txt");
  EXPECT_EQ(file.totalBytes, 5);
  EXPECT_EQ(folder.remotePath, "/in/folder/");
  EXPECT_EQ(folder.name, "folder");
  EXPECT_EQ(Row(file.id).Checksum.size(), 32u);
  EXPECT_EQ(events_.Statuses(file.id).front(), "queued");
}

TEST_F(EngineTest, ImportPayloadKeepsSecretsEncryptedAndShowsNoCredentials) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, fs::ImportSourceOptions> seen;
  files().SetScript([&](const Context&, const CallInfo& call, fs::ProgressReporter*) -> Result<void> {
    std::lock_guard lock(mu);
    seen[call.options.sourceType] = call.options;
    cv.notify_all();
    return Ok();
  });
  ImportRequest s3;
  s3.targetPath = "/in/k.bin";
  s3.totalBytes = 10;
  s3.options.sourceType = "s3";
  s3.options.s3Bucket = "bucket";
  s3.options.s3Key = "dir/k.bin";
  s3.options.s3AccessKeyID = "AKIDEXAMPLE";
  s3.options.s3SecretAccessKey = "super-secret-key";
  s3.options.s3SessionToken = "session-token-value";
  ImportRequest link;
  link.targetPath = "/in/l.bin";
  link.totalBytes = 10;
  link.options.sourceType = "http";
  link.options.httpURL = "https://user:pa55@files.example.test/p/l.bin?X-Amz-Signature=abc&token=t#frag";
  svc().Start();
  auto r = svc().QueueImports(ctx_, 1, kLine, {s3, link}, "", 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)[0].localPath, "s3://bucket/dir/k.bin");
  EXPECT_EQ((*r)[1].localPath, "https://files.example.test/p/l.bin");
  const auto stored = Row((*r)[0].id).LocalPath;
  EXPECT_EQ(stored.find("super-secret-key"), std::string::npos);
  EXPECT_EQ(stored.find("session-token-value"), std::string::npos);
  EXPECT_NE(stored.find(R"("s3SecretAccessKey":"enc:v1:)"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("sshPassword":"")"), std::string::npos) << stored;
  const auto storedLink = Row((*r)[1].id).LocalPath;
  for (const char* hidden : {"pa55", "user:", "Signature", "token=t"}) {
    EXPECT_EQ(storedLink.find(hidden), std::string::npos) << hidden << " in " << storedLink;
  }
  auto listed = svc().ListImportTasks(ctx_);
  ASSERT_TRUE(listed);
  for (auto& t : *listed) {
    EXPECT_EQ(t.localPath.find("pa55"), std::string::npos);
    EXPECT_EQ(t.localPath.find("Signature"), std::string::npos);
  }
  // The transfer itself gets the secrets back in plain.
  ASSERT_TRUE(events_.WaitStatus((*r)[0].id, "completed"));
  ASSERT_TRUE(events_.WaitStatus((*r)[1].id, "completed"));
  svc_->Shutdown();  // nothing touches the locals above from here on
  std::lock_guard lock(mu);
  EXPECT_EQ(seen["s3"].s3SecretAccessKey, "super-secret-key");
  EXPECT_EQ(seen["s3"].s3SessionToken, "session-token-value");
  EXPECT_EQ(seen["http"].httpURL, "https://user:pa55@files.example.test/p/l.bin?X-Amz-Signature=abc&token=t#frag");
}

TEST_F(EngineTest, ImportSizes) {
  files().SetListing(
      "/src/",
      fs::FileList{"/src/", {fs::FileItem{"k.bin", 4096, {}, {}, 0, false}, fs::FileItem{"d", 1, {}, {}, 0, true}}});
  ImportRequest netdisk;
  netdisk.targetPath = "/in/k.bin";
  netdisk.options.sourceType = "netdisk";
  netdisk.options.netdiskDomain = 1;
  netdisk.options.netdiskLine = kLine;
  netdisk.options.netdiskPath = "/src/k.bin";
  ImportRequest folderNamed = netdisk;
  folderNamed.targetPath = "/in/d";
  folderNamed.options.netdiskPath = "/src/d";
  files().SetSize(int64_t{0});
  auto r = svc().QueueImports(ctx_, 1, kLine, {netdisk, folderNamed}, "", 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)[0].totalBytes, 4096);
  EXPECT_EQ((*r)[1].totalBytes, 0);
  EXPECT_EQ(files().SizeCalls(), 1) << "only the entry that listed as a folder asks the source";

  ImportRequest link;
  link.targetPath = "/in/l.bin";
  link.options.sourceType = "http";
  link.options.httpURL = "https://example.test/l";
  files().SetSize(Fail(Error::Coded(1001, "无法获取源文件大小")));
  auto refused = svc().QueueImports(ctx_, 1, kLine, {link}, "", 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsCoded(refused.error(), 1001, "无法获取源文件大小"));
}

TEST_F(EngineTest, TheCloudFileServiceHasNoImportSourcesYet) {
  auto ops = NewCloudFileOperations(nullptr);
  auto size = ops->ResolveImportSourceSize(ctx_, fs::ImportSourceOptions{});
  ASSERT_FALSE(size);
  EXPECT_TRUE(IsCoded(size.error(), 1002, "文件服务不可用"));
}

// Rows hold only the statuses the engine writes. A row written elsewhere
// with a status it does not know lists as failed, so the page never meets
// a status it cannot show, and the engine never works it off.
TEST_F(EngineTest, UnknownStoredStatusListsAsFailed) {
  const int64_t odd = InsertRow("download", "finished");
  const int64_t known = InsertRow("download", "paused");
  auto listed = svc().ListDownloadTasks(ctx_);
  ASSERT_TRUE(listed) << listed.error().Text();
  std::map<int64_t, std::string> shown;
  for (const auto& t : *listed) shown[t.id] = statusText(t.status);
  EXPECT_EQ(shown[odd], "failed");
  EXPECT_EQ(shown[known], "paused");
  EXPECT_EQ(Row(odd).Status, "finished");  // read, never rewritten
}

}  // namespace
}  // namespace zentora::transfer::testing
