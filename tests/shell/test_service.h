// A bound service for the shell's tests: answers, coded failures, a call that
// waits until it is cancelled, and one that throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "binding/bind.h"

namespace zentora::testing {

struct EchoRecord {
  std::string text;
  int64_t n = 0;
  std::vector<std::string> tags;
  ZJSON_FIELDS(EchoRecord, text, n, tags)
};

class TestService {
 public:
  EchoRecord Echo(EchoRecord in) {
    in.n += 1;
    return in;
  }
  int64_t Add(int64_t a, int64_t b) { return a + b; }
  void Touch() { ++touched; }
  Result<void> Refuse(std::string message) { return Fail(Error::Coded(1001, std::move(message))); }
  Result<std::map<std::string, int64_t>> Counts() { return std::map<std::string, int64_t>{{"b", 2}, {"a", 1}}; }

  // Waits until the call is cancelled (its failure then) or `ms` pass.
  Result<std::string> Wait(const Context& ctx, int64_t ms) {
    {
      std::lock_guard lock(mu);
      ++waiting;
    }
    cv.notify_all();
    bool done = ctx.WaitFor(std::chrono::milliseconds(ms));
    {
      std::lock_guard lock(mu);
      --waiting;
    }
    if (done) {
      auto err = ctx.Err();
      return Fail(err.error());
    }
    return std::string("waited");
  }

  std::string Boom() { throw std::runtime_error("boom"); }

  // Blocks until `n` Wait calls run at once, or the time-out passes.
  bool AwaitWaiting(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return waiting >= n; });
  }

  std::atomic<int> touched{0};
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;

  ZBIND_SERVICE("test", TestService, ZBIND(TestService, Echo), ZBIND(TestService, Add), ZBIND(TestService, Touch),
                ZBIND(TestService, Refuse), ZBIND(TestService, Counts), ZBIND(TestService, Wait),
                ZBIND(TestService, Boom))
};

inline uint32_t TestMethodID(std::string_view method) { return shell::MethodID("test", "TestService", method); }

}  // namespace zentora::testing
