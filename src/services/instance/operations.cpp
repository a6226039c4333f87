/*
 * Decides whether an operation on a rented instance is allowed, turns it into one upstream request
 * and sends it. The free functions read facts out of an instance record or check user input and
 * make no requests. The service methods fetch the record anew on each call, so decisions rest on
 * its current state and not on what the caller last saw. ExecuteOperation is the entry for
 * changes: it hands remark, pause and release to Operate and the others to ExecuteExtended, after
 * a price check where money is due. ExecuteExtended picks a PlannedRequest, with ResumeOperation
 * building the one for resume and sync-storage, and sends it at a single place. GetOperationData
 * supplies what a user needs to see before choosing.
 */
#include "services/instance/operations.h"

#include <chrono>
#include <set>
#include <utility>

#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "internal/payment/price_guard.h"
#include "services/instance/service.h"
#include "services/instance/values.h"

namespace zentora::services::instance {
namespace {

constexpr std::string_view kTooManyPorts = "端口总数不能超过12个";
constexpr std::string_view kBadPorts = "端口配置无效或重复";
constexpr std::string_view kBadMounts = "挂载配置无效，请使用绝对目标路径";
constexpr std::string_view kBadCommand = "入口命令必须以 #!/bin/bash 换行开头";
constexpr std::string_view kBadQuantity = "恢复数量超出当前机器的可用范围";
constexpr std::string_view kNoVNC = "当前机器不支持 VNC";
constexpr std::string_view kImagePortsTooMany = "默认端口和自定义端口总数不能超过12个";
constexpr std::string_view kPortFromImage = "自定义端口已由镜像提供";
constexpr std::string_view kPackageGone = "所选套餐已不可用，请刷新后重试";
constexpr std::string_view kMachineGone = "目标机器已不可用，请刷新后重试";
constexpr std::string_view kChooseImage = "请选择可用的镜像或环境";
constexpr std::string_view kEnvironmentName = "请输入环境名称（最多32字）";
constexpr std::string_view kChooseSubvolume = "请选择团队子网盘";
// Applies to custom ports alone in ValidateOperationPorts, and to custom and image ports together
// in ResumeOperation.
constexpr size_t kMaxPorts = 12;
constexpr size_t kMaxNameCodePoints = 32;
// An upstream code that ExecuteExtended turns into a normal answer when the action is resume.
constexpr int64_t kMigrationRequired = 53;

// Has static lifetime so that ObjectOrEmpty can hand out a reference to it when a record lacks the
// object.
const json::Value kEmpty = json::Value::object();

// The result refers into the caller's record or to kEmpty, so it must not outlive the record it
// was read from.
const json::Value& ObjectOrEmpty(const json::Value* v) { return Object(v) ? *v : kEmpty; }

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Status 1 marks a save still in progress. Callers pass the result of CurrentSnapshot straight in,
// which may be null.
bool Saving(const json::Value* snapshot) { return Integer(Member(snapshot, "status")) == 1; }

// Splits at white space, dropping empty pieces.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    // Commas are not separators here, unlike in RentalKeywords, so "a,b" stays one word.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) out.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The image's own ports: protocols 1 and 2, and 3 when VNC is asked for.
std::vector<std::pair<int64_t, int64_t>> ImagePorts(const json::Value& image, bool vnc) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const json::Value* port : ArrayValues(Member(&image, "ports"))) {
    int64_t protocol = Integer(Member(port, "protocol"));
    // A VNC port counts only when VNC is asked for, so the same image can take up more of the port
    // limit with VNC than without.
    if (protocol != 1 && protocol != 2 && !(vnc && protocol == 3)) continue;
    int64_t number = Integer(Member(port, "srcPort"));
    // A srcPort of 0 means no usable number there, and "port" is read instead: srcPort 0 with port
    // 22 gives 22.
    if (number == 0) number = Integer(Member(port, "port"));
    out.emplace_back(protocol, number);
  }
  return out;
}

}  // namespace

// Resume, clone, sync-storage and cancel-migration require one of these states, while remark and
// reset-password refuse them. Changing the set therefore shifts several operations at once.
bool IsReleased(int64_t status) { return status == 3 || status == 4 || status == 6; }

