/*
 * Checks the functions that turn loosely shaped server JSON into the views and numbers shown for
 * plans, orders, bonus quotes and balances. Rows hold the reply as JSON text, J parses it, the
 * function under test reads it, and the result is compared with an expected view or number. Small
 * builders make the expected views, so a row states just what matters to it. Varied key spellings,
 * numbers sent as text and missing parts run through the tables, because the readers must accept
 * them. Order deadlines are judged against a fixed clock, which keeps those rows independent of
 * the day they run.
 */
#include "services/volume/summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace zentora::volume {
namespace {

using json::Value;

// Meant for literals that are known to parse, since the helper has no way to report bad text.
Value J(std::string_view text) { return json::Parse(text).value(); }

// Mind the units: used space is in MB and the free quota in GB. With a 10240 MB plan and 5 GB
// free, the limit is 10240 + 5 * 1024 = 15360 MB. Using exactly that much leaves the plan
// selectable, and 15361 does not.
struct PackageCase {
  std::string name;
  std::string item;  // one plan item
  bool has_current = false;
  int64_t used_mb = 0;
  int64_t free_gb = 0;
  std::optional<PackageView> want;  // nothing: the item gives no view
};

// Prints the row's name, as GoogleTest would otherwise fall back to dumping the bytes of the
// struct.
void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.name; }

// Rows with has_current false expect the price to pay to equal the current price. With a current
// plan the price to pay is the entry of type 4 (1200 in one row) and otherwise the original price.
// That is why a row can show 4000 as current and still expect 5000 to be paid.
class SummarizePackagesTest : public ::testing::TestWithParam<PackageCase> {};

TEST_P(SummarizePackagesTest, Case) {
  const auto& c = GetParam();
  auto got = SummarizePackages({J(c.item)}, c.has_current, c.used_mb, c.free_gb);
  // An item without a view must yield an empty list. Returning here also keeps *c.want below from
  // being read when it holds nothing.
  if (!c.want) {
    EXPECT_TRUE(got.empty());
    return;
  }
  ASSERT_EQ(got.size(), 1u);
  // Both sides are compared as encoded JSON, which covers the encoded fields at once and gives a
  // readable difference on failure.
  EXPECT_EQ(json::Encode(got[0]).value(), json::Encode(*c.want).value());
}

// The size in GB is passed in rather than worked out from mb, so the rounding is really tested:
// 1536 / 1024 = 1.5 has to come out as 2. The period is left at the view's default.
PackageView View(int64_t id, int64_t mb, int64_t gb, int64_t origin, int64_t current, int64_t pay,
                 std::string_view basis, std::string label = "", bool selectable = true) {
  PackageView v;
  v.id = id;
  v.capacityMB = mb;
  v.capacityGB = gb;
  v.originPriceCent = origin;
  v.currentPriceCent = current;
  v.payPriceCent = pay;
  v.priceBasis = basis;
  v.discountLabel = std::move(label);
  v.selectable = selectable;
  // The reason goes together with selectable being false, so a row need not name it.
  if (!selectable) v.unselectableReason = kReasonTooSmall;
  return v;
}

