/*
 * Turns a host and port into socket addresses without holding the caller past the end of its
 * context. Resolve first tries to read the address as numbers, then starts a thread for the real
 * lookup and sleeps until either that thread or the context's callback sets a flag in a shared
 * State. The State is reference-counted, so a lookup that ends after the caller has left still
 * writes to live memory.
 */
#include "services/fs/resolve.h"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace zentora::fs {

struct NameResolver::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool woken = false;  // the caller's context ended
  std::optional<Result<std::vector<ResolvedAddress>>> result;
};

namespace {

// getaddrinfo for TCP with `flags`.
Result<std::vector<ResolvedAddress>> Lookup(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(Error::Text(::gai_strerror(rc)));
  }
  std::vector<ResolvedAddress> out;
  for (auto* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

Result<std::vector<ResolvedAddress>> systemNameLookup(const std::string& host, const std::string& port) {
  return Lookup(host, port, 0);
}

// system_ is declared before lookup_, so `lookup` is tested before it is moved from.
NameResolver::NameResolver(NameLookup lookup)
    : system_(!lookup), lookup_(lookup ? std::move(lookup) : NameLookup(&systemNameLookup)) {}

// Waits for abandoned lookups too, so it can block as long as they do.
NameResolver::~NameResolver() { jobs_.JoinAll(); }

Result<std::vector<ResolvedAddress>> NameResolver::Resolve(const Context& ctx, const std::string& host,
                                                           const std::string& port) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  // An address written as numbers needs no lookup and never blocks: it is
  // read here, without a thread.
  if (system_) {
    if (auto numeric = Lookup(host, port, AI_NUMERICHOST | AI_NUMERICSERV)) return numeric;
  }
  auto state = std::make_shared<State>();
  TRY(jobs_.Spawn([lookup = lookup_, state, host, port] {
    // Runs before the lock is taken, so the context's callback can still wake the caller.
    auto r = lookup(host, port);
    std::lock_guard lock(state->mu);
    state->result = std::move(r);
    state->done = true;
    state->cv.notify_all();
  }));
  auto wake = ctx.OnDone([state] {
    std::lock_guard lock(state->mu);
    state->woken = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done || state->woken; });
  // A finished lookup wins even if the context ended at the same moment.
  if (state->done) return std::move(*state->result);
  return Fail(ctx.Err().error());
}

}  // namespace zentora::fs