OperationHardwareInfo OperationHardware(const json::Value& record) {
  OperationHardwareInfo out;
  const json::Value* hardware = ObjectAt(&record, {"node", "hardware"});
  if (!hardware) hardware = ObjectAt(&record, {"hardware"});
  if (hardware) out.hardware = *hardware;
  out.agent_id = Integer(Path(&record, {"nodeStorage", "agentID"}));
  if (out.agent_id == 0) out.agent_id = Integer(Member(&record, "agentID"));
  if (out.agent_id == 0) out.agent_id = Integer(Path(&record, {"node", "agentID"}));
  // The category follows from the device names in the hardware object chosen above. A blank name
  // counts as none, and a record with neither name keeps the CPU default.
  if (!strings::TrimSpace(Text(Path(&out.hardware, {"gpu", "gpuName"}))).empty()) {
    out.category = kCategoryGPU;
  } else if (!strings::TrimSpace(Text(Path(&out.hardware, {"npu", "npuName"}))).empty()) {
    out.category = kCategoryNPU;
  }
  return out;
}

// Returns the text untrimmed and does not look at "displayId"; OperationDisplayID does both.
// Requests that change an instance use this one.
std::string RecordDisplayID(const json::Value& record) {
  std::string id = Text(Member(&record, "displayID"));
  return id.empty() ? Text(Member(&record, "display_id")) : id;
}

std::string OperationDisplayID(const json::Value& record, std::string_view fallback) {
  for (auto key : {"displayID", "display_id", "displayId"}) {
    const std::string text = Text(Member(&record, key));
    auto id = strings::TrimSpace(text);
    if (!id.empty()) return std::string(id);
  }
  return std::string(strings::TrimSpace(fallback));
}

// The result points into the record, so the record must stay alive and unchanged while it is used.
// A list whose last element is not an object gives null and does not fall back to "snapshot"; an
// empty list does.
const json::Value* CurrentSnapshot(const json::Value& record) {
  const json::Value* list = Member(&record, "snapshots");
  if (list && list->is_array() && !list->empty()) return Object(&list->back());
  return ObjectAt(&record, {"snapshot"});
}

std::optional<int64_t> LatestEventType(const json::Value& record) {
  std::optional<int64_t> type;
  double latest = 0;
  for (const json::Value* event : ArrayValues(Path(&record, {"eventLog", "events"}))) {
    const json::Value* ts = Member(event, "timestamp");
    // An event without a numeric timestamp counts as time 0 and is not skipped.
    double t = ts && ts->is_number() ? ts->get<double>() : 0;
    // The first event is taken whatever its time, and ">=" lets a later one win a tie. Times 5,
    // none, 5 give the type of the third event.
    if (!type || t >= latest) {
      latest = t;
      type = Integer(Member(event, "type"));
    }
  }
  return type;
}

bool StorageResumable(const json::Value& record, int64_t now_seconds) {
  const json::Value& storage = ObjectOrEmpty(Member(&record, "nodeStorage"));
  if (Integer(Member(&storage, "status")) != 3) return false;
  if (IsTrue(Member(&storage, "deleted")) || IsTrue(Member(&storage, "isSyncing"))) return false;
  const int64_t storage_id = Integer(Member(&storage, "id"));
  // Refuses storage that is itself the source the node was made from: source type 3 with the same
  // id. The id must be above 0, so that two missing ids do not match by accident.
  if (Integer(Path(&record, {"node", "sourceType"})) == 3 && storage_id > 0 &&
      Integer(Path(&record, {"node", "sourceID"})) == storage_id) {
    return false;
  }
  // The comparison is strict, so in the very second of expiry the storage can no longer be
  // resumed.
  return now_seconds < Integer(Path(&storage, {"expireTime", "seconds"}));
}