// Labels come from current price over original price, in tenths. 1000 / 5000 gives 2, 8500 / 10000
// gives 8.5 and rounds up to 9, while 9100 / 10000 gets no label although 9.1 would also round to
// 9. The wording depends on the type of the price entry: 2, 3 and 5 each have their own. In the
// row with two entries of type 3, the first is zero and is not used, and the second is not looked
// at either, so the current price stays at 5000.
INSTANTIATE_TEST_SUITE_P(
    Table, SummarizePackagesTest,
    ::testing::Values(
        PackageCase{"entries_without_kind_give_no_view", R"({"id":1,"prices":[{"priceCent":100},{"price":5}]})", false,
                    0, 0, std::nullopt},
        PackageCase{"no_prices_give_no_view", R"({"id":1})", false, 0, 0, std::nullopt},
        PackageCase{"single_original_price_new_purchase", R"({"id":7,"prices":[{"type":1,"priceCent":5000}]})", false,
                    0, 0, View(7, 0, 0, 5000, 5000, 5000, kBasisNew)},
        PackageCase{"first_month_is_last_entry",
                    R"({"id":2,"prices":[{"type":1,"priceCent":5000},{"type":2,"priceCent":1000}]})", false, 0, 0,
                    View(2, 0, 0, 5000, 1000, 1000, kBasisNew, "首月2折")},
        PackageCase{"current_plan_skips_zero_kind3_and_never_sees_the_second",
                    R"({"id":3,"prices":[{"type":1,"priceCent":5000},{"type":3,"priceCent":0},
                        {"type":3,"priceCent":4000}]})",
                    true, 0, 0, View(3, 0, 0, 5000, 5000, 5000, kBasisUpgrade)},
        PackageCase{"current_plan_pays_the_upgrade_difference",
                    R"({"id":4,"prices":[{"type":4,"priceCent":1200},{"type":1,"priceCent":5000}]})", true, 0, 0,
                    View(4, 0, 0, 5000, 5000, 1200, kBasisUpgrade)},
        PackageCase{"limited_offer_label_from_renewal_kind",
                    R"({"id":5,"prices":[{"type":1,"priceCent":5000},{"type":3,"priceCent":4000}]})", true, 0, 0,
                    View(5, 0, 0, 5000, 4000, 5000, kBasisUpgrade, "限时8折")},
        PackageCase{"student_label", R"({"id":6,"prices":[{"type":1,"price":"5000"},{"type":5,"price_cent":2500}]})",
                    true, 0, 0, View(6, 0, 0, 5000, 2500, 5000, kBasisUpgrade, "教育折扣5折")},
        PackageCase{"ratio_085_rounds_up_to_9",
                    R"({"id":8,"prices":[{"type":1,"priceCent":10000},{"type":3,"priceCent":8500}]})", false, 0, 0,
                    View(8, 0, 0, 10000, 8500, 8500, kBasisNew, "限时9折")},
        PackageCase{"ratio_091_has_no_label",
                    R"({"id":9,"prices":[{"type":1,"priceCent":10000},{"type":3,"priceCent":9100}]})", false, 0, 0,
                    View(9, 0, 0, 10000, 9100, 9100, kBasisNew)},
        PackageCase{"capacity_as_text_under_capacity",
                    R"({"ID":10,"Desc":{"Storage":{"capacity":"51200"}},"Prices":[{"priceType":1,"price":100}]})",
                    false, 0, 0, View(10, 51200, 50, 100, 100, 100, kBasisNew)},
        PackageCase{"capacity_1536_mb_rounds_to_2_gb",
                    R"({"id":11,"desc":{"storage":{"capacityMB":1536}},"prices":[{"type":1,"priceCent":1}]})", false, 0,
                    0, View(11, 1536, 2, 1, 1, 1, kBasisNew)},
        PackageCase{"selectable_when_capacity_plus_free_quota_equals_used",
                    R"({"id":12,"desc":{"storage":{"capacity_mb":10240}},"prices":[{"type":1,"priceCent":1}]})", false,
                    15360, 5, View(12, 10240, 10, 1, 1, 1, kBasisNew)},
        PackageCase{"not_selectable_one_mb_over",
                    R"({"id":13,"desc":{"storage":{"capacity_mb":10240}},"prices":[{"type":1,"priceCent":1}]})", false,
                    15361, 5, View(13, 10240, 10, 1, 1, 1, kBasisNew, "", false)}),
    [](const auto& info) { return info.param.name; });

// The item without prices drops out, so positions in the result need not match positions in the
// input. Code that pairs the two has to go by id.
TEST(SummarizePackages, KeepsItemOrderAndSkipsItemsWithoutPrices) {
  auto got = SummarizePackages({J(R"({"id":1,"prices":[{"type":1,"priceCent":1}]})"), J(R"({"id":2})"),
                                J(R"({"id":3,"prices":[{"type":1,"priceCent":1}]})")},
                               false, 0, 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 1);
  EXPECT_EQ(got[1].id, 3);
}

