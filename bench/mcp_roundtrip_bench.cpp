// Round trips of one tools/call of a trivial tool (setting_get_app_version)
// through the local tool server, over HTTP and through `quorrel
// --mcp-stdio`, beside the same loopback HTTP stack answering a fixed reply
// without MCP (the reference). Prints p50 and p99 of each and the ratios.
//
//   mcp_roundtrip_bench [calls]   (default 10000)
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "internal/mcp/config.h"
#include "internal/mcp/engine.h"
#include "internal/mcp/listener.h"
#include "services/setting/setting_service.h"
#include "testlib/temp_dir.h"
#include "tools/tools.h"

// POSIX leaves this declaration to the program. BridgeChild passes it on, so the child sees the
// ZENTORA_MCP_URL set just before the spawn.
extern char** environ;

using namespace zentora;
using Steady = std::chrono::steady_clock;

namespace {

// Untimed calls made ahead of each timed series, on the same connection.
constexpr int kWarmup = 200;

struct Stats {
  double p50_us = 0;
  double p99_us = 0;
};

// Takes its own copy because it sorts. Needs at least one sample.
Stats Summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  // With 10000 samples these are the sorted items 5000 and 9900; with 50 they are items 25 and 49.
  return Stats{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

std::string CallLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"setting_get_app_version","arguments":{}}})";
}

// POSTs over one kept-alive connection.
class Poster {
 public:
  // libcurl is given the addresses of body_ and session_, so a Poster must stay where it was
  // built; TimeClients holds its own through unique_ptr.
  Poster(std::string url, std::vector<std::string> headers) : url_(std::move(url)) {
    curl_ = curl_easy_init();
    for (const auto& h : headers) list_ = curl_slist_append(list_, h.c_str());
    list_ = curl_slist_append(list_, "Content-Type: application/json");
    list_ = curl_slist_append(list_, "Accept: application/json, text/event-stream");
    // A header name with no value removes the header, so libcurl does not announce a larger body
    // and wait for the server's go-ahead.
    list_ = curl_slist_append(list_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    // An empty proxy also overrides proxy settings from the environment, which could otherwise
    // reroute the loopback requests.
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list_);
    // libcurl calls this for each header line. The unary plus turns the lambda into a plain
    // function pointer, which a variadic call needs.
    curl_easy_setopt(
        curl_, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          std::string_view line(d, s * n);
          // The name and its colon are 15 characters. It is compared without regard to case, since
          // HTTP header names have none.
          if (line.size() > 16 && strncasecmp(line.data(), "Mcp-Session-Id:", 15) == 0) {
            auto* session = static_cast<std::string*>(u);
            *session = std::string(line.substr(15));
            // Trims both ends: " abc\r\n" becomes "abc\r\n" here and "abc" on the next line.
            session->erase(0, session->find_first_not_of(' '));
            session->erase(session->find_last_not_of("\r\n ") + 1);
          }
          return s * n;
        });
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &session_);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          // A body may arrive in several pieces, so they are appended; Post clears the string
          // before each request. Returning less than s * n would make libcurl abort the transfer.
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~Poster() {
    curl_slist_free_all(list_);
    curl_easy_cleanup(curl_);
  }
  void AddHeader(const std::string& h) {
    // libcurl keeps the pointer to this list rather than a copy, so the list must live as long as
    // requests are made and is freed only in the destructor.
    list_ = curl_slist_append(list_, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list_);
  }
  // The returned reference is to body_, which the next Post overwrites; copy it to keep it. Only
  // transport errors end the program: an HTTP error status still returns its body.
  const std::string& Post(const std::string& body) {
    body_.clear();
    // libcurl does not copy the body here; it need only last until curl_easy_perform returns.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    if (curl_easy_perform(curl_) != CURLE_OK) {
      std::fprintf(stderr, "request failed\n");
      std::exit(1);
    }
    return body_;
  }
  const std::string& session() const { return session_; }

 private:
  std::string url_;
  CURL* curl_ = nullptr;
  curl_slist* list_ = nullptr;
  std::string body_;
  std::string session_;
};

// Calls run one after another, each starting when the last has finished. `one` gets 0 to 199 in
// the warm-up and counts on from 200 in the timed part, so request ids do not repeat within a
// series. Whatever `one` does to build its request is timed too.
std::vector<double> Time(int calls, const std::function<void(int)>& one) {
  for (int i = 0; i < kWarmup; ++i) one(i);
  std::vector<double> us;
  us.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    auto t0 = Steady::now();
    one(kWarmup + i);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  return us;
}

