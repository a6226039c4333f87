// The instance and rental tools against the real instance service over the
// instance stand-in with the demo account signed in: argument defaults as
// they reach the API, which check wins, the result shapes, and the bodies of
// every paying order.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "instance/instance_fixture.h"
#include "mcp/tool_fixture.h"

namespace zentora::mcp {
namespace {

using json::Value;

constexpr char kConfirmPrice[] = R"({"code":1001,"message":"请先确认费用后再支付"})";
constexpr char kStateRefused[] = R"({"code":1001,"message":"当前实例状态不支持此操作，请刷新后重试"})";

// A GPU pool of 8 free units in region 0 at 12345 millicents an hour.
Value GPUPool() {
  // The rent rows take their price from here: 3 units at 12345 millicents make 37035 millicents,
  // or 37.035 cents, which the caller confirms as 37. Confirming 38 is refused as a changed price.
  // Changing priceMillicent means changing those rows too.
  return Value{{"resource_pool_id", "p-gpu"},
               {"domain", 0},
               {"max_available_units", 8},
               {"machine",
                {{"unit", {{"total", 8}}},
                 {"gpu", {{"total", 8}, {"available", 8}}},
                 {"hardware", {{"priceMillicent", 12345}, {"attributes", {{"isXEnabled", true}}}}}}}};
}

// Connects the instance service to the tool registry for every test below. Service and tools are
// set up anew for each test, so an order placed by one row doesn't show in another row's journal.
class InstanceTools : public testing::InstanceFixture, public ToolSet {
 protected:
  void SetUp() override {
    InstanceFixture::SetUp();
    LoginDemo();
    {
      // The accounts mutex guards the instance state as well. The inner block releases it before
      // the tools are registered and the journals cleared.
      std::lock_guard lock(accounts.mu);
      // Replaces whatever entry 0 held, leaving p-gpu as its only pool.
      instances_state.pools[0] = Value::array({GPUPool()});
    }
    deps->Instance = service;
    RegisterAll(registry, deps);
    // Has to come last: a sign-in request still in the journal could be counted by Writes or
    // returned by Sent.
    ClearJournals();
  }

