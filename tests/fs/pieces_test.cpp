/*
 * Exercises the small building blocks of file transfer one at a time: the tally of uploaded
 * blocks, Content-Range parsing, dial addresses, name lookup, the random checksum, stall watching
 * and the multipart upload form. The parsing and formatting tests are plain calls with literal
 * input and expected output. The resolver and stall-watch tests involve real time and other
 * threads, so they use promises, atomics and bounded waits to fix the order of events. In those,
 * an object's scope matters too: leaving a block is what triggers the destructor under test.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "services/fs/resolve.h"
#include "services/fs/stream.h"
#include "services/fs/transfer.h"

namespace zentora::fs {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Blocks of 4 MiB over a 10 MiB file give sizes 4, 4 and 2 MiB, which is where the expected sums
// come from. With block 2 listed and block 0 current, the result is 2 + 4 = 6 MiB. Keys that are
// not plain block indexes in 0..2, and entries flagged false, change neither the flags nor the
// sum. A current index outside the flags, such as 7, is passed over in the same way.
TEST(UploadedBlocksTest, MarksListedBlocksThenTheCurrentOne) {
  struct Case {
    const char* name;
    std::map<std::string, bool> written;
    int64_t current;
    int64_t want;
    std::vector<bool> want_done;
  } cases[] = {
      {"first_reply_lists_0_and_1", {{"0", true}, {"1", true}}, 0, 8 * kMiB, {true, true, false}},
      {"last_block_is_short", {{"2", true}}, 0, 6 * kMiB, {true, false, true}},
      {"false_flag_passed_over", {{"1", false}}, 0, 4 * kMiB, {true, false, false}},
      {"not_a_number_passed_over", {{"x", true}, {"1a", true}, {" 1", true}}, 0, 4 * kMiB, {true, false, false}},
      {"negative_passed_over", {{"-1", true}}, 0, 4 * kMiB, {true, false, false}},
      {"beyond_last_passed_over", {{"3", true}, {"99", true}}, 0, 4 * kMiB, {true, false, false}},
      {"current_out_of_range", {}, 7, 0, {false, false, false}},
  };
  for (const auto& c : cases) {
    std::vector<bool> done(3, false);
    UploadResponse reply;
    reply.info.blkWritten = c.written;
    EXPECT_EQ(applyUploadedBlocks(done, reply, c.current, 4 * kMiB, 10 * kMiB, 0), c.want) << c.name;
    EXPECT_EQ(done, c.want_done) << c.name;
  }
}

// The last argument is the count so far, and a block adds its size only when its flag turns from
// false to true. Block 0 is listed again but was already set; block 2 is both listed and current
// yet adds its 2 MiB once, so 4 MiB becomes 6 MiB.
TEST(UploadedBlocksTest, AlreadyDoneBlocksCountOnceAndAnEmptyFileCountsNothing) {
  std::vector<bool> done{true, false, false};
  UploadResponse reply;
  reply.info.blkWritten = {{"0", true}, {"2", true}};
  EXPECT_EQ(applyUploadedBlocks(done, reply, 2, 4 * kMiB, 10 * kMiB, 4 * kMiB), 6 * kMiB);

  // An empty file still has one block in the flag vector here, but with a file size of 0 that
  // block contributes no bytes.
  std::vector<bool> none{false};
  EXPECT_EQ(applyUploadedBlocks(none, reply, 0, 4 * kMiB, 0, 0), 0);
}

TEST(ContentRangeTest, TotalAndFullRange) {
  EXPECT_EQ(parseContentRangeTotal("bytes */1000"), 1000);
  EXPECT_EQ(parseContentRangeTotal("bytes 0-9/ 20 "), 20);
  // The total must be a plain non-negative number after a slash: a star, nothing, a sign, an
  // exponent and a value without the unit and slash are all refused.
  for (auto bad : {"bytes */*", "bytes 0-9/", "bytes 0-9/-3", "bytes 0-9/1e3", "1000"}) {
    EXPECT_FALSE(parseContentRangeTotal(bad)) << bad;
  }
  auto r = parseContentRange("bytes 1000-1999/2000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, 1000);
  EXPECT_EQ(r->end, 1999);
  EXPECT_EQ(r->total, 2000);
  // Unlike the total-only parser, the full parser needs actual bounds, so a star in place of the
  // range fails.
  EXPECT_FALSE(parseContentRange("bytes */2000"));
  EXPECT_FALSE(parseContentRange("bytes 10-5/20"));
  // The end is inclusive, so the last valid position in 20 bytes is 19 and an end of 20 is
  // refused.
  EXPECT_FALSE(parseContentRange("bytes 0-20/20"));
  EXPECT_FALSE(parseContentRange("items 0-1/2"));
  // An unknown total does not spoil the range: the result is still there to dereference, and its
  // total tests false.
  EXPECT_FALSE(parseContentRange("bytes 0-1/*")->total);
}

