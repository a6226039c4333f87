// Folder tasks over a real SQLite file: the folder's derived state,
// expansion into child rows, batches, re-expansion without duplicates,
// upload and import walks, and pause and cancel during an expansion.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "folder_fixture.h"

namespace zentora::transfer::testing {
namespace {

// ---------------------------------------------------------------- derivation

struct DeriveCase {
  // Becomes part of the test's name, so it must be unique in its suite and made of letters, digits
  // and underscores only.
  const char* name;
  // Filled by position. The cases show the first three numbers to be the children in all, those
  // completed and those failed: 3, 1, 1 leaves one child open, while 3, 2, 1 leaves none.
  ParentCounts counts;
  std::string status;
  std::string message;
};
// Lets GoogleTest print the case's name when a check fails.
std::ostream& operator<<(std::ostream& os, const DeriveCase& c) { return os << c.name; }
class Derive : public ::testing::TestWithParam<DeriveCase> {};

// The derivation is tested as a function of the counts alone, with no database and no engine, so
// each rule stands in one row of the table.
TEST_P(Derive, StatusAndMessage) {
  auto d = deriveParentStatus(GetParam().counts);
  EXPECT_EQ(statusText(d.status), GetParam().status);
  EXPECT_EQ(d.message, GetParam().message);
}

// The rows fix an order of precedence. A mark on the folder comes first, so paused wins even while
// it is expanding. Then an expansion under way gives preparing, even with 5 of 5 completed. Then
// open children give running, even if one has failed already. Only when all have ended does a
// failure decide: 2 completed and 1 failed of 3 is failed. A failed mark takes its message from
// the expansion error, then the record, then the kind.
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

// A folder's walk knows the files it already has by these keys, so two spellings of one path must
// give one key. The prefix keeps local and cloud paths from being mistaken for each other.
TEST(FolderKeys, UploadKeysAreCleanedLocalPathsOthersCloudFilePaths) {
  TransferTask up;
  up.kind = TaskKind::kUpload;
  // The doubled slash and the dot go, and b followed by two dots cancels out, which leaves
  // /home/u/a/c.txt.
  up.localPath = "/home/u//a/./b/../c.txt";
  EXPECT_EQ(parentChildKey(up), "local:/home/u/a/c.txt");
  TransferTask down;
  down.kind = TaskKind::kDownload;
  // The key gains the leading slash this path lacks and loses the trailing one, so it is the same
  // however the path was written.
  down.remotePath = "a/b.txt/";
  EXPECT_EQ(parentChildKey(down), "remote:/a/b.txt");
  down.remotePath = "/ a/b.txt ";  // blanks belong to the names
  EXPECT_EQ(parentChildKey(down), "remote:/ a/b.txt ");
}

// ---------------------------------------------------------------- expansion

TEST_F(FolderTest, FourHundredFiftyFilesAreWrittenAs200And200And50) {
  // All the files lie in one directory, so the batches come in a fixed order: 200 and 200 leave 50
  // of the 450. At 10 bytes each, the folder's total is 4500.
  files().SetListing("/big/", Files("/big/", 450));
  svc().Start();
  int64_t id = QueueFolder("/big");
  ASSERT_TRUE(events_.WaitStatus(id, "completed", 30s));
  EXPECT_EQ(Batches(), (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(Children(id).size(), 450u);
  EXPECT_EQ(Row(id).TotalBytes, 4500);
  EXPECT_EQ(Row(id).TransferredBytes, 0);  // the fake moves no bytes
}

// Batches do not reach across directories: the root's single file makes a batch of 1 and the two
// in the subfolder a batch of 2, though all three would fit in one. The empty folder makes no
// batch.
TEST_F(FolderTest, ATreeIsWrittenOncePerDirectoryWithItsFoldersCreated) {
  files().SetListing("/t/", fs::FileList{"/t/", {File("a"), Dir("sub"), Dir("empty")}});
  files().SetListing("/t/sub/", fs::FileList{"/t/sub/", {File("b"), File("c")}});
  svc().Start();
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  auto batches = Batches();
  // The order in which directories are written is not part of what is tested, so the sizes are
  // sorted before they are compared.
  std::sort(batches.begin(), batches.end());
  EXPECT_EQ(batches, (std::vector<size_t>{1, 2}));
  auto root = dir_ / "Downloads" / "t";
  // No file would bring this folder into being, so the walk itself has to create it.
  EXPECT_TRUE(std::filesystem::is_directory(root / "empty"));
  std::set<std::string> locals;
  for (auto& c : Children(id)) locals.insert(c.LocalPath);
  EXPECT_EQ(locals, (std::set<std::string>{(root / "a").string(), (root / "sub" / "b").string(),
                                           (root / "sub" / "c").string()}));
}

TEST_F(FolderTest, ListedNamesNeverLeadOutsideTheFolder) {
  files().SetListing("/t/", fs::FileList{"/t/", {File("../../evil"), File(".."), Dir("../up")}});
  // A listing is ready for the folder whose name leads upwards. If the walk followed that name,
  // the file in it would show up as a further child and break the comparison of messages.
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
  // The children are created as failed and never handed to a transfer, so the fake has seen no
  // call.
  EXPECT_TRUE(files().CallLog().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "evil"));
}

// A subfolder that cannot be listed costs only itself: the file beside it still gets its row and
// completes.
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
  // Status and message are joined with a blank, so a child without an error reads as its status
  // followed by that blank.
  for (auto& c : Children(id)) got[c.Name] = c.Status + " " + c.ErrorMsg;
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{{"a", "completed "}, {"bad", "failed 无法读取文件夹“bad”：列表失败"}}));
}

