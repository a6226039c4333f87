// Downloads and uploads against the stand-in region file server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "fakes/raw_responder.h"
#include "fs/fs_fixture.h"
#include "httpclient/recording_logger.h"

namespace zentora::fs::testing {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

std::string Personal() { return fakes::FileGrantRoutes::PersonalSpace(); }

class TransferTest : public FsServiceTest {
 protected:
  void SetUp() override {
    FsServiceTest::SetUp();
    options_.progress_interval = 0ms;  // a report after every piece
  }

  // Reports only grow, the last has the full size and speed 0.
  static void ExpectMonotonicEndingAt(const std::vector<RecordingReporter::Report_>& reports, int64_t size,
                                      size_t skip_leading = 0) {
    ASSERT_FALSE(reports.empty());
    for (size_t i = skip_leading + 1; i < reports.size(); ++i) {
      EXPECT_GE(reports[i].bytes, reports[i - 1].bytes) << "report " << i;
    }
    for (const auto& r : reports) EXPECT_GE(r.speed, 0);
    EXPECT_EQ(reports.back().bytes, size);
    EXPECT_EQ(reports.back().speed, 0);
  }

  std::filesystem::path Part(const std::filesystem::path& p) { return partialDownloadPath(p); }

  // Leaves a partial download of `bytes` bytes of `remote` at `local`, as a
  // download cut by the network does.
  void MakePartial(std::string_view remote, const std::filesystem::path& local, int64_t bytes) {
    files_.SetDownloadFault({.times = 1, .cut_after = bytes});
    ASSERT_FALSE(Download(remote, local));
    ASSERT_EQ(std::filesystem::file_size(Part(local)), static_cast<uintmax_t>(bytes));
    files_.ClearJournal();
  }

  // Leaves a whole partial download of `remote` at `local`: the last step,
  // putting the file in place, fails because a folder is in the way.
  void MakeCompletePartial(std::string_view remote, const std::filesystem::path& local) {
    std::filesystem::create_directories(local / "in-the-way");
    ASSERT_FALSE(Download(remote, local));
    std::filesystem::remove_all(local);
    ASSERT_TRUE(std::filesystem::exists(Part(local)));
    files_.ClearJournal();
  }
};

// ---------------------------------------------------------------- downloads

TEST_F(TransferTest, DownloadWritesAPartialFileAndRenamesItWhenComplete) {
  auto data = PatternBytes(3 * kMiB + 17);
  files_.PutFile(Personal(), "/dir/f.bin", data);
  RecordingReporter rep;
  auto local = local_ / "sub" / "deeper" / "f.bin";
  ASSERT_TRUE(Download("/dir/f.bin", local, &rep));
  EXPECT_EQ(Sha256Hex(ReadLocal(local)), Sha256Hex(data));
  EXPECT_FALSE(std::filesystem::exists(Part(local)));
  ExpectMonotonicEndingAt(rep.reports(), static_cast<int64_t>(data.size()));
  auto get = files_.Requests("GET", "/fs");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].query.at("path"), "/dir/f.bin");
  EXPECT_FALSE(get[0].HasHeader("Range"));
}

TEST_F(TransferTest, DownloadResumesItsPartialFileFromItsSize) {
  auto data = PatternBytes(2 * kMiB);
  files_.PutFile(Personal(), "/f.bin", data);
  auto local = local_ / "f.bin";
  MakePartial("/f.bin", local, 1000);
  RecordingReporter rep;
  ASSERT_TRUE(Download("/f.bin", local, &rep));
  EXPECT_EQ(ReadLocal(local), data);
  EXPECT_EQ(files_.Requests("GET", "/fs").at(0).Header("Range"), "bytes=1000-");
  EXPECT_EQ(files_.Requests("GET", "/fs").at(0).Header("If-Range"), files_.ETagOf(Personal(), "/f.bin"));
  auto reports = rep.reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().bytes, 1000);
  EXPECT_EQ(reports.front().speed, 0);
  ExpectMonotonicEndingAt(reports, static_cast<int64_t>(data.size()));
}