TEST(SummarizePackages, JsonLeavesOutEmptyLabelAndReason) {
  auto got = SummarizePackages({J(R"({"id":7,"prices":[{"type":1,"priceCent":5000}]})")}, false, 0, 0);
  // The exact text fixes the field order and the default period of 30 days. An empty label or
  // reason is left out, but a capacity of zero is still written.
  EXPECT_EQ(json::Encode(got.at(0)).value(),
            R"({"id":7,"capacityMB":0,"capacityGB":0,"periodDays":30,"originPriceCent":5000,)"
            R"("currentPriceCent":5000,"payPriceCent":5000,"priceBasis":"新购套餐价","selectable":true})");
}

// ---------------------------------------------------------------- orders

constexpr int64_t kDay = 24 * 3600;

struct OrderCase {
  std::string name;
  std::string order;
  std::optional<CurrentPackageView> want;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SummarizeCurrentOrderTest : public ::testing::TestWithParam<OrderCase> {};

// One clock, set to 1,700,000,000 seconds, is built on first use and shared by the cases. It is
// handed out as const so that a case cannot move the time for the others.
const FakeClock& OrderClock() {
  static FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  return clock;
}

TEST_P(SummarizeCurrentOrderTest, Case) {
  const auto& c = GetParam();
  auto got = SummarizeCurrentOrder(J(c.order), OrderClock());
  // ASSERT makes sure that both sides hold a view or neither does, so testing got alone is enough
  // before c.want is read as well.
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (got) {
    EXPECT_EQ(json::Encode(*got).value(), json::Encode(*c.want).value());
  }
}

// Builds the expected view. The deadline is given in milliseconds here, although the replies carry
// seconds, so rows multiply by 1000.
CurrentPackageView Order(int64_t item, int64_t id, int64_t domain, int64_t mb, int64_t renew, int64_t deadline_ms,
                         bool auto_renewal, bool blocked = false) {
  CurrentPackageView v;
  v.itemID = item;
  v.orderID = id;
  v.domain = domain;
  v.capacityMB = mb;
  // Rounds to the nearest GB, so 102400 MB gives 100.
  v.capacityGB = std::llround(static_cast<double>(mb) / 1024.0);
  v.renewPriceCent = renew;
  v.deadlineMS = deadline_ms;
  v.autoRenewal = auto_renewal;
  // The text state follows from the flag, so the two cannot disagree in an expected view.
  v.autoRenewalState = auto_renewal ? "on" : "off";
  if (blocked) v.renewBlockedReason = kReasonRenewLimit;
  return v;
}

// Gives the deadline as seconds in text form, ready to be pasted into a reply. For 181 days that
// is 1,700,000,000 + 181 * 86,400 = 1,715,638,400.
std::string Deadline(int64_t days_ahead) { return std::to_string(1'700'000'000 + days_ahead * kDay); }

// The first priced row has a zero entry of type 5, so the renewal price comes from type 3, which
// is 4000. With just an entry of type 2 the last one is used, giving 700, and the item id is then
// taken from item_id because the item has none. Renewal is blocked at 181 days ahead and allowed
// at 179; exactly 180 is not covered. The two deadline rows also differ in form, one sending the
// seconds as a number and the other as text.
INSTANTIATE_TEST_SUITE_P(
    Table, SummarizeCurrentOrderTest,
    ::testing::Values(
        OrderCase{"empty_object_gives_nothing", "{}", std::nullopt},
        OrderCase{"not_an_object_gives_nothing", "[]", std::nullopt},
        OrderCase{"renewal_price_prefers_kind5_then_3_then_1",
                  R"({"id":9,"domain":2,"item":{"id":4,"prices":[{"type":1,"priceCent":5000},
                      {"type":3,"priceCent":4000},{"type":5,"priceCent":0}],
                      "desc":{"storage":{"capacityMB":102400}}}})",
                  Order(4, 9, 2, 102400, 4000, 0, false)},
        OrderCase{"renewal_price_falls_back_to_last_entry",
                  R"({"ID":1,"Domain":"3","Item":{"prices":[{"type":2,"priceCent":700}]},"item_id":"12"})",
                  Order(12, 1, 3, 0, 700, 0, false)},
        OrderCase{"deadline_181_days_ahead_is_blocked",
                  R"({"id":1,"deadlineTime":{"seconds":)" + Deadline(181) + R"(},"autoRenewal":"YES"})",
                  Order(0, 1, 0, 0, 0, (1'700'000'000 + 181 * kDay) * 1000, true, true)},
        OrderCase{"deadline_179_days_ahead_is_not",
                  R"({"id":1,"deadline_time":{"Seconds":")" + Deadline(179) + R"("},"auto_renewal":1})",
                  Order(0, 1, 0, 0, 0, (1'700'000'000 + 179 * kDay) * 1000, true)},
        OrderCase{"auto_renewal_true", R"({"id":1,"autoRenewal":true})", Order(0, 1, 0, 0, 0, 0, true)},
        OrderCase{"auto_renewal_no", R"({"id":1,"autoRenewal":"no"})", Order(0, 1, 0, 0, 0, 0, false)},
        OrderCase{"auto_renewal_zero", R"({"id":1,"autoRenewal":0})", Order(0, 1, 0, 0, 0, 0, false)},
        OrderCase{"auto_renewal_text_2", R"({"id":1,"autoRenewal":"2"})", Order(0, 1, 0, 0, 0, 0, false)}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- quotes

struct QuoteCase {
  std::string name;
  std::string reply;
  std::optional<MoneyBonusQuoteView> want;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class SummarizeQuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(SummarizeQuoteTest, Case) {
  const auto& c = GetParam();
  auto got = SummarizeMoneyBonusQuote(J(c.reply));
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (got) {
    // Compares the views directly with ==, not through JSON as the plan and order cases do.
    EXPECT_EQ(*got, *c.want);
  }
}

// The parameters start with the three values the rounding rows need, which is not the order of the
// view's fields.
MoneyBonusQuoteView Quote(int64_t amount, int64_t available, int64_t shortfall, bool sufficient = false,
                          int64_t face = 0, bool risk = false, int64_t op = 0) {
  // Filled by position. Several neighbours are int64_t, so reordering the view's fields would mix
  // up values without a compile error.
  return {sufficient, amount, face, available, shortfall, risk, op};
}

// One cent is 1000 millicents, and the shortfall is amount * 1000 - available, rounded to whole
// cents. For an amount of 10, 9600 available leaves 400 and gives 0, 8500 leaves 1500 and gives 2,
// and 8501 leaves 1499 and gives 1. With 50000 available the difference is negative and the
// shortfall is 0. An empty quote counts as no quote.
INSTANTIATE_TEST_SUITE_P(
    Table, SummarizeQuoteTest,
    ::testing::Values(
        QuoteCase{"no_quote", R"({"code":0})", std::nullopt}, QuoteCase{"empty_quote", R"({"quote":{}})", std::nullopt},
        QuoteCase{"shortfall_under_half_a_cent_is_none",
                  R"({"quote":{"orderAmountCent":10,"availableDeductAmountMillicent":9600}})", Quote(10, 9600, 0)},
        QuoteCase{"1600_millicents_round_to_2_cents",
                  R"({"quote":{"orderAmountCent":10,"availableDeductAmountMillicent":8400}})", Quote(10, 8400, 2)},
        QuoteCase{"1500_millicents_round_half_up_to_2",
                  R"({"Quote":{"order_amount_cent":"10","available_deduct_amount_millicent":8500}})",
                  Quote(10, 8500, 2)},
        QuoteCase{"1499_millicents_give_1", R"({"quote":{"orderAmountCent":10,"availableDeductAmountMillicent":8501}})",
                  Quote(10, 8501, 1)},
        QuoteCase{"surplus_gives_no_shortfall",
                  R"({"quote":{"orderAmountCent":10,"availableDeductAmountMillicent":50000,"isSufficient":"yes",
                      "estimated_deduct_face_millicent":12000,"hourly_node_risk_required":1,"operation_type":3}})",
                  Quote(10, 50000, 0, true, 12000, true, 3)}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- statuses, balances, lists

struct IntCase {
  std::string name;
  std::string reply;
  // Zero is also the answer when the reply holds no number to read, so the two tables using this
  // struct cannot tell it from a real zero.
  int64_t want;
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

class MoneyBonusStatusTest : public ::testing::TestWithParam<IntCase> {};
TEST_P(MoneyBonusStatusTest, Case) { EXPECT_EQ(MoneyBonusStatus(J(GetParam().reply)), GetParam().want); }

// A missing or misshapen result gives 0, which differs from paid (1) and short of credit (2), so
// it cannot pass for either.
INSTANTIATE_TEST_SUITE_P(Table, MoneyBonusStatusTest,
                         ::testing::Values(IntCase{"paid", R"({"result":{"status":1}})", 1},
                                           IntCase{"capitalised_text", R"({"Result":{"Status":"1"}})", 1},
                                           IntCase{"short_of_credit", R"({"result":{"status":2}})", 2},
                                           IntCase{"empty_result", R"({"result":{}})", 0},
                                           IntCase{"no_status", R"({"result":{"x":1}})", 0},
                                           IntCase{"result_not_object", R"({"result":1})", 0},
                                           IntCase{"nothing", R"({})", 0}),
                         [](const auto& info) { return info.param.name; });

class AccountBalanceTest : public ::testing::TestWithParam<IntCase> {};
TEST_P(AccountBalanceTest, Case) { EXPECT_EQ(AccountBalanceCent(J(GetParam().reply)), GetParam().want); }

// Where the fallback looks depends on the account object. If it has fields but no balance,
// balanceCent at the top level is used, giving 55. If it is empty or missing, just the top-level
// balance counts, so 9 is taken over 8, and balanceCent alone gives 0. Halves round away from
// zero, so -2.5 becomes -3.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountBalanceTest,
    ::testing::Values(
        IntCase{"account_balance", R"({"account":{"balance":1234},"balance":1})", 1234},
        IntCase{"account_info_balance_cent", R"({"accountInfo":{"balance_cent":"77"}})", 77},
        IntCase{"account_without_balance_uses_top_balance_cent", R"({"account":{"x":1},"balanceCent":55})", 55},
        IntCase{"account_without_any_balance", R"({"account":{"x":1}})", 0},
        IntCase{"empty_account_uses_top_balance_only", R"({"account":{},"balance":9,"balanceCent":8})", 9},
        IntCase{"no_account_ignores_balance_cent", R"({"balanceCent":8})", 0},
        IntCase{"fractional_rounds_half_away", R"({"balance":-2.5})", -3}),
    [](const auto& info) { return info.param.name; });

// The number and the null are dropped, so the object with id 3 moves from index 3 to index 1. A
// value that is not an array, or a missing key, gives an empty list.
TEST(SummaryLists, ItemsAndOrdersKeepOnlyObjects) {
  auto reply = J(R"({"Items":[{"id":1},2,null,{"id":3}],"orders":[{"id":5}]})");
  auto items = Items(reply);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["id"], 3);
  EXPECT_EQ(Orders(reply).size(), 1u);
  EXPECT_TRUE(Items(J(R"({"items":"x"})")).empty());
  EXPECT_TRUE(Orders(J("{}")).empty());
}

struct TruthCase {
  std::string name;
  std::string value;
  bool want;
};
void PrintTo(const TruthCase& c, std::ostream* os) { *os << c.name; }
class TruthyTest : public ::testing::TestWithParam<TruthCase> {};
TEST_P(TruthyTest, Case) {
  auto v = J(GetParam().value);
  // Truthy takes a pointer, so the parsed value is kept in a local that outlives the call.
  EXPECT_EQ(Truthy(&v), GetParam().want);
}
// Text and numbers follow different rules. The number 2 is true but the text "2" is false, and a
// fraction is rounded first, so 0.4 counts as zero. Text is trimmed and compared without regard to
// case.
INSTANTIATE_TEST_SUITE_P(Table, TruthyTest,
                         ::testing::Values(TruthCase{"true", "true", true}, TruthCase{"false", "false", false},
                                           TruthCase{"on_text", R"(" On ")", true},
                                           TruthCase{"yes_caps", R"("YES")", true},
                                           TruthCase{"numeric_text_2_is_false", R"("2")", false},
                                           TruthCase{"number_2_is_true", "2", true},
                                           TruthCase{"fraction_rounds_to_zero", "0.4", false},
                                           TruthCase{"object_is_false", R"({"a":1})", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zentora::volume