// A listing that always holds one more folder (a loop on the server, or a
// hostile one) ends the walk with a failure that says why, not a walk that
// runs until the disk or the path length gives out.
TEST_F(FolderTest, AnEndlesslyDeepTreeEndsTheWalkWithAClearFailure) {
  // Each listing the hook returns holds one more folder, so the path grows by one step every time
  // and the walk has no end of its own.
  files().SetListHook([](const std::string& path) -> Result<fs::FileList> { return fs::FileList{path, {Dir("d")}}; });
  // Queueing the folder is enough to set its walk going; this test does not call Start.
  int64_t id = QueueFolder("/deep");
  ASSERT_TRUE(events_.WaitStatus(id, "failed", 30s));
  EXPECT_EQ(Row(id).ErrorMsg, "文件夹层级超过 256 层，已停止读取");
  // Bounds the work as well as the message: the walk may ask for at most two listings more than
  // the 256 levels it allows.
  EXPECT_LE(files().ListingsMade(), 258);
}

// With the root unreadable there is no child to carry the reason, so the folder itself takes the
// listing's message. A subfolder that fails leaves the folder with the general message of its kind
// instead.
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
  // Holds the walk inside the subfolder, so the shutdown meets it half-way, with the root's two
  // files written and the subfolder's two not.
  files().SetListHook([&](const std::string& path) -> Result<fs::FileList> {
    if (path == "/sub/") gate.Wait();
    return fs::FileList{};
  });
  // The cloud root folder lands in the download folder itself.
  int64_t id = QueueFolder("/");
  ASSERT_TRUE(gate.WaitWaiting(1));
  ASSERT_TRUE(Eventually([&] { return Children(id).size() == 2; }));
  // The cloud root has no name that could become a local folder, so the path ends at the download
  // folder.
  EXPECT_EQ(Row(id).LocalPath, (dir_ / "Downloads").string());
  // Shutdown needs a thread of its own: it waits for the walk, and the walk waits for the gate
  // that this thread has yet to open.
  std::thread stopper([&] { svc_->Shutdown(); });
  // The gate may open only once the engine is stopping. Opened earlier, the walk could go on and
  // write the subfolder's files, and nothing would be left for the second start to add.
  ASSERT_TRUE(Eventually([&] { return svc_->stopping(); }));
  gate.Open();
  stopper.join();
  svc_.reset();
  // The interrupted folder keeps the state preparing in its row, and it has only the two children
  // written before the stop.
  EXPECT_EQ(Status(id), "preparing");
  EXPECT_EQ(Children(id).size(), 2u);

  // The setting changed meanwhile: the folder keeps its place.
  ASSERT_TRUE(store_->Set(ctx_, "setting.download_dir", (dir_ / "Elsewhere").string()));
  files().SetListing("/", fs::FileList{"/", {File("a"), File("b"), Dir("sub")}});
  files().SetListing("/sub/", fs::FileList{"/sub/", {File("c"), File("d")}});
  svc().Start();
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  auto children = Children(id);
  // A multiset, because a set would hide a file that was added twice.
  std::multiset<std::string> remotes;
  for (auto& c : children) {
    remotes.insert(c.RemotePath);
    EXPECT_TRUE(c.LocalPath.starts_with((dir_ / "Downloads").string() + "/")) << c.LocalPath;
  }
  EXPECT_EQ(remotes, (std::multiset<std::string>{"/a", "/b", "/sub/c", "/sub/d"}));
  // Neither the new setting nor the folder above the download folder may have received the
  // subfolder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Elsewhere" / "sub"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sub"));
}

