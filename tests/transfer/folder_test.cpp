// Folder tasks over a real SQLite file: expansion into child rows, batches,
// re-expansion without duplicates, import limits, pause and cancel during
// an expansion, the folder controls, and the folder's derived state.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "engine_fixture.h"
#include "testlib/gate.h"

namespace zentora::transfer::testing {
namespace {

fs::FileItem File(std::string name, int64_t size = 10) {
  fs::FileItem f;
  f.name = std::move(name);
  f.size = size;
  return f;
}
fs::FileItem Dir(std::string name) {
  fs::FileItem f;
  f.name = std::move(name);
  f.isDir = true;
  return f;
}
fs::FileList Files(const std::string& path, int n, const std::string& prefix = "f", int64_t size = 10) {
  fs::FileList l{path, {}};
  for (int i = 0; i < n; ++i) l.infos.push_back(File(prefix + std::to_string(i), size));
  return l;
}

// The listing hooks wait on a gate; opened once, bounded in time.
using Gate = zentora::testing::Gate;

class FolderTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.on_child_batch = [this](size_t n, bool committed) {
      if (!committed) return;
      std::lock_guard lock(batch_mu_);
      batches_.push_back(n);
    };
  }
  std::vector<size_t> Batches() {
    std::lock_guard lock(batch_mu_);
    return batches_;
  }
  std::vector<db::TransferTask> Children(int64_t folder) {
    auto rows = queries_->ListTransferSubtasks(ctx_, {kUser, folder});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<db::TransferTask>{};
  }
  int64_t QueueFolder(const std::string& remote, const std::string& name = "") {
    auto r = svc().QueueDownloads(ctx_, 1, kLine, {DownloadRequest{name, remote, true, 0}}, "", 0);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r && !r->empty() ? r->front().id : 0;
  }
  // Child rows of a folder inserted as an earlier run left them.
  void InsertChildren(int64_t folder, const std::string& kind, int n, const std::string& status) {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    auto q = queries_->WithTx(**tx);
    for (int i = 0; i < n; ++i) {
      db::CreateTransferTaskParams p;
      p.ParentID = folder;
      p.UserID = kUser;
      p.Kind = kind;
      p.Name = "old" + std::to_string(i);
      p.RemotePath = "/dst/old" + std::to_string(i);
      p.LocalPath = "{}";
      p.Domain = 1;
      p.Line = kLine;
      p.ScopeType = "personal";
      p.Status = status;
      p.MaxRetries = 3;
      p.CreatedAt = 1'700'000'000;
      p.UpdatedAt = 1'700'000'000;
      ASSERT_TRUE(q.CreateTransferTask(ctx_, p));
    }
    ASSERT_TRUE((*tx)->Commit());
  }

  std::mutex batch_mu_;
  std::vector<size_t> batches_;
};

// ---------------------------------------------------------------- derivation

struct DeriveCase {
  const char* name;
  ParentCounts counts;
  std::string status;
  std::string message;
};
std::ostream& operator<<(std::ostream& os, const DeriveCase& c) { return os << c.name; }
class Derive : public ::testing::TestWithParam<DeriveCase> {};

