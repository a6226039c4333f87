// Downloads against the stand-in region file server.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fs/transfer_fixture.h"
#include "httpclient/recording_logger.h"

namespace zentora::fs::testing {
namespace {

// ---------------------------------------------------------------- downloads

TEST_F(TransferTest, DownloadWritesAPartialFileAndRenamesItWhenComplete) {
  // The extra 17 bytes keep the length off a multiple of kMiB, so the transfer has to handle an
  // uneven tail.
  auto data = PatternBytes(3 * kMiB + 17);
  files_.PutFile(Personal(), "/dir/f.bin", data);
  RecordingReporter rep;
  // The test creates neither "sub" nor "deeper", so the download itself has to make the missing
  // parent directories.
  auto local = local_ / "sub" / "deeper" / "f.bin";
  ASSERT_TRUE(Download("/dir/f.bin", local, &rep));
  EXPECT_EQ(Sha256Hex(ReadLocal(local)), Sha256Hex(data));
  EXPECT_FALSE(std::filesystem::exists(Part(local)));
  ExpectMonotonicEndingAt(rep.reports(), static_cast<int64_t>(data.size()));
  auto get = files_.Requests("GET", "/fs");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].query.at("path"), "/dir/f.bin");
  // With no partial on disk there is nothing to continue, so a plain GET for the whole file is
  // expected.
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
  // Bytes 0 to 999 are already on disk, so the first missing offset is 1000. The range is left
  // open at the end to fetch the rest in one request.
  EXPECT_EQ(files_.Requests("GET", "/fs").at(0).Header("Range"), "bytes=1000-");
  // If-Range makes the range conditional: a server whose file no longer matches this ETag sends
  // the whole file instead of a tail that would not fit the 1000 bytes on disk.
  EXPECT_EQ(files_.Requests("GET", "/fs").at(0).Header("If-Range"), files_.ETagOf(Personal(), "/f.bin"));
  auto reports = rep.reports();
  ASSERT_GE(reports.size(), 2u);
  // The first report announces the resumed position before new bytes count. Its speed is 0 because
  // those 1000 bytes were not moved by this call.
  EXPECT_EQ(reports.front().bytes, 1000);
  EXPECT_EQ(reports.front().speed, 0);
  ExpectMonotonicEndingAt(reports, static_cast<int64_t>(data.size()));
}

TEST_F(TransferTest, AServerThatIgnoresTheRangeRestartsTheFileFromZero) {
  auto data = PatternBytes(kMiB);
  files_.PutFile(Personal(), "/f.bin", data);
  auto local = local_ / "f.bin";
  MakePartial("/f.bin", local, 1000);
  // The server answers with the full body although a range was asked for. Appending that body to
  // the partial would give kMiB + 1000 bytes, so the old 1000 have to be discarded.
  files_.SetDownloadFault({.range = fakes::RangeReply::kIgnore});
  RecordingReporter rep;
  ASSERT_TRUE(Download("/f.bin", local, &rep));
  EXPECT_EQ(ReadLocal(local), data);
  auto reports = rep.reports();
  // The opening report is 0 and not 1000, so the starting position must come from the server's
  // reply rather than from the size of the partial.
  EXPECT_EQ(reports.front().bytes, 0);
  EXPECT_EQ(reports.front().speed, 0);
  ExpectMonotonicEndingAt(reports, static_cast<int64_t>(data.size()));
}

TEST_F(TransferTest, A416AtTheRightTotalCompletesWithoutTransferring) {
  // Above one transfer buffer: a smaller file keeps no resume record.
  auto data = PatternBytes(600000);
  files_.PutFile(Personal(), "/f.bin", data);
  auto local = local_ / "f.bin";
  // Every byte is already there, so the resume asks for offset 600000 while the last valid offset
  // is 599999. The server can only answer 416, and its total of 600000 matches the partial.
  MakeCompletePartial("/f.bin", local);
  RecordingReporter rep;
  ASSERT_TRUE(Download("/f.bin", local, &rep));
  EXPECT_EQ(ReadLocal(local), data);
  auto reports = rep.reports();
  // Nothing is transferred, so one report at the full size is both the first and the last.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].bytes, 600000);
  EXPECT_EQ(reports[0].speed, 0);
  EXPECT_EQ(files_.Requests("GET", "/fs").size(), 1u);
}