// Works out the smallest step and the largest count a user may choose on a machine.
// ResumeOperation checks the quantity against both and divides by the step.
MachineLimits ComputeMachineLimits(const json::Value& machine, const json::Value& hardware, int64_t category) {
  const char* name = category == kCategoryCPU ? "cpu" : category == kCategoryNPU ? "npu" : "gpu";
  const json::Value& section = ObjectOrEmpty(Member(&machine, name));
  const int64_t section_total = Integer(Member(&section, "total"));
  const int64_t unit_total = Integer(Path(&machine, {"unit", "total"}));
  MachineLimits out;
  // The candidates are the machine's own step, then devices per unit, then the hardware's step.
  // Eight devices in four units make the second candidate 2. The closing 1 keeps a positive value
  // in the list, which matters because the step is used as a divisor. Both totals are tested first
  // to avoid dividing by zero.
  out.step = Positive({Integer(Member(&machine, "unitStep")),
                       section_total > 0 && unit_total > 0 ? section_total / unit_total : 0,
                       Integer(Member(&hardware, "unitStep")), 1});
  auto at_least_one = [](int64_t v) { return v < 1 ? 0 : v; };
  const int64_t available = at_least_one(Integer(Member(&section, "available")));
  const int64_t total = at_least_one(section_total);
  const int64_t max = at_least_one(Integer(Member(&section, "max")));
  // A stated maximum takes precedence over the number now available.
  const int64_t cap = max != 0 ? max : available;
  out.largest = Positive({cap, total, Integer(Member(&hardware, "maxRentableNum")), 1});
  // When the cap is zero or merely reflects current availability, the machine's full size is the
  // limit. With no maximum, 3 available and 8 in total, the largest is 8. With a maximum of 4 the
  // cap differs from the 3 available, and this line does not apply.
  if (total > 0 && (cap == 0 || (cap == available && available < total))) out.largest = total;
  return out;
}

Result<void> ValidateOperationPorts(const std::vector<OperationPort>& ports) {
  if (ports.size() > kMaxPorts) return Fail(InvalidInput(kTooManyPorts));
  std::set<std::pair<int64_t, int64_t>> seen;
  for (const auto& p : ports) {
    // The set is reached after the protocol and range tests, and its insert fails for a pair
    // already seen. Port 80 on protocol 1 and port 80 on protocol 2 are different pairs and may
    // both be given.
    if ((p.protocol != 1 && p.protocol != 2) || p.srcPort < 1 || p.srcPort > 65535 ||
        !seen.emplace(p.protocol, p.srcPort).second) {
      return Fail(InvalidInput(kBadPorts));
    }
  }
  return Ok();
}

Result<void> ValidateMounts(const std::vector<OperationMount>& mounts) {
  for (const auto& m : mounts) {
    if (m.source.empty() || !m.dest.starts_with("/")) return Fail(InvalidInput(kBadMounts));
  }
  return Ok();
}

// Tries the sources in order: a plain "domain" value as it stands, then the object's "id", then
// its inner "domain", then the node's domain, and null at last. {"domain":{"id":7}} gives 7, and
// an object with neither key falls through to the node.
json::Value OperationDomain(const json::Value& record) {
  if (auto it = record.find("domain"); it != record.end()) {
    if (!it->is_object()) return *it;
    if (auto id = it->find("id"); id != it->end()) return *id;
    if (auto inner = it->find("domain"); inner != it->end()) return *inner;
  }
  const json::Value* node_domain = Path(&record, {"node", "domain"});
  return node_domain ? *node_domain : json::Value(nullptr);
}

// Requests carry these lists as JSON text, not as nested JSON. If encoding fails, the text is that
// of an empty list.
std::string PortsText(const std::vector<OperationPort>& ports) { return json::Encode(ports).value_or("[]"); }
std::string MountsText(const std::vector<OperationMount>& mounts) { return json::Encode(mounts).value_or("[]"); }

// ---------------------------------------------------------------- the service's operations

Result<json::Value> InstanceService::OperationMachine(const Context& ctx, const json::Value& record) {
  auto hw = OperationHardware(record);
  auto reply =
      TRY(Main(ctx, "GET", "/machine",
               {{"agent_id", std::to_string(hw.agent_id)}, {"mechine_category", std::to_string(hw.category)}}));
  const json::Value* machine = ObjectAt(&EnvelopeData(reply), {"machine"});
  if (!machine || machine->empty()) return Fail(Error::Coded(apperr::kBadData, std::string(kMachineGone)));
  return *machine;
}

