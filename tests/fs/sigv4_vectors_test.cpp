// Signature Version 4 of the S3 client against AWS's published test suite
// and against a second signer written here from the algorithm alone, over
// query members whose percent-encoding changes their order. S3-compatible
// test servers accept any signature, so these are what stands between a
// wrong canonical query and a listing refused by a real S3 server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "services/fs/s3_sign.h"

namespace zentora::fs {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// AWS's example credentials of the Signature Version 4 test suite.
constexpr char kAccessKey[] = "AKIDEXAMPLE";
constexpr char kSecretKey[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char kSuiteDate[] = "20150830T123600Z";
constexpr char kSuiteHost[] = "example.amazonaws.com";

// ------------------------------------------------------------ a second signer

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    out += buf;
  }
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// RFC 3986 encoding as SigV4 asks for it: the unreserved characters stay,
// every other byte becomes %XX with upper-case hex.
std::string UriEncode(const std::string& s) {
  const std::string unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    if (unreserved.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Encode each name and value first, then sort by encoded name and, for equal
// names, by encoded value: byte order of the encoded text.
std::string CanonicalQuery(const Query& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [k, v] : query) encoded.emplace_back(UriEncode(k), UriEncode(v));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

// The signature of a request whose only signed headers are host and
// x-amz-date, the form of every case below.
std::string ReferenceSignature(const std::string& method, const Query& query, const std::string& region,
                               const std::string& service) {
  const std::string canonical = method + "\n/\n" + CanonicalQuery(query) + "\nhost:" + kSuiteHost +
                                "\nx-amz-date:" + kSuiteDate + "\n\nhost;x-amz-date\n" + Sha256Hex("");
  const std::string date = std::string(kSuiteDate).substr(0, 8);
  const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  const std::string to_sign =
      std::string("AWS4-HMAC-SHA256\n") + kSuiteDate + "\n" + scope + "\n" + Sha256Hex(canonical);
  const std::string key =
      Hmac(Hmac(Hmac(Hmac(std::string("AWS4") + kSecretKey, date), region), service), "aws4_request");
  const std::string sig = Hmac(key, to_sign);
  return Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

SigV4Signature Sign(const std::string& method, const Query& query, const std::string& region,
                    const std::string& service) {
  SigV4Request req;
  req.method = method;
  req.query = query;
  req.headers = {{"Host", kSuiteHost}, {"X-Amz-Date", kSuiteDate}};
  return signV4(req, {kAccessKey, kSecretKey}, region, service, kSuiteDate);
}

// ------------------------------------------------------------ the published suite

struct SuiteCase {
  const char* name;
  const char* method;
  Query query;
  const char* canonical_query;
  const char* signature;
  friend std::ostream& operator<<(std::ostream& os, const SuiteCase& c) { return os << c.name; }
};

class AwsTestSuite : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(AwsTestSuite, SignaturesAreReproducedByteForByte) {
  const auto& c = GetParam();
  auto signed_req = Sign(c.method, c.query, "us-east-1", "service");
  EXPECT_EQ(sigV4CanonicalQuery(c.query), c.canonical_query);
  EXPECT_EQ(signed_req.signature, c.signature) << signed_req.canonical_request;
  EXPECT_EQ(signed_req.authorization,
            std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request,"
                        "SignedHeaders=host;x-amz-date,Signature=") +
                c.signature);
  // The second signer meets the same published values, which is what makes
  // it a fair judge of the cases below.
  EXPECT_EQ(ReferenceSignature(c.method, c.query, "us-east-1", "service"), c.signature);
}

const std::string kUnreserved = "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

INSTANTIATE_TEST_SUITE_P(
    Published, AwsTestSuite,
    ::testing::Values(
        SuiteCase{"get_vanilla", "GET", {}, "", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        SuiteCase{"post_vanilla", "POST", {}, "", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        SuiteCase{"get_vanilla_query_order_key_case",
                  "GET",
                  {{"Param2", "value2"}, {"Param1", "value1"}},
                  "Param1=value1&Param2=value2",
                  "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        SuiteCase{"get_vanilla_query_order_value",
                  "GET",
                  {{"Param1", "value2"}, {"Param1", "value1"}},
                  "Param1=value1&Param1=value2",
                  "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
        SuiteCase{"get_vanilla_query_unreserved",
                  "GET",
                  {{kUnreserved, kUnreserved}},
                  "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
                  "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
                  "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
        SuiteCase{"get_vanilla_utf8_query",
                  "GET",
                  {{"\xE1\x88\xB4", "bar"}},
                  "%E1%88%B4=bar",
                  "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        // Raw, "Param" < "Param-3" < U+1234; encoded, "%E1%88%B4" sorts first.
        SuiteCase{"get_vanilla_query_order_encoded",
                  "GET",
                  {{"Param-3", "Value3"}, {"Param", "Value2"}, {"\xE1\x88\xB4", "Value1"}},
                  "%E1%88%B4=Value1&Param=Value2&Param-3=Value3",
                  "371d3713e185cc334048618a97f809c9ffe339c62934c032af5a0e595648fcac"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ listings

// Listing queries whose members sort one way as typed and another way once
// encoded: "/" (0x2F) sorts after "-" (0x2D) but "%2F" before it; bytes above
// 0x7E sort after "~" but "%" before it; a blank and "+" are different bytes
// and must stay so ("%20" and "%2B", never "+").
struct ListingCase {
  const char* name;
  Query query;
  const char* canonical_query;
  friend std::ostream& operator<<(std::ostream& os, const ListingCase& c) { return os << c.name; }
};

class ListingQueries : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingQueries, SignLikeTheSecondSigner) {
  const auto& c = GetParam();
  EXPECT_EQ(sigV4CanonicalQuery(c.query), c.canonical_query);
  EXPECT_EQ(CanonicalQuery(c.query), c.canonical_query);
  for (const char* region : {"us-east-1", "eu-west-1"}) {
    SCOPED_TRACE(region);
    auto signed_req = Sign("GET", c.query, region, "s3");
    EXPECT_EQ(signed_req.signature, ReferenceSignature("GET", c.query, region, "s3")) << signed_req.canonical_request;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListingQueries,
    ::testing::Values(
        ListingCase{
            "prefixes_slash_and_dash", {{"prefix", "dir-a"}, {"prefix", "dir/a"}}, "prefix=dir%2Fa&prefix=dir-a"},
        ListingCase{"continuation_tokens_slash_plus_and_equals",
                    {{"continuation-token", "1-abc"}, {"continuation-token", "1/abc+def=="}},
                    "continuation-token=1%2Fabc%2Bdef%3D%3D&continuation-token=1-abc"},
        ListingCase{"tilde_and_a_non_ascii_key",
                    {{"prefix", "photos/\xC3\xA9t\xC3\xA9"}, {"prefix", "photos/~tmp"}},
                    "prefix=photos%2F%C3%A9t%C3%A9&prefix=photos%2F~tmp"},
        ListingCase{"names_slash_and_dash", {{"x-a", "1"}, {"x/a", "2"}}, "x%2Fa=2&x-a=1"},
        ListingCase{"blank_and_plus", {{"prefix", "a+b"}, {"prefix", "a b"}}, "prefix=a%20b&prefix=a%2Bb"},
        ListingCase{"percent_and_lower_case_hex_stay_text",
                    {{"prefix", "a%2fb"}, {"prefix", "a%2Fb"}, {"prefix", "a/b"}},
                    "prefix=a%252Fb&prefix=a%252fb&prefix=a%2Fb"},
        ListingCase{"a_whole_listing",
                    {{"list-type", "2"},
                     {"prefix", "data sets/2024~v2/"},
                     {"delimiter", "/"},
                     {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="},
                     {"max-keys", "1000"}},
                    "continuation-token=1ueGcxLPRx1Tr%2FXYExHnhbYLgveDs2J%2Fwm36Hy4vbOwM%3D&delimiter=%2F&"
                    "list-type=2&max-keys=1000&prefix=data%20sets%2F2024~v2%2F"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentora::fs
