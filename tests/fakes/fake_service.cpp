/*
 * Serves scripted HTTP replies on a loopback port and journals what was asked. Serve() is the path
 * of each request: it records it, picks one fault and one route under the mutex, then unlocked
 * waits if held, runs the handler, applies the fault and writes the body. One condition variable
 * signals new journal entries, releases and stopping, so each waiter checks its own condition. Set
 * up routes and faults before or during serving; both are read afresh per request.
 */
#include "fakes/fake_service.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "shell/http_server.h"

namespace zentora::fakes {
namespace {

// Runs every accepted connection on a thread of its own (held replies must
// not starve the others) and counts the connections.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::atomic<size_t>& accepted) : accepted_(accepted) {}

  void enqueue(std::function<void()> fn) override {
    ++accepted_;
    std::lock_guard lock(mu_);
    // Joins threads that have finished, so the list doesn't grow with each past connection. The
    // flag is set as a thread's last act, which keeps these joins short.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
  }

  // Takes the list out under the lock and joins without it. The joins wait for running
  // connections, so held requests must be woken before this is called.
  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::atomic<size_t>& accepted_;
  std::mutex mu_;
  std::list<Worker> workers_;
};

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  for (auto& part : strings::Split(strings::Trim(path, "/"), "/")) out.push_back(part);
  return out;
}

