// Renting against the stand-in: the checks and price guards of an order,
// the exact order it sends, the one-at-a-time lock, the server codes with
// messages of their own, and the rental page's reads.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "instance/instance_fixture.h"
#include "internal/apperr/apperr.h"

namespace zentora::services::instance {
namespace {

using fakes::Reply;
using json::Value;

// The mount_infos member an order carries when the options name no mounts: "/" at "/mnt",
// writable. The list travels as JSON inside a string, so its quotes are escaped once more, and the
// raw literal keeps those backslashes. It has no commas or braces at its ends; the bodies below
// add them where they splice it in.
constexpr char kDefaultMount[] = R"("mount_infos":"[{\"source\":\"/\",\"dest\":\"/mnt\",\"readOnly\":false}]")";

// A GPU pool of 8 free units in region 0 with an hourly price of 12345 millicents.
Value GPUPool() {
  // The price is for one unit, so 3 units cost 37035 millicents. isXEnabled lets a VNC order
  // through, and there are no "items", so a case that pays by package has to patch them in.
  return Value{{"resource_pool_id", "p-gpu"},
               {"domain", 0},
               {"max_available_units", 8},
               {"machine",
                {{"unit", {{"total", 8}}},
                 {"gpu", {{"total", 8}, {"available", 8}}},
                 {"hardware", {{"priceMillicent", 12345}, {"attributes", {{"isXEnabled", true}}}}}}}};
}

// A CPU pool whose unit is 2 (8 in the section, 4 per machine unit).
Value CPUPool() {
  // 8 / 4 gives the unit of 2, so only even quantities can be rented. The price applies to such a
  // unit and not to a single CPU. No attributes are set here.
  return Value{{"resource_pool_id", "p-cpu"},
               {"domain", 0},
               {"max_available_units", 16},
               {"machine",
                {{"unit", {{"total", 4}}},
                 {"cpu", {{"total", 8}, {"available", 16}}},
                 {"hardware", {{"priceMillicent", 450}}}}}};
}

// A merge patch goes into objects member by member, so a case names only what differs. A null in
// the patch removes the member, as max_available_units shows below, and an array replaces the old
// one whole. v is a copy, so the caller's pool stays as it was.
Value Patched(Value v, const Value& patch) {
  v.merge_patch(patch);
  return v;
}

// Prices are in cents for one unit. With several in the list the last one counts: {300, 250} is
// charged at 250. An empty list makes a package that exists but has no price.
Value Package(int64_t id, int64_t type, std::vector<int64_t> prices) {
  Value p = Value::array();
  for (auto cent : prices) p.push_back(Value{{"priceCent", cent}});
  return Value{{"id", id}, {"paymentType", type}, {"prices", p}};
}

// A valid hourly order that the cases then bend: one image, no environment, no payment type.
// expected is the total in cents for the whole quantity, as the user confirmed it, and not a unit
// price. The command is just the shebang line, which passes the check but leaves no "cmd" in the
// sent body.
RentalOptions GPU(int64_t quantity, int64_t expected) {
  return RentalOptions{.resourcePoolID = "p-gpu",
                       .category = 0,
                       .quantity = quantity,
                       .imageID = 11,
                       .expectedPriceCent = expected,
                       .command = "#!/bin/bash\n"};
}

// Works on its own copy and returns it, so that a case can alter a few options inside the table's
// initializer.
RentalOptions Change(RentalOptions o, std::function<void(RentalOptions&)> f) {
  f(o);
  return o;
}

// One order and its outcome. A case fills in either want_error or the pair of path and body; with
// want_error set, the test ends before it looks at the other two.
struct RentCase {
  std::string name;
  Value pool;
  RentalOptions options;
  int64_t fault_code = 0;    // the envelope code the order meets
  std::string want_error{};  // empty: the order is sent and succeeds
  std::string path{};        // the order's path ("/node" or "/purchase")
  // Compared byte for byte, so the order of the members counts as well as their values.
  std::string body{};
};
// GoogleTest finds this overload by argument lookup and prints the case's name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const RentCase& c, std::ostream* os) { *os << c.name; }

// The fixture is already a test class, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class RentTest : public testing::InstanceFixture, public ::testing::WithParamInterface<RentCase> {};

TEST_P(RentTest, ChecksPricesAndOrders) {
  const auto& c = GetParam();
  LoginDemo();
  {
    std::lock_guard lock(accounts.mu);
    // Pools are kept by category, so a case whose options say category 1 has its pool stored where
    // a CPU rental looks. Value::array makes this a list of one and leaves no doubt that the pool
    // is an element.
    instances_state.pools[c.options.category] = Value::array({c.pool});
  }
  // The fault sits on /node alone, so a case with a fault code must be an hourly order. The client
  // reports the server's code with 200000 added: 46 comes back as 200046 and 9999 as 209999.
  if (c.fault_code != 0) api.SetFault({.method = "POST", .path = "/node", .code = c.fault_code, .msg = "server text"});
  // Comes after the login and right before the rental, so that the counts below cover this one
  // call.
  ClearJournals();
  auto got = service->RentInstance(ctx, c.options);
  auto orders = api.Requests("POST", "/node");
  auto purchases = api.Requests("POST", "/purchase");
  if (!c.want_error.empty()) {
    // If the call succeeds against expectation, its dumped result is compared instead, and the
    // failure message then shows what came back.
    EXPECT_EQ(got ? json::Dump(*got) : got.error().Text(), c.want_error);
    // A refusal by the service's own checks must come before anything is ordered. With a server
    // fault the order has to go out to meet the fault, so that case is left out here.
    if (c.fault_code == 0) {
      EXPECT_TRUE(orders.empty() && purchases.empty()) << "an order went out";
    }
    // What follows is for successful orders only, and reads *got.
    return;
  }
  // An assertion and not an expectation, since the lines below would read a value that is not
  // there.
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["code"], 0);
  // Searches the dumped text, so a password member at any depth of the reply makes the test fail.
  EXPECT_EQ(json::Dump(*got).find("password"), std::string::npos);
  // Hourly orders go to /node and package orders to /purchase.
  const auto& sent = c.path == "/node" ? orders : purchases;
  // The sum over both endpoints shows that the rental was placed once; the next line shows that it
  // went to the endpoint the case names.
  ASSERT_EQ(orders.size() + purchases.size(), 1u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, c.body);
}

// The hourly total is multiplied out before it is rounded half up to cents: 3 x 12345 = 37035
// millicents gives 37, and 1 x 12500 gives 13. Rounding the unit price first would give 3 x 12 =
// 36. The confirmed price must match to the cent, so 38 is refused. Packages multiply in cents: 2
// x 250 = 500, and 499 is refused. Each case name becomes part of a test name, so it must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Orders, RentTest,
    ::testing::Values(
        RentCase{
            .name = "hourly_37_035_cents_is_37",
            .pool = GPUPool(),
            .options = GPU(3, 37),
            .path = "/node",
            .body =
                R"({"resource_pool_id":"p-gpu","machine_category":0,"hardware_qty":3,"auto_password":true,"vnc_switcher":true,"image_id":11,)" +
                std::string(kDefaultMount) + R"(,"expected_price_cent":37})"},
        RentCase{
            .name = "hourly_12_5_cents_is_13",
            .pool = Patched(GPUPool(), {{"machine", {{"hardware", {{"priceMillicent", 12500}}}}}}),
            .options = GPU(1, 13),
            .path = "/node",
            .body =
                R"({"resource_pool_id":"p-gpu","machine_category":0,"hardware_qty":1,"auto_password":true,"vnc_switcher":true,"image_id":11,)" +
                std::string(kDefaultMount) + R"(,"expected_price_cent":13})"},
        RentCase{.name = "hourly_one_cent_off_refused",
                 .pool = GPUPool(),
                 .options = GPU(3, 38),
                 .want_error = R"({"code":1001,"message":"资源价格已变化，请刷新后重新确认费用"})"},
        RentCase{
            .name = "zero_discount_beside_a_real_price_uses_the_price",
            .pool = Patched(GPUPool(),
                            {{"machine", {{"hardware", {{"discountPriceMillicent", 0}, {"priceMillicent", 12500}}}}}}),
            .options = GPU(1, 13),
            .path = "/node",
            .body =
                R"({"resource_pool_id":"p-gpu","machine_category":0,"hardware_qty":1,"auto_password":true,"vnc_switcher":true,"image_id":11,)" +
                std::string(kDefaultMount) + R"(,"expected_price_cent":13})"},
        RentCase{
            .name = "zero_discount_is_not_a_free_rental",
            .pool = Patched(GPUPool(),
                            {{"machine", {{"hardware", {{"discountPriceMillicent", 0}, {"priceMillicent", 12500}}}}}}),
            .options = GPU(1, 0),
            .want_error = R"({"code":1001,"message":"请先确认费用后再支付"})"},
        RentCase{.name = "no_positive_hourly_price_refused",
                 .pool = Patched(GPUPool(),
                                 {{"machine", {{"hardware", {{"discountPriceMillicent", 0}, {"priceMillicent", 0}}}}}}),
                 .options = GPU(1, 1),
                 .want_error = R"({"code":1001,"message":"资源价格已变化，请刷新后重新确认费用"})"},
        RentCase{.name = "cpu_unit_2_refuses_3",
                 .pool = CPUPool(),
                 .options = Change(GPU(3, 1),
                                   [](auto& o) {
                                     // 3 is not a multiple of the unit 2, so the order fails on
                                     // its quantity. The answer is the message about stock and
                                     // quantity, not the one about a changed price.
                                     o.resourcePoolID = "p-cpu";
                                     // The category decides three things: where the test stores
                                     // the pool, which section the unit is worked out from, and
                                     // the machine_category of the order.
                                     o.category = 1;
                                   }),
                 .want_error = R"({"code":1001,"message":"当前库存不足或租用数量无效，请刷新资源后重试"})"},
        RentCase{
            .name = "cpu_unit_2_orders_4_as_2_units",
            .pool = CPUPool(),
            .options = Change(GPU(4, 1),
                              [](auto& o) {
                                // 4 CPUs are 4 / 2 = 2 units, and 2 is what hardware_qty carries.
                                // The price follows the units too: 2 x 450 = 900 millicents rounds
                                // to 1 cent, while 4 x 450 = 1800 would round to 2 and be refused.
                                o.resourcePoolID = "p-cpu";
                                o.category = 1;
                              }),
            .path = "/node",
            .body =
                R"({"resource_pool_id":"p-cpu","machine_category":1,"hardware_qty":2,"auto_password":true,"vnc_switcher":true,"image_id":11,)" +
                std::string(kDefaultMount) + R"(,"expected_price_cent":1})"},
        RentCase{.name = "max_available_units_zero_refuses",
                 .pool = Patched(GPUPool(), {{"max_available_units", 0}}),
                 .options = GPU(1, 12),
                 .want_error = R"({"code":1001,"message":"当前库存不足或租用数量无效，请刷新资源后重试"})"},
        RentCase{
            .name = "section_available_without_max_units",
            .pool = Patched(GPUPool(), {{"max_available_units", nullptr}, {"machine", {{"gpu", {{"available", 2}}}}}}),
            .options = GPU(3, 37),
            .want_error = R"({"code":1001,"message":"当前库存不足或租用数量无效，请刷新资源后重试"})"},
        RentCase{
            .name = "the_last_matching_package_wins",
            .pool = Patched(GPUPool(), {{"items", Value::array({Package(7001, 5, {100})})},
                                        {"machine",
                                         {{"items", Value::array({Package(7002, 5, {200})})},
                                          {"hardware", {{"items", Value::array({Package(7003, 5, {300, 250})})}}}}}}),
            .options = Change(GPU(2, 500), [](auto& o) { o.paymentType = 5; }),
            .path = "/purchase",
            .body =
                R"({"item_id":7003,"info":"{\"auto_password\":true,\"hardware_qty\":2,\"image_id\":11,\"machine_category\":0,\"mount_infos\":\"[{\\\"source\\\":\\\"/\\\",\\\"dest\\\":\\\"/mnt\\\",\\\"readOnly\\\":false}]\",\"resource_pool_id\":\"p-gpu\",\"vnc_switcher\":true}","order_to_billing":false,"expected_price_cent":500})"},
        RentCase{.name = "package_one_cent_off_refused",
                 .pool = Patched(GPUPool(), {{"items", Value::array({Package(7001, 5, {250})})}}),
                 .options = Change(GPU(2, 499), [](auto& o) { o.paymentType = 5; }),
                 .want_error = R"({"code":1001,"message":"套餐价格已变化，请刷新后重新确认费用"})"},
        RentCase{.name = "package_price_overflow_refused",
                 .pool = Patched(GPUPool(), {{"items", Value::array({Package(7001, 5, {INT64_MAX})})}}),
                 .options = Change(GPU(2, 2), [](auto& o) { o.paymentType = 5; }),
                 .want_error = R"({"code":1001,"message":"套餐价格已变化，请刷新后重新确认费用"})"},
        RentCase{.name = "package_of_another_type_refused",
                 .pool = Patched(GPUPool(), {{"items", Value::array({Package(7001, 5, {250})})}}),
                 .options = Change(GPU(1, 250), [](auto& o) { o.paymentType = 3; }),
                 .want_error = R"({"code":1001,"message":"所选套餐已不可用，请刷新后重试"})"},
        RentCase{.name = "package_without_prices_refused",
                 .pool = Patched(GPUPool(), {{"items", Value::array({Package(7001, 1, {})})}}),
                 .options = Change(GPU(1, 100), [](auto& o) { o.paymentType = 1; }),
                 .want_error = R"({"code":1001,"message":"所选套餐已不可用，请刷新后重试"})"},
        RentCase{.name = "image_and_environment_both_refused",
                 .pool = GPUPool(),
                 .options = Change(GPU(1, 12), [](auto& o) { o.snapshotID = 6101; }),
                 .want_error = R"({"code":1001,"message":"请选择资源、租用数量和镜像或环境"})"},
        RentCase{.name = "neither_image_nor_environment_refused",
                 .pool = GPUPool(),
                 .options = Change(GPU(1, 12), [](auto& o) { o.imageID = 0; }),
                 .want_error = R"({"code":1001,"message":"请选择资源、租用数量和镜像或环境"})"},
        RentCase{
            .name = "environment_source",
            .pool = GPUPool(),
            .options = Change(GPU(1, 12),
                              [](auto& o) {
                                // Zero counts as no image. It has to be cleared because GPU() sets
                                // one, and an order with both an image and an environment is
                                // refused.
                                o.imageID = 0;
                                // Sent as from_snapshot_id, in the place where image_id would
                                // stand.
                                o.snapshotID = 6101;
                              }),
            .path = "/node",
            .body =
                R"({"resource_pool_id":"p-gpu","machine_category":0,"hardware_qty":1,"auto_password":true,"vnc_switcher":true,"from_snapshot_id":6101,)" +
                std::string(kDefaultMount) + R"(,"expected_price_cent":12})"},
        RentCase{.name = "payment_type_2_refused",
                 .pool = GPUPool(),
                 .options = Change(GPU(1, 12), [](auto& o) { o.paymentType = 2; }),
                 .want_error = R"({"code":1001,"message":"计费方式无效"})"},
        RentCase{.name = "command_without_line_feed_refused",
                 .pool = GPUPool(),
                 .options = Change(GPU(1, 12), [](auto& o) { o.command = "#!/bin/bash"; }),
                 .want_error = R"({"code":1001,"message":"入口命令必须以 #!/bin/bash 换行开头"})"},
        RentCase{.name = "relative_mount_refused",
                 .pool = GPUPool(),
                 .options = Change(GPU(1, 12),
                                   [](auto& o) {
                                     // The source is absolute and only the target lacks its
                                     // leading slash, so the refusal can come from the target
                                     // alone.
                                     o.mounts = {{"/data", "data", false}};
                                   }),
                 .want_error = R"({"code":1001,"message":"挂载配置无效，请使用绝对目标路径"})"},
        RentCase{.name = "duplicate_port_refused",
                 .pool = GPUPool(),
                 .options = Change(GPU(1, 12),
                                   [](auto& o) {
                                     // The pair of protocol and port is what must not repeat.
                                     o.ports = {{2, 80}, {2, 80}};
                                   }),
                 .want_error = R"({"code":1001,"message":"端口配置无效或重复"})"},
        RentCase{
            .name = "third_party_pool_sends_no_mounts",
            .pool = Patched(GPUPool(), {{"machine", {{"hardware", {{"attributes", {{"is_third_party", "1"}}}}}}}}),
            .options = Change(GPU(1, 12),
                              [](auto& o) {
                                // The pool carries is_third_party as the text "1", and then the
                                // order has no mount_infos at all: neither this mount nor the
                                // default one.
                                o.mounts = {{"/data", "/data", true}};
                              }),
            .path = "/node",
            .body =
                R"({"resource_pool_id":"p-gpu","machine_category":0,"hardware_qty":1,"auto_password":true,"vnc_switcher":true,"image_id":11,"expected_price_cent":12})"},
        RentCase{
            .name = "every_member_in_order",
            .pool = GPUPool(),
            .options = Change(GPU(1, 12),
                              [](auto& o) {
                                // With something after the shebang line the command is sent as
                                // "cmd", shebang included.
                                o.command = "#!/bin/bash\nrun";
                                // Passed on as the plain text it is, unlike ports and mounts.
                                o.envs = "A=1";
                                // Accepted because the pool has isXEnabled and no Windows flag;
                                // the VNC cases below take away one condition each.
                                o.vncSupport = true;
                                // Needs a pool that is not marked as Windows.
                                o.tmuxSupport = true;
                                // Goes out as a JSON list inside a string, with the members named
                                // protocol and srcPort.
                                o.ports = {{2, 7860}};
                                // A mount of the caller's replaces the default one; the body lists
                                // /data alone and no "/mnt".
                                o.mounts = {{"/data", "/data", true}};
                              }),
            .path = "/node",
            .body =
                R"({"resource_pool_id":"p-gpu","machine_category":0,"hardware_qty":1,"auto_password":true,"vnc_switcher":true,"image_id":11,"cmd":"#!/bin/bash\nrun","envs":"A=1","vnc_support":true,"tmux_support":true,"ports":"[{\"protocol\":2,\"srcPort\":7860}]","mount_infos":"[{\"source\":\"/data\",\"dest\":\"/data\",\"readOnly\":true}]","expected_price_cent":12})"},
        RentCase{.name = "vnc_on_windows_refused",
                 .pool = Patched(GPUPool(), {{"machine", {{"hardware", {{"attributes", {{"isWinEnabled", true}}}}}}}}),
                 .options = Change(GPU(1, 12), [](auto& o) { o.vncSupport = true; }),
                 .want_error = R"({"code":1001,"message":"当前资源不支持 VNC"})"},
        RentCase{.name = "vnc_without_x_refused",
                 .pool = Patched(GPUPool(), {{"machine", {{"hardware", {{"attributes", {{"isXEnabled", "0"}}}}}}}}),
                 .options = Change(GPU(1, 12), [](auto& o) { o.vncSupport = true; }),
                 .want_error = R"({"code":1001,"message":"当前资源不支持 VNC"})"},
        RentCase{
            .name = "tmux_on_windows_refused",
            .pool = Patched(GPUPool(), {{"machine", {{"hardware", {{"attributes", {{"is_win_enabled", "true"}}}}}}}}),
            .options = Change(GPU(1, 12), [](auto& o) { o.tmuxSupport = true; }),
            .want_error = R"({"code":1001,"message":"当前资源不支持 Tmux"})"},
        RentCase{.name = "pool_gone_refused",
                 .pool = GPUPool(),
                 .options = Change(GPU(1, 12), [](auto& o) { o.resourcePoolID = "p-gone"; }),
                 .want_error = R"({"code":1001,"message":"所选资源已不可用，请刷新后重新选择"})"},
        RentCase{.name = "server_46_balance",
                 .pool = GPUPool(),
                 .options = GPU(1, 12),
                 .fault_code = 46,
                 .want_error = R"({"code":200046,"message":"余额不足，请充值后再尝试"})"},
        RentCase{.name = "server_53_resources",
                 .pool = GPUPool(),
                 .options = GPU(1, 12),
                 .fault_code = 53,
                 .want_error = R"({"code":200053,"message":"当前资源不足，请刷新后重新选择"})"},
        RentCase{.name = "server_57_taken",
                 .pool = GPUPool(),
                 .options = GPU(1, 12),
                 .fault_code = 57,
                 .want_error = R"({"code":200057,"message":"该机器已被租走，请刷新后重新选择"})"},
        RentCase{.name = "other_server_codes_unchanged",
                 .pool = GPUPool(),
                 .options = GPU(1, 12),
                 .fault_code = 9999,
                 .want_error = R"({"code":209999,"message":"server text"})"}),
    [](const auto& info) { return info.param.name; });

// The fixture for tests that share one GPU pool, with two regions marked as Chinese.
class RentalTest : public testing::InstanceFixture {
 protected:
  void SetUp() override {
    // This override hides the base version, which would not run unless called here.
    InstanceFixture::SetUp();
    std::lock_guard lock(accounts.mu);
    instances_state.pools[0] = Value::array({GPUPool()});
    // The two regions use different spellings of the flag, so a region list that leaves out both 1
    // and 3 shows that each spelling is read.
    accounts.domains[1]["is_cn_resource"] = true;
    accounts.domains[3]["isCnResource"] = true;
  }
};

// Holds the first order at the server, tries a second one meanwhile, then lets the first finish
// and rents again to see that the lock is free.
TEST_F(RentalTest, ASecondRentalWhileOneIsSubmittedIsRefusedAtOnce) {
  LoginDemo();
  // The hold applies to one order only, so the last rental of this test goes through without a
  // release.
  api.SetFault({.method = "POST", .path = "/node", .times = 1, .hold = true});
  // Runs on a thread of its own because the call blocks until the held order is answered.
  auto first = std::async(std::launch::async, [&] { return service->RentInstance(ctx, GPU(3, 37)); });
  ASSERT_TRUE(api.WaitForRequests(1, std::chrono::seconds(10)));
  // The wait above names no method or path, and a rental reads the pool before it orders. This
  // loop waits for the order itself, for up to 1000 x 5 ms = 5 s; once it has arrived, the first
  // rental surely holds the lock.
  for (int i = 0; i < 1000 && api.Requests("POST", "/node").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(api.Requests("POST", "/node").size(), 1u);
  // The same valid order as the first, so the lock is the only ground for refusing it. It returns
  // while the first is still held, which shows that it does not queue.
  auto second = service->RentInstance(ctx, GPU(3, 37));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), R"({"code":1001,"message":"租用请求正在提交，请勿重复操作"})");
  // Must come before get(), which would otherwise wait for an answer that is being held back.
  api.Release();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().Text();
  // Still one order: the refused call sent nothing.
  EXPECT_EQ(api.Requests("POST", "/node").size(), 1u);
  // Success frees the lock, so a later rental is accepted and makes the second order.
  ASSERT_TRUE(service->RentInstance(ctx, GPU(3, 37)));
  EXPECT_EQ(api.Requests("POST", "/node").size(), 2u);
}

// The price is 37, so 36 is refused after the rental has begun. The next call can only succeed if
// that early return gave the lock back.
TEST_F(RentalTest, AFailedRentalReleasesTheLock) {
  LoginDemo();
  EXPECT_FALSE(service->RentInstance(ctx, GPU(3, 36)));
  EXPECT_TRUE(service->RentInstance(ctx, GPU(3, 37)));
}

// For GPUs the default is each region not marked as Chinese, for CPUs it is the full list, and
// regions named by the caller override both.
TEST_F(RentalTest, PoolsOfEveryRegionButChineseOnesForGPU) {
  LoginDemo();
  ClearJournals();
  auto pools = service->ListRentalPools(ctx, 0, {}).value();
  auto req = api.Requests("GET", "/machine_pools").at(0);
  // Regions 1 and 3 are missing because the set-up marked them. The parameters are sorted by name,
  // and domains repeats once for each region.
  EXPECT_EQ(req.raw_query,
            "condition=eyJmaWx0ZXJzIjpudWxsLCJzb3J0cyI6bnVsbH0%3D&domains=0&domains=2&machine_category=0&page=1&"
            "per_page=1000&tags=0");
  EXPECT_EQ(pools["pools"].size(), 1u);
  // The region list comes back whole, including the two that were not searched, and the caller's
  // choice further down does not shorten it either.
  EXPECT_EQ(pools["domainInfos"].size(), 4u);

  // Category 1 asks for 1 and 3 as well, so the exclusion belongs to GPU searches.
  ASSERT_TRUE(service->ListRentalPools(ctx, 1, {}));
  EXPECT_EQ(api.Requests("GET", "/machine_pools").at(1).raw_query,
            "condition=eyJmaWx0ZXJzIjpudWxsLCJzb3J0cyI6bnVsbH0%3D&domains=0&domains=1&domains=2&domains=3&"
            "machine_category=1&page=1&per_page=1000&tags=0");

  // " 3 " is trimmed and the blank entry dropped. The remaining regions keep the caller's order, 3
  // before 1, and are searched for GPUs although both are marked as Chinese.
  auto chosen = service->ListRentalPools(ctx, 0, {" 3 ", "", "1"}).value();
  EXPECT_EQ(api.Requests("GET", "/machine_pools").at(2).raw_query,
            "condition=eyJmaWx0ZXJzIjpudWxsLCJzb3J0cyI6bnVsbH0%3D&domains=3&domains=1&machine_category=0&page=1&"
            "per_page=1000&tags=0");
  EXPECT_EQ(chosen["domainInfos"].size(), 4u);
  // Only 0 and 1 can be rented through this page; another category is refused with a message.
  EXPECT_EQ(service->ListRentalPools(ctx, 3, {}).error().Text(), R"({"code":1001,"message":"请选择 GPU 或 CPU 资源"})");
}

TEST_F(RentalTest, NoRegionNoPoolRequest) {
  LoginDemo();
  {
    std::lock_guard lock(accounts.mu);
    // Neither region can be searched for GPUs: the first has no number to ask for, the second is
    // marked as Chinese.
    accounts.domains =
        Value::array({Value{{"displayName", "no number"}}, Value{{"domain", 3}, {"isCnResource", true}}});
  }
  ClearJournals();
  // A blank choice counts as no choice, so the default list applies and comes out empty. The call
  // still succeeds with an empty pool list and both region entries, and sends no pool request,
  // since one without domains would not be limited to a region.
  auto pools = service->ListRentalPools(ctx, 0, {"  "}).value();
  EXPECT_EQ(json::Dump(pools["pools"]), "[]");
  EXPECT_EQ(pools["domainInfos"].size(), 2u);
  EXPECT_TRUE(api.Requests("GET", "/machine_pools").empty());
}

// Covers how each mode picks its endpoint and parameters, how paging falls back, and which input
// is refused.
TEST_F(RentalTest, ImageQueries) {
  LoginDemo();
  ClearJournals();
  // The comma, the full-width comma, the tab and the spaces split this into six words, one more
  // than allowed. Nothing is sent, so the first /images request in the journal is that of the next
  // call.
  EXPECT_EQ(service->ListRentalImages(ctx, {.resourcePoolID = "p-gpu", .mode = "system", .keywords = "a,b，c\td e f"})
                .error()
                .Text(),
            R"({"code":1001,"message":"镜像搜索最多支持5个关键词"})");
  // Page 0 becomes 1, and 61 entries a page become the default of 12, not the nearest allowed
  // number. The 60 used further down is kept as given.
  auto images = service->ListRentalImages(
      ctx,
      {.resourcePoolID = "p-gpu", .mode = "system", .page = 0, .perPage = 61, .keywords = R"(["PyTorch","CUDA"])"});
  ASSERT_TRUE(images) << images.error().Text();
  // A keyword list given as JSON is sent as a JSON list in a single parameter.
  EXPECT_EQ(api.Requests("GET", "/images").at(0).raw_query,
            "keywords=%5B%22PyTorch%22%2C%22CUDA%22%5D&machine_category=0&page=1&per_page=12&resource_pool_id=p-gpu");
  EXPECT_EQ((*images)["data"]["images"].size(), 1u);

  // This mode reads /snapshots and not /images, and its keyword "x" does not appear in the query.
  ASSERT_TRUE(service->ListRentalImages(
      ctx,
      {.resourcePoolID = "p-gpu", .category = 1, .mode = "personal-env", .page = 2, .perPage = 60, .keywords = "x"}));
  EXPECT_EQ(api.Requests("GET", "/snapshots").at(0).raw_query,
            "machine_category=1&owner_type=1&page=2&per_page=60&resource_pool_id=p-gpu&status=3");
  // With page, size and keywords left out, the query gets 1 and 12 and has no keywords member.
  ASSERT_TRUE(service->ListRentalImages(ctx, {.resourcePoolID = "p-gpu", .mode = "group"}));
  EXPECT_EQ(api.Requests("GET", "/images").at(1).raw_query,
            "machine_category=0&owner_type=3&page=1&per_page=12&resource_pool_id=p-gpu");
  EXPECT_EQ(service->ListRentalImages(ctx, {.resourcePoolID = "p-gpu", .mode = "public"}).error().Text(),
            R"({"code":1001,"message":"镜像类型无效"})");
  // A pool ID of blanks counts as none.
  EXPECT_EQ(service->ListRentalImages(ctx, {.resourcePoolID = "  ", .mode = "system"}).error().Text(),
            R"({"code":1001,"message":"请先选择资源池"})");
  // A category outside GPU and CPU gets the same message as a missing pool, though a pool is
  // named.
  EXPECT_EQ(service->ListRentalImages(ctx, {.resourcePoolID = "p-gpu", .category = 3, .mode = "system"}).error().Text(),
            R"({"code":1001,"message":"请先选择资源池"})");
}

// The body the content server answers with, and the dumped result or error text it must lead to.
struct ConfigCase {
  std::string name;
  std::string body;
  std::string want;
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ImageConfigTest : public testing::InstanceFixture, public ::testing::WithParamInterface<ConfigCase> {};

// The test makes no login, and the config must still be read, from the content server and without
// credentials.
TEST_P(ImageConfigTest, ReadRawWithoutLogin) {
  auto body = GetParam().body;
  // The lambda holds its own copy of the body, so the handler does not depend on the test's local
  // variable. Each body comes with status 200 and a JSON type, "<html>" too, so the outcome rests
  // on the text alone.
  content->Handle("GET", "/configs",
                  [body](const fakes::RecordedRequest&) { return Reply::Text(body, 200, "application/json"); });
  auto got = service->GetImageConfig(ctx);
  EXPECT_EQ(got ? json::Dump(*got) : got.error().Text(), GetParam().want);
  auto reqs = content->Journal();
  // One request, with no retry even when the body is not JSON.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/configs");
  EXPECT_EQ(reqs[0].raw_query, "key=image-config&type=3");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

// An object passes as it is, and its "code" of 176 is not read as a failure. A list or null is
// wrapped under "data", a bare number gives an empty object, and only text that does not parse is
// an error.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ImageConfigTest,
    ::testing::Values(ConfigCase{"object_as_it_is", R"({"code":176,"data":[1]})", R"({"code":176,"data":[1]})"},
                      ConfigCase{"array_under_data", R"([{"label":"框架"}])", R"({"data":[{"label":"框架"}]})"},
                      ConfigCase{"null_under_data", "null", R"({"data":null})"},
                      ConfigCase{"number_gives_empty", "42", "{}"},
                      ConfigCase{"not_json", "<html>", R"({"code":1004,"message":"服务响应异常，请稍后再试"})"}),
    [](const auto& info) { return info.param.name; });

// Both reads return what lies inside the server's envelope, so "groups" and "account" are found at
// the top of the result.
TEST_F(RentalTest, TeamsAndAccountAreTheirData) {
  LoginDemo();
  auto teams = service->ListRentalTeams(ctx).value();
  EXPECT_EQ(api.Requests("GET", "/groups").at(0).raw_query, "type=team");
  EXPECT_TRUE(teams.contains("groups"));
  auto account = service->GetRentalAccount(ctx).value();
  EXPECT_EQ(account["account"]["balance"], 12345);
}

}  // namespace
}  // namespace zentora::services::instance
