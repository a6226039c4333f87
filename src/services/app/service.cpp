/*
 * Holds back a window close while transfers run and takes the user's answer. GuardWindowClose
 * raises the prompt; the answer arrives through Service, whose callbacks work on the same
 * QuitFlags. Agreeing closes nothing by itself: it leaves a permission that the next
 * GuardWindowClose call uses up.
 */
#include "services/app/service.h"

#include "binding/host.h"
#include "services/app/events.h"
#include "services/app/lifecycle.h"
#include "services/transfer/types.h"

namespace zentora::app {

Result<void> PermitQuitWithTransfers(QuitFlags& flags) {
  // Permission first: were the prompt flag cleared first, a close arriving in between would find
  // neither set and prompt again.
  flags.allowQuit.store(true);
  flags.quitPromptPending.store(false);
  return Ok();
}

Result<void> ClearQuitPrompt(QuitFlags& flags) {
  flags.quitPromptPending.store(false);
  return Ok();
}

Result<void> Service::AllowQuitWithTransfers() {
  if (!allow_quit_with_transfers_) return Fail(Error::Text("quit handler is not initialized"));
  return allow_quit_with_transfers_();
}

Result<void> Service::DismissQuitConfirmation() {
  if (!dismiss_quit_confirmation_) return Fail(Error::Text("quit confirmation handler is not initialized"));
  return dismiss_quit_confirmation_();
}

std::shared_ptr<Service> NewService(QuitFlags& flags) {
  QuitFlags* f = &flags;
  return std::make_shared<Service>([f] { return PermitQuitWithTransfers(*f); }, [f] { return ClearQuitPrompt(*f); });
}

bool HasInProgressTransfers(const TransferLists* engine) {
  if (!engine) return false;
  const struct {
    const TaskStatusLister* list;
    const char* warning;
  } kinds[] = {
      {&engine->downloads, "check download tasks before closing window failed"},
      {&engine->uploads, "check upload tasks before closing window failed"},
      {&engine->imports, "check import tasks before closing window failed"},
  };
  for (const auto& kind : kinds) {
    // A kind without a lister is passed over silently; only a failed read is logged.
    if (!*kind.list) continue;
    auto statuses = (*kind.list)();
    if (!statuses) {
      LogCloseCheckWarning(kind.warning, &statuses.error());
      continue;
    }
    for (const auto& status : *statuses) {
      // A status that parseStatus does not know counts as not active and does not hold the window
      // open.
      const auto parsed = transfer::parseStatus(status);
      if (parsed && transfer::isActive(*parsed)) return true;
    }
  }
  return false;
}

bool GuardWindowClose(shell::Host* host, QuitFlags& flags, const TransferLists* engine) {
  // The swap reads and clears in one step, so one permission covers one close, and no task list is
  // read for it.
  if (flags.allowQuit.exchange(false)) return false;
  if (!HasInProgressTransfers(engine)) return false;
  // Of several closes racing here, only the one that turns the flag from false to true emits; the
  // others are just cancelled.
  if (flags.quitPromptPending.exchange(true)) return true;
  shell::Emit(host, kEventQuitConfirmRequired, QuitConfirmEventPayload{"transfers"});
  return true;
}

}  // namespace zentora::app
