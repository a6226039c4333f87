/*
 * Checks how closing the window is held back while transfers are in progress. GuardWindowClose
 * looks at the two QuitFlags and at the statuses delivered by TransferLists, and returns true to
 * cancel the close; the first cancel also emits the event that asks for confirmation. The service
 * made by NewService writes the same flags when the user answers, so the flags must outlive it.
 * The tests cover the flag transitions, the statuses that count, and lists that cannot be read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/recording_host.h"
#include "services/app/service.h"

namespace zentora::app {
namespace {

using testing::ScopedHost;
using testing::ScopedLogger;

// Each callback captures its list by value, so the result does not depend on the arguments staying
// alive. A kind that is left out reads as an empty list, not as a failure.
TransferLists Lists(std::vector<std::string> downloads, std::vector<std::string> uploads = {},
                    std::vector<std::string> imports = {}) {
  return TransferLists{[downloads] { return Result<std::vector<std::string>>(downloads); },
                       [uploads] { return Result<std::vector<std::string>>(uploads); },
                       [imports] { return Result<std::vector<std::string>>(imports); }};
}

// One row gives the flags before a close, the expected answer, and the flags and event count after
// it.
struct FlagCase {
  const char* name;
  bool allow_before;
  bool pending_before;
  bool transfers_active;
  bool want_cancel;
  bool allow_after;
  bool pending_after;
  size_t want_events;
};

// googletest prints the parameter with this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const FlagCase& c) { return os << c.name; }

class WindowCloseTable : public ::testing::TestWithParam<FlagCase> {};

TEST_P(WindowCloseTable, FlagsAndEvent) {
  const FlagCase& c = GetParam();
  ScopedHost host;
  QuitFlags flags;
  flags.allowQuit = c.allow_before;
  flags.quitPromptPending = c.pending_before;
  // The two statuses stand for both sides of the check: "running" blocks a close and "paused" does
  // not.
  auto lists = Lists(c.transfers_active ? std::vector<std::string>{"running"} : std::vector<std::string>{"paused"});

  EXPECT_EQ(GuardWindowClose(host.get(), flags, &lists), c.want_cancel);
  EXPECT_EQ(flags.allowQuit.load(), c.allow_after);
  EXPECT_EQ(flags.quitPromptPending.load(), c.pending_after);
  auto events = host->events();
  ASSERT_EQ(events.size(), c.want_events);
  if (!events.empty()) {
    EXPECT_EQ(events[0].name, "app:quit-confirm-required");
    EXPECT_EQ(events[0].payload, R"({"reason":"transfers"})");
  }
}

// The rows fix the order of the checks. allowQuit wins even over running transfers and is cleared
// by that use, while quitPromptPending stays as it was. Without transfers the close goes through
// and leaves both flags alone. With transfers the close is cancelled and the prompt becomes
// pending, but the event is sent only if it was not pending already.
INSTANTIATE_TEST_SUITE_P(
    QuitFlags, WindowCloseTable,
    ::testing::Values(FlagCase{"permission_used_even_with_transfers", true, false, true, false, false, false, 0},
                      FlagCase{"permission_used_keeps_pending", true, true, true, false, false, true, 0},
                      FlagCase{"no_transfers_closes", false, false, false, false, false, false, 0},
                      FlagCase{"no_transfers_leaves_pending", false, true, false, false, false, true, 0},
                      FlagCase{"transfers_cancel_and_prompt", false, false, true, true, false, true, 1},
                      FlagCase{"transfers_prompt_open_no_second_event", false, true, true, true, false, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuitService, AnswersSetTheFlags) {
  QuitFlags flags;
  auto service = NewService(flags);
  flags.quitPromptPending = true;
  // Dismissing only closes the prompt; it gives no permission, so the next close is checked again.
  ASSERT_TRUE(service->DismissQuitConfirmation());
  EXPECT_FALSE(flags.quitPromptPending);
  EXPECT_FALSE(flags.allowQuit);

  flags.quitPromptPending = true;
  // Allowing also clears the pending flag, so a later close can prompt afresh.
  ASSERT_TRUE(service->AllowQuitWithTransfers());
  EXPECT_TRUE(flags.allowQuit);
  EXPECT_FALSE(flags.quitPromptPending);
}

TEST(QuitService, MissingCallbacksFailWithTheirTexts) {
  // Built without callbacks, the service must answer with an error for each call instead of trying
  // to invoke them.
  Service service(nullptr, nullptr);
  auto allow = service.AllowQuitWithTransfers();
  ASSERT_FALSE(allow);
  EXPECT_EQ(allow.error().Text(), "quit handler is not initialized");
  auto dismiss = service.DismissQuitConfirmation();
  ASSERT_FALSE(dismiss);
  EXPECT_EQ(dismiss.error().Text(), "quit confirmation handler is not initialized");
}

TEST(QuitService, ThreeClosesWhileRunningSendOneEventUntilDismissed) {
  ScopedHost host;
  QuitFlags flags;
  auto service = NewService(flags);
  auto lists = Lists({"completed", "running"});
  // The first close sets quitPromptPending and sends the event; the other two are cancelled
  // silently because the flag is still set.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(GuardWindowClose(host.get(), flags, &lists)) << "close " << i;
  EXPECT_EQ(host->events().size(), 1u);

  // Dismissing clears the flag, so the fourth close sends the second event.
  ASSERT_TRUE(service->DismissQuitConfirmation());
  EXPECT_TRUE(GuardWindowClose(host.get(), flags, &lists));
  EXPECT_EQ(host->events().size(), 2u);
}

TEST(QuitService, PermissionWaitsToBeUsedOnce) {
  ScopedHost host;
  QuitFlags flags;
  auto service = NewService(flags);
  auto lists = Lists({}, {"queued"});
  ASSERT_TRUE(service->AllowQuitWithTransfers());
  // The queued upload would block this close, but the permission lets it through and is cleared at
  // once, so the next close is cancelled.
  EXPECT_FALSE(GuardWindowClose(host.get(), flags, &lists));  // goes through
  EXPECT_TRUE(GuardWindowClose(host.get(), flags, &lists));   // the permission was used
}

TEST(QuitService, NoApplicationObjectCancelsWithoutEvent) {
  QuitFlags flags;
  auto lists = Lists({"running"});
  // The host is needed only for the event, so a null one does not change the decision.
  EXPECT_TRUE(GuardWindowClose(nullptr, flags, &lists));
  EXPECT_TRUE(flags.quitPromptPending);
}

struct TransfersCase {
  const char* name;
  std::vector<std::string> downloads, uploads, imports;
  bool want;
};

std::ostream& operator<<(std::ostream& os, const TransfersCase& c) { return os << c.name; }

class InProgressTable : public ::testing::TestWithParam<TransfersCase> {};

TEST_P(InProgressTable, Statuses) {
  const auto& c = GetParam();
  auto lists = Lists(c.downloads, c.uploads, c.imports);
  EXPECT_EQ(HasInProgressTransfers(&lists), c.want);
}

// Only "running", "queued" and "preparing" count as in progress, and one such entry in one kind is
// enough. The comparison is exact, so "Running" and " queued" do not count.
INSTANTIATE_TEST_SUITE_P(
    QuitFlags, InProgressTable,
    ::testing::Values(TransfersCase{"signed_out_empty_lists", {}, {}, {}, false},
                      TransfersCase{"only_paused_download", {"paused"}, {}, {}, false},
                      TransfersCase{"finished_states", {"completed", "failed", "canceled"}, {"paused"}, {}, false},
                      TransfersCase{"preparing_folder_import", {}, {}, {"preparing"}, true},
                      TransfersCase{"queued_upload", {}, {"queued"}, {}, true},
                      TransfersCase{"running_download", {"paused", "running"}, {}, {}, true},
                      TransfersCase{"status_must_match_exactly", {"Running", " queued"}, {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuitFlags, NoTransferEngineNeverBlocks) { EXPECT_FALSE(HasInProgressTransfers(nullptr)); }

TEST(QuitFlags, UnreadableKindCountsAsNoneAfterAWarning) {
  ScopedLogger log;
  TransferLists lists{[] { return Result<std::vector<std::string>>(Fail(Error::Text("database is locked"))); },
                      [] { return Result<std::vector<std::string>>(std::vector<std::string>{"paused"}); },
                      [] { return Result<std::vector<std::string>>(std::vector<std::string>{"running"}); }};
  // The running import is found although the downloads failed to load, so one failing kind must
  // not end the check early.
  EXPECT_TRUE(HasInProgressTransfers(&lists));
  auto entries = log->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logger::Level::kWarn);
  EXPECT_EQ(entries[0].message, "check download tasks before closing window failed");
  EXPECT_EQ(entries[0].fields["error"], "database is locked");
}

TEST(QuitFlags, AllKindsUnreadableLetsTheWindowClose) {
  ScopedLogger log;
  auto broken = [] { return Result<std::vector<std::string>>(Fail(Error::Text("closed"))); };
  TransferLists lists{broken, broken, broken};
  QuitFlags flags;
  // Each failed read counts as no transfers, so broken storage cannot keep the window from
  // closing. Each kind is still read and leaves its own warning, in the order download, upload,
  // import.
  EXPECT_FALSE(GuardWindowClose(nullptr, flags, &lists));
  auto entries = log->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].message, "check upload tasks before closing window failed");
  EXPECT_EQ(entries[2].message, "check import tasks before closing window failed");
}

}  // namespace
}  // namespace zentora::app