TEST_F(TransferTest, A416AtAnotherTotalStartsAgainWithoutRange) {
  // The partial is built from an 800000-byte version, which is then replaced by a 600000-byte one.
  // Offset 800000 lies past the new end, which produces the 416.
  files_.PutFile(Personal(), "/f.bin", PatternBytes(800000, 9));
  auto local = local_ / "f.bin";
  MakeCompletePartial("/f.bin", local);
  auto data = PatternBytes(600000);
  files_.PutFile(Personal(), "/f.bin", data);
  // Without this the server would notice the changed validator and send the new file at once, and
  // the 416 path would not be reached.
  files_.SetDownloadFault({.ignore_if_range = true});
  ASSERT_TRUE(Download("/f.bin", local));
  EXPECT_EQ(ReadLocal(local), data);
  auto get = files_.Requests("GET", "/fs");
  ASSERT_EQ(get.size(), 2u);
  EXPECT_EQ(get[0].Header("Range"), "bytes=800000-");
  // The total of 600000 disagrees with the 800000 bytes on disk, so the partial is given up. A
  // second request with a Range would meet the same 416 again.
  EXPECT_FALSE(get[1].HasHeader("Range"));
}

// A partial file is resumed only for the very file it came from: the same
// space and path, and the same version of it (the server's validator). Any
// other partial is dropped and the download starts at byte 0.
TEST_F(TransferTest, APartialIsResumedOnlyForTheSameVersionOfTheSameFile) {
  // Each row describes a first download that leaves a partial and a second one to the same local
  // path. Only the first row keeps space, path and content the same, so only there may the partial
  // be continued.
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
    // A directory per row keeps the partial and resume record of one row out of the next.
    auto local = local_ / c.name / "f.bin";
    files_.ClearFaults();
    // This undoes a rewrite by an earlier row, so each row's partial starts from the seed 1
    // content.
    files_.PutFile(Personal(), "/f.bin", PatternBytes(size, 1));
    if (c.complete_partial) {
      MakeCompletePartial("/f.bin", local);
    } else {
      MakePartial("/f.bin", local, 600000);
    }
    // The second file has the first one's size, so only what the partial
    // belongs to can tell them apart.
    auto second = c.resumes ? PatternBytes(size, 1) : PatternBytes(size, 2);
    // The unchanged row skips this, leaving the server's file and its validator as they were when
    // the partial was made.
    if (c.rewrite || c.second_path != "/f.bin" || c.second_space != "personal") {
      files_.PutFile(c.second_space, c.second_path, second);
    }
    // Here the server would send the tail of the new version without objection, so the client has
    // to notice the change by itself.
    if (c.ignore_if_range) files_.SetDownloadFault({.ignore_if_range = true});
    const int64_t scope_id = c.second_space == "personal" ? 0 : kTeam;
    RecordingReporter rep;
    auto r = DownloadFile(ctx_, &svc(), kRegion, Line(), c.second_path, local.string(),
                          c.second_space == "personal" ? "personal" : "team", scope_id, &rep);
    ASSERT_TRUE(r) << r.error().Text();
    // A mix of 600000 old bytes and a new tail would have the right size, so only comparing
    // content exposes it.
    EXPECT_EQ(Sha256Hex(ReadLocal(local)), Sha256Hex(second));
    EXPECT_FALSE(std::filesystem::exists(Part(local)));
    // The resume record has to go together with the partial; a leftover one would describe a file
    // that has been renamed away.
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
  // The reply's range starts 10 bytes away from the requested offset 1000. Writing it at the end
  // of the partial would misplace every following byte.
  files_.SetDownloadFault({.range = fakes::RangeReply::kWrongStart, .wrong_start_shift = 10});
  RecordingReporter rep;
  EXPECT_TRUE(IsCoded(Download("/f.bin", local, &rep), 1004, "服务响应异常，请稍后再试"));
  // The partial keeps exactly its first 1000 bytes, so the bad reply is refused before anything is
  // written and a later call can still resume.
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
  // A broken connection comes back as the plain transport error, not as one of the numbered errors
  // that IsCoded checks elsewhere.
  EXPECT_FALSE(first.error().AsCoded()) << first.error().Text();
  EXPECT_NE(first.error().Text().find("unexpected EOF"), std::string::npos) << first.error().Text();
  EXPECT_FALSE(std::filesystem::exists(local));
  // All bytes received before the cut must be on disk, since the next call derives its offset from
  // this size.
  EXPECT_EQ(std::filesystem::file_size(Part(local)), 600000u);

  ASSERT_TRUE(Download("/f.bin", local));
  EXPECT_EQ(Sha256Hex(ReadLocal(local)), Sha256Hex(data));
  // Index 1 is the second call's request; index 0 belongs to the call that was cut.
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
  // The first call did receive 50000 bytes, but without a record nothing ties them to a version of
  // the file, so they are not reused.
  EXPECT_FALSE(files_.Requests("GET", "/fs").at(1).HasHeader("Range"));
}

