// The rental page's reads: image keywords, teams, pools, images and the
// account.
#include <utility>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/url.h"
#include "internal/apperr/apperr.h"
#include "services/instance/rental.h"
#include "services/instance/service.h"
#include "services/instance/values.h"

namespace zentora::services::instance {
namespace {

constexpr std::string_view kChooseCategory = "请选择 GPU 或 CPU 资源";
constexpr std::string_view kChoosePool = "请先选择资源池";
constexpr std::string_view kBadImageMode = "镜像类型无效";
constexpr std::string_view kTooManyKeywords = "镜像搜索最多支持5个关键词";
constexpr std::string_view kPoolCondition = R"({"filters":null,"sorts":null})";
constexpr size_t kMaxKeywords = 5;

// Of the compute categories, GPU (0) and CPU (1) pass; NPU (3) is turned down by both rental
// listings.
bool RentalCategory(int64_t category) { return category == 0 || category == 1; }

// URL-safe base64 with padding.
std::string Base64URLPadded(std::string_view data) {
  auto text = encoding::Base64Encode(data);
  // Swaps the two Base64 characters that clash with URL syntax and leaves the "=" padding alone,
  // so "ab+/" becomes "ab-_".
  for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

}  // namespace

// Takes either a JSON list of texts or free text. A list is returned word for word, so a keyword
// there may hold spaces or commas; free text is split at separators and its empty pieces are
// dropped.
std::vector<std::string> RentalKeywords(std::string_view text) {
  auto trimmed = strings::TrimSpace(text);
  if (trimmed.starts_with("[")) {
    if (auto parsed = json::Parse(trimmed); parsed && parsed->is_array()) {
      std::vector<std::string> words;
      bool texts = true;
      for (const auto& v : *parsed) {
        if (!v.is_string()) {
          texts = false;
          break;
        }
        words.push_back(v.get<std::string>());
      }
      // One element that is not a text voids the whole list, and the input is then split as free
      // text: [1,2] ends up as the words "[1" and "2]". An empty list [] does count as a list and
      // gives no words.
      if (texts) return words;
    }
  }
  // The full-width comma takes several bytes in UTF-8, so it is turned into a plain comma before
  // the loop below, which compares single bytes. "a，b c" gives a, b and c.
  std::string normalized = strings::ReplaceAll(text, "，", ",");
  std::vector<std::string> out;
  std::string word;
  for (char c : normalized) {
    if (c == '\n' || c == ' ' || c == ',' || c == '\t') {
      if (!word.empty()) out.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

bool RentalFlag(const json::Value* object, std::string_view key, std::string_view alt) {
  const json::Value* v = Member(object, key);
  // The second key is tried when the first is missing or null. An explicit false under the first
  // key stands and is not overruled by the second.
  if (!v || v->is_null()) v = Member(object, alt);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  // Text flags are matched exactly, so "TRUE" or "yes" reads as false.
  if (v->is_string()) return *v == "true" || *v == "1";
  return Integer(v) == 1;
}

Result<json::Value> InstanceService::GetImageConfig(const Context& ctx) {
  httpclient::Request req;
  req.Path = "/configs";
  req.Query = {{"type", "3"}, {"key", "image-config"}};
  req.Raw = true;
  auto body = TRY(cms_.GetValue(ctx, std::move(req)));
  if (body.is_object()) return body;
  // Callers get an object whatever the body was: a list or null is wrapped under "data", and a
  // bare text, number or boolean becomes an empty object on the last line.
  if (body.is_array() || body.is_null()) return json::Value{{"data", std::move(body)}};
  return json::Value::object();
}

Result<json::Value> InstanceService::ListRentalTeams(const Context& ctx) {
  auto reply = TRY(Main(ctx, "GET", "/groups", {{"type", "team"}}));
  return json::Value(EnvelopeData(reply));
}

Result<json::Value> InstanceService::GetRentalAccount(const Context& ctx) {
  auto reply = TRY(Main(ctx, "GET", "/user/account"));
  return json::Value(EnvelopeData(reply));
}

Result<json::Value> InstanceService::ListRentalPools(const Context& ctx, int64_t category,
                                                     std::vector<std::string> domains) {
  if (!RentalCategory(category)) return Fail(InvalidInput(kChooseCategory));
  std::vector<std::string> regions;
  for (const auto& d : domains) {
    if (auto t = strings::TrimSpace(d); !t.empty()) regions.emplace_back(t);
  }
  // Fetched even when the caller names its regions, because domainInfos is part of every
  // successful result.
  auto domain_reply = TRY(Main(ctx, "GET", "/domain/list"));
  json::Value domain_infos = json::Value::array();
  if (const json::Value* infos = Member(&EnvelopeData(domain_reply), "domainInfos"); infos && infos->is_array()) {
    domain_infos = *infos;
  }
  // Without usable regions from the caller, the list of domains supplies them. Regions the caller
  // did name are sent as they are, without the category filter below.
  if (regions.empty()) {
    for (const json::Value* info : ArrayValues(&domain_infos)) {
      const json::Value* domain = Member(info, "domain");
      if (!domain) continue;
      // For GPU (category 0) a domain marked under either spelling of the flag is left out; for
      // CPU the mark has no effect.
      if (category == 0 && (IsTrue(Member(info, "isCnResource")) || IsTrue(Member(info, "is_cn_resource")))) continue;
      regions.push_back(std::to_string(Integer(domain)));
    }
  }
  // With no region left there is nothing to ask for, so the pool request is skipped and an empty
  // list is returned with the domain details.
  if (regions.empty()) return json::Value{{"pools", json::Value::array()}, {"domainInfos", std::move(domain_infos)}};

  // url::Values holds a list under each key, which lets "domains" carry several regions; the
  // encoded query therefore goes into the path.
  url::Values query{{"page", {"1"}},
                    {"per_page", {"1000"}},
                    {"machine_category", {std::to_string(category)}},
                    {"tags", {"0"}},
                    {"condition", {Base64URLPadded(kPoolCondition)}},
                    {"domains", std::move(regions)}};
  auto reply = TRY(Main(ctx, "GET", "/machine_pools?" + url::EncodeQuery(query)));
  json::Value result = EnvelopeData(reply);
  result["domainInfos"] = std::move(domain_infos);
  // Runs after domainInfos has been merged in, so it covers the pools and the domain details
  // together.
  RedactCredentials(result);
  return result;
}

Result<json::Value> InstanceService::ListRentalImages(const Context& ctx, RentalImageQuery q) {
  if (!RentalCategory(q.category) || strings::TrimSpace(q.resourcePoolID).empty()) {
    return Fail(InvalidInput(kChoosePool));
  }
  // Out-of-range paging falls back to defaults instead of being clamped: page 0 becomes 1, and a
  // perPage of 100 becomes 12, not 60.
  url::Values query{{"resource_pool_id", {q.resourcePoolID}},
                    {"machine_category", {std::to_string(q.category)}},
                    {"page", {std::to_string(q.page < 1 ? 1 : q.page)}},
                    {"per_page", {std::to_string(q.perPage >= 1 && q.perPage <= 60 ? q.perPage : 12)}}};
  std::string path;
  if (q.mode == "group") {
    path = "/images";
    query["owner_type"] = {"3"};
  } else if (q.mode == "system") {
    path = "/images";
  } else if (q.mode == "team-env" || q.mode == "personal-env") {
    path = "/snapshots";
    query["owner_type"] = {q.mode == "team-env" ? "3" : "1"};
    query["status"] = {"3"};
  } else {
    return Fail(InvalidInput(kBadImageMode));
  }
  // Keywords go out with image searches; the two snapshot modes ignore them. The limit counts
  // words after splitting, so "a b c d e f" is six and is refused.
  if (path == "/images" && !strings::TrimSpace(q.keywords).empty()) {
    auto words = RentalKeywords(q.keywords);
    if (words.size() > kMaxKeywords) return Fail(InvalidInput(kTooManyKeywords));
    query["keywords"] = {json::Dump(json::Value(words))};
  }
  auto reply = TRY(Main(ctx, "GET", path + "?" + url::EncodeQuery(query)));
  RedactCredentials(reply);
  return reply;
}

}  // namespace zentora::services::instance