TEST_F(TransferTest, AServerThatIgnoresTheRangeRestartsTheFileFromZero) {
  auto data = PatternBytes(kMiB);
  files_.PutFile(Personal(), "/f.bin", data);
  auto local = local_ / "f.bin";
  MakePartial("/f.bin", local, 1000);
  files_.SetDownloadFault({.range = fakes::RangeReply::kIgnore});
  RecordingReporter rep;
  ASSERT_TRUE(Download("/f.bin", local, &rep));
  EXPECT_EQ(ReadLocal(local), data);
  auto reports = rep.reports();
  EXPECT_EQ(reports.front().bytes, 0);
  EXPECT_EQ(reports.front().speed, 0);
  ExpectMonotonicEndingAt(reports, static_cast<int64_t>(data.size()));
}

TEST_F(TransferTest, A416AtTheRightTotalCompletesWithoutTransferring) {
  // Above one transfer buffer: a smaller file keeps no resume record.
  auto data = PatternBytes(600000);
  files_.PutFile(Personal(), "/f.bin", data);
  auto local = local_ / "f.bin";
  MakeCompletePartial("/f.bin", local);
  RecordingReporter rep;
  ASSERT_TRUE(Download("/f.bin", local, &rep));
  EXPECT_EQ(ReadLocal(local), data);
  auto reports = rep.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].bytes, 600000);
  EXPECT_EQ(reports[0].speed, 0);
  EXPECT_EQ(files_.Requests("GET", "/fs").size(), 1u);
}

TEST_F(TransferTest, A416AtAnotherTotalStartsAgainWithoutRange) {
  files_.PutFile(Personal(), "/f.bin", PatternBytes(800000, 9));
  auto local = local_ / "f.bin";
  MakeCompletePartial("/f.bin", local);
  auto data = PatternBytes(600000);
  files_.PutFile(Personal(), "/f.bin", data);
  files_.SetDownloadFault({.ignore_if_range = true});
  ASSERT_TRUE(Download("/f.bin", local));
  EXPECT_EQ(ReadLocal(local), data);
  auto get = files_.Requests("GET", "/fs");
  ASSERT_EQ(get.size(), 2u);
  EXPECT_EQ(get[0].Header("Range"), "bytes=800000-");
  EXPECT_FALSE(get[1].HasHeader("Range"));
}

// A partial file is resumed only for the very file it came from: the same
// space and path, and the same version of it (the server's validator). Any
// other partial is dropped and the download starts at byte 0.
TEST_F(TransferTest, APartialIsResumedOnlyForTheSameVersionOfTheSameFile) {
  struct Case {
    const char* name;
    std::string second_space;  // space of the second download
    std::string second_path;   // path of the second download
    bool rewrite;              // the server's file changes between the two calls
    bool ignore_if_range;      // the server serves the range whatever If-Range says
    bool complete_partial;     // the first call got every byte but could not put the file in place
    bool resumes;              // the second call continues the partial
  } cases[] = {
      {"same_file_unchanged", "personal", "/f.bin", false, false, false, true},
      {"another_file_to_the_same_local_path", "personal", "/g.bin", false, false, false, false},
      {"same_path_in_another_space", "team-5", "/f.bin", false, false, false, false},
      {"file_changed_server_honours_if_range", "personal", "/f.bin", true, false, false, false},
      {"file_changed_server_ignores_if_range", "personal", "/f.bin", true, true, false, false},
      {"whole_partial_of_an_older_version", "personal", "/f.bin", true, true, true, false},
  };
  const int64_t size = 2 * kMiB;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = local_ / c.name / "f.bin";
    files_.ClearFaults();
    files_.PutFile(Personal(), "/f.bin", PatternBytes(size, 1));
    if (c.complete_partial) {
      MakeCompletePartial("/f.bin", local);
    } else {
      MakePartial("/f.bin", local, 600000);
    }
    // The second file has the first one's size, so only what the partial
    // belongs to can tell them apart.
    auto second = c.resumes ? PatternBytes(size, 1) : PatternBytes(size, 2);
    if (c.rewrite || c.second_path != "/f.bin" || c.second_space != "personal") {
      files_.PutFile(c.second_space, c.second_path, second);
    }
    if (c.ignore_if_range) files_.SetDownloadFault({.ignore_if_range = true});
    const int64_t scope_id = c.second_space == "personal" ? 0 : kTeam;
    RecordingReporter rep;
    auto r = DownloadFile(ctx_, &svc(), kRegion, Line(), c.second_path, local.string(),
                          c.second_space == "personal" ? "personal" : "team", scope_id, &rep);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Sha256Hex(ReadLocal(local)), Sha256Hex(second));
    EXPECT_FALSE(std::filesystem::exists(Part(local)));
    EXPECT_FALSE(std::filesystem::exists(partialDownloadInfoPath(local)));
    auto gets = files_.Requests("GET", "/fs");
    ASSERT_FALSE(gets.empty());
    if (c.resumes) {
      ASSERT_EQ(gets.size(), 1u);
      EXPECT_EQ(gets[0].Header("Range"), "bytes=600000-");
      EXPECT_EQ(gets[0].Header("If-Range"), files_.ETagOf(Personal(), "/f.bin"));
      EXPECT_EQ(rep.reports().front().bytes, 600000);
    } else {
      // Whatever was asked first, the file that arrived was written from 0.
      EXPECT_EQ(rep.reports().front().bytes, 0);
      ExpectMonotonicEndingAt(rep.reports(), size, 1);
    }
  }
}

