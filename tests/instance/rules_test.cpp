// The pure rules of the instance service: the tolerant number reader,
// credential stripping, the machine's unit limits, port checks, the latest
// event, the rental's keywords, flags, units and prices, and the sibling
// API bases.
#include <gtest/gtest.h>

#include <limits>

#include "internal/httpclient/client.h"
#include "services/instance/operations.h"
#include "services/instance/rental.h"
#include "services/instance/service.h"
#include "services/instance/values.h"
#include "testlib/temp_dir.h"

namespace zentora::services::instance {
namespace {

using json::Value;

// Unwraps the parse result without a check, so the literals passed in must be valid JSON.
Value J(std::string_view text) { return json::Parse(text).value(); }

// A value as JSON text and the number it must be read as. The parser thus decides whether it is
// held as signed, unsigned or floating.
struct IntegerCase {
  std::string name;
  std::string json;  // a one-element list holding the value
  int64_t want;
};
void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }

class IntegerTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerTest, Reads) {
  // Integer takes a pointer, so the parsed list is kept in a local that lives as long as the call.
  Value list = J(GetParam().json);
  EXPECT_EQ(Integer(&list.at(0)), GetParam().want);
}

// Fractions are cut toward zero, and numbers beyond the 64-bit range stop at its nearer end, also
// when written as text. Text has to be a number from end to end: "12ab" and " 12" give 0, as other
// kinds of value do. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the case fails
// if whole numbers are read by way of a double.
INSTANTIATE_TEST_SUITE_P(
    Values, IntegerTest,
    ::testing::Values(
        IntegerCase{"integer", "[42]", 42}, IntegerCase{"negative", "[-7]", -7},
        IntegerCase{"float_truncated", "[2.9]", 2}, IntegerCase{"negative_float_toward_zero", "[-2.9]", -2},
        IntegerCase{"text", R"(["123"])", 123}, IntegerCase{"text_with_letters", R"(["12ab"])", 0},
        IntegerCase{"text_blank_padded", R"([" 12"])", 0}, IntegerCase{"boolean", "[true]", 0},
        IntegerCase{"null", "[null]", 0}, IntegerCase{"object", "[{}]", 0},
        IntegerCase{"full_precision_id", "[9007199254740993]", 9007199254740993},
        IntegerCase{"largest", "[9223372036854775807]", std::numeric_limits<int64_t>::max()},
        IntegerCase{"unsigned_above_range", "[18446744073709551615]", std::numeric_limits<int64_t>::max()},
        IntegerCase{"float_above_range", "[1e30]", std::numeric_limits<int64_t>::max()},
        IntegerCase{"float_below_range", "[-1e30]", std::numeric_limits<int64_t>::min()},
        IntegerCase{"text_overflow", R"(["99999999999999999999"])", std::numeric_limits<int64_t>::max()},
        IntegerCase{"text_underflow", R"(["-99999999999999999999"])", std::numeric_limits<int64_t>::min()}),
    [](const auto& info) { return info.param.name; });

// A null pointer stands for a member that is not there, so a lookup's result can be passed on
// without a check.
TEST(IntegerTest, AbsentIsZero) { EXPECT_EQ(Integer(nullptr), 0); }

// A document before and after stripping, both as JSON text.
struct RedactCase {
  std::string name;
  std::string in;
  std::string want;
};
void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.name; }

class RedactTest : public ::testing::TestWithParam<RedactCase> {};

// RedactCredentials changes the value in place, so the test dumps the same v that it passed in.
TEST_P(RedactTest, StripsCredentials) {
  Value v = J(GetParam().in);
  RedactCredentials(v);
  EXPECT_EQ(json::Dump(v), GetParam().want);
}

