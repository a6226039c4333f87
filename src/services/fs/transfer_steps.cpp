/*
 * Holds the checks and small conversions that both transfer directions run around their requests.
 * resolveTransferTarget works from the cheap checks to the costly one: line and scope are settled
 * first, because mapping the remote path needs the scope and takes the context. StepFailure sits
 * on top of IsCancelled, so a step that broke because the caller cancelled comes back as the
 * cancellation instead of its own error.
 */
#include "services/fs/transfer_steps.h"

#include <charconv>

#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "services/fs/names.h"
#include "services/fs/stream.h"

namespace zentora::fs::transfer_steps {

bool IsCancelled(const Context& ctx) { return ctx.Done() && ctx.Err().error().Is(ErrorKind::kCancelled); }

Error StepFailure(const Context& ctx, const Error& e) { return IsCancelled(ctx) ? Error::Cancelled() : e; }

std::optional<int64_t> ParseWhole(std::string_view s) {
  s = strings::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12a" stops at the "a" and is refused, and a number too big
  // for int64_t is refused through ec.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

int64_t Speed(int64_t bytes, SteadyClock::duration elapsed) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0 || bytes <= 0) return 0;
  // Going through long double keeps bytes times 1e9 from overflowing int64_t, which would happen
  // from about 9.2 GB. 4194304 bytes in 500 ms give 8388608.
  return static_cast<int64_t>(static_cast<long double>(bytes) * 1e9L / static_cast<long double>(ns));
}

void Report(ProgressReporter* reporter, int64_t bytes, int64_t speed) {
  if (reporter) reporter->Report(bytes, speed);
}

std::string TrimmedLine(std::string_view line) { return std::string(strings::TrimRight(line, "/")); }

std::string LastElement(std::string_view path) {
  // A path that ends in "/" gives an empty name.
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Error Stalled() { return Error::DeadlineExceeded().Wrap("no bytes moved within the stall limit"); }

Result<TransferTarget> resolveTransferTarget(const Context& ctx, FsService& svc, int64_t domain, std::string_view line,
                                             std::string_view remotePath, std::string_view localPath,
                                             std::string_view scopeType, int64_t teamID) {
  TransferTarget t;
  t.line = TRY(checkRegionAndLine(domain, line));
  t.scope = TRY(normalizeScopeSelection(scopeType, teamID));
  auto remote_in = strings::BlankAsEmpty(remotePath);
  if (remote_in.empty()) return Fail(codedError(apperr::kInvalidInput, kMsgEmptyPath));
  auto remote = svc.resolveRemotePath(ctx, remote_in, t.scope.type, t.scope.id);
  if (!remote) return Fail(StepFailure(ctx, remote.error()));
  t.remote = std::move(*remote);
  auto local = strings::BlankAsEmpty(localPath);
  if (local.empty()) return Fail(codedError(apperr::kInvalidInput, "本地路径不能为空"));
  t.local = std::filesystem::path{std::string(local)};
  return t;
}

}  // namespace zentora::fs::transfer_steps