// The pause falls between two listings. The walk is not broken off by it: it finishes, and what it
// still finds is written as paused.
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
  // Three files of 10 bytes make 30.
  ASSERT_TRUE(Eventually([&] { return Row(id).TotalBytes == 30; }));  // the expansion finished
  for (auto& c : Children(id)) EXPECT_EQ(c.Status, "paused") << c.RemotePath;
  // Checked again after the walk, whose end must not turn the paused folder back to running or
  // completed.
  EXPECT_EQ(Status(id), "paused");
  EXPECT_EQ(events_.Statuses(id).back(), "paused");
}

// Cancel deletes the rows while four listings are still blocked. Their late results must not bring
// back a row for a folder that is gone.
TEST_F(FolderTest, CancelWithListersBlockedWaitsForThemAndLeavesNothing) {
  files().SetListing("/t/", fs::FileList{"/t/", {File("a"), Dir("s1"), Dir("s2"), Dir("s3"), Dir("s4")}});
  Gate gate;
  files().SetListHook([&](const std::string& path) -> Result<fs::FileList> {
    // Only the root's listing passes, so each of the four subfolders ends up waiting at the gate.
    if (path != "/t/") gate.Wait();
    return fs::FileList{};
  });
  int64_t id = QueueFolder("/t");
  // All four have to be waiting at the same time, so this also needs the walk to list at least
  // four folders side by side.
  ASSERT_TRUE(gate.WaitWaiting(4));
  ASSERT_TRUE(svc().CancelDownloadTask(ctx_, id));
  EXPECT_EQ(Status(id), "<gone>");
  EXPECT_TRUE(Children(id).empty());
  // The expansion cannot end while its listers are blocked: the folder's
  // "canceled" mark is still held for it.
  EXPECT_GT(svc().parentEntries(), 0u);
  gate.Open();
  // Once the listers have returned, the walk can end and the mark is let go. The children are
  // looked at after that, when no writer is left.
  ASSERT_TRUE(Eventually([&] { return svc().parentEntries() == 0; }));
  EXPECT_TRUE(Children(id).empty());
  for (auto& s : events_.Statuses(id)) EXPECT_NE(s, "canceled");  // no "canceled" row was written
}

TEST_F(FolderTest, FinishedFoldersLetTheirMemoryGo) {
  files().SetListing("/t/", Files("/t/", 3));
  svc().Start();
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  // The status event can arrive before the folder's entry is dropped, so the count is waited for
  // and not read once.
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
  // This link points back at the root of the walk, so following it would never end; the next one
  // leads out of the tree altogether.
  std::filesystem::create_directory_symlink(root, root / "sub" / "loop");
  std::filesystem::create_directory_symlink("/etc", root / "outside");
  svc().Start();
  // The folder's own name is added to the target, so its files land under /dst/up and not directly
  // in /dst.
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
  // The two files hold 5 and 2 bytes. Anything read through the links would raise the total above
  // 7.
  EXPECT_EQ(Row(id).TotalBytes, 7);
  auto made = files().FoldersMade();
  // The root and the subfolder are created in the cloud, and nothing is created for either link.
  // As a set, the check leaves order and repeats open.
  EXPECT_EQ(std::set<std::string>(made.begin(), made.end()), (std::set<std::string>{"/dst/up/", "/dst/up/sub/"}));
}

struct MkdirCase {
  const char* name;
  std::string scope;
  int64_t group;
  // The fake's answer to a request to create a cloud folder.
  Result<void> create;
  std::string want_status;
  std::string want_message;
};
std::ostream& operator<<(std::ostream& os, const MkdirCase& c) { return os << c.name; }
class UploadMkdir : public FolderTest, public ::testing::WithParamInterface<MkdirCase> {};

// Uploading into a folder that exists already is ordinary, so a create that fails for that reason
// must not fail the task. The case decides what the create answers and which end the folder must
// reach.
TEST_P(UploadMkdir, AnExistingCloudFolderIsNoFailure) {
  auto root = dir_ / "up";
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "sub" / "b.txt") << "hi";
  // Has to be set before the upload is queued, since the walk creates its cloud folders soon
  // after.
  files().SetCreateResult(GetParam().create);
  svc().Start();
  auto r =
      svc().QueueUploads(ctx_, 1, kLine, "/dst", {UploadRequest{root.string()}}, GetParam().scope, GetParam().group);
  ASSERT_TRUE(r) << r.error().Text();
  int64_t id = r->front().id;
  ASSERT_TRUE(events_.WaitStatus(id, GetParam().want_status));
  EXPECT_EQ(Row(id).ErrorMsg, GetParam().want_message);
}