TEST_F(TransferTest, APartialReplyStartingElsewhereIsRejected) {
  auto data = PatternBytes(kMiB);
  files_.PutFile(Personal(), "/f.bin", data);
  auto local = local_ / "f.bin";
  MakePartial("/f.bin", local, 1000);
  files_.SetDownloadFault({.range = fakes::RangeReply::kWrongStart, .wrong_start_shift = 10});
  RecordingReporter rep;
  EXPECT_TRUE(IsCoded(Download("/f.bin", local, &rep), 1004, "服务响应异常，请稍后再试"));
  EXPECT_EQ(ReadLocal(Part(local)), data.substr(0, 1000));
  EXPECT_FALSE(std::filesystem::exists(local));
  EXPECT_TRUE(rep.reports().empty());
}

TEST_F(TransferTest, ACutBodyLeavesThePartialFileThatTheNextCallResumes) {
  auto data = PatternBytes(3 * kMiB);
  files_.PutFile(Personal(), "/f.bin", data);
  auto local = local_ / "f.bin";
  files_.SetDownloadFault({.times = 1, .cut_after = 600000});
  auto first = Download("/f.bin", local);
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().AsCoded()) << first.error().Text();
  EXPECT_NE(first.error().Text().find("unexpected EOF"), std::string::npos) << first.error().Text();
  EXPECT_FALSE(std::filesystem::exists(local));
  EXPECT_EQ(std::filesystem::file_size(Part(local)), 600000u);

  ASSERT_TRUE(Download("/f.bin", local));
  EXPECT_EQ(Sha256Hex(ReadLocal(local)), Sha256Hex(data));
  EXPECT_EQ(files_.Requests("GET", "/fs").at(1).Header("Range"), "bytes=600000-");
}

TEST_F(TransferTest, ASmallFileKeepsNoResumeRecordAndIsFetchedAgainWhole) {
  auto data = PatternBytes(100 * 1024);
  files_.PutFile(Personal(), "/small.bin", data);
  auto local = local_ / "small.bin";
  files_.SetDownloadFault({.times = 1, .cut_after = 50000});
  ASSERT_FALSE(Download("/small.bin", local));
  EXPECT_FALSE(std::filesystem::exists(partialDownloadInfoPath(local)));

  ASSERT_TRUE(Download("/small.bin", local));
  EXPECT_EQ(ReadLocal(local), data);
  EXPECT_FALSE(files_.Requests("GET", "/fs").at(1).HasHeader("Range"));
}