// The result is what a dialer needs: host and port, with path and query dropped. A missing port
// comes from the scheme, 80 or 443, whatever the case of its letters; an explicit port is kept. An
// IPv6 host keeps its brackets so that its colons stay apart from the one before the port.
TEST(DialAddressTest, HostAndPortOfTheLine) {
  EXPECT_EQ(uploadDialAddress("http://files.example/fs?path=/a").value(), "files.example:80");
  EXPECT_EQ(uploadDialAddress("HTTPS://files.example/fs").value(), "files.example:443");
  EXPECT_EQ(uploadDialAddress("http://127.0.0.1:8080/fs").value(), "127.0.0.1:8080");
  EXPECT_EQ(uploadDialAddress("http://[::1]/fs").value(), "[::1]:80");
  EXPECT_EQ(uploadDialAddress("ftp://files.example/fs").error().Text(), "unsupported scheme");
  EXPECT_EQ(uploadDialAddress("http:///fs").error().Text(), "host is empty");
}

// The system's lookup answers an address written as numbers and a name
// alike, with the port asked for; a caller that has cancelled gets its
// cancellation, whatever the host.
TEST(NameResolverTest, SystemLookupOfNumbersAndNames) {
  struct Case {
    const char* host;
    const char* port;
    int family;  // 0: any loopback
    uint16_t want_port;
  } cases[] = {{"127.0.0.1", "8080", AF_INET, 8080}, {"::1", "443", AF_INET6, 443}, {"localhost", "80", 0, 80}};
  NameResolver resolver(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto found = resolver.Resolve(Context::Background(), c.host, c.port);
    ASSERT_TRUE(found) << found.error().Text();
    ASSERT_FALSE(found->empty());
    const auto& a = found->front();
    // The name localhost may resolve to IPv4 or IPv6 depending on the machine, so its family is
    // left open here and narrowed to the two below.
    if (c.family != 0) {
      EXPECT_EQ(a.family, c.family);
    }
    ASSERT_TRUE(a.family == AF_INET || a.family == AF_INET6);
    // The port sits in a different struct for each family and is stored in network byte order,
    // hence the cast by family and the ntohs before comparing.
    const uint16_t port = a.family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_port
                                              : reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_port;
    EXPECT_EQ(ntohs(port), c.want_port);
    EXPECT_EQ(a.socktype, SOCK_STREAM);

    // The context is cancelled before the call, so even a numeric host that could be answered at
    // once must report the cancellation.
    auto cancelled = Context::Background().Child();
    cancelled.Cancel();
    auto refused = resolver.Resolve(cancelled, c.host, c.port);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::kCancelled);
  }
}

// A lookup the caller stopped waiting for goes on in the background, and
// the resolver does not go before it has returned.
TEST(NameResolverTest, ALookupGivenUpOnIsJoinedWhenTheResolverGoes) {
  // The promise, the future and the flag are declared outside the block because the lookup refers
  // to them and may still be running while the resolver is destroyed.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  {
    NameResolver resolver([&](const std::string&, const std::string&) -> Result<std::vector<ResolvedAddress>> {
      released.wait();
      finished = true;
      return std::vector<ResolvedAddress>{};
    });
    auto given_up = resolver.Resolve(Context::Background().ChildWithTimeout(std::chrono::milliseconds(20)), "h", "1");
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().kind(), ErrorKind::kDeadlineExceeded);
    // Still false because the lookup is blocked on the promise: Resolve returned on its 20 ms
    // deadline without waiting for it.
    EXPECT_FALSE(finished);
    // The release must come before the block ends. The resolver's destructor waits for the lookup,
    // which would otherwise stay blocked on this promise, and the test would hang.
    release.set_value();
  }
  EXPECT_TRUE(finished);
}

TEST(ChecksumTest, ThirtyTwoLowercaseHexDigitsEachTimeNew) {
  auto a = randomChecksumLikeMD5();
  auto b = randomChecksumLikeMD5();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
}

// Many watches share one watcher: a short watch made after a long one
// still fires on time, a watch kept touched never fires while others do, and
// the caller's own cancel is not a stall.
TEST(StallWatchTest, WatchesMadeTogetherEachEndOnTheirOwnTerms) {
  using namespace std::chrono_literals;
  auto caller = Context::Background().Child();
  auto watcher = std::make_shared<StallWatcher>();
  StallWatch idle_for_hours(watcher, Context::Background(), std::chrono::hours(1));
  {
    // Once this one has fired, the watcher is waiting for the hour to pass.
    StallWatch first(watcher, Context::Background(), 1ms);
    ASSERT_TRUE(first.ctx().WaitFor(10s));
    ASSERT_TRUE(first.Fired());
  }
  StallWatch kept_busy(watcher, Context::Background(), 2s);
  StallWatch cancelled(watcher, caller, std::chrono::hours(1));
  // The limits are created from longest to shortest, so each new watch is due before those already
  // waiting and the watcher has to bring its next wake-up forward.
  std::vector<std::unique_ptr<StallWatch>> short_ones;
  for (auto limit : {80ms, 40ms, 10ms})
    short_ones.push_back(std::make_unique<StallWatch>(watcher, Context::Background(), limit));

  // Each round touches the busy watch and then waits at most 1 ms on the 80 ms watch. The round
  // limit keeps a watch that fails to fire from looping forever; the checks after the loop then
  // name it by index.
  for (int i = 0; i < 10000; ++i) {
    kept_busy.Touch();
    if (std::ranges::all_of(short_ones, [](const auto& w) { return w->ctx().Done(); })) break;
    short_ones.front()->ctx().WaitFor(1ms);
  }
  for (size_t i = 0; i < short_ones.size(); ++i) {
    EXPECT_TRUE(short_ones[i]->ctx().Done()) << i;
    EXPECT_TRUE(short_ones[i]->Fired()) << i;
  }
  EXPECT_FALSE(kept_busy.ctx().Done());
  EXPECT_FALSE(kept_busy.Fired());
  EXPECT_FALSE(idle_for_hours.ctx().Done());

  caller.Cancel();
  EXPECT_TRUE(cancelled.ctx().Done());
  EXPECT_FALSE(cancelled.Fired());
}

