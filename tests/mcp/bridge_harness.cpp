/*
 * Runs the stdio bridge inside the test process over three pipes, with one thread feeding its
 * input and two draining its output and error, so a transfer larger than a pipe's buffer does not
 * block it.
 */
#include "bridge_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string_view>
#include <thread>

#include "internal/mcp/bridge.h"

namespace zentora::mcp {
namespace {

std::string Drain(int fd) {
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

}  // namespace

BridgeRun RunBridge(const std::string& input) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  BridgeRun run;
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(in[1]);
  });
  std::thread out_reader([&] { run.out = Drain(out[0]); });
  std::thread err_reader([&] { run.err = Drain(err[0]); });
  // The bridge runs on this thread. Once it returns, the write ends are closed below; that end of
  // file is what lets both readers finish and be joined.
  run.result = RunStdioBridge(Context::Background(), in[0], out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  feeder.join();
  out_reader.join();
  err_reader.join();
  ::close(in[0]);
  ::close(out[0]);
  ::close(err[0]);
  return run;
}

}  // namespace zentora::mcp