TEST_F(TransferTest, AUsersFileAtTheLocalPathIsNeverWrittenInto) {
  auto data = PatternBytes(kMiB);
  files_.PutFile(Personal(), "/f.bin", data);
  auto local = local_ / "f.bin";
  WriteLocal(local, "USERDATA");
  files_.SetDownloadFault({.times = 1, .cut_after = 1000});
  ASSERT_FALSE(Download("/f.bin", local));
  EXPECT_EQ(ReadLocal(local), "USERDATA");
  EXPECT_FALSE(files_.Requests("GET", "/fs").at(0).HasHeader("Range"));

  ASSERT_TRUE(Download("/f.bin", local));
  EXPECT_EQ(ReadLocal(local), data);
}

TEST_F(TransferTest, ALocalFileFailureIsReturnedAsItIs) {
  files_.PutFile(Personal(), "/f.bin", "data");
  WriteLocal(local_ / "plain-file", "x");
  auto r = Download("/f.bin", local_ / "plain-file" / "sub" / "f.bin");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().AsCoded()) << r.error().Text();
  EXPECT_NE(r.error().Text().find("Not a directory"), std::string::npos) << r.error().Text();
}

TEST_F(TransferTest, CancellingWhileBytesMoveReturnsTheCancellationItself) {
  files_.PutFile(Personal(), "/f.bin", PatternBytes(2 * kMiB));
  files_.SetDownloadFault({.stall_after = 300000});
  auto scope = Context::Background().Child();
  RecordingReporter rep;
  auto call =
      std::async(std::launch::async, [&, c = scope.ctx()] { return Download("/f.bin", local_ / "f.bin", &rep, &c); });
  for (int i = 0; i < 500 && rep.max_bytes() < 300000; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rep.max_bytes(), 300000);
  scope.Cancel();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_EQ(std::filesystem::file_size(Part(local_ / "f.bin")), 300000u);
}

TEST_F(TransferTest, AReporterThatCancelsStopsTheTransfer) {
  files_.PutFile(Personal(), "/f.bin", PatternBytes(4 * kMiB));
  auto scope = Context::Background().Child();
  RecordingReporter rep;
  rep.CancelAt(1, scope.Canceller());
  auto r = Download("/f.bin", local_ / "f.bin", &rep, &scope.ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
  EXPECT_FALSE(std::filesystem::exists(local_ / "f.bin"));
}

TEST_F(TransferTest, AStalledStreamIsAbortedAfterTheStallLimit) {
  options_.stall_limit = 300ms;
  files_.PutFile(Personal(), "/f.bin", PatternBytes(kMiB));
  auto log = std::make_shared<zentora::testing::RecordingLogger>();
  logger::SetDefault(log);
  files_.SetDownloadFault({.times = 1, .stall_after = 100000});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local_ / "f.bin"), 1003, "请求超时，请稍后再试"));
  EXPECT_EQ(std::filesystem::file_size(Part(local_ / "f.bin")), 100000u);
  // A server that never answers at all is a stall too.
  files_.SetFault({.method = "GET", .path = "/fs", .times = 1, .hold = true});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local_ / "f.bin"), 1003, "请求超时，请稍后再试"));

  auto entries = log->Entries();
  logger::SetDefault(nullptr);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.message, "http_error");
    EXPECT_EQ(e.fields["method"], "GET");
    EXPECT_TRUE(e.fields["url"].get<std::string>().starts_with(Line() + "/fs?path=")) << e.fields.dump();
    EXPECT_NE(e.fields["error"].get<std::string>().find("stall"), std::string::npos);
  }
  EXPECT_EQ(entries[0].fields["status"], 200);
  EXPECT_EQ(entries[1].fields["status"], 0);
}

TEST_F(TransferTest, ARepliedEnvelopeIsTheServersErrorUnlessItComesAsAnAttachment) {
  files_.PutFile(Personal(), "/f.bin", "file");
  auto local = local_ / "f.bin";
  files_.SetDownloadFault({.times = 1, .json_body = R"({"code":15,"msg":"文件不存在"})"});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local), 200015, "文件不存在"));
  files_.SetDownloadFault({.times = 1, .json_body = R"({"msg":"no code"})"});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local), 1004, "服务响应异常，请稍后再试"));
  files_.SetDownloadFault({.times = 1, .json_body = "not json"});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local), 1004, "服务响应异常，请稍后再试"));
  EXPECT_FALSE(std::filesystem::exists(local));

  files_.SetDownloadFault({.times = 1, .json_body = R"({"a":1})", .disposition = true});
  ASSERT_TRUE(Download("/f.bin", local));
  EXPECT_EQ(ReadLocal(local), R"({"a":1})");
}