// "/sync_task/{action}" matches "/sync_task/retry" and gives action = "retry". Segment counts must
// be equal, and slashes at either end don't matter. `params` is written only on a full segment
// match, so a failed try leaves no partial values; "*" matches without touching it.
bool MatchPattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>* params) {
  if (pattern == "*") return true;
  auto p = SplitPath(pattern);
  auto s = SplitPath(path);
  if (p.size() != s.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].size() > 2 && p[i].front() == '{' && p[i].back() == '}') {
      if (s[i].empty()) return false;
      found[p[i].substr(1, p[i].size() - 2)] = s[i];
    } else if (p[i] != s[i]) {
      return false;
    }
  }
  if (params) *params = std::move(found);
  return true;
}

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
};

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Names compare without regard to case, and the first of several equal headers wins.
    if (strings::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

Result<json::Value> RecordedRequest::JSON() const { return json::Parse(body); }

Reply Reply::Json(const json::Value& value, int status) {
  Reply r;
  r.status = status;
  r.body = json::Dump(value);
  return r;
}

Reply Reply::Text(std::string body, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::Envelope(int64_t code, std::string msg, const json::Value& members) {
  // The ordered type keeps "code" and "msg" in front of the members.
  json::OrderedValue v = json::OrderedValue::object();
  v["code"] = code;
  v["msg"] = std::move(msg);
  if (members.is_object()) {
    // The two JSON types order their members differently, so each value is carried over as text. A
    // member called "code" or "msg" would replace the one set above.
    for (const auto& [k, m] : members.items()) v[k] = json::OrderedValue::parse(json::Dump(m));
  }
  Reply r;
  r.body = json::Dump(v);
  return r;
}

Reply Reply::Ok(const json::Value& data) {
  json::Value members = json::Value::object();
  // Null leaves "data" out altogether, while an empty object is still sent.
  if (!data.is_null()) members["data"] = data;
  return Envelope(0, "success", members);
}

struct FakeService::Impl {
  std::string prefix;
  httplib::Server server;
  // Declared after the server it uses, so it is destroyed first.
  std::unique_ptr<shell::ServerThread> serving;  // over `server`
  std::atomic<size_t> accepted{0};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  // A counter and not a flag: a release frees the requests that arrived before it, and later ones
  // wait for the next.
  uint64_t release_generation = 0;
  std::vector<Route> routes;
  std::vector<Fault> faults;
  std::vector<RecordedRequest> journal;
  std::vector<std::shared_ptr<FakeService>> mounts;

  RecordedRequest Record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.raw_query = req.target.substr(q + 1);
    r.path = req.path;
    // With prefix "/api", "/api/x" becomes "/x" and "/api" becomes "/", while "/apix" is left
    // alone. Routes, faults and the journal all use this shortened path.
    if (!prefix.empty() && (r.path == prefix || r.path.starts_with(prefix + "/"))) {
      r.path = r.path.substr(prefix.size());
      if (r.path.empty()) r.path = "/";
    }
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    r.remote_port = req.remote_port;
    return r;
  }

  bool UnderPrefix(const httplib::Request& req) const {
    return prefix.empty() || req.path == prefix || req.path.starts_with(prefix + "/");
  }

  // Waits until Release() is called after the request arrived (`gen`), or
  // Stop(); true when the service is stopping.
  bool WaitForRelease(uint64_t gen) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || release_generation != gen; });
    return stopping;
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    if (!UnderPrefix(req)) {
      std::shared_ptr<FakeService> sibling;
      {
        std::lock_guard lock(mu);
        for (const auto& m : mounts) {
          // Doesn't stop at the first match, so the sibling mounted last wins. It then handles and
          // journals the request itself; nothing is recorded here.
          if (m->impl_->UnderPrefix(req)) sibling = m;
        }
      }
      if (sibling) return sibling->impl_->Serve(req, res);
    }
    RecordedRequest r = Record(req);
    std::optional<Fault> fault;
    Handler handler;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu);
      // Read under the same lock that journals the request. A test that sees the request in the
      // journal and then calls Release() is therefore sure to free it.
      gen = release_generation;
      journal.push_back(r);
      cv.notify_all();
      // The newest matching fault applies, and only that one. A count of 0 is used up, and a
      // negative count never runs out.
      for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
        if (it->times == 0) continue;
        if (!it->method.empty() && it->method != r.method) continue;
        if (!MatchPattern(it->path, r.path, nullptr)) continue;
        if (it->times > 0) --it->times;
        // Copied, as the list may be cleared while this request is still being served.
        fault = *it;
        break;
      }
      if (UnderPrefix(req)) {
        // Searched from the newest, so a later route overrides an earlier one whose pattern also
        // matches.
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
          if (it->method == r.method && MatchPattern(it->pattern, r.path, &r.params)) {
            handler = it->handler;
            break;
          }
        }
      }
    }

    // The hold comes before the handler, so the handler's effects wait for the release too.
    // Stopping answers 503 without running it.
    if (fault && fault->hold && WaitForRelease(gen)) {
      res.status = 503;
      return;
    }

    // Runs without the mutex, so a handler may call back into the service. It runs even when a
    // fault then replaces its answer, so its side effects still happen.
    Reply reply = handler ? handler(r) : Reply::Text("404 page not found", 404);
    if (fault) {
      // The envelope is applied first and sets 200; the fault's own status, body and content type
      // can then override parts of it.
      if (fault->code) {
        reply.body = Reply::Envelope(*fault->code, fault->msg).body;
        reply.content_type = "application/json";
        reply.status = 200;
      }
      if (fault->status) reply.status = *fault->status;
      if (fault->body) reply.body = *fault->body;
      if (fault->content_type) reply.content_type = *fault->content_type;
    }

    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    bool misbehave = fault && (fault->stall_body || fault->cut || fault->slow.count() > 0);
    if (!misbehave) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // Shared, because the provider below runs after this function has returned.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    auto f = *fault;
    // The full size is announced even when the body is to be cut, so the client is left waiting
    // for bytes that don't come.
    res.set_content_provider(body->size(), reply.content_type,
                             [this, body, f, gen](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t half = body->size() / 2;
                               size_t end = offset + length;
                               while (offset < end) {
                                 if ((f.stall_body || f.cut) && offset == half) {
                                   if (f.cut) return false;
                                   if (WaitForRelease(gen)) return false;
                                 }
                                 size_t piece = std::min<size_t>(end - offset, 16);
                                 // Makes a piece end exactly at the middle, where the test above
                                 // looks. A body of 50 bytes goes out as 16 and 9, reaching 25,
                                 // and there it is cut or stalls.
                                 if ((f.stall_body || f.cut) && offset < half) piece = std::min(piece, half - offset);
                                 if (f.slow.count() > 0) {
                                   std::unique_lock lock(mu);
                                   // Waits before each piece, the first included. Only stopping
                                   // ends the pause early; a release or a new request doesn't.
                                   if (cv.wait_for(lock, f.slow, [&] { return stopping; })) return false;
                                 }
                                 if (!sink.write(body->data() + offset, piece)) return false;
                                 offset += piece;
                               }
                               return true;
                             });
  }
};

