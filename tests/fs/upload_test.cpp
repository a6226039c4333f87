// Uploads to the stand-in region file server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "fakes/raw_responder.h"
#include "fs/transfer_fixture.h"
#include "httpclient/recording_logger.h"

namespace zentora::fs::testing {
namespace {

// ---------------------------------------------------------------- uploads

TEST_F(TransferTest, JustUnderTenMiBGoesInOneRequest) {
  // 10,485,759 is 10 MiB (10 * 1,048,576 = 10,485,760) less one byte, the largest size that still
  // travels as one POST to /fs. One byte more switches to blocks, as the next test shows.
  auto data = PatternBytes(10'485'759);
  WriteLocal(local_ / "u.bin", data);
  RecordingReporter rep;
  ASSERT_TRUE(Upload(local_ / "u.bin", "/up/u.bin", "", &rep));
  auto posts = files_.Requests("POST", "/fs");
  ASSERT_EQ(posts.size(), 1u);
  // The empty checksum adds no parameter: the query is the path alone, with its slashes escaped as
  // %2F.
  EXPECT_EQ(posts[0].raw_query, "path=%2Fup%2Fu.bin");
  EXPECT_TRUE(files_.Requests("POST", "/fs/block_file").empty());
  EXPECT_EQ(Sha256Hex(files_.ReadFile(Personal(), "/up/u.bin").value_or("")), Sha256Hex(data));
  auto reports = rep.reports();
  // A single request gives a single report, which is already the closing one: full size and speed
  // 0.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].bytes, 10'485'759);
  EXPECT_EQ(reports[0].speed, 0);
}

TEST_F(TransferTest, TenMiBGoesInThreeBlocksWithTheExactQuery) {
  // With blocks of 4 MiB, 10 MiB splits into 4,194,304 + 4,194,304 + 2,097,152 bytes, hence the
  // three requests.
  auto data = PatternBytes(10'485'760);
  WriteLocal(local_ / "u.bin", data);
  RecordingReporter rep;
  // The blanks around the checksum must be trimmed before it goes into the query, which is
  // expected to carry plain cafe01.
  ASSERT_TRUE(Upload(local_ / "u.bin", "/up/u.bin", "  cafe01  ", &rep));
  auto blocks = files_.Requests("POST", "/fs/block_file");
  ASSERT_EQ(blocks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Comparing the raw query pins the order and escaping of the parameters. block_size stays
    // 4194304 even for the last block, which holds just 2 MiB.
    EXPECT_EQ(blocks[i].raw_query, "block_index=" + std::to_string(i) +
                                       "&block_size=4194304&checksum=cafe01&checksum_alg=1"
                                       "&file_name=%2Fup%2Fu.bin&file_size=10485760");
    // The multipart part carries the bare file name, while the full remote path goes in file_name
    // in the query.
    EXPECT_NE(blocks[i].body.find("filename=\"u.bin\""), std::string::npos);
  }
  EXPECT_TRUE(files_.Requests("POST", "/fs").empty());
  EXPECT_EQ(Sha256Hex(files_.ReadFile(Personal(), "/up/u.bin").value_or("")), Sha256Hex(data));
  auto reports = rep.reports();
  // One report follows each of the three blocks, then a closing one repeats the full size with
  // speed 0.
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
  // The fault matches block 2 alone and fires once, so blocks 0 and 1 are stored first and the
  // second upload meets no fault.
  files_.SetFault({.method = "POST",
                   .path = "/fs/block_file",
                   .query = {{"block_index", "2"}},
                   .times = 1,
                   .status = 500,
                   .body = "try later"});
  EXPECT_TRUE(IsCoded(Upload(local_ / "u.bin", "/u.bin", "sum-1"), 1002, "try later"));
  // The server keeps held blocks by checksum. Passing "sum-1" again below is what ties the second
  // call to these two blocks.
  EXPECT_EQ(files_.HeldBlocks("sum-1"), (std::vector<int64_t>{0, 1}));
  EXPECT_FALSE(files_.Exists(Personal(), "/u.bin"));

  // Without this the list of sent blocks below would include those of the first call.
  files_.ClearJournal();
  RecordingReporter rep;
  ASSERT_TRUE(Upload(local_ / "u.bin", "/u.bin", "sum-1", &rep));
  std::vector<std::string> sent;
  for (const auto& b : files_.Requests("POST", "/fs/block_file")) sent.push_back(b.query.at("block_index"));
  // Block 0 goes out again although the server holds it; block 1 is skipped and block 2 completes
  // the file.
  EXPECT_EQ(sent, (std::vector<std::string>{"0", "2"}));
  auto reports = rep.reports();
  ASSERT_EQ(reports.size(), 3u);
  // The first report already counts the skipped block: blocks 0 and 1 make 2 * 4,194,304 =
  // 8,388,608. Block 2 adds 2,097,152 to reach 10,485,760, and the closing report repeats that.
  EXPECT_EQ(reports[0].bytes, 8'388'608);
  EXPECT_EQ(reports[1].bytes, 10'485'760);
  EXPECT_EQ(reports[2].bytes, 10'485'760);
  EXPECT_EQ(reports[2].speed, 0);
  EXPECT_EQ(Sha256Hex(files_.ReadFile(Personal(), "/u.bin").value_or("")), Sha256Hex(data));
}

TEST_F(TransferTest, AnEmptyChecksumGetsOneFreshChecksumForTheWholeCall) {
  WriteLocal(local_ / "u.bin", PatternBytes(10'485'760));
  // A checksum of blanks counts as empty, so the upload has to make one up.
  ASSERT_TRUE(Upload(local_ / "u.bin", "/u.bin", "  "));
  std::set<std::string> sums;
  // The set collapses equal values. Held blocks are kept by checksum, so a fresh value per block
  // would scatter one file over several uploads.
  for (const auto& b : files_.Requests("POST", "/fs/block_file")) sums.insert(b.query.at("checksum"));
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(sums.begin()->size(), 32u);
}

TEST_F(TransferTest, EmptyRepliesFailABlockButNotASingleRequestUpload) {
  WriteLocal(local_ / "big.bin", PatternBytes(10'485'760));
  // Status 200 with no body: a block upload needs a readable reply and fails with 1004, while the
  // single request below accepts the same reply as success.
  files_.SetFault({.method = "POST", .path = "/fs/block_file", .times = 1, .status = 200, .body = ""});
  EXPECT_TRUE(IsCoded(Upload(local_ / "big.bin", "/big.bin"), 1004, "服务响应异常，请稍后再试"));
  WriteLocal(local_ / "small.bin", "small");
  files_.SetFault({.method = "POST", .path = "/fs", .times = 1, .status = 200, .body = ""});
  EXPECT_TRUE(Upload(local_ / "small.bin", "/small.bin"));
  // A server code is reported as 200000 plus the code, so 17 becomes 200017, and the message is
  // the client's own text for it, not the server's "full".
  files_.SetFault({.method = "POST", .path = "/fs", .times = 1, .code = 17, .msg = "full"});
  EXPECT_TRUE(IsCoded(Upload(local_ / "small.bin", "/small.bin"), 200017,
                      "上传失败，当前网盘容量已满，请进行扩容或减少网盘占用量"));
}

TEST_F(TransferTest, OnlyRegularFilesAreUploaded) {
  auto fifo = local_ / "pipe";
  // Opening a pipe for reading blocks until a writer comes, so the upload has to check the file
  // type before a plain open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::filesystem::path local;
  } cases[] = {{"fifo", fifo}, {"character_device", "/dev/null"}};
  for (const auto& c : cases) {
    // The upload runs on its own thread so that a blocked open shows up as a failure after 5
    // seconds instead of hanging the suite.
    auto call = std::async(std::launch::async, [&] { return Upload(c.local, "/x"); });
    if (call.wait_for(5s) != std::future_status::ready) {
      // Unblock a reader stuck on the pipe so the test can end.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // With O_NONBLOCK, opening a pipe for writing fails when nobody is reading it, so fd can be
      // negative here.
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << c.name << ": the upload did not return";
    }
    EXPECT_TRUE(IsCoded(call.get(), 1001, "只能上传普通文件")) << c.name;
  }
  // The refusal comes before any request is sent.
  EXPECT_TRUE(files_.Journal().empty());
}

TEST_F(TransferTest, ALocalFileThatChangesSizeDuringABlockUploadFails) {
  struct Case {
    const char* name;
    // The file starts at 10 MiB. Cut to 5 MiB, it runs out inside block 1; grown to 11 MiB, block
    // 1 can still be read in full, so a short read alone would not reveal that change.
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
    // Block 0 is the one request sent: the change is found before block 1 goes out, and no remote
    // file appears.
    EXPECT_EQ(files_.Requests("POST", "/fs/block_file").size(), 1u);
    EXPECT_FALSE(files_.Exists(Personal(), "/changing.bin"));
  }
}

TEST_F(TransferTest, AnEmptyFileGoesInOneRequest) {
  WriteLocal(local_ / "empty", "");
  RecordingReporter rep;
  ASSERT_TRUE(Upload(local_ / "empty", "/empty", "", &rep));
  // ReadFile gives an optional, so comparing it with "" also demands that the file exists; a
  // missing file would not be equal.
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
  // A refused connection has to end the call promptly, not after a long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The probe's name lookup is slow (a resolver that does not answer): the
// probe still ends at its limit, and at once when the caller cancels.
TEST_F(TransferTest, TheProbesNameLookupEndsAtItsLimitOrTheCallersCancel) {
  // The lookup counts itself in through entered and then waits for open; the test waits for
  // entered and sets open. Both directions share one condition variable, hence notify_all and a
  // predicate on each wait.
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
    // In the first case the 300 ms limit ends the probe. In the second the limit is 60 s, so a
    // return within the 5 s wait below can come only from the cancel.
    bool cancel;
  } cases[] = {{"limit_passes", 300ms, false}, {"caller_cancels", 60s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_.probe_timeout = c.probe_limit;
    {
      // The previous case left the gate open, so it is closed again before a new lookup can start.
      std::lock_guard lock(gate->mu);
      gate->open = false;
      gate->entered = 0;
    }
    auto service = NewFsService(
        store_, [this](const Context&) -> Result<auth::UserProfile> { return profile_; }, options_);
    auto scope = Context::Background().Child();
    // The capture c is the call's context, copied in; inside the lambda it hides the loop's case
    // of the same name.
    auto call = std::async(std::launch::async, [&, c = scope.ctx()] {
      return UploadFileWithChecksum(c, service.get(), kRegion, Line(), (local_ / "small.bin").string(), "/s", "", 0, "",
                                    nullptr);
    });
    if (c.cancel) {
      std::unique_lock lock(gate->mu);
      // Cancelling before the lookup has begun would not show that a running lookup can be
      // interrupted.
      ASSERT_TRUE(gate->cv.wait_for(lock, 5s, [&] { return gate->entered > 0; }));
      lock.unlock();
      scope.Cancel();
    }
    bool returned = call.wait_for(5s) == std::future_status::ready;
    // The gate must open before the assertion can leave the test: the future's destructor waits
    // for the upload thread, which may be stuck behind the lookup.
    if (!returned) release();
    ASSERT_TRUE(returned) << "the probe waited for the name lookup";
    auto r = call.get();
    if (c.cancel) {
      ASSERT_FALSE(r);
      // A cancel keeps its own error kind and is not turned into the 1003 that the expired limit
      // gives.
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
  // The default logger is reset before the checks, so a failing ASSERT cannot leave this test's
  // logger installed.
  logger::SetDefault(nullptr);
  EXPECT_TRUE(IsCoded(r, 1003, "请求超时，请稍后再试"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fields["method"], "POST");
  // The entry describes the body by its sizes: chunkBytes is the 4 MiB of file data, and
  // multipartBodyBytes is larger because it adds the part headers and boundaries.
  EXPECT_EQ(entries[0].fields["body"]["chunkBytes"], 4194304);
  EXPECT_GT(entries[0].fields["body"]["multipartBodyBytes"].get<int64_t>(), 4194304);
}

TEST_F(TransferTest, AStreamOfTheWrongLengthFails) {
  struct Case {
    const char* name;
    int64_t announced;
    int64_t actual;
    // An extra byte shows only after the announced size is used up, so all 3 blocks have gone out.
    // With 9,000,000 bytes, two full blocks take 8,388,608 and leave 611,392 of the 2,097,152 that
    // block 2 needs, so it is not sent. Small streams are checked before their one request goes
    // out.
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
      // At the end of the data this gives 0, which is how the reader signals the end of the
      // stream.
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
  // The same kind of reader with a matching length succeeds, so the failures above come from the
  // length alone.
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