TEST_F(TransferTest, ARefusalByStatusCarriesTheBodyText) {
  files_.PutFile(Personal(), "/f.bin", "file");
  files_.SetFault({.method = "GET", .path = "/fs", .times = 1, .status = 500, .body = " disk on fire \n"});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local_ / "f"), 1002, "disk on fire"));
  files_.SetFault({.method = "GET", .path = "/fs", .times = 1, .status = 502, .body = ""});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local_ / "f"), 1002, "http 502"));
  files_.SetFault(
      {.method = "GET", .path = "/fs", .times = 1, .status = 502, .body = "<html><body>Bad Gateway</body></html>"});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local_ / "f"), 1002, "http 502"));
  WriteLocal(local_ / "small.bin", "small");
  files_.SetFault(
      {.method = "POST", .path = "/fs", .times = 1, .status = 413, .body = "<html><body>Too Large</body></html>"});
  EXPECT_TRUE(IsCoded(Upload(local_ / "small.bin", "/small.bin"), 1002, "http 413"));
}

TEST_F(TransferTest, ARefusedTokenMidDownloadIsRenewedAndTheDownloadResumed) {
  auto data = PatternBytes(kMiB);
  files_.PutFile(Personal(), "/f.bin", data);
  auto local = local_ / "f.bin";
  MakePartial("/f.bin", local, 4096);
  files_.SetDownloadFault({.times = 1, .json_body = R"({"code":7,"msg":"token expired"})"});
  ASSERT_TRUE(Download("/f.bin", local));
  EXPECT_EQ(ReadLocal(local), data);
  EXPECT_EQ(Grants().size(), 2u);
  auto get = files_.Requests("GET", "/fs");
  ASSERT_EQ(get.size(), 2u);
  EXPECT_EQ(get[1].Header("Range"), "bytes=4096-");
  EXPECT_NE(get[0].Header("Authorization"), get[1].Header("Authorization"));
}

TEST_F(TransferTest, CancellingWhileWaitingForTheGrantReturnsTheCancellation) {
  files_.PutFile(Personal(), "/f.bin", "x");
  api_.SetFault({.method = "POST", .path = "/auth/grant", .times = 1, .hold = true});
  auto scope = Context::Background().Child();
  auto call =
      std::async(std::launch::async, [&, c = scope.ctx()] { return Download("/f.bin", local_ / "f", nullptr, &c); });
  ASSERT_TRUE(api_.WaitForRequests(1, 5s));
  scope.Cancel();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled) << r.error().Text();
}

// ---------------------------------------------------------------- uploads

TEST_F(TransferTest, JustUnderTenMiBGoesInOneRequest) {
  auto data = PatternBytes(10'485'759);
  WriteLocal(local_ / "u.bin", data);
  RecordingReporter rep;
  ASSERT_TRUE(Upload(local_ / "u.bin", "/up/u.bin", "", &rep));
  auto posts = files_.Requests("POST", "/fs");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].raw_query, "path=%2Fup%2Fu.bin");
  EXPECT_TRUE(files_.Requests("POST", "/fs/block_file").empty());
  EXPECT_EQ(Sha256Hex(files_.ReadFile(Personal(), "/up/u.bin").value_or("")), Sha256Hex(data));
  auto reports = rep.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].bytes, 10'485'759);
  EXPECT_EQ(reports[0].speed, 0);
}