// Fetches the record, tests the rules of the one action named, and sends its request. A broken
// rule or an unknown action ends in the same invalid-operation error before any change is sent.
Result<void> InstanceService::Operate(const Context& ctx, int64_t id, std::string action, std::string subject) {
  auto record = TRY(FetchInstance(ctx, id));
  const int64_t status = Integer(Member(&record, "status"));
  const std::string display_id = RecordDisplayID(record);
  const bool has_order = Object(Member(&record, "order")) != nullptr;
  const bool saving = Saving(CurrentSnapshot(record));

  if (action == "remark") {
    auto text = std::string(strings::TrimSpace(subject));
    // The limit is 32 code points, not bytes, so 32 Chinese characters pass although they take 96
    // bytes in UTF-8.
    if (IsReleased(status) || text.empty() || CodePoints(text) > kMaxNameCodePoints) return Fail(InvalidOperation());
    const int64_t flag_id = Integer(Path(&record, {"flag", "id"}));
    // An existing remark is edited by its own flag id; otherwise a new one is created that refers
    // to the instance by source_id.
    if (flag_id >= 1) {
      TRY(Main(ctx, "PATCH", "/flag", {}, json::OrderedValue{{"id", flag_id}, {"subject", text}}));
    } else {
      TRY(Main(ctx, "POST", "/flag", {}, json::OrderedValue{{"source_id", id}, {"type", 1}, {"subject", text}}));
    }
    return Ok();
  }
  if (action == "resume") {
    if (!IsReleased(status) || !StorageResumable(record, NowSeconds()) || display_id.empty()) {
      return Fail(InvalidOperation());
    }
    int64_t agent_id = Integer(Path(&record, {"nodeStorage", "agentID"}));
    if (agent_id == 0) agent_id = Integer(Member(&record, "agentID"));
    const json::Value* hw_ids = Path(&record, {"node", "hwIDs"});
    // Asks for as many devices as the node had: two entries in hwIDs give 2, and a missing or
    // empty list gives 1. This branch sends no custom settings; ExecuteOperation sends its resumes
    // through ResumeOperation instead.
    const int64_t qty = hw_ids && hw_ids->is_array() && !hw_ids->empty() ? static_cast<int64_t>(hw_ids->size()) : 1;
    TRY(Main(
        ctx, "POST", "/node/start_by_quick_save", {},
        json::OrderedValue{
            {"request_id", display_id}, {"agent_id", agent_id}, {"hardware_qty", qty}, {"enable_extra_param", false}}));
    return Ok();
  }
  if (action == "release") {
    static const std::set<int64_t> kReleasable{1, 2, 7, 9, 10, 11};
    // Besides the state, an attached order or a save in progress blocks a release.
    if (!kReleasable.count(status) || has_order || saving) return Fail(InvalidOperation());
    // Status 7 is releasable in general, but not while the newest event is of type 9.
    if (status == 7 && LatestEventType(record) == 9) return Fail(InvalidOperation());
    TRY(Main(ctx, "DELETE", "/node", {}, json::OrderedValue{{"id", id}}));
    return Ok();
  }
  if (action == "pause") {
    // Must come before the check below, which reads supportQuickSave from the record handed over
    // here.
    SupplementQuickSave(ctx, record);
    if (status != kStatusRunning || !IsTrue(Member(&record, "supportQuickSave")) || has_order || saving ||
        display_id.empty()) {
      return Fail(InvalidOperation());
    }
    TRY(Main(ctx, "POST", "/node/quick_save", {},
             json::OrderedValue{{"request_id", display_id}, {"cancel_node", true}}));
    return Ok();
  }
  return Fail(InvalidOperation());
}

