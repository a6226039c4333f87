// The update tools and the log export. The version an update check reports
// is the build's own, as the update service knows it.
#include "services/logging/log_service.h"
#include "services/update/service.h"
#include "tools/tools.h"

namespace zentora::mcp {

namespace {

// Wraps the path so that log_export replies with an object holding a "path" field and not with a
// bare string.
struct ExportedLogs {
  std::string path;
  ZJSON_FIELDS(ExportedLogs, path)
};

}  // namespace

void RegisterUpdateTools(Registry& registry, const Handles& deps) {
  Declare(registry, "update_check",
          ObjectSchema({{"includeIgnored", PropBool("是否忽略已忽略的版本，默认 false")}}, {}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            // The service is looked up on each call, so a build or session without it still lists
            // the tool and answers with the kNoUpdate error.
            auto* update = TRY(Need(deps->Update, kNoUpdate));
            // Only a JSON true selects the manual check.
            bool manual = BoolArg(args, "includeIgnored");
            // Both checks give the same result type, so one TRY and one reply serve either choice.
            return Reply::Of(TRY(manual ? update->CheckForUpdatesManual(ctx) : update->CheckForUpdates(ctx)));
          });
  Declare(registry, "update_ignore_version",
          ObjectSchema({{"version", PropString("要忽略的版本号，例如 3.0.4")}}, {"version"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto version = TRY(RequiredString(args, "version"));
            // The version has only been checked for presence at this point; its form is left to
            // the service.
            auto* update = TRY(Need(deps->Update, kNoUpdate));
            TRY(update->IgnoreVersion(ctx, version));
            return Reply();
          });
  Declare(registry, "update_download",
          ObjectSchema({{"downloadUrl", PropString("更新包地址，取自 update_check 的 downloadUrl")},
                        {"checksum", PropString("更新包校验值，取自 update_check 的 checksum，可为空字符串")}},
                       {"downloadUrl"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto url = TRY(RequiredString(args, "downloadUrl"));
            auto* update = TRY(Need(deps->Update, kNoUpdate));
            // The checksum is read without TRY because the schema makes it optional: leaving it
            // out does not stop the call, while a missing URL does. Take both values from the same
            // update_check reply, since they describe one package.
            return Reply::Of(TRY(update->DownloadUpdate(ctx, url, StringArg(args, "checksum"))));
          });
}

void RegisterLogTools(Registry& registry, const Handles& deps) {
  Declare(registry, "log_export", ObjectSchema({}, {}), [deps](const Context&, const Args&) -> Result<Reply> {
    auto* logs = TRY(Need(deps->Logging, kNoLogging));
    // TRY runs before the struct is built, so a failed export returns its error and no path.
    return Reply::Of(ExportedLogs{TRY(logs->ExportLogs())});
  });
}

}  // namespace zentora::mcp