// The bridge as an agent runs it: lines in, lines out.
class BridgeChild {
 public:
  explicit BridgeChild(const std::string& url) {
    // `in` becomes the child's standard input and `out` its standard output; this process keeps
    // the opposite ends.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // If the child kept a copy of in[1], it would hold its own input open and never see it end,
    // and the destructor would wait forever.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    ::setenv("ZENTORA_MCP_URL", url.c_str(), 1);
    char* argv[] = {const_cast<char*>(QUORREL_BINARY), const_cast<char*>("--mcp-stdio"), nullptr};
    if (posix_spawn(&pid_, QUORREL_BINARY, &actions, nullptr, argv, environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // The input is closed first because the wait counts on the bridge ending when its input does.
  // Its output stays open until then, so it can still write while it finishes.
  ~BridgeChild() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }
  // The newline ends the message, so `line` must not contain one.
  void Send(const std::string& line) {
    std::string data = line + "\n";
    if (::write(to_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::exit(1);
  }
  // Looks in the buffer before reading, so a line that has already arrived is returned without
  // blocking. Bytes after the newline stay for the next call: "ab\ncd" returns "ab" and keeps
  // "cd". End of file or a read error ends the benchmark.
  std::string ReadLine() {
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) std::exit(1);
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

// `clients` threads at once, each with its own connection (and, for the tool
// server, its own session), each timing `calls` requests after the warm-up;
// the latencies of all of them together.
struct ManyClients {
  Stats latency;
  double per_second = 0;  // requests answered a second, all clients together
};

ManyClients TimeClients(int clients, int calls, const std::function<std::unique_ptr<Poster>()>& connect,
                        const std::function<std::string(int)>& line) {
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::vector<double>> each(clients);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int c = 0; c < clients; ++c) {
    // `c` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, c] {
      auto poster = connect();
      // A start gate: every client connects first, then spins until all are ready, so connection
      // setup stays out of the timings and the load begins together.
      ready.fetch_add(1);
      while (ready.load() < clients) std::this_thread::yield();
      each[c] = Time(calls, [&](int i) { poster->Post(line(i)); });
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  double busiest_us = 0;
  for (auto& e : each) {
    all.insert(all.end(), e.begin(), e.end());
    double sum = 0;
    for (double us : e) sum += us;
    // A client's calls run back to back, so the sum of its latencies is about its timed running
    // time. The longest one stands for the whole run.
    busiest_us = std::max(busiest_us, sum);
  }
  // Counted before the vector is moved away below. With 32 clients of 312 calls the total is 9984;
  // if the busiest took 2 s, that is 4992 requests a second.
  const double total = static_cast<double>(all.size());
  return ManyClients{Summarize(std::move(all)), total / (busiest_us / 1e6)};
}

// Ratio and difference compare medians only: 150 us beside a reference of 100 us prints 1.50x and
// 50.0 us added. A reference printed against itself shows 1.00x and 0.0.
void Print(const char* name, const Stats& s, const Stats& ref) {
  std::printf("%-34s p50 %8.1f us  p99 %8.1f us   p50 ratio %5.2fx  p50 added %7.1f us\n", name, s.p50_us, s.p99_us,
              s.p50_us / ref.p50_us, s.p50_us - ref.p50_us);
}

void PrintMany(const char* name, const ManyClients& m, const ManyClients& ref) {
  Print(name, m.latency, ref.latency);
  // Here a higher ratio is better, the opposite of the latency ratio above it. The empty name
  // keeps the columns aligned.
  std::printf("%-34s %8.0f requests/s (%.2fx the reference)\n", "", m.per_second, m.per_second / ref.per_second);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  // Must come before any other libcurl use, and so before TimeClients starts its threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Declared before the database, store and engine, so it is destroyed after them and their folder
  // outlasts them.
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("ZENTORA_MCP_PORT", "0", 1);

  auto ctx = Context::Background();
  auto database = db::OpenAt(ctx, dir / "data.db").value();
  std::shared_ptr<appconfig::Store> store(appconfig::Store::New(ctx, db::Queries(*database)).value().release());
  mcp::Deps deps;
  deps.Setting = std::shared_ptr<setting::SettingService>(setting::SettingService::New("zentora", store).value());
  auto engine = mcp::NewEngine(deps, nullptr, store);
  if (!engine->Start()) return 1;
  const std::string url = engine->GetStatus().url;
  const std::string base = url.substr(0, url.find('?'));
  const std::string token = url.substr(url.find("?token=") + 7);

  // The reference: the same loopback server settings, a fixed reply of the
  // same shape, no MCP.
  const std::string fixed =
      "event: message\ndata: "
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"version\":\"3.1.2\"}"}]}})"
      "\n\n";
  auto bare_server = std::make_unique<httplib::Server>();
  // The pattern matches every path. The handler refers to `fixed` without copying it, so that
  // string must outlive the server.
  bare_server->Post(
      ".*", [&](const httplib::Request&, httplib::Response& res) { res.set_content(fixed, "text/event-stream"); });
  // Port 0 lets the system choose a free port, which is read back through port().
  auto bare = mcp::StartLoopbackServer(std::move(bare_server), "127.0.0.1", 0, nullptr).value();
  Poster bare_client("http://127.0.0.1:" + std::to_string(bare->port()) + "/", {});
  auto ref = Summarize(Time(calls, [&](int i) { bare_client.Post(CallLine(i)); }));

