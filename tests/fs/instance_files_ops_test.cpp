// Operations on instance files over a pooled SFTP connection to a real
// loopback sshd: renames, deletes, folders, uploads and downloads with their
// progress, and a cancelled upload.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fs/instance_files_fixture.h"

namespace zentora::fs::testing {
namespace {

// ---------------------------------------------------------------- operations

TEST_F(InstanceFilesTest, RenameOntoItselfSendsNothing) {
  START_OR_SKIP();
  // Each pair differs as text but names the same path once cleaned: "a/b/" gains a leading slash
  // and loses the trailing one, and "/a/./b" loses its dot.
  EXPECT_TRUE(svc().UpdatePath(ctx_, kRegion, Line(), "a/b/", "/a/b", "instance", kNode));
  EXPECT_TRUE(svc().UpdatePath(ctx_, kRegion, Line(), "/a/./b", "/a/b", "instance", kNode));
  EXPECT_EQ(relay_->accepted(), 0);
  // Not even the node lookup may happen, so the comparison has to come before the service asks
  // where to dial.
  EXPECT_TRUE(api_.Requests("GET", "/node").empty());
  // A real rename moves the file.
  WriteLocal(Home() / "from.txt", "moved");
  ASSERT_TRUE(svc().UpdatePath(ctx_, kRegion, Line(), Remote("from.txt"), Remote("to.txt"), "instance", kNode));
  EXPECT_EQ(ReadLocal(Home() / "to.txt"), "moved");
  EXPECT_FALSE(std::filesystem::exists(Home() / "from.txt"));
}

// The three files hold different text, so the reads after the loop show that no refusal overwrote
// or moved anything.
TEST_F(InstanceFilesTest, RenameAndMoveOntoATakenNameAreRefused) {
  START_OR_SKIP();
  WriteLocal(Home() / "b-metrics.csv", "metrics");
  WriteLocal(Home() / "blob.bin", "blob");
  std::filesystem::create_directories(Home() / "data");
  WriteLocal(Home() / "data" / "b-metrics.csv", "theirs");
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  // In the last case the folder itself is no obstacle; the clash is with the file of the same name
  // inside it.
  for (const auto& c :
       {Case{"rename_onto_file", Remote("b-metrics.csv"), Remote("blob.bin")},
        Case{"rename_onto_folder", Remote("blob.bin"), Remote("data")},
        Case{"move_into_folder_holding_the_name", Remote("b-metrics.csv"), Remote("data/b-metrics.csv")}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsCoded(svc().UpdatePath(ctx_, kRegion, Line(), c.from, c.to, "instance", kNode), 1001,
                        "已存在同名文件或文件夹"));
  }
  EXPECT_EQ(ReadLocal(Home() / "b-metrics.csv"), "metrics");
  EXPECT_EQ(ReadLocal(Home() / "blob.bin"), "blob");
  EXPECT_EQ(ReadLocal(Home() / "data" / "b-metrics.csv"), "theirs");
  // A free name still takes the rename.
  ASSERT_TRUE(svc().UpdatePath(ctx_, kRegion, Line(), Remote("blob.bin"), Remote("data/blob.bin"), "instance", kNode));
  EXPECT_EQ(ReadLocal(Home() / "data" / "blob.bin"), "blob");
}

TEST_F(InstanceFilesTest, RootIsRefusedBeforeAnyConnection) {
  START_OR_SKIP();
  // "/./" and "/.." both clean up to "/", as "/a/.." does below, so a check on the raw text alone
  // would let them through.
  for (const char* root : {"/", "/./", "/.."}) {
    EXPECT_TRUE(IsCoded(svc().deleteInstancePath(ctx_, root, kNode), 1001, "不支持删除根目录")) << root;
  }
  EXPECT_TRUE(IsCoded(svc().CreateFolder(ctx_, kRegion, Line(), "/", "instance", kNode), 1001, "路径不能为空"));
  EXPECT_TRUE(IsCoded(svc().createInstanceFolder(ctx_, "/a/..", kNode), 1001, "路径不能为空"));
  EXPECT_EQ(relay_->accepted(), 0);
}

// The link leads to a folder with a file in it, so a delete that followed links would remove
// keep/a.txt. The nested sub/b.txt makes the delete go more than one level deep.
TEST_F(InstanceFilesTest, DeletingAFolderRemovesALinkNotItsTarget) {
  START_OR_SKIP();
  WriteLocal(Home() / "keep" / "a.txt", "kept");
  WriteLocal(Home() / "victim" / "sub" / "b.txt", "gone");
  std::filesystem::create_directory_symlink(Home() / "keep", Home() / "victim" / "link");
  ASSERT_TRUE(svc().DeletePath(ctx_, kRegion, Line(), Remote("victim"), "instance", kNode));
  EXPECT_FALSE(std::filesystem::exists(Home() / "victim"));
  EXPECT_EQ(ReadLocal(Home() / "keep" / "a.txt"), "kept");
  // A missing path reads as the SFTP client's text.
  EXPECT_TRUE(
      IsCoded(svc().DeletePath(ctx_, kRegion, Line(), Remote("nope"), "instance", kNode), 1002, "file does not exist"));
}

TEST_F(InstanceFilesTest, FolderCreation) {
  START_OR_SKIP();
  ASSERT_TRUE(svc().CreateFolder(ctx_, kRegion, Line(), Remote("made"), "instance", kNode));
  EXPECT_TRUE(std::filesystem::is_directory(Home() / "made"));
  // An existing folder answers as the file servers do.
  EXPECT_TRUE(
      IsCoded(svc().CreateFolder(ctx_, kRegion, Line(), Remote("made"), "instance", kNode), 200054, "文件已存在"));
  // The parent x does not exist, and creating a folder does not make it, unlike an upload, which
  // creates missing parents.
  EXPECT_TRUE(IsCoded(svc().CreateFolder(ctx_, kRegion, Line(), Remote("x/y"), "instance", kNode), 1002,
                      "file does not exist"));
}

TEST_F(InstanceFilesTest, UploadCreatesMissingParentsAndReplacesAnExistingFile) {
  START_OR_SKIP();
  WriteLocal(local_ / "up.bin", "first");
  ASSERT_TRUE(UploadI(local_ / "up.bin", Remote("new/dir/file.bin")));
  EXPECT_EQ(ReadLocal(Home() / "new" / "dir" / "file.bin"), "first");
  WriteLocal(local_ / "up.bin", "second, longer");
  ASSERT_TRUE(UploadI(local_ / "up.bin", Remote("new/dir/file.bin")));
  EXPECT_EQ(ReadLocal(Home() / "new" / "dir" / "file.bin"), "second, longer");
  // One entry means the second upload took over the name and left no other file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Home() / "new" / "dir"), {}), 1);
  EXPECT_TRUE(IsCoded(UploadI(local_.path(), Remote("x")), 1001, "不支持上传文件夹"));
  // Both uploads and the refused folder together cost a single dial.
  EXPECT_EQ(relay_->accepted(), 1);
}

// Checks a transfer's reports when every clock read is 100 ms after the
// last: one report per 500 ms at most, the speed over the bytes since the
// last report, and a final report of the whole size at speed 0.
void ExpectPacedReports(const std::vector<RecordingReporter::Report_>& reports, int64_t size) {
  // A failed ASSERT returns from this helper only, and it guards the reports.back() calls below.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back().bytes, size);
  EXPECT_EQ(reports.back().speed, 0);
  int64_t previous = 0;
  // The last report is left out because its speed is fixed at 0 and it need not come a full
  // interval after the one before.
  for (size_t i = 0; i + 1 < reports.size(); ++i) {
    const auto& r = reports[i];
    EXPECT_GT(r.bytes, previous);
    // Five pieces of at most 256 KiB pass between two reports.
    EXPECT_LE(r.bytes - previous, 5 * 256 * 1024);
    // Reports are 500 ms apart, so bytes per second is the difference times two: five pieces are
    // 1,310,720 bytes, giving 2,621,440.
    EXPECT_EQ(r.speed, (r.bytes - previous) * 2) << i;
    previous = r.bytes;
  }
}

TEST_F(InstanceFilesTest, A64MiBFileRoundTripsWithPacedProgress) {
  START_OR_SKIP();
  // 64 MiB is 256 pieces of 256 KiB, which the report count below relies on.
  const std::string data = PatternBytes(64 * 1024 * 1024, 11);
  WriteLocal(local_ / "src.bin", data);
  // Every clock read now moves time by 100 ms, so the pacing does not depend on how fast the
  // machine copies.
  clock_.SetTick(100ms);
  RecordingReporter up;
  ASSERT_TRUE(UploadI(local_ / "src.bin", Remote("round/trip.bin"), &up));
  RecordingReporter down;
  ASSERT_TRUE(DownloadI(Remote("round/trip.bin"), local_ / "back" / "trip.bin", &down));
  clock_.SetTick(0ms);
  EXPECT_EQ(Sha256Hex(ReadLocal(local_ / "back" / "trip.bin")), Sha256Hex(data));
  // For the upload, paced reports follow pieces 5, 10 and so on up to 255, which makes 51; the
  // final one after piece 256 makes 52.
  ExpectPacedReports(up.reports(), 64 * 1024 * 1024);
  // A local file is read in whole pieces: one report every five.
  EXPECT_EQ(up.reports().size(), 256u / 5 + 1);
  // For the download only the pacing is checked, not an exact number of reports.
  ExpectPacedReports(down.reports(), 64 * 1024 * 1024);
  EXPECT_EQ(relay_->accepted(), 1);
  // The download made the missing parent "back", open to its owner only. The mask keeps just the
  // nine permission bits.
  EXPECT_EQ(std::filesystem::status(local_ / "back").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));