// The sshAuths and sshAuth blocks go away whole, and the user names in them move up beside them as
// sshUsername and rdpUsername. Entries without a name are passed over: in the third case "x" and
// the bare password are skipped, "second" is taken and "third" no longer counts. A list whose
// credentials have no name leaves null, while a block that is plain text leaves nothing. A name
// already present wins. The text "sshAuths" as a list element is a value and no key, so it stays.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RedactTest,
    ::testing::Values(
        RedactCase{
            "list_entries_keep_user_names",
            R"({"data":{"userNodes":[{"id":1,"sshAuths":[{"BaseOn":{"Cred":{"user":"root","password":"p"},"RdpCred":{"username":"Admin","password":"r"}}}]},{"id":2,"sshAuths":[{"BaseOn":{"Cred":{"username":"ubuntu","password":"q"}}}]}]}})",
            R"({"data":{"userNodes":[{"id":1,"rdpUsername":"Admin","sshUsername":"root"},{"id":2,"sshUsername":"ubuntu"}]}})"},
        RedactCase{"credential_without_names_gives_null", R"({"sshAuths":[{"BaseOn":{"Cred":{"password":"p"}}}]})",
                   R"({"sshUsername":null})"},
        RedactCase{
            "first_element_with_a_name_settles_it",
            R"({"sshAuths":[{"BaseOn":"x"},{"BaseOn":{"Cred":{"password":"a"}}},{"BaseOn":{"Cred":{"user":"second"}}},{"BaseOn":{"Cred":{"user":"third"}}}]})",
            R"({"sshUsername":"second"})"},
        RedactCase{"existing_name_is_kept",
                   R"({"sshUsername":"kept","sshAuths":[{"BaseOn":{"Cred":{"user":"root"}}}]})",
                   R"({"sshUsername":"kept"})"},
        RedactCase{"single_block_direct_members", R"({"sshAuth":{"user":"direct","password":"p"}})",
                   R"({"sshUsername":"direct"})"},
        RedactCase{"single_block_under_base", R"({"sshAuth":{"BaseOn":{"Cred":{"username":"u2","password":"p"}}}})",
                   R"({"sshUsername":"u2"})"},
        RedactCase{"blocks_of_any_kind_removed", R"({"sshAuths":"secret","sshAuth":["secret"],"keep":1})",
                   R"({"keep":1})"},
        RedactCase{"nested_at_depth",
                   R"({"a":[{"b":{"c":[{"sshAuths":[{"BaseOn":{"Cred":{"user":"deep","password":"p"}}}]}]}}]})",
                   R"({"a":[{"b":{"c":[{"sshUsername":"deep"}]}}]})"},
        RedactCase{"other_values_unchanged", R"([1,"sshAuths",null,{"x":{"y":true}}])",
                   R"([1,"sshAuths",null,{"x":{"y":true}}])"}),
    [](const auto& info) { return info.param.name; });

// Needs a depth at which a function calling itself for each level would be likely to run out of
// stack.
TEST(RedactTest, VeryDeepNestingIsWalkedWithoutRecursion) {
  Value v = J(R"({"sshAuth":{"user":"bottom","password":"p"}})");
  // Moves the old value into the new list each time, so the growing nest is not copied 100000
  // times.
  for (int i = 0; i < 100000; ++i) v = Value::array({std::move(v)});
  RedactCredentials(v);
  // Goes down by pointer, in a loop, to the object at the bottom, so that only this small part has
  // to be dumped.
  const Value* inner = &v;
  while (inner->is_array()) inner = &inner->at(0);
  EXPECT_EQ(json::Dump(*inner), R"({"sshUsername":"bottom"})");
  // Take it apart level by level; the library's own destructor recurses.
  while (v.is_array() && !v.empty()) {
    // The child is moved out to a local before v is overwritten. The list that is then destroyed
    // holds only an emptied element, so each destruction goes one level deep.
    Value child = std::move(v.at(0));
    v = std::move(child);
  }
}

// The two JSON objects the limits are worked out from, the category that picks the section, and
// the expected pair of step and largest quantity.
struct LimitsCase {
  std::string name;
  std::string machine;
  std::string hardware;
  int64_t category;
  MachineLimits want;
};
void PrintTo(const LimitsCase& c, std::ostream* os) { *os << c.name; }

class MachineLimitsTest : public ::testing::TestWithParam<LimitsCase> {};

TEST_P(MachineLimitsTest, StepAndLargest) {
  const auto& c = GetParam();
  EXPECT_EQ(ComputeMachineLimits(J(c.machine), J(c.hardware), c.category), c.want);
}