// Gives the data needed to choose an operation's options, by action. The record is fetched first
// in each case, so an instance that cannot be fetched fails before any other request.
Result<json::Value> InstanceService::GetOperationData(const Context& ctx, int64_t id, OperationQuery query) {
  auto record = TRY(FetchInstance(ctx, id));
  if (query.action == "resume") {
    auto machine = TRY(OperationMachine(ctx, record));
    auto account = TRY(Main(ctx, "GET", "/user/account"));
    return json::Value{{"machine", std::move(machine)}, {"accountInfo", EnvelopeData(account)}};
  }
  if (query.action == "save-team") {
    Query q{{"perm", "rw"}};
    // The node id narrows the request when one can be found; with none the parameter is left out,
    // not sent empty.
    if (auto display = OperationDisplayID(record, query.displayNodeID); !display.empty())
      q["display_node_id"] = display;
    return Main(ctx, "GET", "/user/team_subvolumes", std::move(q));
  }
  if (query.action == "switch-image") {
    auto hw = OperationHardware(record);
    Query q{{"per_page", "12"},
            {"agent_id", std::to_string(hw.agent_id)},
            {"machine_category", std::to_string(hw.category)},
            {"page", std::to_string(query.page < 1 ? 1 : query.page)}};
    // Unlike on the rental page, keywords apply to the snapshot modes as well and their number is
    // not limited here.
    if (auto words = Words(query.keywords); !words.empty()) q["keywords"] = json::Dump(json::Value(words));
    if (query.mode == "group") {
      q["owner_type"] = "3";
      return Main(ctx, "GET", "/images", std::move(q));
    }
    if (query.mode == "system") return Main(ctx, "GET", "/images", std::move(q));
    if (query.mode == "team-env" || query.mode == "personal-env") {
      // Owner type 3 selects what belongs to a team and 1 what is personal; group images use 3
      // too, while the system mode sends no owner type.
      q["owner_type"] = query.mode == "team-env" ? "3" : "1";
      q["status"] = "3";
      return Main(ctx, "GET", "/snapshots", std::move(q));
    }
    return Fail(InvalidOperation());
  }
  if (query.action == "renew-package") {
    auto account = TRY(Main(ctx, "GET", "/user/account"));
    return json::Value(EnvelopeData(account));
  }
  return Fail(InvalidOperation());
}

Result<json::Value> InstanceService::ExecuteOperation(const Context& ctx, int64_t id, OperationOptions options) {
  const auto& action = options.action;
  if (action == "remark" || action == "pause" || action == "release") {
    // Operate returns no data, so success on this path is a null value.
    TRY(Operate(ctx, id, action, options.subject));
    return json::Value(nullptr);
  }
  // Paying needs the price the user was shown; without one nothing is sent.
  const bool pays =
      action == "renew-package" ||
      (action == "resume" && (options.paymentType == 1 || options.paymentType == 3 || options.paymentType == 5));
  // The payment types tested here must match those that lead to a purchase in ResumeOperation; one
  // added there alone would buy without a shown price. A sync-storage never buys, whatever its
  // payment type, and a resume of type 0 starts from the saved storage without a package.
  if (pays) TRY(payment::RequireShownPrice(options.expectedPriceCent));
  return ExecuteExtended(ctx, id, options);
}