FakeService::FakeService(std::string prefix) : impl_(std::make_unique<Impl>()) {
  // The trailing slash goes, since the path checks add their own: "/api/" is kept as "/api".
  impl_->prefix = std::string(strings::TrimRight(prefix, "/"));
  auto& svr = impl_->server;
  // The server takes ownership of the queue returned here.
  svr.new_task_queue = [this] { return new ThreadPerConnection(impl_->accepted); };
  impl_->serving = std::make_unique<shell::ServerThread>(svr);
  svr.set_keep_alive_timeout(60);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { impl_->Serve(req, res); };
  svr.Get(".*", serve);
  svr.Post(".*", serve);
  svr.Put(".*", serve);
  svr.Patch(".*", serve);
  svr.Delete(".*", serve);
  svr.Options(".*", serve);
}

FakeService::~FakeService() { Stop(); }

Result<void> FakeService::Start() {
  // Port 0 lets the system pick a free one. It is bound only while none is set.
  if (impl_->serving->port() == 0) {
    auto port = impl_->serving->Bind("127.0.0.1", 0);
    if (!port) return Fail(port.error().Wrap("fake service"));
  }
  return impl_->serving->Start();
}

void FakeService::Stop() {
  std::vector<std::shared_ptr<FakeService>> mounts;
  {
    std::lock_guard lock(impl_->mu);
    // Set and signalled before the server is stopped, as its shutdown joins threads that may be
    // waiting in a hold.
    impl_->stopping = true;
    mounts = impl_->mounts;
  }
  impl_->cv.notify_all();
  // Requests passed to a sibling wait on the sibling's own condition variable but run on this
  // server's threads, so they must be woken as well.
  for (const auto& m : mounts) {
    {
      std::lock_guard lock(m->impl_->mu);
      m->impl_->stopping = true;
    }
    m->impl_->cv.notify_all();
  }
  impl_->serving->Stop();
}

int FakeService::port() const { return impl_->serving->port(); }

std::string FakeService::URL() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string FakeService::BaseURL() const { return URL() + impl_->prefix; }

void FakeService::Handle(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mu);
  auto& routes = impl_->routes;
  // Registering the same method and pattern again replaces the handler, and the route becomes the
  // newest.
  std::erase_if(routes, [&](const Route& r) { return r.method == method && r.pattern == pattern; });
  routes.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
}

void FakeService::Mount(std::shared_ptr<FakeService> sibling) {
  if (!sibling) return;
  std::lock_guard lock(impl_->mu);
  // The sibling needs no Start() for this, since requests reach it through this server.
  impl_->mounts.push_back(std::move(sibling));
}

void FakeService::SetFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void FakeService::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void FakeService::Release() {
  {
    std::lock_guard lock(impl_->mu);
    // Changed under the mutex so that a waiter can't miss it between its check and its sleep. Hold
    // faults stay in force and catch later requests.
    ++impl_->release_generation;
  }
  impl_->cv.notify_all();
}

std::vector<RecordedRequest> FakeService::Journal() const {
  std::lock_guard lock(impl_->mu);
  return impl_->journal;
}

std::vector<RecordedRequest> FakeService::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->journal) {
    // The path is compared exactly, without prefix or query string.
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeService::ClearJournal() {
  std::lock_guard lock(impl_->mu);
  impl_->journal.clear();
}

bool FakeService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts what the journal holds now, so clearing it starts the count again.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->journal.size() >= n; });
}

// Counts connections, not requests; a kept-alive connection can carry several.
size_t FakeService::ConnectionsAccepted() const { return impl_->accepted.load(); }

}  // namespace zentora::fakes