// Stop returns only once the watcher's thread has ended, even while a
// firing watch's wake-up is still running on it; it ends the watches it
// still held, and a watch made afterwards ends at once, so nothing waits on
// a stopped watcher.
TEST(StallWatchTest, StopJoinsTheThreadAndEndsEveryWatch) {
  using namespace std::chrono_literals;
  auto watcher = std::make_shared<StallWatcher>();
  // The thread starts with the first watch, not with the watcher.
  EXPECT_FALSE(watcher->Running());

  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> wake_up_finished{false};
  StallWatch held(watcher, Context::Background(), std::chrono::hours(1));
  StallWatch firing(watcher, Context::Background(), 100ms);
  // The callback signals that it has begun and then blocks, which keeps the watcher's thread busy
  // at a known point. Its wait is bounded at 10 s so that a failure cannot hang the test.
  auto wake_up = firing.ctx().OnDone([&] {
    entered.set_value();
    (void)released.wait_for(10s);
    wake_up_finished = true;
  });
  ASSERT_TRUE(watcher->Running());
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  std::atomic<bool> finished_when_stopped{false};
  // Stop blocks until the callback ends, and the callback waits for this test's release, so Stop
  // has to run on another thread. The flag is sampled right after Stop returns; it is true only if
  // the callback had finished by then.
  std::thread stopper([&] {
    watcher->Stop();
    finished_when_stopped = wake_up_finished.load();
  });
  release.set_value();
  stopper.join();

  EXPECT_TRUE(finished_when_stopped) << "Stop returned while the watcher's thread was still running";
  EXPECT_FALSE(watcher->Running());
  EXPECT_TRUE(firing.Fired());
  EXPECT_TRUE(held.ctx().Done()) << "a watch still held when the watcher stopped must end";
  // Fired reports a stall alone. A watch ended by Stop is done without having fired, as is one
  // ended by its caller's cancel.
  EXPECT_FALSE(held.Fired());

  StallWatch late(watcher, Context::Background(), std::chrono::hours(1));
  EXPECT_TRUE(late.ctx().Done());
  EXPECT_FALSE(late.Fired());
  EXPECT_FALSE(watcher->Running());
  watcher->Stop();  // a second stop does nothing
}

TEST(MultipartFormTest, OnePartNamedFileWithEscapedFileName) {
  auto form = newMultipartForm("a\"b.txt").value();
  EXPECT_EQ(form.boundary.size(), 60u);
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=" + form.boundary);
  EXPECT_EQ(form.head, "--" + form.boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.txt\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n");
  EXPECT_EQ(form.tail, "\r\n--" + form.boundary + "--\r\n");
  // The size counts the head, the given number of file bytes and the tail, so the body length is
  // known without building the body.
  EXPECT_EQ(form.size(3), form.head.size() + 3 + form.tail.size());
}

// CR and LF are percent-encoded, so "a\nb.txt" becomes "a%0Ab.txt" and the whole name stays inside
// the quotes on one header line. Other characters, such as the colon and angle brackets in the
// last case, pass unchanged.
TEST(MultipartFormTest, LineBreaksInAFileNameCannotAddHeaderLines) {
  struct Case {
    const char* name;
    const char* filename;
    const char* want;  // as written between the quotes
  } cases[] = {
      {"lf", "a\nb.txt", "a%0Ab.txt"},
      {"cr", "a\rb.txt", "a%0Db.txt"},
      {"injected_header", "x\r\nContent-Type: text/html\r\n\r\n<p>", "x%0D%0AContent-Type: text/html%0D%0A%0D%0A<p>"},
  };
  for (const auto& c : cases) {
    auto form = newMultipartForm(c.filename).value();
    EXPECT_EQ(form.head, "--" + form.boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             c.want + "\"\r\nContent-Type: application/octet-stream\r\n\r\n")
        << c.name;
  }
}

}  // namespace
}  // namespace zentora::fs