  // An empty file: one report (0, 0), and an empty local file.
  WriteLocal(Home() / "empty.bin", "");
  RecordingReporter none;
  ASSERT_TRUE(DownloadI(Remote("empty.bin"), local_ / "empty.bin", &none));
  EXPECT_EQ(ReadLocal(local_ / "empty.bin"), "");
  ASSERT_EQ(none.reports().size(), 1u);
  EXPECT_EQ(none.reports()[0].bytes, 0);
  EXPECT_EQ(none.reports()[0].speed, 0);
}

TEST_F(InstanceFilesTest, ReportsComeNoMoreThanTwiceASecondOnTheRealClock) {
  START_OR_SKIP();
  // Cleared before this test first calls svc(), so the transfer is not paced by clock_.
  options_.clock = nullptr;
  const std::string data = PatternBytes(32 * 1024 * 1024, 5);
  WriteLocal(Home() / "paced.bin", data);
  // Stamps each report on arrival with the test's own clock reading, independent of the time the
  // service used.
  struct Timed : ProgressReporter {
    std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> at;
    void Report(int64_t, int64_t speed) override { at.emplace_back(std::chrono::steady_clock::now(), speed); }
  } timed;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(DownloadI(Remote("paced.bin"), local_ / "paced.bin", &timed));
  // A copy that takes under 500 ms may give only the final report; the loop below then has nothing
  // to check, and the test still passes.
  ASSERT_FALSE(timed.at.empty());
  EXPECT_EQ(timed.at.back().second, 0);
  // The first gap is measured from before the call, so time spent connecting can only lengthen it
  // and never cause a false failure.
  auto last = start;
  for (size_t i = 0; i + 1 < timed.at.size(); ++i) {
    EXPECT_GE(timed.at[i].first - last, 500ms) << i;
    last = timed.at[i].first;
  }
}

TEST_F(InstanceFilesTest, CancelledUploadLeavesTheOldRemoteFileIntact) {
  START_OR_SKIP();
  WriteLocal(Home() / "keep" / "model.bin", "the old model");
  WriteLocal(local_ / "model.bin", PatternBytes(64 * 1024 * 1024, 7));
  clock_.SetTick(100ms);
  // The upload gets a child scope, so cancelling it leaves ctx_ usable for the List call at the
  // end.
  auto scope = ctx_.Child();
  RecordingReporter reporter;
  // With the 100 ms tick the first report comes about 1.25 MiB into 64 MiB, so the cancel lands in
  // the middle of the copy.
  reporter.CancelAt(1, scope.Canceller());
  auto r = UploadI(local_ / "model.bin", Remote("keep/model.bin"), &reporter, &scope.ctx());
  clock_.SetTick(0ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled)) << r.error().Text();
  EXPECT_EQ(ReadLocal(Home() / "keep" / "model.bin"), "the old model");
  // The folder still holds one entry, so the partial upload left nothing behind under another
  // name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Home() / "keep"), {}), 1);
  // The connection stays pooled for the next operation.
  ASSERT_TRUE(List(Remote("keep")).has_value());
  // Still one dial after the List: the cancel did not cost the pool its connection.
  EXPECT_EQ(relay_->accepted(), 1);
}

}  // namespace
}  // namespace zentora::fs::testing