TEST_P(Derive, StatusAndMessage) {
  auto d = deriveParentStatus(GetParam().counts);
  EXPECT_EQ(statusText(d.status), GetParam().status);
  EXPECT_EQ(d.message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Folder, Derive,
    ::testing::Values(
        DeriveCase{"paused_mark_beats_everything",
                   {3, 3, 0, true, TaskStatus::kPaused, "x", "y", TaskKind::kDownload},
                   "paused",
                   ""},
        DeriveCase{"canceled_mark",
                   {3, 1, 0, false, TaskStatus::kCanceled, "", "", TaskKind::kDownload},
                   "canceled",
                   "已取消"},
        DeriveCase{"failed_mark_keeps_expansion_error",
                   {2, 2, 0, false, TaskStatus::kFailed, "boom", "meta", TaskKind::kUpload},
                   "failed",
                   "boom"},
        DeriveCase{"failed_mark_falls_back_to_record",
                   {2, 2, 0, false, TaskStatus::kFailed, "", "meta", TaskKind::kUpload},
                   "failed",
                   "meta"},
        DeriveCase{"failed_mark_falls_back_to_kind",
                   {2, 2, 0, false, TaskStatus::kFailed, "", "", TaskKind::kImport},
                   "failed",
                   "部分文件导入失败"},
        DeriveCase{
            "expanding_is_preparing", {5, 5, 0, true, std::nullopt, "", "", TaskKind::kDownload}, "preparing", ""},
        DeriveCase{
            "no_children_is_completed", {0, 0, 0, false, std::nullopt, "", "", TaskKind::kDownload}, "completed", ""},
        DeriveCase{
            "children_left_is_running", {3, 1, 1, false, std::nullopt, "", "", TaskKind::kDownload}, "running", ""},
        DeriveCase{"all_completed", {3, 3, 0, false, std::nullopt, "", "", TaskKind::kDownload}, "completed", ""},
        DeriveCase{"one_failed_download",
                   {3, 2, 1, false, std::nullopt, "", "", TaskKind::kDownload},
                   "failed",
                   "部分文件下载失败"},
        DeriveCase{"one_failed_upload",
                   {3, 2, 1, false, std::nullopt, "", "", TaskKind::kUpload},
                   "failed",
                   "部分文件上传失败"},
        DeriveCase{"one_failed_import",
                   {3, 2, 1, false, std::nullopt, "", "", TaskKind::kImport},
                   "failed",
                   "部分文件导入失败"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FolderKeys, UploadKeysAreCleanedLocalPathsOthersCloudFilePaths) {
  TransferTask up;
  up.kind = TaskKind::kUpload;
  up.localPath = "/home/u//a/./b/../c.txt";
  EXPECT_EQ(parentChildKey(up), "local:/home/u/a/c.txt");
  TransferTask down;
  down.kind = TaskKind::kDownload;
  down.remotePath = "a/b.txt/";
  EXPECT_EQ(parentChildKey(down), "remote:/a/b.txt");
  down.remotePath = "/ a/b.txt ";  // blanks belong to the names
  EXPECT_EQ(parentChildKey(down), "remote:/ a/b.txt ");
}

// ---------------------------------------------------------------- expansion

TEST_F(FolderTest, FourHundredFiftyFilesAreWrittenAs200And200And50) {
  files().SetListing("/big/", Files("/big/", 450));
  svc().Start();
  int64_t id = QueueFolder("/big");
  ASSERT_TRUE(events_.WaitStatus(id, "completed", 30s));
  EXPECT_EQ(Batches(), (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(Children(id).size(), 450u);
  EXPECT_EQ(Row(id).TotalBytes, 4500);
  EXPECT_EQ(Row(id).TransferredBytes, 0);  // the fake moves no bytes
}

TEST_F(FolderTest, ATreeIsWrittenOncePerDirectoryWithItsFoldersCreated) {
  files().SetListing("/t/", fs::FileList{"/t/", {File("a"), Dir("sub"), Dir("empty")}});
  files().SetListing("/t/sub/", fs::FileList{"/t/sub/", {File("b"), File("c")}});
  svc().Start();
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  auto batches = Batches();
  std::sort(batches.begin(), batches.end());
  EXPECT_EQ(batches, (std::vector<size_t>{1, 2}));
  auto root = dir_ / "Downloads" / "t";
  EXPECT_TRUE(std::filesystem::is_directory(root / "empty"));
  std::set<std::string> locals;
  for (auto& c : Children(id)) locals.insert(c.LocalPath);
  EXPECT_EQ(locals, (std::set<std::string>{(root / "a").string(), (root / "sub" / "b").string(),
                                           (root / "sub" / "c").string()}));
}

TEST_F(FolderTest, ListedNamesNeverLeadOutsideTheFolder) {
  files().SetListing("/t/", fs::FileList{"/t/", {File("../../evil"), File(".."), Dir("../up")}});
  files().SetListing("/t/../up/", fs::FileList{"/t/../up/", {File("x")}});
  svc().Start();
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(events_.WaitStatus(id, "failed"));
  // Each name that cannot land is a failed child naming it; nothing moves.
  std::set<std::string> messages;
  for (auto& c : Children(id)) {
    EXPECT_EQ(c.Status, "failed") << c.Name;
    messages.insert(c.ErrorMsg);
  }
  EXPECT_EQ(messages, (std::set<std::string>{"名称“../../evil”不能用作本地文件名", "名称“..”不能用作本地文件名",
                                             "名称“../up”不能用作本地文件名"}));
  EXPECT_TRUE(files().CallLog().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "evil"));
}

TEST_F(FolderTest, AListingFailureFailsTheFolderKeepingChildrenMade) {
  files().SetListing("/t/", fs::FileList{"/t/", {File("a"), Dir("bad")}});
  files().SetListHook([](const std::string& path) -> Result<fs::FileList> {
    if (path == "/t/bad/") return Fail(Error::Coded(apperr::kInvalidInput, "列表失败"));
    return fs::FileList{};
  });
  svc().Start();
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(events_.WaitStatus(id, "failed"));
  // The walk goes on past the folder it cannot list, which becomes a failed
  // child with its reason.
  EXPECT_EQ(Row(id).ErrorMsg, "部分文件下载失败");
  std::map<std::string, std::string> got;
  for (auto& c : Children(id)) got[c.Name] = c.Status + " " + c.ErrorMsg;
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{{"a", "completed "}, {"bad", "failed 无法读取文件夹“bad”：列表失败"}}));
}

// A listing that always holds one more folder (a loop on the server, or a
// hostile one) ends the walk with a failure that says why, not a walk that
// runs until the disk or the path length gives out.
TEST_F(FolderTest, AnEndlesslyDeepTreeEndsTheWalkWithAClearFailure) {
  files().SetListHook([](const std::string& path) -> Result<fs::FileList> { return fs::FileList{path, {Dir("d")}}; });
  int64_t id = QueueFolder("/deep");
  ASSERT_TRUE(events_.WaitStatus(id, "failed", 30s));
  EXPECT_EQ(Row(id).ErrorMsg, "文件夹层级超过 256 层，已停止读取");
  EXPECT_LE(files().ListingsMade(), 258);
}

TEST_F(FolderTest, ARootListingFailureFailsTheFolder) {
  files().SetListHook(
      [](const std::string&) -> Result<fs::FileList> { return Fail(Error::Coded(apperr::kInvalidInput, "列表失败")); });
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(events_.WaitStatus(id, "failed"));
  EXPECT_EQ(Row(id).ErrorMsg, "列表失败");
  EXPECT_TRUE(Children(id).empty());
}

// A restart during an expansion: the second start expands the folder again
// into the place it was first queued, adding only the files it lacks.
TEST_F(FolderTest, RestartDuringExpansionReexpandsWithoutDuplicatesIntoTheSameRoot) {
  files().SetListing("/", fs::FileList{"/", {File("a"), File("b"), Dir("sub")}});
  files().SetListing("/sub/", fs::FileList{"/sub/", {File("c"), File("d")}});
  Gate gate;
  files().SetListHook([&](const std::string& path) -> Result<fs::FileList> {
    if (path == "/sub/") gate.Wait();
    return fs::FileList{};
  });
  // The cloud root folder lands in the download folder itself.
  int64_t id = QueueFolder("/");
  ASSERT_TRUE(gate.WaitWaiting(1));
  ASSERT_TRUE(Eventually([&] { return Children(id).size() == 2; }));
  EXPECT_EQ(Row(id).LocalPath, (dir_ / "Downloads").string());
  std::thread stopper([&] { svc_->Shutdown(); });
  ASSERT_TRUE(Eventually([&] { return svc_->stopping(); }));
  gate.Open();
  stopper.join();
  svc_.reset();
  EXPECT_EQ(Status(id), "preparing");
  EXPECT_EQ(Children(id).size(), 2u);

  // The setting changed meanwhile: the folder keeps its place.
  ASSERT_TRUE(store_->Set(ctx_, "setting.download_dir", (dir_ / "Elsewhere").string()));
  files().SetListing("/", fs::FileList{"/", {File("a"), File("b"), Dir("sub")}});
  files().SetListing("/sub/", fs::FileList{"/sub/", {File("c"), File("d")}});
  svc().Start();
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  auto children = Children(id);
  std::multiset<std::string> remotes;
  for (auto& c : children) {
    remotes.insert(c.RemotePath);
    EXPECT_TRUE(c.LocalPath.starts_with((dir_ / "Downloads").string() + "/")) << c.LocalPath;
  }
  EXPECT_EQ(remotes, (std::multiset<std::string>{"/a", "/b", "/sub/c", "/sub/d"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Elsewhere" / "sub"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sub"));
}

TEST_F(FolderTest, PauseDuringExpansionCreatesLaterChildrenPaused) {
  files().SetListing("/t/", fs::FileList{"/t/", {File("a"), Dir("sub")}});
  files().SetListing("/t/sub/", fs::FileList{"/t/sub/", {File("b"), File("c")}});
  Gate gate;
  files().SetListHook([&](const std::string& path) -> Result<fs::FileList> {
    if (path == "/t/sub/") gate.Wait();
    return fs::FileList{};
  });
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(gate.WaitWaiting(1));
  ASSERT_TRUE(svc().PauseDownloadTask(ctx_, id));
  EXPECT_EQ(Status(id), "paused");
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Row(id).TotalBytes == 30; }));  // the expansion finished
  for (auto& c : Children(id)) EXPECT_EQ(c.Status, "paused") << c.RemotePath;
  EXPECT_EQ(Status(id), "paused");
  EXPECT_EQ(events_.Statuses(id).back(), "paused");
}