// The largest quantity follows the section's total, not what is available: 2 of 8 still allows 8,
// and a max of 4 lowers that to 4. For a CPU the step is the section's total over the unit's
// total, 32 / 4 = 8; taking the available 16 would give 4. The hardware object can supply both
// numbers when the machine has none, and without any data both are 1.
INSTANTIATE_TEST_SUITE_P(
    Machines, MachineLimitsTest,
    ::testing::Values(
        LimitsCase{"available_below_total_allows_total", R"({"gpu":{"available":2,"total":8}})", "{}", 0, {1, 8}},
        LimitsCase{"max_caps", R"({"gpu":{"available":2,"total":8,"max":4}})", "{}", 0, {1, 4}},
        LimitsCase{"unit_step_of_machine", R"({"unitStep":2,"gpu":{"available":8,"total":8}})", "{}", 0, {2, 8}},
        LimitsCase{
            "cpu_step_from_unit_total", R"({"unit":{"total":4},"cpu":{"available":16,"total":32}})", "{}", 1, {8, 32}},
        LimitsCase{"hardware_step_and_max", "{}", R"({"unitStep":3,"maxRentableNum":6})", 0, {3, 6}},
        LimitsCase{"nothing_known", "{}", "{}", 3, {1, 1}},
        LimitsCase{"npu_section", R"({"npu":{"available":5,"total":5}})", "{}", 3, {1, 5}}),
    [](const auto& info) { return info.param.name; });

// A list of {protocol, port} pairs and the error text it must give.
struct PortsCase {
  std::string name;
  std::vector<OperationPort> ports;
  std::string want;  // empty: accepted
};
void PrintTo(const PortsCase& c, std::ostream* os) { *os << c.name; }

class PortsTest : public ::testing::TestWithParam<PortsCase> {};

TEST_P(PortsTest, Validates) {
  auto r = ValidateOperationPorts(GetParam().ports);
  // Success becomes an empty text, so accepted and refused lists are compared the same way.
  EXPECT_EQ(r ? std::string() : r.error().Text(), GetParam().want);
}

// The numbers run upward from 8000 and do not repeat, so a list built here can only be refused for
// its length.
std::vector<OperationPort> HTTPPorts(int n) {
  std::vector<OperationPort> out;
  for (int i = 0; i < n; ++i) out.push_back({2, 8000 + i});
  return out;
}

// Twelve ports are the most that pass. A repeat is judged on protocol and number together, so 22
// may appear once under 1 and once under 2. Ports 0 and 65536 lie just outside the range on either
// side, and protocol 3 is not open to the caller.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortsTest,
    ::testing::Values(PortsCase{"twelve_pass", HTTPPorts(12), ""},
                      PortsCase{"thirteen_refused", HTTPPorts(13), R"({"code":1001,"message":"端口总数不能超过12个"})"},
                      PortsCase{
                          "same_port_twice", {{1, 22}, {1, 22}}, R"({"code":1001,"message":"端口配置无效或重复"})"},
                      PortsCase{"same_number_other_protocol", {{1, 22}, {2, 22}}, ""},
                      PortsCase{"vnc_protocol_refused", {{3, 5901}}, R"({"code":1001,"message":"端口配置无效或重复"})"},
                      PortsCase{"port_zero", {{2, 0}}, R"({"code":1001,"message":"端口配置无效或重复"})"},
                      PortsCase{"port_above_range", {{2, 65536}}, R"({"code":1001,"message":"端口配置无效或重复"})"}),
    [](const auto& info) { return info.param.name; });

TEST(LatestEventTest, ALaterEventWinsATie) {
  // Both events at 9.5 share the highest time, and the one further down the list gives the answer.
  EXPECT_EQ(
      LatestEventType(J(
          R"({"eventLog":{"events":[{"timestamp":5,"type":1},{"timestamp":9.5,"type":2},{"timestamp":9.5,"type":9}]}})")),
      9);
  // The same tie with the smaller type last: 4 is returned, so neither the size of the type nor
  // the first place decides it.
  EXPECT_EQ(
      LatestEventType(J(
          R"({"eventLog":{"events":[{"timestamp":9.5,"type":9},{"timestamp":9.5,"type":4},{"timestamp":1,"type":9}]}})")),
      4);
  // A timestamp written as text is not read as the number 99; if it were, the result would be 9.
  EXPECT_EQ(LatestEventType(J(R"({"eventLog":{"events":[{"timestamp":"99","type":9},{"timestamp":0,"type":3}]}})")), 3);
  // Without a log there is no type at all, which stays distinct from a type of 0.
  EXPECT_EQ(LatestEventType(J("{}")), std::nullopt);
}

// Tries domain.id, then domain.domain, then node.domain. An empty domain object falls through to
// the node, a domain that is no object is returned as it stands, and null means that none was
// found.
TEST(OperationDomainTest, ObjectMemberThenValueThenNode) {
  EXPECT_EQ(json::Dump(OperationDomain(J(R"({"domain":{"id":4,"domain":5},"node":{"domain":6}})"))), "4");
  EXPECT_EQ(json::Dump(OperationDomain(J(R"({"domain":{"domain":5},"node":{"domain":6}})"))), "5");
  EXPECT_EQ(json::Dump(OperationDomain(J(R"({"domain":{},"node":{"domain":6}})"))), "6");
  EXPECT_EQ(json::Dump(OperationDomain(J(R"({"domain":"east","node":{"domain":6}})"))), R"("east")");
  EXPECT_EQ(json::Dump(OperationDomain(J(R"({"node":{}})"))), "null");
}

