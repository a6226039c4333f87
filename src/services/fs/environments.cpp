// Saved environments and snapshots: single requests to the main API with
// the login token.
#include "services/fs/environments.h"

#include "base/strings.h"
#include "base/url.h"
#include "internal/apperr/apperr.h"
#include "services/fs/stream.h"

namespace zentora::fs {
namespace {

Error Invalid(std::string_view message) { return codedError(apperr::kInvalidInput, message); }

// The code points of a UTF-8 text (an invalid byte counts as one).
size_t CodePoints(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so each well-formed
  // character counts once, at its lead byte. "环境" takes six bytes, of which two are lead bytes,
  // and gives 2.
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

Environments::Environments(auth::SignedInClient api, std::chrono::milliseconds operation_timeout)
    : api_(std::move(api)), operation_timeout_(operation_timeout) {}

// The length is measured after trimming, so blanks around a name don't use up the 32 places and a
// name of blanks alone has length 0 and is refused. Callers must go on with the returned text,
// since the argument may still hold the blanks.
std::optional<std::string> validEnvironmentName(std::string_view name) {
  std::string trimmed(strings::TrimSpace(name));
  size_t n = CodePoints(trimmed);
  if (n < 1 || n > 32) return std::nullopt;
  if (trimmed.find_first_of("/>|&*?\"'") != std::string::npos) return std::nullopt;
  return trimmed;
}

Result<json::Value> Environments::request(const Context& ctx, std::string_view method, std::string path,
                                          json::Value body) {
  httpclient::Request req;
  req.Path = std::move(path);
  req.Timeout = operation_timeout_;
  // A null body means none is set on the request; this is the default, and the GET and DELETE
  // calls rely on it.
  if (!body.is_null()) req.Body = httpclient::RequestBody(body);
  // A method other than these three falls back to GET, so a new verb has to be added here before a
  // caller can use it.
  std::string verb = (method == "PATCH" || method == "DELETE" || method == "POST") ? std::string(method) : "GET";
  return api_.DoValue(ctx, verb, std::move(req));
}

Result<json::Value> Environments::ListEnvironments(const Context& ctx, int64_t domain, int64_t page,
                                                   std::string keywords, std::vector<int64_t> statuses,
                                                   int64_t pageSize) {
  if (domain < 0) return Fail(Invalid("请选择区域"));
  // Missing choices get defaults instead of an error: with no statuses, page 0 and page size 0,
  // the query asks for statuses 2, 3 and 7, page 1 and 20 entries.
  if (statuses.empty()) statuses = {2, 3, 7};
  if (page < 1) page = 1;
  if (pageSize < 1) pageSize = 20;
  url::Values query;
  for (auto s : statuses) query["status"].push_back(std::to_string(s));
  query["domain"] = {std::to_string(domain)};
  query["page"] = {std::to_string(page)};
  query["per_page"] = {std::to_string(pageSize)};
  auto kw = strings::TrimSpace(keywords);
  if (!kw.empty()) query["keywords"] = {std::string(kw)};
  return request(ctx, "GET", "/snapshots?" + url::EncodeQuery(query));
}

Result<json::Value> Environments::GetEnvironmentQuota(const Context& ctx) {
  auto stat = TRY(request(ctx, "GET", "/snapshot/stat"));
  if (!stat.is_object()) return Fail(codedError(apperr::kBadData, "恢复配额响应异常，请刷新重试"));
  // Kept without TRY on purpose of the flow below: if this second request fails, the quota is
  // still returned, with recoveryAllowed false. Only a failure of the first request ends the call.
  auto privilege = request(ctx, "GET", "/privilege?type=49");
  // Accepts a reply with or without an envelope: {"data": {...}} gives the inner object, and a
  // value without an object under "data" comes back whole.
  auto inner = [](const json::Value& v) -> json::Value {
    if (v.is_object() && v.contains("data") && v["data"].is_object()) return v["data"];
    return v;
  };
  json::Value quota = inner(stat);
  bool allowed = false;
  if (privilege) {
    json::Value p = inner(*privilege);
    allowed = p.is_object() && p.contains("allowed") && p["allowed"].is_boolean() && p["allowed"].get<bool>();
  }
  // The quota is an object here, because the reply was checked above and unwrapping gives either
  // it or its inner object, so a key can be set. A field of this name sent by the service is
  // overwritten.
  quota["recoveryAllowed"] = allowed;
  return quota;
}

Result<void> Environments::RenameEnvironment(const Context& ctx, int64_t flagID, std::string name) {
  auto valid = validEnvironmentName(name);
  if (flagID <= 0 || !valid) return Fail(Invalid(kMsgEnvironmentName));
  // Sends the trimmed name, so "  lab " is stored as "lab". The id is that of the environment's
  // flag record, not of the snapshot.
  TRY(request(ctx, "PATCH", "/flag", json::Value{{"id", flagID}, {"subject", *valid}}));
  return Ok();
}

Result<void> Environments::DeleteEnvironment(const Context& ctx, int64_t snapshotID) {
  if (snapshotID <= 0) return Fail(Invalid("请选择环境"));
  TRY(request(ctx, "DELETE", "/snapshot?id=" + std::to_string(snapshotID)));
  return Ok();
}

Result<void> Environments::RecoverEnvironment(const Context& ctx, int64_t snapshotID) {
  if (snapshotID <= 0) return Fail(Invalid("请选择环境"));
  TRY(request(ctx, "PATCH", "/snapshot", json::Value{{"id", snapshotID}, {"resume_snapshot", true}}));
  return Ok();
}

Result<json::Value> Environments::ListEnvironmentTransfers(const Context& ctx, int64_t page) {
  url::Values query{{"page", {std::to_string(page)}}, {"per_page", {"20"}}};
  return request(ctx, "GET", "/snapshot/sync_tasks?" + url::EncodeQuery(query));
}

Result<void> Environments::TransferEnvironment(const Context& ctx, int64_t snapshotID, int64_t targetDomain) {
  // Region 0 is a valid target, so only negative numbers are refused, along with region 1.
  if (snapshotID <= 0 || targetDomain < 0 || targetDomain == 1) return Fail(Invalid("请选择环境和目标区域"));
  TRY(request(ctx, "POST", "/snapshot/sync_task",
              json::Value{{"snap_id", snapshotID}, {"target_domain", targetDomain}}));
  return Ok();
}

Result<void> Environments::OperateEnvironmentTransfer(const Context& ctx, int64_t taskID, std::string action) {
  // The action becomes the last part of the request path, so it must be one of these two words
  // before the path is built: "retry" posts to /snapshot/sync_task/retry.
  if (taskID <= 0 || (action != "cancel" && action != "retry")) return Fail(Invalid("迁移任务操作无效"));
  TRY(request(ctx, "POST", "/snapshot/sync_task/" + action, json::Value{{"id", taskID}}));
  return Ok();
}

Result<std::optional<std::vector<SnapshotItem>>> Environments::ListSnapshots(const Context& caller, int64_t domain) {
  // One deadline spans both the authorization and the fetch, so time spent on the first is taken
  // from the second.
  auto ctx = caller.ChildWithTimeout(operation_timeout_);
  if (domain < 0) return Fail(Invalid("区域无效"));
  auto req = TRY(api_.Authorize(
      ctx, {.Path = "/snapshots",
            .Query = {{"page", "1"}, {"per_page", "1000"}, {"status", "3"}, {"domain", std::to_string(domain)}}}));
  SnapshotListResponse reply;
  TRY(api_.client().Get(ctx, std::move(req), reply));
  // The move is needed because a member of a local is not moved implicitly on return; without it
  // the whole list would be copied.
  return std::move(reply.snapshots);
}

}  // namespace zentora::fs