TEST_F(TransferTest, TenMiBGoesInThreeBlocksWithTheExactQuery) {
  auto data = PatternBytes(10'485'760);
  WriteLocal(local_ / "u.bin", data);
  RecordingReporter rep;
  ASSERT_TRUE(Upload(local_ / "u.bin", "/up/u.bin", "  cafe01  ", &rep));
  auto blocks = files_.Requests("POST", "/fs/block_file");
  ASSERT_EQ(blocks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[i].raw_query, "block_index=" + std::to_string(i) +
                                       "&block_size=4194304&checksum=cafe01&checksum_alg=1"
                                       "&file_name=%2Fup%2Fu.bin&file_size=10485760");
    EXPECT_NE(blocks[i].body.find("filename=\"u.bin\""), std::string::npos);
  }
  EXPECT_TRUE(files_.Requests("POST", "/fs").empty());
  EXPECT_EQ(Sha256Hex(files_.ReadFile(Personal(), "/up/u.bin").value_or("")), Sha256Hex(data));
  auto reports = rep.reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].bytes, 4 * kMiB);
  EXPECT_EQ(reports[1].bytes, 8 * kMiB);
  EXPECT_EQ(reports[2].bytes, 10 * kMiB);
  EXPECT_EQ(reports[3].bytes, 10 * kMiB);
  EXPECT_EQ(reports[3].speed, 0);
}

TEST_F(TransferTest, AResumedBlockUploadSkipsTheBlocksTheServerHolds) {
  auto data = PatternBytes(10'485'760, 7);
  WriteLocal(local_ / "u.bin", data);
  files_.SetFault({.method = "POST",
                   .path = "/fs/block_file",
                   .query = {{"block_index", "2"}},
                   .times = 1,
                   .status = 500,
                   .body = "try later"});
  EXPECT_TRUE(IsCoded(Upload(local_ / "u.bin", "/u.bin", "sum-1"), 1002, "try later"));
  EXPECT_EQ(files_.HeldBlocks("sum-1"), (std::vector<int64_t>{0, 1}));
  EXPECT_FALSE(files_.Exists(Personal(), "/u.bin"));

  files_.ClearJournal();
  RecordingReporter rep;
  ASSERT_TRUE(Upload(local_ / "u.bin", "/u.bin", "sum-1", &rep));
  std::vector<std::string> sent;
  for (const auto& b : files_.Requests("POST", "/fs/block_file")) sent.push_back(b.query.at("block_index"));
  EXPECT_EQ(sent, (std::vector<std::string>{"0", "2"}));
  auto reports = rep.reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].bytes, 8'388'608);
  EXPECT_EQ(reports[1].bytes, 10'485'760);
  EXPECT_EQ(reports[2].bytes, 10'485'760);
  EXPECT_EQ(reports[2].speed, 0);
  EXPECT_EQ(Sha256Hex(files_.ReadFile(Personal(), "/u.bin").value_or("")), Sha256Hex(data));
}

TEST_F(TransferTest, AnEmptyChecksumGetsOneFreshChecksumForTheWholeCall) {
  WriteLocal(local_ / "u.bin", PatternBytes(10'485'760));
  ASSERT_TRUE(Upload(local_ / "u.bin", "/u.bin", "  "));
  std::set<std::string> sums;
  for (const auto& b : files_.Requests("POST", "/fs/block_file")) sums.insert(b.query.at("checksum"));
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(sums.begin()->size(), 32u);
}

TEST_F(TransferTest, EmptyRepliesFailABlockButNotASingleRequestUpload) {
  WriteLocal(local_ / "big.bin", PatternBytes(10'485'760));
  files_.SetFault({.method = "POST", .path = "/fs/block_file", .times = 1, .status = 200, .body = ""});
  EXPECT_TRUE(IsCoded(Upload(local_ / "big.bin", "/big.bin"), 1004, "服务响应异常，请稍后再试"));
  WriteLocal(local_ / "small.bin", "small");
  files_.SetFault({.method = "POST", .path = "/fs", .times = 1, .status = 200, .body = ""});
  EXPECT_TRUE(Upload(local_ / "small.bin", "/small.bin"));
  files_.SetFault({.method = "POST", .path = "/fs", .times = 1, .code = 17, .msg = "full"});
  EXPECT_TRUE(IsCoded(Upload(local_ / "small.bin", "/small.bin"), 200017,
                      "上传失败，当前网盘容量已满，请进行扩容或减少网盘占用量"));
}