TEST_F(FolderTest, CancelWithListersBlockedWaitsForThemAndLeavesNothing) {
  files().SetListing("/t/", fs::FileList{"/t/", {File("a"), Dir("s1"), Dir("s2"), Dir("s3"), Dir("s4")}});
  Gate gate;
  files().SetListHook([&](const std::string& path) -> Result<fs::FileList> {
    if (path != "/t/") gate.Wait();
    return fs::FileList{};
  });
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(gate.WaitWaiting(4));
  ASSERT_TRUE(svc().CancelDownloadTask(ctx_, id));
  EXPECT_EQ(Status(id), "<gone>");
  EXPECT_TRUE(Children(id).empty());
  // The expansion cannot end while its listers are blocked: the folder's
  // "canceled" mark is still held for it.
  EXPECT_GT(svc().parentEntries(), 0u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return svc().parentEntries() == 0; }));
  EXPECT_TRUE(Children(id).empty());
  for (auto& s : events_.Statuses(id)) EXPECT_NE(s, "canceled");  // no "canceled" row was written
}

TEST_F(FolderTest, FinishedFoldersLetTheirMemoryGo) {
  files().SetListing("/t/", Files("/t/", 3));
  svc().Start();
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  ASSERT_TRUE(Eventually([&] { return svc().parentEntries() == 0; }));
  // Expanding it again after a resume still adds nothing: the keys come
  // back from the rows.
  ASSERT_TRUE(svc().PauseDownloadTask(ctx_, id));
  ASSERT_TRUE(svc().ResumeDownloadTask(ctx_, id));
  ASSERT_TRUE(Eventually([&] { return events_.Statuses(id).back() == "completed"; }));
  EXPECT_EQ(Children(id).size(), 3u);
}

