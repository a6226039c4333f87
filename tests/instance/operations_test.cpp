// Operations on one instance against the stand-in: every action's
// precondition, its refusal text and the exact request it sends, and the
// reads of the operation dialogs.
#include <gtest/gtest.h>

#include "instance/instance_fixture.h"
#include "internal/apperr/apperr.h"

namespace zentora::services::instance {
namespace {

using json::Value;

// The text of most refusals: code 1001 and a message that the instance's present state does not
// allow the action. Cases compare the whole JSON text, so a change of wording in the service has
// to be made here too.
constexpr char kGeneric[] = R"({"code":1001,"message":"当前实例状态不支持此操作，请刷新后重试"})";
constexpr char kConfirmPrice[] = R"({"code":1001,"message":"请先确认费用后再支付"})";

// Counts pieces, not bytes. Repeat("界", 32) has 32 code points but 96 bytes in UTF-8, which is how
// the remark cases show that the limit of 32 is one of code points. An n of 0 or less gives an
// empty string.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Makes n ports with distinct numbers from 7000 on, so HTTPPorts(10) covers 7000 to 7009 and none
// repeats another. The 2 is sent as the port's protocol.
std::vector<OperationPort> HTTPPorts(int n) {
  std::vector<OperationPort> out;
  for (int i = 0; i < n; ++i) out.push_back({2, 7000 + i});
  return out;
}

// One call and what must come of it: either want_error, with no write sent, or exactly one write
// with this method, path and body. The initialisers in the tables name the fields and must keep
// the order of declaration, which C++ demands.
struct OpCase {
  std::string name;
  // The cases rely on the seeded records: 9001 carries an order, 9002 runs without one, 9003 can
  // be resumed, 9004 is starting, 9005 is unavailable, 9006 is released and 9007 has a save
  // running.
  int64_t node = 0;
  // A merge patch changes just the members it names, also in nested objects, and the empty default
  // changes nothing.
  Value patch = Value::object();          // merged into the instance's stored record
  Value machine_patch = Value::object();  // merged into the machine of agent 301
  bool operate = false;                   // Operate with action and subject, else ExecuteOperation
  OperationOptions options{};
  // A code of 53 comes back as 200053 in the error of sync-storage, while resume turns the same
  // code into the result migrationRequired.
  int64_t fault_code = 0;    // the envelope code the write request meets
  std::string want_error{};  // empty: success
  // With a fault_code, method and path also choose the route that answers with the fault.
  std::string method{};      // the one write request, on success
  std::string path{};
  std::string body{};
  std::string want_result{};  // the result's JSON, when it matters
  // Looked at only beside want_error. It marks refusals that depend on the options alone, such as
  // a purchase without a price.
  bool nothing_sent = false;  // refused before any request, reads included
};
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// The fixture already is a googletest fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base. Inside zentora, testing::
// means zentora::testing, hence the leading :: for googletest's own names.
class OperationTest : public testing::InstanceFixture, public ::testing::WithParamInterface<OpCase> {};

TEST_P(OperationTest, RefusesOrSendsExactly) {
  const auto& c = GetParam();
  LoginDemo();
  // Changes the record on the server's side before the service is asked, so the precondition is
  // checked against the patched state. PatchNode takes accounts.mu itself and so stays outside the
  // locked block below.
  PatchNode(c.node, c.patch);
  {
    std::lock_guard lock(accounts.mu);
    instances_state.machines[301].merge_patch(c.machine_patch);
  }
  // Only the route of the case's write gets the fault; reads on other routes are answered
  // normally.
  if (c.fault_code != 0) api.SetFault({.method = c.method, .path = c.path, .code = c.fault_code, .msg = "x"});
  // Whatever was recorded during the setup is dropped here, so the journal read below holds only
  // what the operation itself sent.
  ClearJournals();

  std::string got;
  // Both branches bring the outcome into one string: the result's JSON or the error's text.
  // Operate's success is written as null, the same text that ExecuteOperation gives for a basic
  // action.
  if (c.operate) {
    auto r = service->Operate(ctx, c.node, c.options.action, c.options.subject);
    got = r ? "null" : r.error().Text();
  } else {
    auto r = service->ExecuteOperation(ctx, c.node, c.options);
    got = r ? json::Dump(*r) : r.error().Text();
  }
  std::vector<fakes::RecordedRequest> writes;
  // Whatever is not a GET counts as a write. The reads are left out because the service may look
  // things up first, and they are no part of what a case fixes.
  for (auto& r : MainRequests()) {
    if (r.method != "GET") writes.push_back(r);
  }
  if (!c.want_error.empty()) {
    EXPECT_EQ(got, c.want_error);
    // googletest evaluates the message only when the check has failed, so front() is called only
    // if there is an entry.
    EXPECT_TRUE(writes.empty()) << writes.front().method << " " << writes.front().path;
    if (c.nothing_sent) {
      EXPECT_TRUE(MainRequests().empty());
    }
    return;
  }
  // One write and no more, so a repeated or additional request fails the case too. As an ASSERT it
  // also keeps writes[0] from being read when the list is empty.
  ASSERT_EQ(writes.size(), 1u) << got;
  EXPECT_EQ(writes[0].method, c.method);
  EXPECT_EQ(writes[0].path, c.path);
  // The text is compared as it was sent, so the order of the members, the form of the numbers and
  // the absence of optional members all count.
  EXPECT_EQ(writes[0].body, c.body);
  if (!c.want_result.empty()) {
    EXPECT_EQ(got, c.want_result);
  }
  // No result may contain the word password, be it as a member's name or inside a value. The cases
  // with a fault are not held to this.
  if (c.fault_code == 0) {
    EXPECT_EQ(got.find("password"), std::string::npos) << got;
  }
}

// The body of a resume of ins-demo03 with one unit and the bare command.
const std::string kMinimalResume =
    R"({"request_id":"ins-demo03","agent_id":301,"hardware_qty":1,"enable_extra_param":true,"envs":"","vnc_support":false})";
// The base of the resume cases: one unit and the bare first line with its line feed. That command
// adds nothing to run, so kMinimalResume has no cmd member, and it has no ports or mount_infos
// either, while envs and vnc_support are sent even when empty or false.
const OperationOptions kResume{.action = "resume", .hardwareQty = 1, .command = "#!/bin/bash\n"};

// Works on its own copy, so the shared kResume stays as it is and each case states only where it
// departs from it.
OperationOptions With(OperationOptions o, std::function<void(OperationOptions&)> change) {
  change(o);
  return o;
}

// Many refusals differ from an accepted case in a single point, which shows the rule. For an
// unavailable instance the latest event decides: of two events with timestamp 100.5 the one later
// in the list wins, so types 9, 4 allow the release and 4, 9 refuse it. A remark is trimmed first
// and a blank one refused; it is changed by PATCH where one exists (9001) and created by POST
// where none does (9002).
INSTANTIATE_TEST_SUITE_P(
    Operate, OperationTest,
    ::testing::Values(
        OpCase{.name = "remark_of_32_code_points_creates_one",
               .node = 9002,
               .operate = true,
               .options = {.action = "remark", .subject = Repeat("界", 32)},
               .method = "POST",
               .path = "/flag",
               .body = R"({"source_id":9002,"type":1,"subject":")" + Repeat("界", 32) + R"("})"},
        OpCase{.name = "remark_of_33_code_points_refused",
               .node = 9002,
               .operate = true,
               .options = {.action = "remark", .subject = Repeat("界", 33)},
               .want_error = kGeneric},
        OpCase{.name = "remark_trimmed_changes_the_existing_one",
               .node = 9001,
               .operate = true,
               .options = {.action = "remark", .subject = "  新备注 "},
               .method = "PATCH",
               .path = "/flag",
               .body = R"({"id":301,"subject":"新备注"})"},
        OpCase{.name = "remark_blank_refused",
               .node = 9002,
               .operate = true,
               .options = {.action = "remark", .subject = " \t "},
               .want_error = kGeneric},
        OpCase{.name = "remark_of_released_refused",
               .node = 9006,
               .operate = true,
               .options = {.action = "remark", .subject = "x"},
               .want_error = kGeneric},
        OpCase{.name = "resume_sends_no_extra_parameters",
               .node = 9003,
               .operate = true,
               .options = {.action = "resume"},
               .method = "POST",
               .path = "/node/start_by_quick_save",
               .body = R"({"request_id":"ins-demo03","agent_id":301,"hardware_qty":1,"enable_extra_param":false})"},
        OpCase{.name = "resume_of_running_refused",
               .node = 9002,
               .operate = true,
               .options = {.action = "resume"},
               .want_error = kGeneric},
        OpCase{.name = "resume_with_expired_storage_refused",
               .node = 9003,
               .patch = {{"nodeStorage", {{"expireTime", {{"seconds", 1000}}}}}},
               .operate = true,
               .options = {.action = "resume"},
               .want_error = kGeneric},
        OpCase{.name = "resume_of_storage_it_was_made_from_refused",
               .node = 9003,
               .patch = {{"node", {{"sourceType", 3}, {"sourceID", 59003}}}},
               .operate = true,
               .options = {.action = "resume"},
               .want_error = kGeneric},
        OpCase{.name = "release_running",
               .node = 9002,
               .operate = true,
               .options = {.action = "release"},
               .method = "DELETE",
               .path = "/node",
               .body = R"({"id":9002})"},
        OpCase{.name = "release_with_order_refused",
               .node = 9001,
               .operate = true,
               .options = {.action = "release"},
               .want_error = kGeneric},
        OpCase{.name = "release_while_saving_refused",
               .node = 9007,
               .operate = true,
               .options = {.action = "release"},
               .want_error = kGeneric},
        OpCase{.name = "release_unavailable_after_event_9_refused",
               .node = 9005,
               .operate = true,
               .options = {.action = "release"},
               .want_error = kGeneric},
        OpCase{.name = "release_unavailable_tie_won_by_later_other_event",
               .node = 9005,
               .patch = {{"eventLog",
                          {{"events", Value::array({Value{{"timestamp", 100.5}, {"type", 9}},
                                                    Value{{"timestamp", 100.5}, {"type", 4}}})}}}},
               .operate = true,
               .options = {.action = "release"},
               .method = "DELETE",
               .path = "/node",
               .body = R"({"id":9005})"},
        OpCase{.name = "release_unavailable_tie_won_by_later_event_9_refused",
               .node = 9005,
               .patch = {{"eventLog",
                          {{"events", Value::array({Value{{"timestamp", 100.5}, {"type", 4}},
                                                    Value{{"timestamp", 100.5}, {"type", 9}}})}}}},
               .operate = true,
               .options = {.action = "release"},
               .want_error = kGeneric},
        OpCase{.name = "release_starting",
               .node = 9004,
               .operate = true,
               .options = {.action = "release"},
               .method = "DELETE",
               .path = "/node",
               .body = R"({"id":9004})"},
        OpCase{.name = "pause_with_quick_save_from_the_list",
               .node = 9002,
               .operate = true,
               .options = {.action = "pause"},
               .method = "POST",
               .path = "/node/quick_save",
               .body = R"({"request_id":"ins-demo02","cancel_node":true})"},
        OpCase{.name = "pause_with_order_refused",
               .node = 9001,
               .operate = true,
               .options = {.action = "pause"},
               .want_error = kGeneric},
        OpCase{.name = "pause_while_saving_refused",
               .node = 9007,
               .operate = true,
               .options = {.action = "pause"},
               .want_error = kGeneric},
        OpCase{.name = "pause_without_quick_save_refused",
               .node = 9002,
               .patch = {{"supportQuickSave", false}},
               .operate = true,
               .options = {.action = "pause"},
               .want_error = kGeneric},
        OpCase{.name = "unknown_action_refused",
               .node = 9002,
               .operate = true,
               .options = {.action = "reboot"},
               .want_error = kGeneric}),
    [](const auto& info) { return info.param.name; });

// These go through ExecuteOperation, which also takes basic actions such as release. Two large ids
// check that numbers stay 64-bit integers: 9007199254740993 is 2 to the 53rd plus 1, which a
// double would turn into 9007199254740992. Saving depends on the state: on 9002 it starts a save
// through /node, on 9007 it adjusts the running one through /snapshot, and with an order (9001)
// the wish to release afterwards is sent as false.
INSTANTIATE_TEST_SUITE_P(
    Execute, OperationTest,
    ::testing::Values(
        OpCase{.name = "basic_action_goes_to_operate",
               .node = 9002,
               .options = {.action = "release"},
               .method = "DELETE",
               .path = "/node",
               .body = R"({"id":9002})",
               .want_result = "null"},
        OpCase{.name = "clone_released_without_storage",
               .node = 9006,
               .options = {.action = "clone"},
               .method = "POST",
               .path = "/node/clone",
               .body = R"({"request_id":"ins-demo06"})"},
        OpCase{
            .name = "clone_of_resumable_refused", .node = 9003, .options = {.action = "clone"}, .want_error = kGeneric},
        OpCase{.name = "clone_while_syncing_refused",
               .node = 9006,
               .patch = {{"nodeStorage", {{"isSyncing", true}}}},
               .options = {.action = "clone"},
               .want_error = kGeneric},
        OpCase{.name = "resume_always_sends_envs_and_vnc",
               .node = 9003,
               .options = kResume,
               .method = "POST",
               .path = "/node/start_by_quick_save",
               .body = kMinimalResume},
        OpCase{
            .name = "resume_with_every_extra",
            .node = 9003,
            .options = With(kResume,
                            [](auto& o) {
                              // The quantity is sent divided by the machine's unitStep. 2 goes out
                              // as 2 here, while in a later case a step of 2 makes 4 into 2 and
                              // refuses 3, which it does not divide. 0 and 9 are refused as
                              // outside the machine's range.
                              o.hardwareQty = 2;
                              // More than the bare first line, so the command is sent as cmd, with
                              // its first line and the line feed kept.
                              o.command = "#!/bin/bash\npython app.py";
                              o.envs = "A=1";
                              // Becomes ports, a string that itself holds a JSON array, hence the
                              // escaped quotes in the expected body. The pair {2, 7860} is read as
                              // protocol and srcPort.
                              o.ports = {{2, 7860}};
                              o.mounts = {{"/data", "/mnt/data", true}};
                              o.vncSupport = true;
                            }),
            .method = "POST",
            .path = "/node/start_by_quick_save",
            .body =
                R"({"request_id":"ins-demo03","agent_id":301,"hardware_qty":2,"enable_extra_param":true,"envs":"A=1","vnc_support":true,"cmd":"#!/bin/bash\npython app.py","ports":"[{\"protocol\":2,\"srcPort\":7860}]","mount_infos":"[{\"source\":\"/data\",\"dest\":\"/mnt/data\",\"readOnly\":true}]"})"},
        OpCase{.name = "resume_of_zero_units_refused",
               .node = 9003,
               .options = With(kResume, [](auto& o) { o.hardwareQty = 0; }),
               .want_error = R"({"code":1001,"message":"恢复数量超出当前机器的可用范围"})"},
        OpCase{.name = "resume_above_the_largest_refused",
               .node = 9003,
               .options = With(kResume, [](auto& o) { o.hardwareQty = 9; }),
               .want_error = R"({"code":1001,"message":"恢复数量超出当前机器的可用范围"})"},
        OpCase{.name = "resume_not_a_multiple_of_the_step_refused",
               .node = 9003,
               .machine_patch = {{"unitStep", 2}},
               .options = With(kResume, [](auto& o) { o.hardwareQty = 3; }),
               .want_error = R"({"code":1001,"message":"恢复数量超出当前机器的可用范围"})"},
        OpCase{
            .name = "resume_step_divides_the_quantity",
            .node = 9003,
            .machine_patch = {{"unitStep", 2}},
            .options = With(kResume, [](auto& o) { o.hardwareQty = 4; }),
            .method = "POST",
            .path = "/node/start_by_quick_save",
            .body =
                R"({"request_id":"ins-demo03","agent_id":301,"hardware_qty":2,"enable_extra_param":true,"envs":"","vnc_support":false})"},
        OpCase{.name = "resume_command_without_line_feed_refused",
               .node = 9003,
               .options = With(kResume, [](auto& o) { o.command = "#!/bin/bash"; }),
               .want_error = R"({"code":1001,"message":"入口命令必须以 #!/bin/bash 换行开头"})"},
        OpCase{.name = "resume_port_of_the_image_refused",
               .node = 9003,
               .options = With(kResume,
                               [](auto& o) {
                                 // The image already brings port 22, so a custom one with the same
                                 // number is refused instead of being merged.
                                 o.ports = {{1, 22}};
                               }),
               .want_error = R"({"code":1001,"message":"自定义端口已由镜像提供"})"},
        OpCase{
            .name = "resume_ten_ports_beside_two_image_ports",
            .node = 9003,
            .options = With(kResume, [](auto& o) { o.ports = HTTPPorts(10); }),
            .method = "POST",
            .path = "/node/start_by_quick_save",
            .body =
                R"({"request_id":"ins-demo03","agent_id":301,"hardware_qty":1,"enable_extra_param":true,"envs":"","vnc_support":false,"ports":")" +
                std::string(json::Dump(Value(json::Encode(HTTPPorts(10)).value())).substr(1)) + "}"},
        OpCase{.name = "resume_vnc_port_of_the_image_counts_with_vnc",
               .node = 9003,
               .options = With(kResume,
                               [](auto& o) {
                                 // The limit is 12 ports in all. Ten custom ports beside the
                                 // image's two make exactly 12 and pass in the case before this
                                 // one.
                                 o.ports = HTTPPorts(10);
                                 // VNC adds the image's VNC port to the count: 10 + 3 = 13, one
                                 // too many, with nothing else changed.
                                 o.vncSupport = true;
                               }),
               .want_error = R"({"code":1001,"message":"默认端口和自定义端口总数不能超过12个"})"},
        OpCase{.name = "resume_relative_mount_refused",
               .node = 9003,
               .options = With(kResume,
                               [](auto& o) {
                                 // The destination mnt has no leading slash; the source is
                                 // absolute, so the refusal can only come from the destination.
                                 o.mounts = {{"/data", "mnt", false}};
                               }),
               .want_error = R"({"code":1001,"message":"挂载配置无效，请使用绝对目标路径"})"},
        OpCase{.name = "resume_vnc_on_machine_without_x_refused",
               .node = 9003,
               .machine_patch = {{"attributes", {{"isXEnabled", false}}}},
               .options = With(kResume, [](auto& o) { o.vncSupport = true; }),
               .want_error = R"({"code":1001,"message":"当前机器不支持 VNC"})"},
        OpCase{.name = "resume_on_package_without_price_refused",
               .node = 9003,
               .options = With(kResume, [](auto& o) { o.paymentType = 5; }),
               .want_error = kConfirmPrice,
               .nothing_sent = true},
        OpCase{.name = "resume_on_package_with_negative_price_refused",
               .node = 9003,
               .options = With(kResume,
                               [](auto& o) {
                                 o.paymentType = 1;
                                 // The price is checked for its sign and not just for being there;
                                 // -4800 is refused before the first read.
                                 o.expectedPriceCent = -4800;
                               }),
               .want_error = kConfirmPrice,
               .nothing_sent = true},
        OpCase{
            .name = "resume_on_package_sends_the_price",
            .node = 9003,
            .options = With(kResume,
                            [](auto& o) {
                              // With a payment type the resume no longer goes to
                              // start_by_quick_save but to /purchase. Type 5 leads to item 7101,
                              // and the resume options travel inside info, again as JSON within a
                              // string.
                              o.paymentType = 5;
                              o.expectedPriceCent = 4800;
                              // Becomes order_to_billing: true here, false in the accepted
                              // renewals, which do not set it.
                              o.autoSwitch = true;
                            }),
            .method = "POST",
            .path = "/purchase",
            .body =
                R"({"item_id":7101,"info":"{\"agent_id\":301,\"auto_password\":true,\"envs\":\"\",\"hardware_id\":401,\"hardware_qty\":1,\"image_id\":11,\"machine_category\":0,\"vnc_support\":false,\"vnc_switcher\":true}","order_to_billing":true,"from_node_id":9003,"expected_price_cent":4800})"},
        OpCase{.name = "resume_on_unknown_package_refused",
               .node = 9003,
               .options = With(kResume,
                               [](auto& o) {
                                 // No package of type 2 is on offer. Unlike the cases refused for
                                 // their price, this one makes no claim that the reads were left
                                 // out too.
                                 o.paymentType = 2;
                                 // A price is given so that the price check passes and the package
                                 // is what fails.
                                 o.expectedPriceCent = 100;
                               }),
               .want_error = R"({"code":1001,"message":"所选套餐已不可用，请刷新后重试"})"},
        OpCase{.name = "resume_needing_migration_answers_so",
               .node = 9003,
               .options = kResume,
               .fault_code = 53,
               .method = "POST",
               .path = "/node/start_by_quick_save",
               .body = kMinimalResume,
               .want_result = R"({"migrationRequired":true})"},
        OpCase{.name = "sync_storage_sends_the_resume_body",
               .node = 9003,
               .options = With(kResume, [](auto& o) { o.action = "sync-storage"; }),
               .method = "POST",
               .path = "/node/storage_sync",
               .body = kMinimalResume},
        OpCase{.name = "sync_storage_migration_code_stays_an_error",
               .node = 9003,
               .options = With(kResume, [](auto& o) { o.action = "sync-storage"; }),
               .fault_code = 53,
               .method = "POST",
               .path = "/node/storage_sync",
               .body = kMinimalResume,
               .want_result = R"({"code":200053,"message":"x"})"},
        OpCase{.name = "cancel_save",
               .node = 9007,
               .options = {.action = "cancel-save"},
               .method = "PATCH",
               .path = "/snapshot",
               .body = R"({"id":6001,"cancel_snapshot":true})"},
        OpCase{.name = "cancel_save_not_saving_refused",
               .node = 9002,
               .options = {.action = "cancel-save"},
               .want_error = kGeneric},
        OpCase{.name = "reset_system",
               .node = 9002,
               .options = {.action = "reset-system"},
               .method = "PATCH",
               .path = "/node",
               .body = R"({"id":9002,"status":13})"},
        OpCase{.name = "reset_system_without_migrations_left_refused",
               .node = 9002,
               .patch = {{"migration", {{"availableTimes", 0}}}},
               .options = {.action = "reset-system"},
               .want_error = kGeneric},
        OpCase{.name = "switch_image_needs_an_image",
               .node = 9002,
               .options = {.action = "switch-image", .imageID = 0, .snapshotID = 6101},
               .want_error = R"({"code":1001,"message":"请选择可用的镜像或环境"})"},
        OpCase{
            .name = "switch_image",
            .node = 9002,
            .options =
                {.action = "switch-image", .imageID = 12, .snapshotID = 6101, .ports = {{2, 7860}}, .vncSupport = true},
            .method = "POST",
            .path = "/node/migration",
            .body =
                R"({"request_id":"ins-demo02","image_id":12,"tools":{"vnc_support":true,"tmux_support":false},"from_snapshot_id":6101,"ports":"[{\"protocol\":2,\"srcPort\":7860}]"})"},
        OpCase{
            .name = "renew_package_sends_the_price",
            .node = 9001,
            .options = {.action = "renew-package", .expectedPriceCent = 4800},
            .method = "POST",
            .path = "/purchase",
            .body =
                R"({"item_id":7105,"from_order_id":88001,"order_to_billing":false,"domain":0,"expected_price_cent":4800})"},
        OpCase{.name = "renew_package_without_price_refused",
               .node = 9001,
               .options = {.action = "renew-package", .autoSwitch = true},
               .want_error = kConfirmPrice,
               .nothing_sent = true},
        OpCase{
            .name = "renew_package_keeps_64_bit_ids",
            .node = 9001,
            .patch = {{"order", {{"id", 9007199254740995LL}, {"item", {{"id", 9007199254740993LL}}}}}},
            .options = {.action = "renew-package", .expectedPriceCent = 4800},
            .method = "POST",
            .path = "/purchase",
            .body =
                R"({"item_id":9007199254740993,"from_order_id":9007199254740995,"order_to_billing":false,"domain":0,"expected_price_cent":4800})"},
        OpCase{.name = "renew_package_without_order_refused",
               .node = 9002,
               .options = {.action = "renew-package", .expectedPriceCent = 4800},
               .want_error = kGeneric},
        OpCase{
            .name = "save_personal_new",
            .node = 9002,
            .options = {.action = "save-personal", .subject = " 环境A ", .releaseAfterSave = true},
            .method = "PATCH",
            .path = "/node",
            .body =
                R"({"id":9002,"status":8,"snapshot_required":true,"snapshot_subject":"环境A","snapshot_release_node":true,"request_vol_id":[]})"},
        OpCase{
            .name = "save_with_order_never_releases",
            .node = 9001,
            .options = {.action = "save-personal", .subject = "环境B", .releaseAfterSave = true},
            .method = "PATCH",
            .path = "/node",
            .body =
                R"({"id":9001,"status":8,"snapshot_required":true,"snapshot_subject":"环境B","snapshot_release_node":false,"request_vol_id":[]})"},
        OpCase{
            .name = "save_team_new",
            .node = 9002,
            .options = {.action = "save-team", .subject = "团队环境", .volumeID = "5011"},
            .method = "PATCH",
            .path = "/node",
            .body =
                R"({"id":9002,"status":8,"snapshot_required":true,"snapshot_subject":"团队环境","snapshot_release_node":false,"request_vol_id":["5011"]})"},
        OpCase{.name = "save_team_without_subvolume_refused",
               .node = 9002,
               .options = {.action = "save-team", .subject = "团队环境"},
               .want_error = R"({"code":1001,"message":"请选择团队子网盘"})"},
        OpCase{.name = "save_name_of_33_refused",
               .node = 9002,
               .options = {.action = "save-personal", .subject = Repeat("a", 33)},
               .want_error = R"({"code":1001,"message":"请输入环境名称（最多32字）"})"},
        OpCase{.name = "save_personal_adjusts_the_running_save",
               .node = 9007,
               .options = {.action = "save-personal", .releaseAfterSave = true},
               .method = "PATCH",
               .path = "/snapshot",
               .body = R"({"id":6001,"snapshot_release_node":true})"},
        OpCase{.name = "save_team_while_a_personal_save_runs_refused",
               .node = 9007,
               .options = {.action = "save-team", .volumeID = "5011"},
               .want_error = kGeneric},
        OpCase{.name = "save_without_snapshots_enabled_refused",
               .node = 9002,
               .patch = {{"node", {{"hardware", {{"attributes", {{"isSnapEnabled", false}}}}}}}},
               .options = {.action = "save-personal", .subject = "x"},
               .want_error = kGeneric},
        OpCase{.name = "save_team_of_a_team_image_refused",
               .node = 9002,
               .patch = {{"node", {{"image", {{"ownerType", 3}}}}}},
               .options = {.action = "save-team", .subject = "x", .volumeID = "5011"},
               .want_error = kGeneric},
        OpCase{.name = "reset_password",
               .node = 9002,
               .options = {.action = "reset-password"},
               .method = "PATCH",
               .path = "/node",
               .body = R"({"id":9002,"auto_password":true})"},
        OpCase{.name = "reset_password_of_released_refused",
               .node = 9006,
               .options = {.action = "reset-password"},
               .want_error = kGeneric},
        OpCase{.name = "switch_billing_off",
               .node = 9001,
               .options = {.action = "switch-billing"},
               .method = "PATCH",
               .path = "/order",
               .body = R"({"type":2,"switch_on":false,"from_order_id":88001})"},
        OpCase{.name = "switch_billing_without_flag_turns_on",
               .node = 9001,
               .patch = {{"order", {{"extra", nullptr}}}},
               .options = {.action = "switch-billing"},
               .method = "PATCH",
               .path = "/order",
               .body = R"({"type":2,"switch_on":true,"from_order_id":88001})"},
        OpCase{.name = "switch_billing_without_order_refused",
               .node = 9002,
               .options = {.action = "switch-billing"},
               .want_error = kGeneric},
        OpCase{.name = "cancel_migration",
               .node = 9006,
               .patch = {{"nodeStorage", {{"isSyncing", true}}}},
               .options = {.action = "cancel-migration"},
               .method = "POST",
               .path = "/node/storage_sync/cancel",
               .body = R"({"request_id":"ins-demo06"})"},
        OpCase{.name = "cancel_migration_not_syncing_refused",
               .node = 9006,
               .options = {.action = "cancel-migration"},
               .want_error = kGeneric},
        OpCase{
            .name = "unknown_action_refused", .node = 9002, .options = {.action = "upgrade"}, .want_error = kGeneric}),
    [](const auto& info) { return info.param.name; });

class OperationDataTest : public testing::InstanceFixture {};

// Reads each dialog's data and compares the raw query strings. The parameters stand in
// alphabetical order, and at(n) picks the n-th request to a route since the journal was cleared,
// counted from 0; it throws if there was none.
TEST_F(OperationDataTest, DialogReadsAreExact) {
  LoginDemo();
  ClearJournals();
  ASSERT_TRUE(
      service->GetOperationData(ctx, 9002, {.action = "switch-image", .mode = "system", .keywords = " 深度   学习 "}));
  auto req = api.Requests("GET", "/images").at(0);
  // The keywords are trimmed, split at the run of spaces and sent as a JSON array: %5B%22 is the
  // opening bracket and quote, and the two words follow in UTF-8, joined by %22%2C%22. With no
  // page given, page 1 of 12 entries is asked for.
  EXPECT_EQ(req.raw_query,
            "agent_id=302&keywords=%5B%22%E6%B7%B1%E5%BA%A6%22%2C%22%E5%AD%A6%E4%B9%A0%22%5D&machine_category=0&page=1&"
            "per_page=12");

  // Mode team-env lists snapshots and not images, and the page asked for is passed on. The agent
  // and the category depend on the instance: 9007 gives 304 and 1 where 9002 gives 302 and 0.
  ASSERT_TRUE(service->GetOperationData(ctx, 9007, {.action = "switch-image", .mode = "team-env", .page = 3}));
  EXPECT_EQ(api.Requests("GET", "/snapshots").at(0).raw_query,
            "agent_id=304&machine_category=1&owner_type=3&page=3&per_page=12&status=3");
  ASSERT_TRUE(service->GetOperationData(ctx, 9002, {.action = "switch-image", .mode = "group"}));
  // Index 1, because the system mode above has already made the first request to /images. Without
  // keywords the parameter is left out altogether, and owner_type=3 is what sets this mode apart.
  EXPECT_EQ(api.Requests("GET", "/images").at(1).raw_query,
            "agent_id=302&machine_category=0&owner_type=3&page=1&per_page=12");
  EXPECT_EQ(service->GetOperationData(ctx, 9002, {.action = "switch-image", .mode = "all"}).error().Text(), kGeneric);

  ASSERT_TRUE(service->GetOperationData(ctx, 9002, {.action = "save-team"}));
  // Identifies the instance by its request id ins-demo02 and not by the number 9002, and asks only
  // for sub-volumes with perm=rw.
  EXPECT_EQ(api.Requests("GET", "/user/team_subvolumes").at(0).raw_query, "display_node_id=ins-demo02&perm=rw");

  auto resume = service->GetOperationData(ctx, 9003, {.action = "resume"}).value();
  // The parameter is spelled mechine_category on this route, while /images gets machine_category;
  // the comparison holds it to these letters.
  EXPECT_EQ(api.Requests("GET", "/machine").at(0).raw_query, "agent_id=301&mechine_category=0");
  EXPECT_EQ(resume["machine"]["id"], 401);
  EXPECT_TRUE(resume["accountInfo"].contains("account"));

  auto renew = service->GetOperationData(ctx, 9001, {.action = "renew-package"}).value();
  EXPECT_TRUE(renew.contains("account"));
  // Clone can be executed but has no dialog data, so the read is refused even though the action
  // exists.
  EXPECT_EQ(service->GetOperationData(ctx, 9001, {.action = "clone"}).error().Text(), kGeneric);
}

// A machine that cannot be found has a code of its own, 1004, instead of the 1001 of the other
// refusals, and the dialog read and the operation itself must agree on it.
TEST_F(OperationDataTest, VanishedMachineIs1004) {
  LoginDemo();
  // Points the instance's storage at an agent that no machine has; the rest of nodeStorage stays,
  // so the instance otherwise remains one that can be resumed.
  PatchNode(9003, {{"nodeStorage", {{"agentID", 999}}}});
  EXPECT_EQ(service->GetOperationData(ctx, 9003, {.action = "resume"}).error().Text(),
            R"({"code":1004,"message":"目标机器已不可用，请刷新后重试"})");
  // The same options succeed in the table above, so the missing machine alone can be the cause.
  EXPECT_EQ(service->ExecuteOperation(ctx, 9003, kResume).error().Text(),
            R"({"code":1004,"message":"目标机器已不可用，请刷新后重试"})");
}

}  // namespace
}  // namespace zentora::services::instance