TEST_F(TransferTest, OnlyRegularFilesAreUploaded) {
  auto fifo = local_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::filesystem::path local;
  } cases[] = {{"fifo", fifo}, {"character_device", "/dev/null"}};
  for (const auto& c : cases) {
    auto call = std::async(std::launch::async, [&] { return Upload(c.local, "/x"); });
    if (call.wait_for(5s) != std::future_status::ready) {
      // Unblock a reader stuck on the pipe so the test can end.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << c.name << ": the upload did not return";
    }
    EXPECT_TRUE(IsCoded(call.get(), 1001, "只能上传普通文件")) << c.name;
  }
  EXPECT_TRUE(files_.Journal().empty());
}

TEST_F(TransferTest, ALocalFileThatChangesSizeDuringABlockUploadFails) {
  struct Case {
    const char* name;
    int64_t new_size;
  } cases[] = {{"shrinks", 5 * kMiB}, {"grows", 11 * kMiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files_.ClearJournal();
    auto local = local_ / (std::string(c.name) + ".bin");
    WriteLocal(local, PatternBytes(10 * kMiB));
    // The reporter hears of block 0 before block 1 is read.
    struct Resizer : ProgressReporter {
      std::filesystem::path path;
      int64_t size;
      void Report(int64_t, int64_t) override { std::filesystem::resize_file(path, static_cast<uintmax_t>(size)); }
    } resizer;
    resizer.path = local;
    resizer.size = c.new_size;
    EXPECT_TRUE(
        IsCoded(Upload(local, "/changing.bin", "", &resizer), 1002, "本地文件在上传过程中发生变化，请重新上传"));
    EXPECT_EQ(files_.Requests("POST", "/fs/block_file").size(), 1u);
    EXPECT_FALSE(files_.Exists(Personal(), "/changing.bin"));
  }
}

TEST_F(TransferTest, AnEmptyFileGoesInOneRequest) {
  WriteLocal(local_ / "empty", "");
  RecordingReporter rep;
  ASSERT_TRUE(Upload(local_ / "empty", "/empty", "", &rep));
  EXPECT_EQ(files_.ReadFile(Personal(), "/empty"), "");
  ASSERT_EQ(rep.reports().size(), 1u);
  EXPECT_EQ(rep.reports()[0].bytes, 0);
}

TEST_F(TransferTest, AClosedPortFailsTheProbeBeforeAnyByteIsSent) {
  // A port that was just free: nothing listens there.
  int closed_port;
  {
    fakes::RawResponder r([](fakes::RawConnection&) {});
    ASSERT_TRUE(r.Start());
    closed_port = r.port();
  }
  std::string dead = "http://127.0.0.1:" + std::to_string(closed_port);
  AllowLine(dead);
  WriteLocal(local_ / "small.bin", "small");
  auto start = std::chrono::steady_clock::now();
  auto r =
      UploadFileWithChecksum(ctx_, &svc(), kRegion, dead, (local_ / "small.bin").string(), "/s", "", 0, "", nullptr);
  EXPECT_TRUE(IsCoded(r, 1003, "网络连接不可用，请检查网络后重试"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The probe's name lookup is slow (a resolver that does not answer): the
// probe still ends at its limit, and at once when the caller cancels.
TEST_F(TransferTest, TheProbesNameLookupEndsAtItsLimitOrTheCallersCancel) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
  };
  auto gate = std::make_shared<Gate>();
  options_.name_lookup = [gate](const std::string&, const std::string&) -> Result<std::vector<ResolvedAddress>> {
    std::unique_lock lock(gate->mu);
    ++gate->entered;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    return Fail(Error::Text("no answer"));
  };
  auto release = [gate] {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  };
  WriteLocal(local_ / "small.bin", "small");

  struct Case {
    const char* name;
    std::chrono::milliseconds probe_limit;
    bool cancel;
  } cases[] = {{"limit_passes", 300ms, false}, {"caller_cancels", 60s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_.probe_timeout = c.probe_limit;
    {
      std::lock_guard lock(gate->mu);
      gate->open = false;
      gate->entered = 0;
    }
    auto service = NewFsService(
        store_, [this](const Context&) -> Result<auth::UserProfile> { return profile_; }, options_);
    auto scope = Context::Background().Child();
    auto call = std::async(std::launch::async, [&, c = scope.ctx()] {
      return UploadFileWithChecksum(c, service.get(), kRegion, Line(), (local_ / "small.bin").string(), "/s", "", 0, "",
                                    nullptr);
    });
    if (c.cancel) {
      std::unique_lock lock(gate->mu);
      ASSERT_TRUE(gate->cv.wait_for(lock, 5s, [&] { return gate->entered > 0; }));
      lock.unlock();
      scope.Cancel();
    }
    bool returned = call.wait_for(5s) == std::future_status::ready;
    if (!returned) release();
    ASSERT_TRUE(returned) << "the probe waited for the name lookup";
    auto r = call.get();
    if (c.cancel) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled) << r.error().Text();
    } else {
      EXPECT_TRUE(IsCoded(r, 1003, "网络连接不可用，请检查网络后重试"));
    }
    EXPECT_TRUE(files_.Requests("POST", "/fs").empty());
    release();  // the service joins its lookups when it goes
  }
}

TEST_F(TransferTest, AStalledUploadReplyIsAbortedAndLoggedWithItsSummary) {
  options_.stall_limit = 300ms;
  auto log = std::make_shared<zentora::testing::RecordingLogger>();
  logger::SetDefault(log);
  WriteLocal(local_ / "big.bin", PatternBytes(10'485'760));
  files_.SetFault({.method = "POST", .path = "/fs/block_file", .times = 1, .hold = true});
  auto r = Upload(local_ / "big.bin", "/big.bin");
  auto entries = log->Entries();
  logger::SetDefault(nullptr);
  EXPECT_TRUE(IsCoded(r, 1003, "请求超时，请稍后再试"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fields["method"], "POST");
  EXPECT_EQ(entries[0].fields["body"]["chunkBytes"], 4194304);
  EXPECT_GT(entries[0].fields["body"]["multipartBodyBytes"].get<int64_t>(), 4194304);
}

TEST_F(TransferTest, AStreamOfTheWrongLengthFails) {
  struct Case {
    const char* name;
    int64_t announced;
    int64_t actual;
    size_t blocks_sent;
  } cases[] = {
      {"block_stream_one_byte_long", 10'485'760, 10'485'761, 3},
      {"block_stream_short", 10'485'760, 9'000'000, 2},
      {"small_stream_one_byte_long", 100, 101, 0},
      {"small_stream_short", 100, 99, 0},
  };
  svc();
  auto key = buildTokenCacheKey(kRegion, "", 0, "write").value();
  for (const auto& c : cases) {
    files_.ClearJournal();
    auto data = PatternBytes(static_cast<size_t>(c.actual));
    size_t at = 0;
    StreamReader reader = [&](char* buf, size_t max) -> Result<size_t> {
      size_t k = std::min(max, data.size() - at);
      std::memcpy(buf, data.data() + at, k);
      at += k;
      return k;
    };
    auto r = uploadFromReader(ctx_, &svc(), key, Line(), "/s.bin", "", c.announced, reader, nullptr);
    EXPECT_TRUE(IsCoded(r, 1002, "源文件大小与实际内容不一致")) << c.name;
    EXPECT_EQ(files_.Requests("POST", "/fs/block_file").size(), c.blocks_sent) << c.name;
    EXPECT_TRUE(files_.Requests("POST", "/fs").empty()) << c.name;
  }
  size_t at = 0;
  auto data = PatternBytes(10'485'760, 3);
  StreamReader exact = [&](char* buf, size_t max) -> Result<size_t> {
    size_t k = std::min(max, data.size() - at);
    std::memcpy(buf, data.data() + at, k);
    at += k;
    return k;
  };
  ASSERT_TRUE(uploadFromReader(ctx_, &svc(), key, Line(), "/s.bin", "", 10'485'760, exact, nullptr));
  EXPECT_EQ(Sha256Hex(files_.ReadFile(Personal(), "/s.bin").value_or("")), Sha256Hex(data));
}

}  // namespace
}  // namespace zentora::fs::testing