// ---------------------------------------------------------------- upload

TEST_F(FolderTest, UploadWalkSkipsSymlinkedFoldersAndBlankNames) {
  auto root = dir_ / "up";
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "a.txt") << "hello";
  std::ofstream(root / "sub" / "b.txt") << "hi";
  std::filesystem::create_directory_symlink(root, root / "sub" / "loop");
  std::filesystem::create_directory_symlink("/etc", root / "outside");
  svc().Start();
  auto r = svc().QueueUploads(ctx_, 1, kLine, "/dst", {UploadRequest{root.string()}}, "", 0);
  ASSERT_TRUE(r) << r.error().Text();
  int64_t id = r->front().id;
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  std::set<std::string> remotes;
  for (auto& c : Children(id)) {
    remotes.insert(c.RemotePath);
    EXPECT_EQ(c.Checksum.size(), 32u);
  }
  EXPECT_EQ(remotes, (std::set<std::string>{"/dst/up/a.txt", "/dst/up/sub/b.txt"}));
  EXPECT_EQ(Row(id).TotalBytes, 7);
  auto made = files().FoldersMade();
  EXPECT_EQ(std::set<std::string>(made.begin(), made.end()), (std::set<std::string>{"/dst/up/", "/dst/up/sub/"}));
}

struct MkdirCase {
  const char* name;
  std::string scope;
  int64_t group;
  Result<void> create;
  std::string want_status;
  std::string want_message;
};
std::ostream& operator<<(std::ostream& os, const MkdirCase& c) { return os << c.name; }
class UploadMkdir : public FolderTest, public ::testing::WithParamInterface<MkdirCase> {};

TEST_P(UploadMkdir, AnExistingCloudFolderIsNoFailure) {
  auto root = dir_ / "up";
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "sub" / "b.txt") << "hi";
  files().SetCreateResult(GetParam().create);
  svc().Start();
  auto r =
      svc().QueueUploads(ctx_, 1, kLine, "/dst", {UploadRequest{root.string()}}, GetParam().scope, GetParam().group);
  ASSERT_TRUE(r) << r.error().Text();
  int64_t id = r->front().id;
  ASSERT_TRUE(events_.WaitStatus(id, GetParam().want_status));
  EXPECT_EQ(Row(id).ErrorMsg, GetParam().want_message);
}

