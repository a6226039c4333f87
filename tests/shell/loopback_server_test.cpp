// The loopback server's bounds, over raw sockets: heads judged before
// bodies, bodies capped as they stream, the head limit, and the connection
// cap that makes way for newcomers but keeps connections that passed the
// guard.
#include "shell/loopback_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <regex>
#include <thread>

namespace zentora::shell {
namespace {

// Each test runs a LoopbackServer inside the test process and speaks hand-written HTTP/1.1 bytes
// to it, so a head can stay unfinished and a declared body can stay unsent. Most tests begin with
// Start(), whose guard accepts one Authorization value and whose handler counts its runs in
// handled_ and echoes method, path and body size. A test then connects, sends, and reads one whole
// reply before sending again, because ReadReply returns everything it read and keeps nothing for
// the next call. TearDown() stops the server before the fixture's members go.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The result is ignored because the server may already have closed the connection. MSG_NOSIGNAL
// turns a write to a closed peer into an error; without it SIGPIPE would end the whole test
// binary.
void Send(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Reads until `done` holds for what arrived, the peer closes, or 10 s pass.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done) {
  std::string in;
  char buf[4096];
  // The 10 s limit applies to each wait and starts again whenever bytes arrive. `done` is asked
  // before the first read too, so it must cope with an empty string.
  for (int i = 0; i < 1000 && !done(in); ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset; either way the
    // caller gets what had arrived.
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// One whole reply (by its Content-Length).
std::string ReadReply(int fd) {
  return ReadUntil(fd, [](const std::string& in) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::smatch m;
    const std::string head = in.substr(0, end);
    // An interim 100 counts as a whole reply: the server is then waiting for a body that the test
    // does not send.
    if (head.starts_with("HTTP/1.1 100 ")) return true;
    if (!std::regex_search(head, m, std::regex("Content-Length: (\\d+)"))) return true;
    // `end` is where the blank line starts and 4 is its length. With a head of 80 bytes and the
    // 9-byte body "POST /p 5", the reply is whole at 80 + 4 + 9 = 93 bytes.
    return in.size() >= end + 4 + std::stoul(m[1]);
  });
}

// True once the server has closed the connection.
bool ClosedByServer(int fd) {
  // The condition never holds, so this drains pending bytes until a close, an error or 10 s of
  // silence.
  ReadUntil(fd, [](const std::string&) { return false; });
  char c;
  pollfd p{fd, POLLIN, 0};
  // A closed socket polls as readable and then yields no byte. One that is open but silent makes
  // poll return 0, so the result is false.
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  void Start(LoopbackServer::Options options = {}) {
    // Overrides whatever the caller set, since the table's sizes are built around 1024.
    options.max_body = 1024;
    auto server = LoopbackServer::Bind(
        options,
        [](HttpRequest& head) -> std::optional<HttpResponse> {
          // A response from the guard ends the request before the handler; nullopt lets it go on
          // to its body.
          if (head.Header("Authorization") != "ok") return HttpResponse::Text(403, "forbidden\n");
          return std::nullopt;
        },
        [this](HttpRequest& req) {
          ++handled_;
          return HttpResponse::Text(200, req.method + " " + req.path + " " + std::to_string(req.body.size()));
        });
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // The handler uses handled_, which is declared after server_ and so is destroyed first;
    // stopping here comes before both. server_ is null when Bind failed.
    if (server_) (void)server_->Stop(Context::Background());
  }
  int Port() const { return server_->port(); }
  // Waits until at most `n` connections are open.
  bool OpenAtMost(size_t n) {
    // Polls for about 10 s, because the server updates its count on its own threads, not in step
    // with the client's close.
    for (int i = 0; i < 1000; ++i) {
      if (server_->open_connections() <= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<LoopbackServer> server_;
  std::atomic<int> handled_{0};
};

struct BodyCase {
  const char* name;
  std::string request;  // after the request line and Host
  std::string want;     // the reply's beginning, or its body after the head
  // Whether the handler must have run, exactly once, by the time the reply is read.
  bool handled;
  friend std::ostream& operator<<(std::ostream& os, const BodyCase& c) { return os << c.name; }
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class Bodies : public LoopbackServerTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(Bodies, AreJudgedOnTheHeadAndCappedAsTheyStream) {
  Start();
  const auto& c = GetParam();
  const int fd = Connect(Port());
  ASSERT_GE(fd, 0);
  // Each row supplies the rest of its head, including the blank line that ends it, and whatever
  // body it sends.
  Send(fd, "POST /p HTTP/1.1\r\nHost: x\r\n" + c.request);
  const std::string reply = ReadReply(fd);
  ::close(fd);
  EXPECT_NE(reply.find(c.want), std::string::npos) << reply;
  EXPECT_EQ(handled_.load(), c.handled ? 1 : 0);
}

// The sizes sit on the edge of the 1024-byte cap: a length of 1025 is one too many, and the
// hexadecimal chunk size 400 is exactly 1024, so the one-byte chunk after it goes over. Chunks of
// 3 and 2 bytes reach the handler as 5, with the extension ";x=y" not counted. The gigabyte row
// sends no body byte, so its 403 can only come from the head.
INSTANTIATE_TEST_SUITE_P(
    Table, Bodies,
    ::testing::Values(
        BodyCase{"length_within_the_cap", "Authorization: ok\r\nContent-Length: 5\r\n\r\nhello", "POST /p 5", true},
        BodyCase{"length_over_the_cap", "Authorization: ok\r\nContent-Length: 1025\r\n\r\n",
                 "HTTP/1.1 413 Payload Too Large\r\n", false},
        BodyCase{"chunked_within_the_cap",
                 "Authorization: ok\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
                 "POST /p 5", true},
        BodyCase{"chunked_over_the_cap",
                 "Authorization: ok\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'a') +
                     "\r\n1\r\nb\r\n",
                 "HTTP/1.1 413 Payload Too Large\r\n", false},
        BodyCase{"refused_before_a_gigabyte", "Content-Length: 1073741824\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n",
                 false},
        BodyCase{"refused_before_chunks", "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n", false},
        BodyCase{"continue_after_the_guard", "Authorization: ok\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
                 "HTTP/1.1 100 Continue\r\n\r\n", false},
        BodyCase{"no_continue_when_refused", "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n",
                 "HTTP/1.1 403 Forbidden\r\n", false},
        BodyCase{"length_and_chunked_together",
                 "Authorization: ok\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                 "HTTP/1.1 400 Bad Request\r\n", false},
        BodyCase{"two_lengths", "Authorization: ok\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
                 "HTTP/1.1 400 Bad Request\r\n", false},
        BodyCase{"head_over_its_limit", "Authorization: ok\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
                 "HTTP/1.1 431 ", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopbackServerTest, ARefusalClosesTheConnection) {
  Start();
  const int fd = Connect(Port());
  // None of the 100000 declared bytes follow. If the connection stayed open after the refusal,
  // later body bytes could be taken for a new request.
  Send(fd, "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  EXPECT_TRUE(ReadReply(fd).starts_with("HTTP/1.1 403 "));
  EXPECT_TRUE(ClosedByServer(fd));
  ::close(fd);
}

TEST_F(LoopbackServerTest, AHeadNotSentInTimeEndsTheConnection) {
  LoopbackServer::Options options;
  // Far below the 10 s that ReadUntil waits, so the server's close is what ends the read.
  options.head_timeout = std::chrono::milliseconds(200);
  Start(options);
  const int fd = Connect(Port());
  Send(fd, "GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(ClosedByServer(fd));
  ::close(fd);
  EXPECT_TRUE(OpenAtMost(0));
}

// The next request on a connection kept alive (sent as soon as the reply
// arrives) is judged like the first: refused on its head, its body unread.
TEST_F(LoopbackServerTest, EveryRequestOfAKeptConnectionIsJudgedOnItsHead) {
  struct Case {
    const char* name;
    std::string second;
    const char* want;
  } cases[] = {
      {"guard", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 403 "},
      {"body_cap", "POST /b HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413 "},
      {"bad_head", "POST /b HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 "},
      {"head_cap", "GET /b HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  Start();
  for (const auto& c : cases) {
    // One server serves all the cases, so the count starts afresh for each connection.
    handled_ = 0;
    const int fd = Connect(Port());
    // Three accepted requests come first, which makes the refused one the fourth on its
    // connection.
    for (int round = 0; round < 3; ++round) {
      Send(fd, "GET /a HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\n\r\n");
      EXPECT_NE(ReadReply(fd).find("GET /a 0"), std::string::npos) << c.name;
    }
    Send(fd, c.second);
    EXPECT_TRUE(ReadReply(fd).starts_with(c.want)) << c.name;
    EXPECT_TRUE(ClosedByServer(fd)) << c.name;
    // Only the three GETs may have reached the handler.
    EXPECT_EQ(handled_.load(), 3) << c.name;
    ::close(fd);
  }
}

// At the cap the oldest connection that never passed the guard makes way;
// one that did keeps its place.
TEST_F(LoopbackServerTest, TheCapMakesWayForNewcomersButKeepsJudgedConnections) {
  LoopbackServer::Options options;
  options.max_connections = 4;
  Start(options);
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\n\r\n";
  const int kept = Connect(Port());
  Send(kept, get);
  // Waiting for the reply proves that this connection passed the guard before the idle ones
  // arrive; until then it could be the one to make way.
  EXPECT_NE(ReadReply(kept).find("GET /a 0"), std::string::npos);

  std::vector<int> idle;
  // The kept connection and three idle ones fill the four places, so the other 17, and `late`
  // after them, need an idle one to go.
  for (int i = 0; i < 20; ++i) idle.push_back(Connect(Port()));
  const int late = Connect(Port());
  Send(late, get);
  EXPECT_NE(ReadReply(late).find("GET /a 0"), std::string::npos) << "a newcomer found no room";
  EXPECT_LE(server_->open_connections(), 4u);

  Send(kept, get);
  EXPECT_NE(ReadReply(kept).find("GET /a 0"), std::string::npos) << "a judged connection lost its place";
  for (int fd : idle) ::close(fd);
  ::close(late);
  ::close(kept);
}

// Idle connections hold no thread: only requests that passed the guard
// reach the workers, and never more than their bound.
TEST_F(LoopbackServerTest, RequestsRunOnABoundedSetOfWorkers) {
  LoopbackServer::Options options;
  options.max_workers = 2;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<bool> release{false};
  options.max_body = 1024;
  // Binds directly instead of through Start(), because this handler must block. The server still
  // goes into server_, so TearDown() stops it.
  auto server = LoopbackServer::Bind(
      options, [](HttpRequest&) { return std::optional<HttpResponse>(); },
      [&](HttpRequest&) {
        const int now = ++running;
        // Raises `most` to `now` unless another worker has recorded as much. A failed exchange
        // reloads `seen`: with now = 2, if another thread stores 2 first, seen becomes 2 and the
        // loop ends.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Holds the worker so that requests overlap; the count of 2000 ends the wait even if
        // `release` is never set.
        for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
        return HttpResponse::Text(200, "done");
      });
  ASSERT_TRUE(server);
  server_ = std::move(*server);
  ASSERT_TRUE(server_->Start());
  std::vector<int> fds;
  // Six requests against two workers leave four waiting until the first ones are released.
  for (int i = 0; i < 6; ++i) {
    fds.push_back(Connect(Port()));
    Send(fds.back(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Releasing before two handlers have met could let them run one after another and leave `most`
  // at 1.
  for (int i = 0; i < 1000 && most.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  release = true;
  for (int fd : fds) {
    EXPECT_NE(ReadReply(fd).find("done"), std::string::npos);
    ::close(fd);
  }
  // All six replies are in, so the maximum is final: 1 would mean no overlap, 3 or more a broken
  // bound.
  EXPECT_EQ(most.load(), 2);
}

}  // namespace
}  // namespace zentora::shell
