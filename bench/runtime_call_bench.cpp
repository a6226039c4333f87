// Latency of one bound call over browser mode's loopback server (the real
// application object, runtime endpoint and worker pool, with a trivial bound
// method), beside a bare loopback HTTP server that answers the same bytes
// without any of it, and beside the HTTP library with its own defaults (no
// TCP_NODELAY, 5 requests per connection): what every call cost before the
// client's servers were tuned.
//
// Prints p50 and p99 per call for one client calling in sequence and for 32
// clients calling at once, and the client's p50 as a multiple of the bare
// server's (the aim: within 3x); then the client's figures again while 1,000
// idle connections are held open to its port, beside the quiet ones.
//
//   runtime_call_bench [--calls N] [--clients N] [--idle N]
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/raw_server.h"
#include "shell/app.h"
#include "shell/test_service.h"

namespace {

using namespace zentora;
using Clock = std::chrono::steady_clock;

constexpr char kReply[] = R"({"result":42})";

struct Target {
  int port = 0;
  httplib::Headers headers;
  std::string path = "/__runtime/call";
};

struct Stats {
  double p50_us = 0;
  double p99_us = 0;
  double calls_per_s = 0;
};

Stats Summarise(std::vector<double> us, double seconds) {
  std::sort(us.begin(), us.end());
  Stats s;
  if (us.empty()) return s;
  s.p50_us = us[us.size() / 2];
  s.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  s.calls_per_s = static_cast<double>(us.size()) / seconds;
  return s;
}

// `clients` connections, each making `calls` calls in sequence, all at once.
Stats Measure(const Target& t, int clients, int calls) {
  const std::string body =
      R"({"callId":"","methodId":)" + std::to_string(testing::TestMethodID("Add")) + R"(,"args":[20,22]})";
  std::vector<std::vector<double>> per(clients);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", t.port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);  // as browsers do
      for (int i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        auto res = client.Post(t.path.c_str(), t.headers, body, "application/json");
        const auto t1 = Clock::now();
        if (!res || res->status != 200 || res->body != kReply) {
          std::fprintf(stderr, "call failed: %s\n", res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
          std::exit(1);
        }
        per[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return Summarise(std::move(all), seconds);
}

// The bare server: reads a request by its Content-Length and writes the
// reply in one piece, connection after connection.
void ServeBare(int fd) {
  std::string buf;
  char tmp[8192];
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(std::strlen(kReply)) +
      "\r\n\r\n" + kReply;
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    size_t length = 0;
    std::smatch m;
    const std::string head = buf.substr(0, end);
    if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) length = std::stoul(m[1]);
    while (buf.size() < end + 4 + length) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    buf.erase(0, end + 4 + length);
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
  }
}

// Opens `count` connections to 127.0.0.1:port that never send anything.
std::vector<int> HoldIdle(int port, int count) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

void Print(const char* name, const Stats& s, const Stats& bare) {
  std::printf("%-34s %10.1f %10.1f %12.0f %10.2fx\n", name, s.p50_us, s.p99_us, s.calls_per_s, s.p50_us / bare.p50_us);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000;
  int clients = 32;
  int idle_count = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--idle") == 0) idle_count = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
  }
  const int calls_each = std::max(1, calls / clients);

  // The bare loopback server.
  fakes::RawServer bare;
  if (!bare.Start([](int fd, int) { ServeBare(fd); })) return 1;
  Target bare_target{bare.port(), {}, "/call"};

  // The HTTP library with its own defaults, answering the same bytes.
  httplib::Server library;
  library.Post("/call",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kReply, "application/json"); });
  const int library_port = library.bind_to_any_port("127.0.0.1");
  std::thread library_thread([&] { library.listen_after_bind(); });
  while (!library.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Target library_target{library_port, {}, "/call"};

  // The client: browser mode with a bound service.
  shell::AssetTree tree;
  tree.Add("index.html", "<!doctype html>");
  shell::AppOptions options;
  options.name = "Quorrel";
  options.args = {"quorrel"};
  options.mode = shell::Mode::kBrowser;
  options.assets = &tree;
  options.services = {shell::Bind(std::make_shared<testing::TestService>())};
  auto ready = std::make_shared<std::promise<std::string>>();
  auto url_future = ready->get_future();
  options.on_browser_ready = [ready](const std::string& u) { ready->set_value(u); };
  auto app = shell::App::New(std::move(options));
  if (!app) return 1;
  std::thread ui([&] {
    (void)(*app)->Run();
    (*app)->Stop();
  });
  const std::string url = url_future.get();
  std::smatch m;
  if (!std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?zentora_secret=([0-9a-f]+))"))) return 1;
  const int port = std::stoi(m[1]);
  Target client_target{port,
                       {{"Cookie", "zentora_secret=" + m[2].str()}, {"Origin", "http://127.0.0.1:" + m[1].str()}}};

  // Warm every path once.
  Measure(bare_target, 1, 50);
  Measure(client_target, 1, 50);
  Measure(library_target, 1, 5);

  std::printf("%-34s %10s %10s %12s %11s\n", "server (calls)", "p50_us", "p99_us", "calls/s", "p50/bare");
  const Stats bare_seq = Measure(bare_target, 1, calls);
  const Stats client_seq = Measure(client_target, 1, calls);
  const Stats library_seq = Measure(library_target, 1, std::min(calls, 100));
  Print("bare, sequential", bare_seq, bare_seq);
  Print("client, sequential", client_seq, bare_seq);
  Print("library defaults, sequential", library_seq, bare_seq);
  const Stats bare_par = Measure(bare_target, clients, calls_each);
  const Stats client_par = Measure(client_target, clients, calls_each);
  char name[64];
  std::snprintf(name, sizeof name, "bare, %d clients", clients);
  Print(name, bare_par, bare_par);
  std::snprintf(name, sizeof name, "client, %d clients", clients);
  Print(name, client_par, bare_par);
  std::printf("client p50 within 3x of bare: sequential %s, %d clients %s\n",
              client_seq.p50_us <= 3 * bare_seq.p50_us ? "yes" : "no", clients,
              client_par.p50_us <= 3 * bare_par.p50_us ? "yes" : "no");

  // The same calls while a neighbour holds idle connections open to the
  // client's port (it never sends a head).
  const std::vector<int> idle = HoldIdle(port, idle_count);
  std::snprintf(name, sizeof name, "client, sequential, %zu idle", idle.size());
  Print(name, Measure(client_target, 1, calls), bare_seq);
  std::snprintf(name, sizeof name, "client, %d clients, %zu idle", clients, idle.size());
  Print(name, Measure(client_target, clients, calls_each), bare_par);
  for (int fd : idle) ::close(fd);

  (*app)->Quit();
  ui.join();
  library.stop();
  library_thread.join();
  bare.Stop();
  return 0;
}