TEST_F(TransferTest, AUsersFileAtTheLocalPathIsNeverWrittenInto) {
  auto data = PatternBytes(kMiB);
  files_.PutFile(Personal(), "/f.bin", data);
  auto local = local_ / "f.bin";
  WriteLocal(local, "USERDATA");
  files_.SetDownloadFault({.times = 1, .cut_after = 1000});
  ASSERT_FALSE(Download("/f.bin", local));
  // Incoming bytes go to the partial file, so a failed download leaves the existing file whole. It
  // is replaced only once the download is complete.
  EXPECT_EQ(ReadLocal(local), "USERDATA");
  // The 8 bytes at the destination must not be taken for a partial, which would have produced
  // "bytes=8-".
  EXPECT_FALSE(files_.Requests("GET", "/fs").at(0).HasHeader("Range"));

  ASSERT_TRUE(Download("/f.bin", local));
  EXPECT_EQ(ReadLocal(local), data);
}

TEST_F(TransferTest, ALocalFileFailureIsReturnedAsItIs) {
  files_.PutFile(Personal(), "/f.bin", "data");
  // A regular file stands where a directory is needed, so creating "sub" below it fails with the
  // system's "Not a directory".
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
  // The context is copied into the lambda, while the reporter is captured by reference and has to
  // outlive the call.
  auto call =
      std::async(std::launch::async, [&, c = scope.ctx()] { return Download("/f.bin", local_ / "f.bin", &rep, &c); });
  // Cancelling before the bytes arrive would test something else, so this polls for up to 500 × 10
  // ms = 5 s until the stalled position is reached.
  for (int i = 0; i < 500 && rep.max_bytes() < 300000; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rep.max_bytes(), 300000);
  scope.Cancel();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(r.error().Text(), "context canceled");
  // Cancelling keeps what was received, so the partial stays available.
  EXPECT_EQ(std::filesystem::file_size(Part(local_ / "f.bin")), 300000u);
}

TEST_F(TransferTest, AReporterThatCancelsStopsTheTransfer) {
  files_.PutFile(Personal(), "/f.bin", PatternBytes(4 * kMiB));
  auto scope = Context::Background().Child();
  RecordingReporter rep;
  // The cancel is triggered by the reporter during the transfer instead of by a second thread, so
  // the transfer has to notice it between its own steps.
  rep.CancelAt(1, scope.Canceller());
  auto r = Download("/f.bin", local_ / "f.bin", &rep, &scope.ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
  EXPECT_FALSE(std::filesystem::exists(local_ / "f.bin"));
}

TEST_F(TransferTest, AStalledStreamIsAbortedAfterTheStallLimit) {
  // The short limit lets both stalls below run out quickly.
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
  // The default logger is shared by the whole process, so it is reset before the assertions that
  // could leave the test early.
  logger::SetDefault(nullptr);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.message, "http_error");
    EXPECT_EQ(e.fields["method"], "GET");
    EXPECT_TRUE(e.fields["url"].get<std::string>().starts_with(Line() + "/fs?path=")) << e.fields.dump();
    EXPECT_NE(e.fields["error"].get<std::string>().find("stall"), std::string::npos);
  }
  // The first stall came after the response headers, so their 200 is logged. The second request
  // got no response at all, which is logged as 0.
  EXPECT_EQ(entries[0].fields["status"], 200);
  EXPECT_EQ(entries[1].fields["status"], 0);
}