  // The last request of that method and path on the main or monitor API.
  std::optional<fakes::RecordedRequest> Sent(const std::string& method, const std::string& path) {
    // The cast gives both list elements one pointer type, which the loop's initializer list needs.
    // The main API is searched first, so a match there hides one on the monitor API.
    for (auto* api_of : {static_cast<fakes::FakeService*>(&api), monitor.get()}) {
      auto reqs = api_of->Requests(method, path);
      // Takes the latest match, so an earlier request with the same method and path goes unnoticed
      // here.
      if (!reqs.empty()) return reqs.back();
    }
    return std::nullopt;
  }
  // Requests that change something on the main API.
  size_t Writes() {
    size_t n = 0;
    // Adds 1 for each request that is not a GET. Reads are left out because a refused order may
    // still have looked up the instance or its price. Only the main API's journal is counted.
    for (const auto& r : api.Journal()) n += r.method != "GET";
    return n;
  }
};

// One row of the table. Fields left empty switch their check off, except want_error, where empty
// means the call must succeed. The name becomes the test's name, so it has to be unique and a
// valid identifier part. Designated initializers must keep the order of the fields.
struct InstCase {
  std::string name;
  std::string tool;
  std::string args;
  std::string want_error{};  // the whole error text; empty: the call succeeds
  std::string result_has{};  // a piece the result's text holds
  std::string method{};      // the request that must have gone out
  std::string path{};
  std::map<std::string, std::string> query{};  // members of its query
  std::string body{};                          // its exact body
  std::string body_has{};                      // a piece of its body
  bool nothing_written = false;
};
// Makes GoogleTest show the row's name when a case fails.
void PrintTo(const InstCase& c, std::ostream* os) { *os << c.name; }

class InstanceToolTable : public InstanceTools, public ::testing::WithParamInterface<InstCase> {};

// Checks the answer first, then the absence of writes, then the request sent. A row that expects
// an error can still set nothing_written, which separates a refusal made before sending from one
// returned by the API.
TEST_P(InstanceToolTable, ChecksThenSendsWhatTheServiceExpects) {
  const auto& c = GetParam();
  auto r = CallTool(registry, c.tool, c.args);
  if (!c.want_error.empty()) {
    // Shown puts "error: " before a failure's text, so rows hold the text alone. A call that
    // wrongly succeeds lacks the prefix and fails here as well.
    EXPECT_EQ(Shown(r), "error: " + c.want_error);
  } else {
    ASSERT_FALSE(r.isError) << r.text;
    // An empty result_has is found at position 0, so rows without one pass this line.
    EXPECT_NE(r.text.find(c.result_has), std::string::npos) << r.text;
    // Credentials never reach an agent.
    EXPECT_EQ(r.text.find("password"), std::string::npos) << r.text;
    // The quotes limit the match to that exact key, whereas the check above rejects "password"
    // anywhere in the text, even inside a longer key.
    EXPECT_EQ(r.text.find("\"sshAuths\""), std::string::npos) << r.text;
  }
  if (c.nothing_written) {
    EXPECT_EQ(Writes(), 0u);
  }
  // Rows that name no request, mostly refusals, are finished here.
  if (c.method.empty()) return;
  auto sent = Sent(c.method, c.path);
  // Must stop the test, because the optional is dereferenced below.
  ASSERT_TRUE(sent) << "no " << c.method << " " << c.path;
  for (const auto& [k, v] : c.query) {
    // Only the parameters a row lists are compared, so extra ones in the request do not fail it.
    EXPECT_EQ(sent->query[k], v) << k << " in " << sent->target;
  }
  if (!c.body.empty()) {
    // An exact text match, so key order counts and an added field fails the row.
    EXPECT_EQ(sent->body, c.body);
  }
  if (!c.body_has.empty()) {
    // For rows about a single field, such as cmd, so that changes elsewhere in the body leave them
    // alone.
    EXPECT_NE(sent->body.find(c.body_has), std::string::npos) << sent->body;
  }
}

// The info value is itself JSON stored as a string, hence the escaped quotes, and its keys must
// appear in exactly this order. From the row's arguments come from_node_id 9003, hardware_qty 1,
// the price 4800 and order_to_billing true, the last from autoSwitch.
const std::string kPaidResumeBody =
    R"({"item_id":7101,"info":"{\"agent_id\":301,\"auto_password\":true,\"envs\":\"\",\"hardware_id\":401,\"hardware_qty\":1,\"image_id\":11,\"machine_category\":0,\"vnc_support\":false,\"vnc_switcher\":true}","order_to_billing":true,"from_node_id":9003,"expected_price_cent":4800})";
// A fragment without outer braces, joined into the rent body between image_id and
// expected_price_cent. The rent row passes no mounts, so this is what the service fills in. The
// list is again JSON inside a string.
constexpr char kDefaultMount[] = R"("mount_infos":"[{\"source\":\"/\",\"dest\":\"/mnt\",\"readOnly\":false}]")";

// Paying rows come in pairs: with expectedPriceCent the order goes out carrying that price,
// without it nothing is written. A resume with a paymentType goes to /purchase, one without goes
// to /node/start_by_quick_save and needs no price. Numbers are strict: 9001.9 is not cut to 9001,
// and "4800" as text is refused. List errors count from zero, so "x" in [3,"x",5] is
// chartTypes[1]. A command gains a first line and a final newline: "python a.py" becomes
// "#!/bin/bash\npython a.py\n".
INSTANTIATE_TEST_SUITE_P(
    Table, InstanceToolTable,
    ::testing::Values(
        InstCase{.name = "list_defaults_to_page_one_of_twenty",
                 .tool = "instance_list",
                 .args = "{}",
                 .result_has = "ins-demo01",
                 .method = "GET",
                 .path = "/nodes",
                 .query = {{"page", "1"}, {"per_page", "20"}, {"keywords", ""}, {"statuses", ""}}},
        InstCase{.name = "list_passes_its_filters",
                 .tool = "instance_list",
                 .args = R"({"page":2,"perPage":5,"keywords":" ins ","statuses":"2,8"})",
                 .method = "GET",
                 .path = "/nodes",
                 .query = {{"page", "2"}, {"per_page", "5"}, {"keywords", "ins"}, {"statuses", "2,8"}}},
        InstCase{.name = "get_with_a_negative_id_is_the_services_refusal",
                 .tool = "instance_get",
                 .args = R"({"id":-1})",
                 .want_error = R"({"code":1001,"message":"请选择实例"})"},
        InstCase{.name = "get_with_a_fractional_id_is_refused",
                 .tool = "instance_get",
                 .args = R"({"id":9001.9})",
                 .want_error = "参数 id 必须是整数"},
        InstCase{.name = "bills_by_trimmed_display_id",
                 .tool = "instance_get_bills",
                 .args = R"({"displayId":" ins-demo01 "})",
                 .method = "GET",
                 .path = "/node/bill",
                 .query = {{"request_id", "ins-demo01"}}},
        InstCase{.name = "monitor_by_display_id",
                 .tool = "instance_get_monitor",
                 .args = R"({"displayId":"ins-demo01"})",
                 .method = "GET",
                 .path = "/mon/node",
                 .query = {{"request_id", "ins-demo01"}}},
        InstCase{.name = "chart_types_with_a_non_number_refused",
                 .tool = "instance_get_monitor_chart",
                 .args = R"({"displayId":"ins-demo01","chartTypes":[3,"x",5]})",
                 .want_error = "参数 chartTypes[1] 必须是整数"},
        InstCase{.name = "chart_type_zero_refused_by_the_service",
                 .tool = "instance_get_monitor_chart",
                 .args = R"({"displayId":"ins-demo01","chartTypes":[0]})",
                 .want_error = R"({"code":1001,"message":"监控类型无效"})"},
        InstCase{.name = "remark_sends_its_subject",
                 .tool = "instance_operate",
                 .args = R"({"id":9002,"action":"remark","subject":"新备注"})",
                 .result_has = R"({"ok":true})",
                 .method = "POST",
                 .path = "/flag",
                 .body = R"({"source_id":9002,"type":1,"subject":"新备注"})"},
        InstCase{.name = "remark_without_subject_refused_by_the_service",
                 .tool = "instance_operate",
                 .args = R"({"id":9002,"action":"remark"})",
                 .want_error = kStateRefused,
                 .nothing_written = true},
        InstCase{
            .name = "renew_package_carries_the_price_shown",
            .tool = "instance_execute_operation",
            .args = R"({"id":9001,"action":"renew-package","expectedPriceCent":4800})",
            .method = "POST",
            .path = "/purchase",
            .body =
                R"({"item_id":7105,"from_order_id":88001,"order_to_billing":false,"domain":0,"expected_price_cent":4800})"},
        InstCase{.name = "renew_package_without_price_sends_nothing",
                 .tool = "instance_execute_operation",
                 .args = R"({"id":9001,"action":"renew-package","autoSwitch":true})",
                 .want_error = kConfirmPrice,
                 .nothing_written = true},
        InstCase{.name = "renew_package_price_as_text_sends_nothing",
                 .tool = "instance_execute_operation",
                 .args = R"({"id":9001,"action":"renew-package","expectedPriceCent":"4800"})",
                 .want_error = "参数 expectedPriceCent 必须是整数",
                 .nothing_written = true},
        InstCase{
            .name = "paid_resume_carries_the_price_shown",
            .tool = "instance_execute_operation",
            .args =
                R"({"id":9003,"action":"resume","paymentType":5,"hardwareQty":1,"autoSwitch":true,"expectedPriceCent":4800})",
            .method = "POST",
            .path = "/purchase",
            .body = kPaidResumeBody},
        InstCase{.name = "paid_resume_without_price_sends_nothing",
                 .tool = "instance_execute_operation",
                 .args = R"({"id":9003,"action":"resume","paymentType":1,"hardwareQty":1})",
                 .want_error = kConfirmPrice,
                 .nothing_written = true},
        InstCase{
            .name = "hourly_resume_needs_no_price_and_gets_the_bash_line",
            .tool = "instance_execute_operation",
            .args = R"({"id":9003,"action":"resume","hardwareQty":1})",
            .method = "POST",
            .path = "/node/start_by_quick_save",
            .body =
                R"({"request_id":"ins-demo03","agent_id":301,"hardware_qty":1,"enable_extra_param":true,"envs":"","vnc_support":false})"},
        InstCase{.name = "resume_command_gets_the_bash_line",
                 .tool = "instance_execute_operation",
                 .args = R"({"id":9003,"action":"resume","hardwareQty":1,"command":"python a.py"})",
                 .method = "POST",
                 .path = "/node/start_by_quick_save",
                 .body_has = R"("cmd":"#!/bin/bash\npython a.py\n")"},
        InstCase{
            .name = "rent_hourly_at_the_listed_price",
            .tool = "rental_rent_instance",
            .args = R"({"resourcePoolID":" p-gpu ","category":0,"quantity":3,"expectedPriceCent":37,"imageId":11})",
            .method = "POST",
            .path = "/node",
            .body =
                std::string(
                    R"({"resource_pool_id":"p-gpu","machine_category":0,"hardware_qty":3,"auto_password":true,"vnc_switcher":true,"image_id":11,)") +
                kDefaultMount + R"(,"expected_price_cent":37})"},
        InstCase{.name = "rent_at_a_changed_price_sends_nothing",
                 .tool = "rental_rent_instance",
                 .args = R"({"resourcePoolID":"p-gpu","category":0,"quantity":3,"expectedPriceCent":38,"imageId":11})",
                 .want_error = R"({"code":1001,"message":"资源价格已变化，请刷新后重新确认费用"})",
                 .nothing_written = true},
        InstCase{
            .name = "rent_command_gets_the_bash_line",
            .tool = "rental_rent_instance",
            .args =
                R"({"resourcePoolID":"p-gpu","category":0,"quantity":3,"expectedPriceCent":37,"imageId":11,"command":"nvidia-smi"})",
            .method = "POST",
            .path = "/node",
            .body_has = R"("cmd":"#!/bin/bash\nnvidia-smi\n")"},
        InstCase{.name = "pools_of_a_category",
                 .tool = "rental_list_pools",
                 .args = R"({"category":0})",
                 .result_has = "p-gpu"},
        InstCase{.name = "pools_of_an_unknown_category_refused_by_the_service",
                 .tool = "rental_list_pools",
                 .args = R"({"category":3})",
                 .want_error = R"({"code":1001,"message":"请选择 GPU 或 CPU 资源"})"}),
    [](const auto& info) { return info.param.name; });

// An object where a list belongs must be refused outright; dropping it silently would resume the
// instance without the ports the caller asked for.
TEST_F(InstanceTools, AMalformedPortListNamesTheArgument) {
  auto r = CallTool(registry, "instance_execute_operation", R"({"id":9003,"action":"resume","ports":{"protocol":1}})");
  ASSERT_TRUE(r.isError);
  // Reads the text directly instead of through Shown, so there is no "error: " prefix. It is plain
  // text, not the JSON with a code that the service's refusals carry.
  EXPECT_EQ(r.text, "参数 ports 必须是数组");
  // Shows the refusal came before the resume was sent.
  EXPECT_EQ(Writes(), 0u);
}

// Calls the three reads that work without arguments. The checks don't stop the loop on failure, so
// one broken tool still lets the others be tested, and the tool's name is in each message.
TEST_F(InstanceTools, TheRentalReadsAnswerWithTheirData) {
  for (const char* tool : {"rental_get_account", "rental_list_teams", "rental_get_image_config"}) {
    auto r = CallTool(registry, tool, "{}");
    EXPECT_FALSE(r.isError) << tool << ": " << r.text;
    // The top level must be an object, so a bare list, even from rental_list_teams, fails.
    EXPECT_TRUE(json::Parse(r.text).value().is_object()) << tool << ": " << r.text;
  }
}

}  // namespace
}  // namespace zentora::mcp
