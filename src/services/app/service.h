// The quit confirmation: the two quit flags, the bound service that answers
// the front end's quit dialog, and the main window's closing guard.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "binding/bind.h"

namespace zentora::shell {
class Host;
}

namespace zentora::app {

// Made once at start, both false; changed only by swaps and stores, so a
// close and an answer may race without a lock.
struct QuitFlags {
  // A one-time permission to close the window although transfers are active.
  std::atomic<bool> allowQuit{false};
  // "app:quit-confirm-required" was sent and is not answered yet.
  std::atomic<bool> quitPromptPending{false};
};

// allowQuit true, then quitPromptPending false.
Result<void> PermitQuitWithTransfers(QuitFlags& flags);
// quitPromptPending false.
Result<void> ClearQuitPrompt(QuitFlags& flags);

// The quit-confirmation service bound to the front end.
class Service {
 public:
  using Callback = std::function<Result<void>()>;

  Service(Callback allow_quit_with_transfers, Callback dismiss_quit_confirmation)
      : allow_quit_with_transfers_(std::move(allow_quit_with_transfers)),
        dismiss_quit_confirmation_(std::move(dismiss_quit_confirmation)) {}

  // Runs the allow callback; "quit handler is not initialized" without one.
  Result<void> AllowQuitWithTransfers();
  // Runs the dismiss callback; "quit confirmation handler is not initialized"
  // without one.
  Result<void> DismissQuitConfirmation();

  ZBIND_SERVICE("app", Service, ZBIND(Service, AllowQuitWithTransfers), ZBIND(Service, DismissQuitConfirmation))

 private:
  Callback allow_quit_with_transfers_;
  Callback dismiss_quit_confirmation_;
};

// The service over the process's quit flags, which must outlive it.
std::shared_ptr<Service> NewService(QuitFlags& flags);

// The statuses of the signed-in user's top-level tasks of one kind (the
// transfer engine's list operation, bounded by its own deadline).
using TaskStatusLister = std::function<Result<std::vector<std::string>>()>;

// What the closing guard reads of the transfer engine.
struct TransferLists {
  TaskStatusLister downloads;
  TaskStatusLister uploads;
  TaskStatusLister imports;
};

// Whether any top-level download, upload or import is "queued", "preparing"
// or "running". No engine: false. A kind that cannot be read counts as none,
// after a "warn" entry "check <kind> tasks before closing window failed".
bool HasInProgressTransfers(const TransferLists* engine);

// The main window's closing hook; true cancels the close. Consumes a quit
// permission, lets the close through without active transfers, else cancels
// it and, unless a prompt is already open, emits "app:quit-confirm-required"
// {"reason":"transfers"} through `host` when there is one.
bool GuardWindowClose(shell::Host* host, QuitFlags& flags, const TransferLists* engine);

}  // namespace zentora::app