// Checks the user's options against the machine as it is now and builds the request without
// sending it; ExecuteExtended sends it. The caller must already have established that the instance
// is released and its storage resumable.
Result<InstanceService::PlannedRequest> InstanceService::ResumeOperation(const Context& ctx, const json::Value& record,
                                                                         const OperationOptions& o) {
  auto machine = TRY(OperationMachine(ctx, record));
  auto hw = OperationHardware(record);
  auto limits = ComputeMachineLimits(machine, hw.hardware, hw.category);
  // The quantity counts devices and must be a whole number of steps. With step 2 and largest 8, 2,
  // 4, 6 and 8 pass while 3 and 10 are refused.
  if (o.hardwareQty < limits.step || o.hardwareQty > limits.largest || o.hardwareQty % limits.step != 0) {
    return Fail(InvalidInput(kBadQuantity));
  }
  if (!HasBashPrefix(o.command)) return Fail(InvalidInput(kBadCommand));
  TRY(ValidateOperationPorts(o.ports));
  TRY(ValidateMounts(o.mounts));

  const json::Value* image = ObjectAt(&record, {"rentInfos", "image"});
  if (!image) image = ObjectAt(&record, {"node", "image"});
  // A record without an image reads as an empty one, which has no ports to clash with.
  const json::Value& image_record = ObjectOrEmpty(image);
  const json::Value* attributes = ObjectAt(&machine, {"attributes"});
  if (!attributes) attributes = ObjectAt(&machine, {"hardware", "attributes"});
  if (o.vncSupport && !IsTrue(Member(attributes, "isXEnabled"))) return Fail(InvalidInput(kNoVNC));
  auto image_ports = ImagePorts(image_record, o.vncSupport);
  // ValidateOperationPorts saw the custom ports alone. Eleven of them pass there, but with two
  // from the image they make 13 and are refused here.
  if (image_ports.size() + o.ports.size() > kMaxPorts) return Fail(InvalidInput(kImagePortsTooMany));
  for (const auto& p : o.ports) {
    for (const auto& [protocol, number] : image_ports) {
      // A clash needs both the same protocol and the same number, the rule that applies among
      // custom ports too.
      if (p.protocol == protocol && p.srcPort == number) return Fail(InvalidInput(kPortFromImage));
    }
  }

  // Upstream is sent units, not devices: 6 devices at step 2 make 3. The check above guarantees
  // that nothing is lost in the division.
  const int64_t units = o.hardwareQty / limits.step;
  // Generic because it fills an ordered body in one case and a plain JSON value in the other.
  // Empty lists and a command that is just the bash line are left out; envs and vnc_support are
  // sent in either case.
  auto add_extra = [&](auto& target) {
    target["envs"] = o.envs;
    target["vnc_support"] = o.vncSupport;
    if (!IsBareBashCommand(o.command)) target["cmd"] = o.command;
    if (!o.ports.empty()) target["ports"] = PortsText(o.ports);
    if (!o.mounts.empty()) target["mount_infos"] = MountsText(o.mounts);
  };
  const std::string display_id = RecordDisplayID(record);

  // Sync-storage takes this branch whatever payment type came with it, so it cannot reach the
  // purchase below.
  if (o.action == "sync-storage" || o.paymentType == 0) {
    json::OrderedValue body{
        {"request_id", display_id}, {"agent_id", hw.agent_id}, {"hardware_qty", units}, {"enable_extra_param", true}};
    add_extra(body);
    std::string path = o.action == "sync-storage" ? "/node/storage_sync" : "/node/start_by_quick_save";
    return PlannedRequest{"POST", std::move(path), std::move(body)};
  }

  const json::Value* package = nullptr;
  if (o.paymentType == 1 || o.paymentType == 3 || o.paymentType == 5) {
    for (const json::Value* item : ArrayValues(Member(&machine, "items"))) {
      if (Integer(Member(item, "paymentType")) == o.paymentType) {
        package = item;
        // The first item with the wanted payment type wins. Types other than 0, 1, 3 and 5 skip
        // the search and end in the "package gone" error.
        break;
      }
    }
  }
  // The package may still be null at this point; the next line rejects that together with an id
  // below 1.
  const int64_t package_id = Integer(Member(package, "id"));
  if (!package || package_id < 1) return Fail(InvalidInput(kPackageGone));
  json::Value info{{"hardware_id", Positive({Integer(Member(&machine, "id")), Integer(Member(&hw.hardware, "id"))})},
                   {"agent_id", hw.agent_id},
                   {"image_id", Integer(Member(&image_record, "id"))},
                   {"vnc_switcher", true},
                   {"auto_password", true},
                   {"machine_category", hw.category},
                   {"hardware_qty", units}};
  // Must come before the body is built, because info is turned into text there and later additions
  // would be lost.
  add_extra(info);
  json::OrderedValue body{{"item_id", package_id},
                          {"info", JsonString(info)},
                          {"order_to_billing", o.autoSwitch},
                          {"from_node_id", Integer(Path(&record, {"node", "id"}))},
                          {"expected_price_cent", o.expectedPriceCent}};
  return PlannedRequest{"POST", "/purchase", std::move(body)};
}