TEST_F(TransferTest, ARepliedEnvelopeIsTheServersErrorUnlessItComesAsAnAttachment) {
  files_.PutFile(Personal(), "/f.bin", "file");
  auto local = local_ / "f.bin";
  // Server codes are reported with 200000 added: 15 becomes 200015, which keeps them apart from
  // the client's own codes such as 1004.
  files_.SetDownloadFault({.times = 1, .json_body = R"({"code":15,"msg":"文件不存在"})"});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local), 200015, "文件不存在"));
  files_.SetDownloadFault({.times = 1, .json_body = R"({"msg":"no code"})"});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local), 1004, "服务响应异常，请稍后再试"));
  files_.SetDownloadFault({.times = 1, .json_body = "not json"});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local), 1004, "服务响应异常，请稍后再试"));
  EXPECT_FALSE(std::filesystem::exists(local));

  // Marked as an attachment, the JSON is the content of the requested file and is saved as it is,
  // although it has no "code" either.
  files_.SetDownloadFault({.times = 1, .json_body = R"({"a":1})", .disposition = true});
  ASSERT_TRUE(Download("/f.bin", local));
  EXPECT_EQ(ReadLocal(local), R"({"a":1})");
}

TEST_F(TransferTest, ARefusalByStatusCarriesTheBodyText) {
  files_.PutFile(Personal(), "/f.bin", "file");
  // Surrounding blanks and the newline are trimmed from the body before it becomes the message.
  files_.SetFault({.method = "GET", .path = "/fs", .times = 1, .status = 500, .body = " disk on fire \n"});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local_ / "f"), 1002, "disk on fire"));
  files_.SetFault({.method = "GET", .path = "/fs", .times = 1, .status = 502, .body = ""});
  EXPECT_TRUE(IsCoded(Download("/f.bin", local_ / "f"), 1002, "http 502"));
  // An HTML page is no useful message for a user, so it is treated like an empty body and replaced
  // by the status.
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
  // Code 7 is the refusal that leads to a new token and a repeat of the request, unlike code 15,
  // which is returned to the caller.
  files_.SetDownloadFault({.times = 1, .json_body = R"({"code":7,"msg":"token expired"})"});
  ASSERT_TRUE(Download("/f.bin", local));
  EXPECT_EQ(ReadLocal(local), data);
  EXPECT_EQ(Grants().size(), 2u);
  auto get = files_.Requests("GET", "/fs");
  ASSERT_EQ(get.size(), 2u);
  // The retry still starts at 4096, so the refusal's JSON was not appended to the partial.
  EXPECT_EQ(get[1].Header("Range"), "bytes=4096-");
  EXPECT_NE(get[0].Header("Authorization"), get[1].Header("Authorization"));
}

TEST_F(TransferTest, CancellingWhileWaitingForTheGrantReturnsTheCancellation) {
  files_.PutFile(Personal(), "/f.bin", "x");
  api_.SetFault({.method = "POST", .path = "/auth/grant", .times = 1, .hold = true});
  auto scope = Context::Background().Child();
  auto call =
      std::async(std::launch::async, [&, c = scope.ctx()] { return Download("/f.bin", local_ / "f", nullptr, &c); });
  // Waiting for the grant request to arrive makes sure the cancel hits a pending grant and not a
  // call that has yet to start.
  ASSERT_TRUE(api_.WaitForRequests(1, 5s));
  scope.Cancel();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled) << r.error().Text();
}

}  // namespace
}  // namespace zentora::fs::testing
