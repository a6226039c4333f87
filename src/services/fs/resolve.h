// Name lookups that honour the caller's context: the blocking system lookup
// runs on a thread of its own, and the caller stops waiting for it when its
// context is cancelled or its deadline passes. A lookup the caller gave up
// on finishes in the background; its thread belongs to the resolver's
// ThreadGroup and is joined by the next lookup or, at the latest, when the
// resolver goes. An address written as numbers
// is read at once, on the caller's thread.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_group.h"

namespace zentora::fs {

// One address of a name, ready for socket() and connect().
struct ResolvedAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t length = 0;
};

// A blocking lookup of a host and port (TCP).
using NameLookup =
    std::function<Result<std::vector<ResolvedAddress>>(const std::string& host, const std::string& port)>;

// The system's lookup (getaddrinfo).
Result<std::vector<ResolvedAddress>> systemNameLookup(const std::string& host, const std::string& port);

class NameResolver {
 public:
  // `lookup` null: the system's lookup.
  explicit NameResolver(NameLookup lookup);
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // The addresses of host:port, or the lookup's failure; the context's
  // error (cancelled or deadline) as soon as it ends first. Thread-safe.
  Result<std::vector<ResolvedAddress>> Resolve(const Context& ctx, const std::string& host, const std::string& port);

 private:
  struct State;

  const bool system_;  // the system's lookup, not one given by the caller
  NameLookup lookup_;
  ThreadGroup jobs_;  // last: joined before the members above go
};

}  // namespace zentora::fs