// An existing folder is recognised by the code 200054 or by the wording of the message. The last
// two cases carry the same text but differ in scope: with instance the upload completes, while
// with personal the same failure ends the folder and becomes its message.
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
  // An empty path stands for a blank one, since the test then stores a single space.
  std::string path;  // relative to the test folder; "file" is a regular file
  std::string want_message;
};
std::ostream& operator<<(std::ostream& os, const UploadRootCase& c) { return os << c.name; }
class UploadRoot : public FolderTest, public ::testing::WithParamInterface<UploadRootCase> {};

// The row is written by hand as preparing, so the bad root is met by the walk that Start sets off
// and not by the checks made on queueing.
TEST_P(UploadRoot, ABadLocalRootFailsTheFolder) {
  std::ofstream(dir_ / "file") << "x";
  db::CreateTransferTaskParams p;
  p.UserID = kUser;
  p.Kind = "upload";
  p.Name = "up";
  p.RemotePath = "/dst/up/";
  // A path of one blank has to be refused as empty, so it must not be taken as a relative name.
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
  // Only the beginning is compared, because the message for a missing path goes on with text that
  // depends on the path and the system.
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
  // Children the folder has from an earlier run; they count towards the limit together with what
  // the walk finds.
  int existing;
  int found;
  bool passes;
};
std::ostream& operator<<(std::ostream& os, const ImportLimitCase& c) { return os << c.name; }
class ImportLimit : public FolderTest, public ::testing::WithParamInterface<ImportLimitCase> {};

// The limit is on the folder's whole number of files: 10000 pass and 10001 fail. With 9000 held,
// 1001 more make 10001 and fail, although the walk alone found far fewer than the limit.
TEST_P(ImportLimit, TenThousandFilesPerFolder) {
  const auto& c = GetParam();
  // The names begin with n, so none of them matches an old child's target and is skipped as
  // already there. At one byte a file, the folder's total equals the number of files found.
  files().SetListing("/src/", Files("/src/", c.found, "n", 1));
  fs::ImportSourceOptions o;
  o.sourceType = "netdisk";
  o.netdiskPath = "/src/";
  secret::Manager secrets;
  auto payload = encodeImportTaskPayload(secrets, ImportTaskPayload{o});
  ASSERT_TRUE(payload);
  db::CreateTransferTaskParams p;
  p.UserID = kUser;
  p.Kind = "import";
  p.Name = "src";
  p.RemotePath = "/dst/";
  // For an import the local path column holds the encoded source options and not a path, so the
  // payload has to be built before the row.
  p.LocalPath = *payload;
  p.Domain = 1;
  p.Line = kLine;
  p.ScopeType = "personal";
  p.Status = "preparing";
  p.IsDir = 1;
  p.MaxRetries = 3;
  auto id = queries_->CreateTransferTask(ctx_, p);
  ASSERT_TRUE(id);
  // The old children must be in place before Start, whose walk counts them.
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

// An import can be walked only if its source is of a kind that has folders and its path is written
// as a folder. Each case fails before any child is made and leaves its reason on the row.
TEST_P(ImportSource, OnlyFolderSourcesExpand) {
  fs::ImportSourceOptions o;
  o.sourceType = GetParam().type;
  o.netdiskPath = GetParam().path;
  // The same path goes into both fields; the source type decides which one matters, so the cases
  // need no field of their own for it.
  o.httpURL = GetParam().path;
  secret::Manager secrets;
  auto payload = encodeImportTaskPayload(secrets, ImportTaskPayload{o});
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
  // In this state the row is taken up by Start and expanded.
  p.Status = "preparing";
  p.IsDir = 1;
  p.MaxRetries = 3;
  auto id = queries_->CreateTransferTask(ctx_, p);
  ASSERT_TRUE(id);
  svc().Start();
  ASSERT_TRUE(Eventually([&] { return Status(*id) == "failed"; }));
  EXPECT_EQ(Row(*id).ErrorMsg, GetParam().want_message);
}

// The http path ends in a slash like a folder and is still refused, so it is the type that fails
// there. The other two have the right type and fail on the path: one lacks the slash at its end,
// the other is empty.
INSTANTIATE_TEST_SUITE_P(Folder, ImportSource,
                         ::testing::Values(ImportSourceCase{"http", "http", "https://h/a/", "导入源类型不支持目录导入"},
                                           ImportSourceCase{"no_trailing_slash", "netdisk", "/src", "导入目录参数无效"},
                                           ImportSourceCase{"empty_path", "netdisk", "", "导入目录参数无效"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both entries map to the target /dst/a. The second has to be dropped within the same listing,
// before either has a row that it could be compared with.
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
  // Compared as a list, so creating the target folder a second time would fail the test.
  EXPECT_EQ(made, (std::vector<std::string>{"/dst/"}));
}

}  // namespace
}  // namespace zentora::transfer::testing
