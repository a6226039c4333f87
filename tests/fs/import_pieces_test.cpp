// The pure pieces of import sources: Signature Version 4 (against AWS's
// published examples), the S3 endpoint and credential rules, the listing
// prefix, the fold of a listing, the S3 listing parser, redirects and the
// shaping of remote error texts.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "services/fs/http_stream.h"
#include "services/fs/import_source.h"
#include "services/fs/s3_client.h"
#include "services/fs/s3_sign.h"

namespace zentora::fs {
namespace {

// ---------------------------------------------------------------- SigV4

// The examples of the S3 documentation ("Signature Calculations for the
// Authorization Header"): access key AKIAIOSFODNN7EXAMPLE, secret
// wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY, us-east-1, 20130524T000000Z.
const SigV4Credentials kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
constexpr const char* kExampleDate = "20130524T000000Z";
constexpr const char* kExampleHost = "examplebucket.s3.amazonaws.com";

struct SigCase {
  std::string name;
  SigV4Request request;
  std::string signature;
};
std::ostream& operator<<(std::ostream& os, const SigCase& c) { return os << c.name; }

class PublishedSignatures : public ::testing::TestWithParam<SigCase> {};
TEST_P(PublishedSignatures, AreReproducedByteForByte) {
  auto sig = signV4(GetParam().request, kExampleKeys, "us-east-1", "s3", kExampleDate);
  EXPECT_EQ(sig.signature, GetParam().signature) << sig.canonical_request << "\n--\n" << sig.string_to_sign;
}

SigV4Request Example(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> query,
                     std::vector<std::pair<std::string, std::string>> extra, std::string payload) {
  SigV4Request r;
  r.method = std::move(method);
  r.canonical_path = std::move(path);
  r.query = std::move(query);
  r.headers = {{"Host", kExampleHost}, {"x-amz-content-sha256", payload}, {"x-amz-date", kExampleDate}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.payload_hash = std::move(payload);
  return r;
}

const std::string kEmpty(kEmptyPayloadSHA256);

INSTANTIATE_TEST_SUITE_P(
    AwsDocumentation, PublishedSignatures,
    ::testing::Values(
        SigCase{"get_object_with_range", Example("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, kEmpty),
                "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        SigCase{"list_objects_sorted_query", Example("GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, kEmpty),
                "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
        SigCase{"bucket_lifecycle_empty_value", Example("GET", "/", {{"lifecycle", ""}}, {}, kEmpty),
                "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        SigCase{"put_object_escaped_dollar",
                Example("PUT", "/" + sigV4Escape("test$file.text", true), {},
                        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"),
                "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"}),
    [](const auto& info) { return info.param.name; });

TEST(SigV4, AuthorizationHeaderOfTheGetExample) {
  auto sig = signV4(Example("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, kEmpty), kExampleKeys, "us-east-1", "s3",
                    kExampleDate);
  EXPECT_EQ(sig.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, StrictEncodingOfPathAndQuery) {
  EXPECT_EQ(sigV4Escape("a b+c/d~e_f.g-h*i", false), "a%20b%2Bc%2Fd~e_f.g-h%2Ai");
  EXPECT_EQ(sigV4Escape("photos/2024 五月/x=y&z", true), "photos/2024%20%E4%BA%94%E6%9C%88/x%3Dy%26z");
  // Sorted by the encoded name, then value; blanks as %20; empty values keep "=".
  EXPECT_EQ(sigV4CanonicalQuery({{"prefix", "a b/"}, {"list-type", "2"}, {"continuation-token", "x+y=="}, {"a", ""}}),
            "a=&continuation-token=x%2By%3D%3D&list-type=2&prefix=a%20b%2F");
}

TEST(SigV4, ClientSignsWhatItSendsAndSendsNoSignatureWhenAnonymous) {
  S3Settings s;
  s.tls = false;
  s.host = "127.0.0.1:9000";
  s.bucket = "box";
  s.access_key = "AK";
  s.secret_key = "SK";
  s.session_token = "session token";
  S3Client signed_client(s, httpclient::HttpClient(nullptr, {}), {}, 1000);
  EXPECT_TRUE(signed_client.pathStyle());
  auto req = signed_client.Sign("dir/a b.txt", {{"x", "1 2"}}, 1369353600);  // 2013-05-24
  EXPECT_EQ(req.url, "http://127.0.0.1:9000/box/dir/a%20b.txt?x=1%202");
  auto auth = httpclient::FindHeader(req.headers, "Authorization").value_or("");
  EXPECT_TRUE(
      auth.starts_with("AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request,"
                       "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"))
      << auth;
  EXPECT_EQ(httpclient::FindHeader(req.headers, "x-amz-security-token").value_or(""), "session token");
  EXPECT_EQ(httpclient::FindHeader(req.headers, "x-amz-content-sha256").value_or(""), kEmpty);

  s.access_key = s.secret_key = "";
  S3Client anonymous(s, httpclient::HttpClient(nullptr, {}), {}, 1000);
  auto anon = anonymous.Sign("a", {}, 1369353600);
  EXPECT_FALSE(httpclient::FindHeader(anon.headers, "Authorization"));
  EXPECT_FALSE(httpclient::FindHeader(anon.headers, "x-amz-security-token"));
}

TEST(SigV4, AutomaticAddressingNamesTheBucketInTheHostOfKnownServices) {
  S3Settings s;
  s.host = "s3.eu-west-1.amazonaws.com";
  s.bucket = "examplebucket";
  S3Client aws(s, httpclient::HttpClient(nullptr, {}), {}, 1000);
  EXPECT_FALSE(aws.pathStyle());
  EXPECT_EQ(aws.settings().region, "eu-west-1");
  EXPECT_EQ(aws.Sign("k", {}, 0).url, "https://examplebucket.s3.eu-west-1.amazonaws.com/k");
  s.path_style = true;
  EXPECT_EQ(S3Client(s, httpclient::HttpClient(nullptr, {}), {}, 1000).Sign("k", {}, 0).url,
            "https://s3.eu-west-1.amazonaws.com/examplebucket/k");
  s.path_style = false;
  s.bucket = "dotted.bucket";  // no wildcard certificate covers it
  EXPECT_TRUE(S3Client(s, httpclient::HttpClient(nullptr, {}), {}, 1000).pathStyle());
}

// ---------------------------------------------------------------- settings

struct EndpointCase {
  std::string name;
  std::string endpoint;
  std::string key, secret;
  std::string want;  // "tls host" / "plain host", or "code message"
};
std::ostream& operator<<(std::ostream& os, const EndpointCase& c) { return os << c.name; }

class EndpointRules : public ::testing::TestWithParam<EndpointCase> {};
TEST_P(EndpointRules, Read) {
  ImportSourceOptions o;
  o.s3Endpoint = GetParam().endpoint;
  o.s3Bucket = " box ";
  o.s3AccessKeyID = GetParam().key;
  o.s3SecretAccessKey = GetParam().secret;
  auto s = readS3Settings(o);
  std::string got;
  if (s) {
    got = std::string(s->tls ? "tls " : "plain ") + s->host + (s->anonymous() ? " anonymous" : "");
    EXPECT_EQ(s->bucket, "box");
  } else {
    auto coded = s.error().AsCoded();
    got = coded ? std::to_string(coded->code) + " " + coded->message : s.error().Text();
  }
  EXPECT_EQ(got, GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Endpoints, EndpointRules,
    ::testing::Values(EndpointCase{"plain_in_capitals", "HTTP://s3-host:9000/", "ak", "sk", "plain s3-host:9000"},
                      EndpointCase{"https_scheme", "https://s3-host", "ak", "sk", "tls s3-host"},
                      EndpointCase{"bare_host_is_tls", " s3-host ", "ak", "sk", "tls s3-host"},
                      EndpointCase{"scheme_alone", "http://", "ak", "sk", "1001 S3 Endpoint 无效"},
                      EndpointCase{"blank", "  ", "ak", "sk", "1001 S3 Endpoint 不能为空"},
                      EndpointCase{"with_a_path", "http://s3-host/base", "ak", "sk", "1002 S3 客户端初始化失败"},
                      EndpointCase{"with_a_user", "http://me@s3-host", "ak", "sk", "1002 S3 客户端初始化失败"},
                      EndpointCase{"bad_port", "s3-host:99999", "ak", "sk", "1002 S3 客户端初始化失败"},
                      EndpointCase{"only_the_key", "s3-host", "ak", " ", "1001 S3 AK/SK 不能为空"},
                      EndpointCase{"only_the_secret", "s3-host", "", "sk", "1001 S3 AK/SK 不能为空"},
                      EndpointCase{"neither_is_anonymous", "s3-host", " ", "", "tls s3-host anonymous"}),
    [](const auto& info) { return info.param.name; });

TEST(EndpointRules, BlankBucket) {
  ImportSourceOptions o;
  o.s3Endpoint = "s3-host";
  o.s3Bucket = "  ";
  auto coded = readS3Settings(o).error().AsCoded();
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->message, "S3 Bucket 不能为空");
}

// ---------------------------------------------------------------- prefix and fold

TEST(S3Prefix, Normalises) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a//b/./", "a/b/"}, {"", ""},          {"/", ""},        {".", ""}, {" photos/2024 ", " photos/2024 /"},
      {"a/../b", "b/"},     {"///x///", "x/"}, {"a/b/..", "a/"}, {"./", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeS3ListPrefix(in), want) << in;
}

std::string Describe(const std::vector<FileItem>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i.name + (i.isDir ? "/" : ":" + std::to_string(i.size));
  return out;
}

TEST(S3Fold, OneLevelInListingOrder) {
  S3Folder root("");
  root.Add("a/", 0, {});
  root.Add("a/x", 5, {});
  root.Add("a/y/z", 7, {});
  root.Add("b", 3, {1700000000, 5});
  auto items = root.Take();
  EXPECT_EQ(Describe(items), "a/ b:3");
  EXPECT_EQ(items[1].modTime.seconds, 1700000000);
  EXPECT_EQ(items[1].createTime.nanos, 5);
}

// Each row: the prefix listed, the keys the server sent, what one level
// holds. Names stay byte for byte (whoever lands them checks them); a
// "name/" marker is a folder; keys outside the prefix are no entries.
struct FoldCase {
  const char* label;
  std::string prefix;
  std::vector<std::string> keys;
  std::string want;
};
std::ostream& operator<<(std::ostream& os, const FoldCase& c) { return os << c.label; }
class S3FoldNames : public ::testing::TestWithParam<FoldCase> {};

TEST_P(S3FoldNames, KeepNamesAndStayUnderThePrefix) {
  S3Folder folder(GetParam().prefix);
  for (const auto& key : GetParam().keys) folder.Add(key, 1, {});
  EXPECT_EQ(Describe(folder.Take()), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Fold, S3FoldNames,
    ::testing::Values(FoldCase{"blanks_kept",
                               "sp/",
                               {"sp/ results/metrics.json", "sp/run 1 /log.txt", "sp/ lead", "sp/trail "},
                               " results/ run 1 /  lead:1 trail :1"},
                      FoldCase{"empty_marker_is_an_empty_folder", "", {"empty/", "full/", "full/x"}, "empty/ full/"},
                      FoldCase{"own_marker_left_out", "a/", {"a/", "a/x", "a/y/z", "a/y/w"}, "x:1 y/"},
                      FoldCase{"keys_outside_the_prefix_left_out", "a/", {"b/x", "zzz", "a", "a/ok"}, "ok:1"},
                      FoldCase{"impossible_names_kept_for_the_caller",
                               "",
                               {"x/./y", "./z", "../up", "a//q", std::string("nul\0name", 8)},
                               std::string("x/ ./ ../ a/ nul\0name:1", 23)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(S3Fold, AcceptableEntryNames) {
  EXPECT_FALSE(acceptableEntryName("a/b"));
  EXPECT_FALSE(acceptableEntryName(""));
  EXPECT_TRUE(acceptableEntryName("..a"));
  EXPECT_TRUE(acceptableEntryName(" a "));
}

// ---------------------------------------------------------------- listing parser

TEST(S3ListParser, ReadsAPage) {
  auto page = parseS3ListPage(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>box</Name><Prefix></Prefix><KeyCount>2</KeyCount><MaxKeys>2</MaxKeys>
  <IsTruncated>true</IsTruncated><NextContinuationToken>tok+1</NextContinuationToken>
  <Contents><Key>a&amp;b.txt</Key><LastModified>2024-05-01T10:20:30.123Z</LastModified><Size>12</Size></Contents>
  <Contents><Key>dir/</Key><LastModified>bad</LastModified><Size>0</Size></Contents>
</ListBucketResult>)");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_token, "tok+1");
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].key, "a&b.txt");
  EXPECT_EQ(page->objects[0].size, 12);
  EXPECT_EQ(page->objects[0].modified.seconds, 1714558830);
  EXPECT_EQ(page->objects[0].modified.nanos, 123000000);
  EXPECT_EQ(page->objects[1].modified.seconds, 0);
}

TEST(S3ListParser, RefusesWhatIsNoListing) {
  const char* bad[] = {"",
                       "not xml",
                       "<Error><Code>AccessDenied</Code></Error>",
                       "<ListBucketResult><Contents><Key>a</Key><Size>-1</Size></Contents></ListBucketResult>",
                       "<ListBucketResult><Contents><Key>a</Key><Size>12x</Size></Contents></ListBucketResult>",
                       "<ListBucketResult><Contents><Key>a</Key><Size>99999999999999999999</Size></Contents>"
                       "</ListBucketResult>",
                       "<ListBucketResult><Contents><Key>a"};
  for (const char* body : bad) EXPECT_FALSE(parseS3ListPage(body).has_value()) << body;
}

// ---------------------------------------------------------------- redirects and texts

TEST(Redirects, ResolveAgainstTheAnsweringURL) {
  const std::string base = "http://h:8080/dir/file?q=1";
  EXPECT_EQ(resolveRedirect(base, "http://other/x").value_or("?"), "http://other/x");
  EXPECT_EQ(resolveRedirect(base, "//other:81/x").value_or("?"), "http://other:81/x");
  EXPECT_EQ(resolveRedirect(base, "/root").value_or("?"), "http://h:8080/root");
  EXPECT_EQ(resolveRedirect(base, "next?a=b").value_or("?"), "http://h:8080/dir/next?a=b");
  EXPECT_EQ(resolveRedirect(base, "ftp://h/x").value_or("?"), "ftp://h/x");
  EXPECT_FALSE(resolveRedirect(base, " ").has_value());
  EXPECT_TRUE(sameOrigin("http://h/a", "http://H:80/b"));
  EXPECT_TRUE(sameOrigin("https://h/a", "https://h:443/b"));
  EXPECT_FALSE(sameOrigin("http://h/a", "http://h:81/a"));
  EXPECT_FALSE(sameOrigin("http://h/a", "https://h/a"));
  EXPECT_FALSE(sameOrigin("http://h/a", "http://g/a"));
}

TEST(RemoteMessages, AreShortValidTextsWithoutControls) {
  EXPECT_EQ(sanitizeRemoteMessage("  denied\r\n\tfor you \x01 "), "denied   for you");
  EXPECT_EQ(sanitizeRemoteMessage("bad \xff\xfe bytes"), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  EXPECT_EQ(sanitizeRemoteMessage("\xc2\x85next"), "next");
  EXPECT_EQ(sanitizeRemoteMessage(""), "");
  std::string chinese;
  for (int i = 0; i < 400; ++i) chinese += "错";
  auto cut = sanitizeRemoteMessage(chinese);
  EXPECT_LE(cut.size(), kMaxErrorMessage);
  EXPECT_EQ(cut.size(), 510u);  // 170 whole characters of 3 bytes
  EXPECT_TRUE(strings::ValidUTF8(cut));
  auto huge = sanitizeRemoteMessage(std::string(1 << 20, 'x'));
  EXPECT_EQ(huge.size(), kMaxErrorMessage);
}

}  // namespace
}  // namespace zentora::fs