INSTANTIATE_TEST_SUITE_P(
    Folder, UploadMkdir,
    ::testing::Values(MkdirCase{"made", "personal", 0, Ok(), "completed", ""},
                      MkdirCase{"coded_200054", "personal", 0, Fail(Error::Coded(200054, "目录重复")), "completed", ""},
                      MkdirCase{"message_already_exists", "team", 5, Fail(Error::Text("文件夹已存在")), "completed",
                                ""},
                      MkdirCase{"instance_folder_that_lists", "instance", 7, Fail(Error::Text("sftp: mkdir: failure")),
                                "completed", ""},
                      MkdirCase{"other_failure", "personal", 0, Fail(Error::Text("sftp: mkdir: failure")), "failed",
                                "sftp: mkdir: failure"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UploadRootCase {
  const char* name;
  std::string path;  // relative to the test folder; "file" is a regular file
  std::string want_message;
};
std::ostream& operator<<(std::ostream& os, const UploadRootCase& c) { return os << c.name; }
class UploadRoot : public FolderTest, public ::testing::WithParamInterface<UploadRootCase> {};

TEST_P(UploadRoot, ABadLocalRootFailsTheFolder) {
  std::ofstream(dir_ / "file") << "x";
  db::CreateTransferTaskParams p;
  p.UserID = kUser;
  p.Kind = "upload";
  p.Name = "up";
  p.RemotePath = "/dst/up/";
  p.LocalPath = GetParam().path.empty() ? " " : (dir_ / GetParam().path).string();
  p.Domain = 1;
  p.Line = kLine;
  p.ScopeType = "personal";
  p.Status = "preparing";
  p.IsDir = 1;
  p.MaxRetries = 3;
  auto made = queries_->CreateTransferTask(ctx_, p);
  ASSERT_TRUE(made);
  svc().Start();
  ASSERT_TRUE(Eventually([&] { return Status(*made) == "failed"; }));
  EXPECT_TRUE(Row(*made).ErrorMsg.starts_with(GetParam().want_message)) << Row(*made).ErrorMsg;
}

INSTANTIATE_TEST_SUITE_P(Folder, UploadRoot,
                         ::testing::Values(UploadRootCase{"empty", "", "本地路径不能为空"},
                                           UploadRootCase{"a_file", "file", "请选择文件夹"},
                                           UploadRootCase{"missing", "nope", "stat "}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- import

struct ImportLimitCase {
  const char* name;
  int existing;
  int found;
  bool passes;
};
std::ostream& operator<<(std::ostream& os, const ImportLimitCase& c) { return os << c.name; }
class ImportLimit : public FolderTest, public ::testing::WithParamInterface<ImportLimitCase> {};

TEST_P(ImportLimit, TenThousandFilesPerFolder) {
  const auto& c = GetParam();
  files().SetListing("/src/", Files("/src/", c.found, "n", 1));
  fs::ImportSourceOptions o;
  o.sourceType = "netdisk";
  o.netdiskPath = "/src/";
  auto payload = encodeImportTaskPayload(ImportTaskPayload{o});
  ASSERT_TRUE(payload);
  db::CreateTransferTaskParams p;
  p.UserID = kUser;
  p.Kind = "import";
  p.Name = "src";
  p.RemotePath = "/dst/";
  p.LocalPath = *payload;
  p.Domain = 1;
  p.Line = kLine;
  p.ScopeType = "personal";
  p.Status = "preparing";
  p.IsDir = 1;
  p.MaxRetries = 3;
  auto id = queries_->CreateTransferTask(ctx_, p);
  ASSERT_TRUE(id);
  if (c.existing > 0) InsertChildren(*id, "import", c.existing, "completed");
  svc().Start();
  if (c.passes) {
    // The expansion's finish writes the folder's total: one byte a file.
    ASSERT_TRUE(Eventually([&] { return Row(*id).TotalBytes == c.found; }, 60s));
    EXPECT_EQ(Children(*id).size(), static_cast<size_t>(c.existing + c.found));
    EXPECT_NE(Status(*id), "failed");
    return;
  }
  ASSERT_TRUE(events_.WaitStatus(*id, "failed", 30s));
  EXPECT_EQ(Row(*id).ErrorMsg, "当前导入文件数量较多，为保证导入速度，请打包压缩后再导入。");
  EXPECT_EQ(Children(*id).size(), static_cast<size_t>(c.existing));  // nothing written by the walk
}

INSTANTIATE_TEST_SUITE_P(Folder, ImportLimit,
                         ::testing::Values(ImportLimitCase{"ten_thousand_pass", 0, 10000, true},
                                           ImportLimitCase{"one_more_fails", 0, 10001, false},
                                           ImportLimitCase{"nine_thousand_held_plus_1001_fails", 9000, 1001, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ImportSourceCase {
  const char* name;
  std::string type;
  std::string path;
  std::string want_message;
};
std::ostream& operator<<(std::ostream& os, const ImportSourceCase& c) { return os << c.name; }
class ImportSource : public FolderTest, public ::testing::WithParamInterface<ImportSourceCase> {};

TEST_P(ImportSource, OnlyFolderSourcesExpand) {
  fs::ImportSourceOptions o;
  o.sourceType = GetParam().type;
  o.netdiskPath = GetParam().path;
  o.httpURL = GetParam().path;
  auto payload = encodeImportTaskPayload(ImportTaskPayload{o});
  ASSERT_TRUE(payload);
  db::CreateTransferTaskParams p;
  p.UserID = kUser;
  p.Kind = "import";
  p.Name = "src";
  p.RemotePath = "/dst/";
  p.LocalPath = *payload;
  p.Domain = 1;
  p.Line = kLine;
  p.ScopeType = "personal";
  p.Status = "preparing";
  p.IsDir = 1;
  p.MaxRetries = 3;
  auto id = queries_->CreateTransferTask(ctx_, p);
  ASSERT_TRUE(id);
  svc().Start();
  ASSERT_TRUE(Eventually([&] { return Status(*id) == "failed"; }));
  EXPECT_EQ(Row(*id).ErrorMsg, GetParam().want_message);
}

INSTANTIATE_TEST_SUITE_P(Folder, ImportSource,
                         ::testing::Values(ImportSourceCase{"http", "http", "https://h/a/", "导入源类型不支持目录导入"},
                                           ImportSourceCase{"no_trailing_slash", "netdisk", "/src", "导入目录参数无效"},
                                           ImportSourceCase{"empty_path", "netdisk", "", "导入目录参数无效"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderTest, TwoImportEntriesForOneTargetGiveOneChild) {
  files().SetListing("/src/", fs::FileList{"/src/", {File("a"), File("a")}});
  fs::ImportSourceOptions o;
  o.sourceType = "netdisk";
  o.netdiskPath = "/src/";
  svc().Start();
  auto r = svc().QueueImports(ctx_, 1, kLine, {ImportRequest{"src", "/dst/", 0, o}}, "", 0);
  ASSERT_TRUE(r) << r.error().Text();
  int64_t id = r->front().id;
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  auto children = Children(id);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].RemotePath, "/dst/a");
  auto made = files().FoldersMade();
  EXPECT_EQ(made, (std::vector<std::string>{"/dst/"}));
}

// ---------------------------------------------------------------- controls

struct FileControlCase {
  const char* name;
  std::string kind;
  std::string from;
  std::string action;  // pause, resume, retry, cancel, clear
  std::string want;    // the row's status after, "<gone>" when deleted
  int64_t want_bytes;
};
std::ostream& operator<<(std::ostream& os, const FileControlCase& c) { return os << c.name; }
class FileControls : public FolderTest, public ::testing::WithParamInterface<FileControlCase> {};

TEST_P(FileControls, Transitions) {
  const auto& c = GetParam();
  int64_t id = InsertRow(c.kind, c.from);
  ASSERT_TRUE(queries_->UpdateTransferTaskRetry(ctx_, {2, c.from, 0, 400, "old error", 1'700'000'001, id}));
  Result<void> r;
  const bool down = c.kind == "download";
  if (c.action == "pause") r = down ? svc().PauseDownloadTask(ctx_, id) : svc().PauseUploadTask(ctx_, id);
  if (c.action == "resume") r = down ? svc().ResumeDownloadTask(ctx_, id) : svc().ResumeUploadTask(ctx_, id);
  if (c.action == "retry") r = down ? svc().RetryDownloadTask(ctx_, id) : svc().RetryUploadTask(ctx_, id);
  if (c.action == "cancel") r = down ? svc().CancelDownloadTask(ctx_, id) : svc().CancelUploadTask(ctx_, id);
  if (c.action == "clear") r = down ? svc().ClearDownloadTask(ctx_, id) : svc().ClearUploadTask(ctx_, id);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Status(id), c.want);
  if (c.want == "<gone>") return;
  auto row = Row(id);
  EXPECT_EQ(row.TransferredBytes, c.want_bytes);
  if (c.want != c.from) {
    EXPECT_EQ(row.ErrorMsg, "");
    EXPECT_EQ(events_.Statuses(id).back(), c.want);
  } else {
    EXPECT_EQ(row.ErrorMsg, "old error");
    EXPECT_TRUE(events_.Statuses(id).empty());
  }
  EXPECT_EQ(row.RetryCount, c.action == "retry" && c.want != c.from ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Folder, FileControls,
    ::testing::Values(FileControlCase{"queued_pause", "download", "queued", "pause", "paused", 400},
                      FileControlCase{"failed_pause", "download", "failed", "pause", "paused", 400},
                      FileControlCase{"completed_pause", "download", "completed", "pause", "completed", 400},
                      FileControlCase{"paused_pause", "upload", "paused", "pause", "paused", 400},
                      FileControlCase{"paused_resume", "download", "paused", "resume", "queued", 400},
                      FileControlCase{"queued_resume", "download", "queued", "resume", "queued", 400},
                      FileControlCase{"failed_resume", "upload", "failed", "resume", "failed", 400},
                      FileControlCase{"failed_retry_download_keeps_bytes", "download", "failed", "retry", "queued",
                                      400},
                      FileControlCase{"failed_retry_upload_from_zero", "upload", "failed", "retry", "queued", 0},
                      FileControlCase{"completed_retry", "download", "completed", "retry", "completed", 400},
                      FileControlCase{"paused_cancel", "download", "paused", "cancel", "<gone>", 0},
                      FileControlCase{"queued_clear", "upload", "queued", "clear", "<gone>", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderTest, ControlsOfAnotherKind) {
  int64_t id = InsertRow("upload", "failed");
  auto p = svc().PauseDownloadTask(ctx_, id);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "invalid task type");
  EXPECT_TRUE(svc().RetryDownloadTask(ctx_, id));
  EXPECT_EQ(Status(id), "failed");
  auto o = svc().OpenDownloadPath(ctx_, id);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "invalid task type");
}

TEST_F(FolderTest, OpenAndPickersWithoutTheApplication) {
  int64_t id = InsertRow("download", "completed");
  std::ofstream(Row(id).LocalPath) << "x";
  auto o = svc().OpenDownloadPath(ctx_, id);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "application not ready");
  auto missing = InsertRow("download", "completed");
  auto m = svc().OpenDownloadPath(ctx_, missing);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("No such file"), std::string::npos) << m.error().Text();
  auto s = svc().SelectUploadItems(ctx_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "application not ready");
}

// A folder with children in every state, controlled as a whole.
class FolderControls : public FolderTest {
 protected:
  int64_t Folder(const std::string& status) {
    files().SetListing("/t/", Files("/t/", 4));
    db::CreateTransferTaskParams p;
    p.UserID = kUser;
    p.Kind = "download";
    p.Name = "t";
    p.RemotePath = "/t/";
    p.LocalPath = (dir_ / "Downloads" / "t").string();
    p.Domain = 1;
    p.Line = kLine;
    p.ScopeType = "personal";
    p.Status = status;
    p.IsDir = 1;
    p.MaxRetries = 3;
    p.CreatedAt = 1'700'000'000;
    auto id = queries_->CreateTransferTask(ctx_, p);
    EXPECT_TRUE(id);
    const char* statuses[] = {"completed", "failed", "paused", "queued"};
    for (int i = 0; i < 4; ++i) {
      p.ParentID = *id;
      p.IsDir = 0;
      p.Name = "f" + std::to_string(i);
      p.RemotePath = "/t/f" + std::to_string(i);
      p.LocalPath = (dir_ / "Downloads" / "t" / p.Name).string();
      p.Status = statuses[i];
      p.CreatedAt = 1'700'000'001 + i;
      EXPECT_TRUE(queries_->CreateTransferTask(ctx_, p));
    }
    return *id;
  }
  std::map<std::string, std::string> ChildStatuses(int64_t id) {
    std::map<std::string, std::string> out;
    for (auto& c : Children(id)) out[c.Name] = c.Status;
    return out;
  }
};

TEST_F(FolderControls, PausePausesEveryUnfinishedChildAndTheFolder) {
  int64_t id = Folder("running");
  ASSERT_TRUE(svc().PauseDownloadTask(ctx_, id));
  EXPECT_EQ(Status(id), "paused");
  EXPECT_EQ(ChildStatuses(id), (std::map<std::string, std::string>{
                                   {"f0", "completed"}, {"f1", "paused"}, {"f2", "paused"}, {"f3", "paused"}}));
  EXPECT_EQ(events_.Statuses(id).back(), "paused");
}

// A folder control runs under its caller's context to the end: a pause
// whose caller cancels while it works through the children stops at its
// next step and answers with the cancellation.
TEST_F(FolderControls, APauseCancelledByItsCallerChangesNoChild) {
  int64_t id = Folder("running");
  const auto before = ChildStatuses(id);
  auto call = ctx_.Child();
  call.Cancel();
  auto paused = svc().PauseDownloadTask(call, id);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().Is(ErrorKind::kCancelled)) << paused.error().Text();
  // The children are paused as one set or not at all.
  EXPECT_EQ(ChildStatuses(id), before);
}

TEST_F(FolderControls, ResumeQueuesPausedChildrenAndWalksAgainAddingNothing) {
  int64_t id = Folder("paused");
  ASSERT_TRUE(svc().ResumeDownloadTask(ctx_, id));
  EXPECT_EQ(events_.Statuses(id).front(), "preparing");
  EXPECT_EQ(ChildStatuses(id)["f2"], "queued");
  EXPECT_EQ(ChildStatuses(id)["f1"], "failed");
  // The walk ends with the children as they are: one failed, none running.
  ASSERT_TRUE(Eventually([&] { return Row(id).TotalBytes == 0 && Status(id) == "running"; }));
  EXPECT_EQ(Children(id).size(), 4u);
}

TEST_F(FolderControls, RetryQueuesFailedChildrenAndWalksUnderTheCurrentDownloadFolder) {
  int64_t id = Folder("failed");
  files().SetListing("/t/", fs::FileList{"/t/", {File("f0"), File("f1"), File("f2"), File("f3"), File("new")}});
  ASSERT_TRUE(store_->Set(ctx_, "setting.download_dir", (dir_ / "Moved").string()));
  ASSERT_TRUE(svc().RetryDownloadTask(ctx_, id));
  EXPECT_EQ(ChildStatuses(id)["f1"], "queued");
  EXPECT_EQ(ChildStatuses(id)["f2"], "paused");
  ASSERT_TRUE(Eventually([&] { return Children(id).size() == 5; }));
  for (auto& c : Children(id)) {
    if (c.Name == "new") {
      EXPECT_EQ(c.LocalPath, (dir_ / "Moved" / "t" / "new").string());
    }
  }
  // The folder's stored place moved with it, so the next start expands it
  // there too (and the reveal shows it there).
  EXPECT_EQ(Row(id).LocalPath, (dir_ / "Moved" / "t").string());
  ASSERT_TRUE(Eventually([&] { return Status(id) == "running"; }));
  svc_->Shutdown();
  svc_.reset();
  ASSERT_TRUE(store_->Set(ctx_, "setting.download_dir", (dir_ / "Later").string()));
  files().SetListing("/t/",
                     fs::FileList{"/t/", {File("f0"), File("f1"), File("f2"), File("f3"), File("new"), File("newer")}});
  svc().Start();
  ASSERT_TRUE(Eventually([&] { return Children(id).size() == 6; }));
  for (auto& c : Children(id)) {
    if (c.Name == "newer") {
      EXPECT_EQ(c.LocalPath, (dir_ / "Moved" / "t" / "newer").string());
    }
  }
}

// A control that does not apply to the folder's state answers success and
// leaves the folder and its children as they are.
struct InapplicableControlCase {
  const char* name;
  const char* folder_status;
  Result<void> (TransferService::*control)(const Context&, int64_t);
};

class InapplicableControl : public FolderControls, public ::testing::WithParamInterface<InapplicableControlCase> {};

TEST_P(InapplicableControl, ChangesNothing) {
  const auto& c = GetParam();
  int64_t id = Folder(c.folder_status);
  const auto children = ChildStatuses(id);
  ASSERT_TRUE((svc().*c.control)(ctx_, id));
  EXPECT_EQ(Status(id), c.folder_status);
  EXPECT_EQ(ChildStatuses(id), children);
  EXPECT_TRUE(events_.Statuses(id).empty()) << ::testing::PrintToString(events_.Statuses(id));
}

INSTANTIATE_TEST_SUITE_P(Folder, InapplicableControl,
                         ::testing::Values(InapplicableControlCase{"resume_of_a_running_folder", "running",
                                                                   &TransferService::ResumeDownloadTask},
                                           InapplicableControlCase{"retry_of_a_paused_folder", "paused",
                                                                   &TransferService::RetryDownloadTask}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderControls, CancelAndClearDeleteTheFolderAndItsChildren) {
  for (bool cancel : {true, false}) {
    int64_t id = Folder("running");
    // A completed child left no partial file: whatever lies at its partial
    // paths belongs to a later download of the same name, and stays.
    std::set<std::string> locals;
    for (auto& c : Children(id)) {
      if (c.Status != "completed") locals.insert(c.LocalPath);
    }
    ASSERT_EQ(locals.size(), 3u);
    const size_t before = files().Discarded().size();
    ASSERT_TRUE(cancel ? svc().CancelDownloadTask(ctx_, id) : svc().ClearDownloadTask(ctx_, id));
    EXPECT_EQ(Status(id), "<gone>");
    EXPECT_TRUE(Children(id).empty());
    EXPECT_EQ(svc().parentEntries(), 0u);
    // No child runs: what each unfinished one kept for its resumption goes
    // with it.
    auto discarded = files().Discarded();
    EXPECT_EQ(std::set<std::string>(discarded.begin() + static_cast<std::ptrdiff_t>(before), discarded.end()), locals);
  }
}

TEST_F(FolderControls, PauseAllDuringExpansionPausesTheFolderAndItsLaterChildren) {
  files().SetListing("/t/", fs::FileList{"/t/", {File("a"), Dir("sub")}});
  files().SetListing("/t/sub/", fs::FileList{"/t/sub/", {File("b")}});
  Gate gate;
  files().SetListHook([&](const std::string& path) -> Result<fs::FileList> {
    if (path == "/t/sub/") gate.Wait();
    return fs::FileList{};
  });
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(gate.WaitWaiting(1));
  ASSERT_TRUE(svc().PauseAllTransfers(ctx_));
  EXPECT_EQ(Status(id), "paused");
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Row(id).TotalBytes == 20; }));
  for (auto& c : Children(id)) EXPECT_EQ(c.Status, "paused") << c.RemotePath;
}

// ---------------------------------------------------------------- folder state

TEST_F(FolderTest, ACanceledChildMakesTheFolderFailedWithTheKindsMessage) {
  files().SetListing("/t/", Files("/t/", 2));
  Gate gate;
  files().SetScript([&](const Context& ctx, const CallInfo& call, fs::ProgressReporter*) -> Result<void> {
    if (call.key != "/t/f1") return Ok();
    gate.Wait();
    return ctx.Err();
  });
  svc().Start();
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(gate.WaitWaiting(1));
  auto children = Children(id);
  ASSERT_EQ(children.size(), 2u);
  int64_t f1 = children[0].RemotePath == "/t/f1" ? children[0].ID : children[1].ID;
  // Cancel from the worker's view: the run is stopped with "canceled".
  ASSERT_TRUE(svc().requestCancel(f1, "canceled"));
  gate.Open();
  ASSERT_TRUE(events_.WaitStatus(id, "failed"));
  EXPECT_EQ(Row(id).ErrorMsg, "部分文件下载失败");
}

TEST_F(FolderTest, AStalledTransferIsRetried) {
  std::atomic<int> calls = 0;
  files().SetScript([&](const Context&, const CallInfo&, fs::ProgressReporter*) -> Result<void> {
    if (++calls == 1) return Fail(Error::DeadlineExceeded().Wrap("no bytes moved within the stall limit"));
    return Ok();
  });
  svc().Start();
  int64_t id = QueueOne("/s.bin");
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  auto statuses = events_.For(id);
  bool retried = false;
  for (auto& t : statuses) retried = retried || t.errorMsg.find("自动重试 1/3") != std::string::npos;
  EXPECT_TRUE(retried);
  EXPECT_EQ(Row(id).RetryCount, 1);
}

}  // namespace
}  // namespace zentora::transfer::testing