  Poster http({base}, {"Authorization: Bearer " + token});
  http.Post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  // The session id is known only from the reply to initialize, so the header is added after that
  // request and goes out with every later one.
  http.AddHeader("Mcp-Session-Id: " + http.session());
  http.Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Post does not look at the HTTP status, so this checks once that the tool really answers;
  // otherwise the loop below could be timing error replies.
  if (http.Post(CallLine(1)).find("3.1.2") == std::string::npos) return 1;
  auto over_http = Summarize(Time(calls, [&](int i) { http.Post(CallLine(i)); }));

  // tools/list: the tool server beside the bare server answering the same
  // bytes as a fixed reply.
  const std::string listLine = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // A copy, not a reference: the later posts on this client overwrite its body, while the bare
  // server goes on serving these bytes.
  const std::string listing = http.Post(listLine);
  if (listing.find("setting_get_app_version") == std::string::npos) return 1;
  auto bare_list_server = std::make_unique<httplib::Server>();
  bare_list_server->Post(
      ".*", [&](const httplib::Request&, httplib::Response& res) { res.set_content(listing, "text/event-stream"); });
  auto bare_list = mcp::StartLoopbackServer(std::move(bare_list_server), "127.0.0.1", 0, nullptr).value();
  Poster bare_list_client("http://127.0.0.1:" + std::to_string(bare_list->port()) + "/", {});
  auto list_ref = Summarize(Time(calls, [&](int) { bare_list_client.Post(listLine); }));
  auto list_http = Summarize(Time(calls, [&](int) { http.Post(listLine); }));

  // Many agents at once: each client its own connection and session.
  const int clients = 32;
  // The default 10000 calls give 312 for each client; 800 would give 25, which is raised to 50 so
  // the percentiles have some samples.
  const int per_client = std::max(50, calls / clients);
  // Runs on each client's own thread and repeats the handshake, so no two clients share a
  // connection or a session id.
  auto session = [&] {
    auto p = std::make_unique<Poster>(base, std::vector<std::string>{"Authorization: Bearer " + token});
    p->Post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    p->AddHeader("Mcp-Session-Id: " + p->session());
    p->Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return p;
  };
  auto bare_at = [](uint16_t port) {
    // The inner lambda copies the port because it is called after bare_at has returned.
    return [port] {
      return std::make_unique<Poster>("http://127.0.0.1:" + std::to_string(port) + "/", std::vector<std::string>{});
    };
  };
  auto many_ref = TimeClients(clients, per_client, bare_at(bare->port()), CallLine);
  auto many_http = TimeClients(clients, per_client, session, CallLine);
  auto many_list_ref = TimeClients(clients, per_client, bare_at(bare_list->port()), [&](int) { return listLine; });
  auto many_list_http = TimeClients(clients, per_client, session, [&](int) { return listLine; });

  // The bridge gets the whole URL with its token, where the HTTP clients send the token in a
  // header.
  BridgeChild bridge(url);
  bridge.Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  // Takes the reply to initialize out of the pipe. The notification that follows has no id and
  // gets no reply, so reading after it would block.
  bridge.ReadLine();
  bridge.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // One line is read for each line sent, so every timing covers its own reply. It spans both
  // pipes, the bridge and the tool server behind it.
  auto over_bridge = Summarize(Time(calls, [&](int i) {
    bridge.Send(CallLine(i));
    bridge.ReadLine();
  }));

  std::printf("tools/call round trips, %d calls each after %d warm-up calls\n", calls, kWarmup);
  Print("bare loopback HTTP (reference)", ref, ref);
  Print("tool server over HTTP", over_http, ref);
  Print("tool server through --mcp-stdio", over_bridge, ref);
  std::printf("tools/list round trips (%zu bytes), one client\n", listing.size());
  // The list figures have their own reference, because the size of the reply is part of their
  // cost.
  Print("bare loopback HTTP, same bytes", list_ref, list_ref);
  Print("tool server over HTTP", list_http, list_ref);
  std::printf("%d clients at once, %d calls each after %d warm-up calls\n", clients, per_client, kWarmup);
  PrintMany("tools/call, bare loopback HTTP", many_ref, many_ref);
  PrintMany("tools/call, tool server over HTTP", many_http, many_ref);
  PrintMany("tools/list, bare loopback HTTP", many_list_ref, many_list_ref);
  PrintMany("tools/list, tool server over HTTP", many_list_http, many_list_ref);
  (void)bare_list->Stop(Context::Background());
  (void)bare->Stop(Context::Background());
  (void)engine->Stop(Context::Background());
  // The bridge is still running at this point; its destructor closes its input and waits for it on
  // the way out.
  return 0;
}