TEST(RentalKeywordsTest, JSONListOrSeparators) {
  using V = std::vector<std::string>;
  // In a JSON list each text stays whole, so "a b" is one keyword, and blanks around the list do
  // no harm.
  EXPECT_EQ(RentalKeywords(R"( ["a b","c"] )"), (V{"a b", "c"}));
  EXPECT_EQ(RentalKeywords("a,b，c\td e\nf"), (V{"a", "b", "c", "d", "e", "f"}));
  // A list of numbers is not taken as a keyword list. The text is split at its comma like ordinary
  // input, which leaves the brackets on the words.
  EXPECT_EQ(RentalKeywords("[1,2]"), (V{"[1", "2]"}));
  EXPECT_EQ(RentalKeywords("  "), V{});
}

// The second key is consulted when the first is null. A first key with a value settles the answer,
// even an unknown one: "e" is "yes" and gives false although "b" would give true. True is written
// as "1", "true" or a number equal to 1; 2 does not count.
TEST(RentalFlagTest, FirstKeyThenSecond) {
  Value attrs = J(R"({"a":null,"b":"1","c":"true","d":1.0,"e":"yes","f":2,"g":false})");
  EXPECT_TRUE(RentalFlag(&attrs, "a", "b"));
  EXPECT_TRUE(RentalFlag(&attrs, "c", "x"));
  EXPECT_TRUE(RentalFlag(&attrs, "d", "x"));
  EXPECT_FALSE(RentalFlag(&attrs, "e", "b"));
  EXPECT_FALSE(RentalFlag(&attrs, "f", "b"));
  EXPECT_FALSE(RentalFlag(&attrs, "g", "b"));
  EXPECT_FALSE(RentalFlag(nullptr, "a", "b"));
}

// Hardware data, a number of units and the total in cents.
struct HourlyCase {
  std::string name;
  std::string hardware;
  int64_t units;
  std::optional<int64_t> want_cent;  // none: no usable price
};
void PrintTo(const HourlyCase& c, std::ostream* os) { *os << c.name; }

class HourlyPriceTest : public ::testing::TestWithParam<HourlyCase> {};

TEST_P(HourlyPriceTest, Cents) {
  const auto& c = GetParam();
  // Two steps, as the service has them: pick the usable price, then multiply and round. Without a
  // price the second step is left out and got stays empty.
  auto millicent = HourlyPriceMillicent(J(c.hardware));
  std::optional<int64_t> got;
  if (millicent) got = HourlyPriceCent(*millicent, c.units);
  EXPECT_EQ(got, c.want_cent);
}

// A discount goes before the normal price, but only a positive one: 0 and null are passed over,
// and with 0 and -5 there is no price at all. Rounding is half up on the total, so 2500 gives 3
// cents and 2 x 1000 gives 2. A price of 1e300 is clamped, and 4 units of it stay at the largest
// number where a plain product would overflow.
INSTANTIATE_TEST_SUITE_P(
    Prices, HourlyPriceTest,
    ::testing::Values(
        HourlyCase{"rounds_down_37_035", R"({"priceMillicent":12345})", 3, 37},
        HourlyCase{"half_rounds_up_12_5", R"({"priceMillicent":12500})", 1, 13},
        HourlyCase{"discount_first", R"({"discountPriceMillicent":1000,"priceMillicent":12500})", 2, 2},
        HourlyCase{"snake_case_discount", R"({"discount_price_millicent":2500,"priceMillicent":12500})", 1, 3},
        HourlyCase{"zero_discount_skipped", R"({"discountPriceMillicent":0,"priceMillicent":12500})", 1, 13},
        HourlyCase{"null_discount_skipped", R"({"discountPriceMillicent":null,"price_millicent":4000})", 1, 4},
        HourlyCase{"no_positive_price", R"({"discountPriceMillicent":0,"priceMillicent":-5})", 1, std::nullopt},
        HourlyCase{"no_price", "{}", 1, std::nullopt},
        HourlyCase{"huge_price_clamped", R"({"priceMillicent":1e300})", 4, std::numeric_limits<int64_t>::max()}),
    [](const auto& info) { return info.param.name; });