// Reads all the facts first, then each branch tests its own rules and fills the plan. Because a
// failing branch returns early, the send at the end is reached with a complete request.
Result<json::Value> InstanceService::ExecuteExtended(const Context& ctx, int64_t id, const OperationOptions& o) {
  auto record = TRY(FetchInstance(ctx, id));
  const json::Value* snapshot = CurrentSnapshot(record);
  const json::Value* order = ObjectAt(&record, {"order"});
  const int64_t status = Integer(Member(&record, "status"));
  const bool released = IsReleased(status);
  const bool saving = Saving(snapshot);
  const auto hw = OperationHardware(record);
  const json::Value& storage = ObjectOrEmpty(Member(&record, "nodeStorage"));
  const bool syncing = IsTrue(Member(&storage, "isSyncing"));
  const std::string display_id = RecordDisplayID(record);
  const bool migratable =
      IsTrue(Path(&record, {"migration", "supported"})) && Integer(Path(&record, {"migration", "availableTimes"})) >= 1;
  const std::string& action = o.action;

  PlannedRequest planned;
  if (action == "clone") {
    // Clone requires that the storage can no longer be resumed, so clone and resume exclude each
    // other for the same record at the same moment.
    if (!released || syncing || StorageResumable(record, NowSeconds())) return Fail(InvalidOperation());
    planned = {"POST", "/node/clone", json::OrderedValue{{"request_id", display_id}}};
  } else if (action == "resume" || action == "sync-storage") {
    // Resume and sync-storage share these conditions; they part in ResumeOperation, which chooses
    // the path.
    if (!released || !StorageResumable(record, NowSeconds()) || display_id.empty()) return Fail(InvalidOperation());
    planned = TRY(ResumeOperation(ctx, record, o));
  } else if (action == "cancel-save") {
    const int64_t save_id = Integer(Member(snapshot, "id"));
    if (!saving || save_id <= 0) return Fail(InvalidOperation());
    planned = {"PATCH", "/snapshot", json::OrderedValue{{"id", save_id}, {"cancel_snapshot", true}}};
  } else if (action == "reset-system") {
    // Needs migration to be supported and at least one migration left, the same rule as for
    // switch-image.
    if (!migratable) return Fail(InvalidOperation());
    planned = {"PATCH", "/node", json::OrderedValue{{"id", id}, {"status", kStatusResetting}}};
  } else if (action == "switch-image") {
    if (!migratable) return Fail(InvalidOperation());
    if (o.imageID < 1) return Fail(InvalidInput(kChooseImage));
    TRY(ValidateOperationPorts(o.ports));
    json::OrderedValue body{
        {"request_id", display_id},
        {"image_id", o.imageID},
        {"tools", json::OrderedValue{{"vnc_support", o.vncSupport}, {"tmux_support", o.tmuxSupport}}}};
    // Sent when the chosen image comes from a snapshot; ids of 0 or below mean none.
    if (o.snapshotID > 0) body["from_snapshot_id"] = o.snapshotID;
    if (!o.ports.empty()) body["ports"] = PortsText(o.ports);
    planned = {"POST", "/node/migration", std::move(body)};
  } else if (action == "renew-package") {
    const int64_t item_id = Integer(Path(order, {"item", "id"}));
    const int64_t order_id = Integer(Member(order, "id"));
    // Renewal extends an existing order, so it needs that order with its item, a running instance
    // and no save under way.
    if (!order || status != kStatusRunning || saving || item_id < 1 || order_id <= 0) return Fail(InvalidOperation());
    planned = {"POST", "/purchase",
               json::OrderedValue{{"item_id", item_id},
                                  {"from_order_id", order_id},
                                  {"order_to_billing", o.autoSwitch},
                                  {"domain", OperationDomain(record)},
                                  {"expected_price_cent", o.expectedPriceCent}}};
  } else if (action == "save-personal" || action == "save-team") {
    const bool team = action == "save-team";
    if (!IsTrue(Path(&hw.hardware, {"attributes", "isSnapEnabled"}))) return Fail(InvalidOperation());
    const bool release_node = IsTrue(Path(snapshot, {"attributes", "isReleaseNode"}));
    // Two situations qualify: a running instance without a save, which starts one, or a save in
    // progress that will not release the node yet, which can still be changed to do so.
    if (!((status == kStatusRunning && !saving) || (saving && !release_node))) return Fail(InvalidOperation());
    const bool owner_named = !Text(Member(snapshot, "ownerName")).empty();
    // A team save is refused if the image already has owner type 3 in either place. A save in
    // progress must also be of the team's kind, recognised by its owner name; the line after this
    // block applies the reverse to personal saves.
    if (team && (Integer(Path(&record, {"node", "image", "ownerType"})) == 3 ||
                 Integer(Path(&record, {"rentInfos", "image", "ownerType"})) == 3 || (saving && !owner_named))) {
      return Fail(InvalidOperation());
    }
    if (!team && saving && owner_named) return Fail(InvalidOperation());
    // With an order attached the node is kept, whatever the user chose.
    const bool release_after = order ? false : o.releaseAfterSave;
    if (saving) {
      // While a save runs, just its release setting can change, so name and volume are neither
      // checked nor sent.
      const int64_t save_id = Integer(Member(snapshot, "id"));
      if (save_id < 1) return Fail(InvalidOperation());
      planned = {"PATCH", "/snapshot", json::OrderedValue{{"id", save_id}, {"snapshot_release_node", release_after}}};
    } else {
      auto subject = std::string(strings::TrimSpace(o.subject));
      if (subject.empty() || CodePoints(subject) > kMaxNameCodePoints) return Fail(InvalidInput(kEnvironmentName));
      auto volume = std::string(strings::TrimSpace(o.volumeID));
      if (team && volume.empty()) return Fail(InvalidInput(kChooseSubvolume));
      // Starting a save is a status change of the node with a snapshot required. The volume list
      // holds the chosen one for a team and is empty for a personal save.
      planned = {"PATCH", "/node",
                 json::OrderedValue{
                     {"id", id},
                     {"status", kStatusPaused},
                     {"snapshot_required", true},
                     {"snapshot_subject", subject},
                     {"snapshot_release_node", release_after},
                     {"request_vol_id", team ? json::OrderedValue::array({volume}) : json::OrderedValue::array()}}};
    }
  } else if (action == "reset-password") {
    if (released) return Fail(InvalidOperation());
    planned = {"PATCH", "/node", json::OrderedValue{{"id", id}, {"auto_password", true}}};
  } else if (action == "switch-billing") {
    const int64_t order_id = Integer(Member(order, "id"));
    if (!order || order_id <= 0) return Fail(InvalidOperation());
    const json::Value* to_billing = Path(order, {"extra", "orderToBilling"});
    // Flips the current setting: true becomes false, while false, a missing value or one that is
    // not a boolean becomes true.
    const bool switch_on = !(to_billing && to_billing->is_boolean()) || !to_billing->get<bool>();
    planned = {"PATCH", "/order",
               json::OrderedValue{{"type", 2}, {"switch_on", switch_on}, {"from_order_id", order_id}}};
  } else if (action == "cancel-migration") {
    // Applies to a released instance whose storage is still syncing, a state in which clone is
    // refused.
    if (!released || !syncing) return Fail(InvalidOperation());
    planned = {"POST", "/node/storage_sync/cancel", json::OrderedValue{{"request_id", display_id}}};
  } else {
    return Fail(InvalidOperation());
  }

  auto reply = Main(ctx, planned.method, planned.path, {}, std::move(planned.body));
  if (!reply) {
    auto coded = reply.error().AsCoded();
    // For a resume this code is an answer and not a failure: the caller gets migrationRequired and
    // can tell it from an error. The same code on any other action, sync-storage included, stays
    // an error.
    if (action == "resume" && coded && coded->code == apperr::RemoteCode(kMigrationRequired)) {
      return json::Value{{"migrationRequired", true}};
    }
    return Fail(reply.error());
  }
  // The upstream reply is returned whole, so it is redacted here before it leaves the service.
  RedactCredentials(*reply);
  return std::move(*reply);
}

}  // namespace zentora::services::instance