TEST(RentalUnitTest, CPUUnitFromSectionAndMachine) {
  // 8 CPUs in the section over 4 per machine unit make a unit of 2.
  EXPECT_EQ(RentalUnit(J(R"({"machine":{"unit":{"total":4},"cpu":{"total":8}}})"), 1), 2);
  // With no cpu section the listed CPU IDs are counted instead: 8 / 4 = 2. The 3 under
  // cpuResourceLimit is not used, as it could not give 2.
  EXPECT_EQ(
      RentalUnit(
          J(R"({"machine":{"unit":{"total":4},"hardware":{"machine":{"cpuIds":[1,2,3,4,5,6,7,8],"cpuResourceLimit":{"available":3}}}}})"),
          1),
      2);
  // 8 / 16 comes to 0 in whole numbers, and the unit is raised to 1, so that it can be used as a
  // divisor.
  EXPECT_EQ(RentalUnit(J(R"({"machine":{"unit":{"total":16},"cpu":{"total":8}}})"), 1), 1);
  // For a GPU the unit is 1, though the same division would give 2 here.
  EXPECT_EQ(RentalUnit(J(R"({"machine":{"unit":{"total":4},"gpu":{"total":8}}})"), 0), 1);
}

// Packages are looked for in the pool, then the machine, then the hardware, and a later match
// replaces an earlier one. All three places hold type 5, under either spelling of the key, so the
// hardware's package 3 is the result.
TEST(RentalPackageTest, LastMatchOfPoolMachineHardware) {
  Value pool = J(R"({"items":[{"id":1,"paymentType":5,"prices":[{"priceCent":10}]}],
    "machine":{"items":[{"id":2,"payment_type":5,"prices":[{"priceCent":20}]}],
    "hardware":{"items":[{"id":3,"paymentType":5,"prices":[{"priceCent":30},{"price_cent":31}]},{"id":4,"paymentType":1,"prices":[]}]}}})");
  const Value* p = RentalPackage(pool, 5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Integer(Member(p, "id")), 3);
  // The last price of the list counts, 31 and not 30, and it is read under its other spelling.
  EXPECT_EQ(PackagePriceCent(*p), 31);
  EXPECT_EQ(RentalPackage(pool, 3), nullptr);
  // Package 4 is found although its price list is empty; the missing price only shows in the
  // second step, so a caller has to check both results.
  EXPECT_EQ(PackagePriceCent(*RentalPackage(pool, 1)), std::nullopt);
}

// The addresses are plain pointers, so that a case can pass null for a variable it gives no value.
struct BaseCase {
  std::string name;
  const char* main;
  const char* monitor_env;
  std::string want_monitor;
  std::string want_cms;
};
void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.name; }

class SiblingBaseTest : public ::testing::TestWithParam<BaseCase> {};

TEST_P(SiblingBaseTest, Derived) {
  const auto& c = GetParam();
  // The three settings are named locals that last to the end of the test, and they must be in
  // place before the addresses are read.
  testing::ScopedEnv main("QUORREL_BASE_URL", c.main);
  testing::ScopedEnv monitor("QUORREL_MONITOR_BASE_URL", c.monitor_env);
  // Given no value in each case, so the second address is derived from the main one and a value in
  // the environment of the test run does not interfere.
  testing::ScopedEnv cms("QUORREL_CMS_BASE_URL", nullptr);
  EXPECT_EQ(MonitorBaseURL(), c.want_monitor);
  EXPECT_EQ(CMSBaseURL(), c.want_cms);
}

INSTANTIATE_TEST_SUITE_P(
    Bases, SiblingBaseTest,
    ::testing::Values(BaseCase{"main_host_with_own_paths", "https://user@api.example.test:8443/api/v1/?x=1#top",
                               nullptr, "https://user@api.example.test:8443/mapi",
                               "https://user@api.example.test:8443/capi"},
                      BaseCase{"environment_wins_trimmed", "https://api.example.test/api", "  http://mon.test/base/// ",
                               "http://mon.test/base", "https://api.example.test/capi"},
                      BaseCase{"blank_environment_ignored", "https://api.example.test/api", "   ",
                               "https://api.example.test/mapi", "https://api.example.test/capi"},
                      BaseCase{"unparsable_main_uses_built_in", "http://[::1", nullptr, "https://www.quorrel.com/mapi",
                               "https://www.quorrel.com/capi"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zentora::services::instance
