/*
 * Checks the S3 options of an import, then lists a bucket or opens one object over HTTP GET
 * requests. readS3Settings turns the raw options into S3Settings, and the S3Client constructor
 * derives from them the bucket addressing and the region that later requests share. ListAll and
 * GetObject both build their request with Sign and send it through openHTTPStream. ListAll reads a
 * page whole, lets parseS3ListPage decode it and carries the continuation token into the next
 * request. GetObject leaves the body unread and hands it to the caller as a reader with a known
 * size.
 */
#include "services/fs/s3_client.h"

#include <pugixml.hpp>

#include <charconv>
#include <ctime>

#include "base/strings.h"
#include "base/url.h"
#include "internal/apperr/apperr.h"
#include "services/fs/s3_sign.h"
#include "services/fs/stream.h"

namespace zentora::fs {
namespace {

// The most of one listing page read; a thousand keys of 1 KiB each fit.
constexpr size_t kMaxListPage = 16 * 1024 * 1024;

Error Invalid(std::string_view message) { return codedError(apperr::kInvalidInput, message); }

// True for a cancellation only: a context that ended for another reason, such as its deadline,
// gives false, and the callers then report the transport error instead.
bool IsCancelled(const Context& ctx) { return ctx.Done() && ctx.Err().error().Is(ErrorKind::kCancelled); }

// Hosts that serve buckets by name in the host and take no path-style
// request by default.
bool VirtualHostEndpoint(std::string_view host) {
  // The port is cut off and the case folded before the suffixes are compared, so
  // "S3.EU-WEST-1.amazonaws.com:443" is matched as "s3.eu-west-1.amazonaws.com".
  auto h = strings::ToLower(host.substr(0, host.rfind(':') == std::string_view::npos ? host.size() : host.rfind(':')));
  return h.ends_with(".amazonaws.com") || h.ends_with(".aliyuncs.com") || h == "storage.googleapis.com";
}

// A bucket name that can stand as a DNS label set (and, over TLS, as one
// label under a wildcard certificate).
bool DNSCompatibleBucket(std::string_view b, bool tls) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    // A dot is accepted only without TLS: "my.bucket" in front of the endpoint adds two labels,
    // and a wildcard certificate covers one. Upper case and "_" fail here too, and the constructor
    // then falls back to path-style.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (c == '.' && !tls);
    if (!ok) return false;
  }
  return b.front() != '-' && b.back() != '-';
}

// The region a known endpoint names ("s3.eu-west-1.amazonaws.com"), else
// the default one.
std::string RegionFor(const S3Settings& s) {
  if (!s.region.empty()) return s.region;
  auto host = strings::ToLower(s.host);
  for (std::string_view lead : {"s3.", "s3-"}) {
    if (host.starts_with(lead) && host.ends_with(".amazonaws.com")) {
      // For "s3.eu-west-1.amazonaws.com" the count is 26 - 3 - 14 = 9, which cuts out "eu-west-1".
      // In "s3.amazonaws.com" the lead and the suffix share a dot, so the count wraps round to the
      // largest size_t and the middle becomes "amazonaws.com"; the test for a dot below turns that
      // away and the default region is used.
      auto middle = host.substr(lead.size(), host.size() - lead.size() - std::string_view(".amazonaws.com").size());
      if (!middle.empty() && middle != "external-1" && middle.find('.') == std::string::npos) return middle;
    }
  }
  return "us-east-1";
}

// The S3 error code of an error body, for the log.
std::string ErrorCodeOf(std::string_view body) {
  pugi::xml_document doc;
  // A body that does not parse gives an empty code, so the log line then carries the HTTP status
  // alone.
  if (!doc.load_buffer(body.data(), body.size())) return "";
  return doc.child("Error").child("Code").text().as_string();
}

// Both the start of ListAll's message and the mark isS3ListTooLong looks for, so it must stay at
// the front of that message.
constexpr std::string_view kListTooLong = "S3 文件列表超过 ";

}  // namespace

// Goes by the text because the code alone does not tell: ListAll's page limit and a refused
// endpoint in readS3Settings both use kUnauthorized.
bool isS3ListTooLong(const Error& e) {
  auto coded = e.AsCoded();
  return coded && coded->message.starts_with(kListTooLong);
}

Result<S3Settings> readS3Settings(const ImportSourceOptions& o) {
  S3Settings s;
  std::string endpoint(strings::TrimSpace(o.s3Endpoint));
  if (endpoint.empty()) return Fail(Invalid("S3 Endpoint 不能为空"));
  auto lower = strings::ToLower(endpoint);
  if (lower.starts_with("http://")) {
    s.tls = false;
    endpoint = endpoint.substr(7);
  } else if (lower.starts_with("https://")) {
    endpoint = endpoint.substr(8);
  }
  endpoint = std::string(strings::TrimSpace(endpoint));
  // One trailing slash is forgiven. With two, the one left over is parsed as a path and refused
  // below.
  if (endpoint.ends_with('/')) endpoint.pop_back();
  if (endpoint.empty()) return Fail(Invalid("S3 Endpoint 无效"));
  s.bucket = std::string(strings::TrimSpace(o.s3Bucket));
  if (s.bucket.empty()) return Fail(Invalid("S3 Bucket 不能为空"));
  s.access_key = std::string(strings::TrimSpace(o.s3AccessKeyID));
  s.secret_key = std::string(strings::TrimSpace(o.s3SecretAccessKey));
  s.session_token = std::string(strings::TrimSpace(o.s3SessionToken));
  // Both keys or neither: two empty keys mean anonymous requests, while half a pair could not sign
  // anything.
  if (s.access_key.empty() != s.secret_key.empty()) return Fail(Invalid("S3 AK/SK 不能为空"));
  s.region = std::string(strings::TrimSpace(o.s3Region));
  s.path_style = o.s3PathStyle;

  // The endpoint must be a host with an optional port and nothing else.
  Error refused = codedError(apperr::kUnauthorized, "S3 客户端初始化失败");
  // The scheme is put back only so that the parser accepts the text. Comparing the parsed host
  // with the whole endpoint at the end of the test catches anything that was read as something
  // other than host[:port].
  auto parsed = url::Parse("http://" + endpoint);
  if (!parsed || parsed->host.empty() || parsed->user || !parsed->path.empty() || !parsed->raw_query.empty() ||
      parsed->force_query || !parsed->fragment.empty() || parsed->host != endpoint) {
    return Fail(refused);
  }
  if (auto port = parsed->Port(); !port.empty()) {
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The end pointer must reach the end of the port, or "90x" would pass as 90.
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) return Fail(refused);
  }
  for (unsigned char c : parsed->Hostname()) {
    if (c <= 0x20 || c >= 0x7f) return Fail(refused);
  }
  if (s.bucket.find('/') != std::string::npos) return Fail(refused);
  s.host = endpoint;
  return s;
}

// Reads the six date and time fields by position and treats what follows the seconds as optional,
// so a time without a fraction is accepted too.
Timestamp parseS3Time(std::string_view text) {
  text = strings::TrimSpace(text);
  std::tm tm{};
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  char tail[40] = {0};
  // sscanf needs a terminated string, which a string_view does not promise; the copy is also cut
  // to 60 characters.
  std::string t(text.substr(0, 60));
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%39s", &year, &mon, &day, &hour, &min, &sec, tail) < 6) {
    return {};
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  Timestamp out;
  // timegm takes the fields as UTC; mktime would shift them by the machine's time zone.
  out.seconds = static_cast<int64_t>(::timegm(&tm));
  std::string_view frac(tail);
  if (frac.starts_with('.')) {
    int64_t nanos = 0;
    int digits = 0;
    for (size_t i = 1; i < frac.size() && frac[i] >= '0' && frac[i] <= '9'; ++i) {
      // Digits past the ninth are skipped, which keeps the value below one second. ".123Z"
      // collects 123 from three digits, and the loop below multiplies by ten six times to reach
      // 123000000.
      if (digits < 9) {
        nanos = nanos * 10 + (frac[i] - '0');
        ++digits;
      }
    }
    while (digits++ < 9) nanos *= 10;
    out.nanos = static_cast<int32_t>(nanos);
  }
  return out;
}

// Missing elements need no checks of their own, because pugixml yields an empty string for them.
// An absent IsTruncated thus means the last page, and an absent Size fails the number check.
Result<S3ListPage> parseS3ListPage(std::string_view xml) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Fail(Error::Text(std::string("s3: listing is not XML: ") + parsed.description()));
  auto root = doc.child("ListBucketResult");
  if (!root) return Fail(Error::Text("s3: reply is not a listing"));
  S3ListPage page;
  page.truncated = strings::EqualFold(strings::TrimSpace(root.child("IsTruncated").text().as_string()), "true");
  page.next_token = root.child("NextContinuationToken").text().as_string();
  for (auto item : root.children("Contents")) {
    S3Object o;
    o.key = item.child("Key").text().as_string();
    auto size_text = strings::TrimSpace(item.child("Size").text().as_string());
    int64_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    // One bad size fails the page instead of dropping the object, so a listing does not come out
    // short unnoticed.
    if (ec != std::errc() || end != size_text.data() + size_text.size() || size < 0) {
      return Fail(Error::Text("s3: object size is not a size"));
    }
    o.size = size;
    o.modified = parseS3Time(item.child("LastModified").text().as_string());
    page.objects.push_back(std::move(o));
  }
  return page;
}

S3Client::S3Client(S3Settings settings, httpclient::HttpClient http, HttpStreamOptions stream, int page_size,
                   int max_pages)
    : settings_(std::move(settings)),
      http_(std::move(http)),
      stream_(stream),
      page_size_(page_size < 1 ? 1000 : page_size),
      max_pages_(max_pages < 1 ? 1 : max_pages) {
  stream_.max_redirects = 0;  // a signed request is sent to where it was signed for, only
  // Path-style is used when it is asked for, when the endpoint is not a known virtual-host one, or
  // when the bucket name cannot stand in a host name.
  path_style_ = settings_.path_style || !VirtualHostEndpoint(settings_.host) ||
                !DNSCompatibleBucket(settings_.bucket, settings_.tls);
  settings_.region = RegionFor(settings_);
}

// Builds the URL and the signature from the same host, path and query, since the server recomputes
// the signature from what it receives. For bucket "data" and key "a b.csv", path-style gives
// "/data/a%20b.csv" on the endpoint's host; otherwise the path is "/a%20b.csv" and the host starts
// with "data.".
S3Client::SignedRequest S3Client::Sign(std::string_view key, std::vector<std::pair<std::string, std::string>> query,
                                       std::time_t now) const {
  std::string host = path_style_ ? settings_.host : settings_.bucket + "." + settings_.host;
  std::string path = path_style_ ? "/" + sigV4Escape(settings_.bucket, false) + "/" : "/";
  path += sigV4Escape(key, true);
  if (path_style_ && key.empty()) path.pop_back();  // "/bucket" for bucket-level requests
  // Must come before the query is moved into the request below. signV4 escapes and sorts the same
  // pairs again and so arrives at the same text.
  std::string canonical_query = sigV4CanonicalQuery(query);

  SignedRequest out;
  out.url = std::string(settings_.tls ? "https://" : "http://") + host + path;
  if (!canonical_query.empty()) out.url += "?" + canonical_query;

  const std::string amz_date = sigV4Timestamp(now);
  SigV4Request req;
  req.method = "GET";
  req.canonical_path = path;
  req.query = std::move(query);
  // The host is signed but not added to the headers sent; the Host that goes out has to be the one
  // in the URL.
  req.headers = {{"host", host}, {"x-amz-content-sha256", std::string(kEmptyPayloadSHA256)}, {"x-amz-date", amz_date}};
  if (!settings_.anonymous() && !settings_.session_token.empty()) {
    req.headers.emplace_back("x-amz-security-token", settings_.session_token);
  }
  out.headers.emplace_back("x-amz-content-sha256", std::string(kEmptyPayloadSHA256));
  out.headers.emplace_back("x-amz-date", amz_date);
  if (!settings_.anonymous()) {
    // The token has to be among the signed headers and the sent ones alike, hence the two places
    // that add it.
    if (!settings_.session_token.empty()) out.headers.emplace_back("x-amz-security-token", settings_.session_token);
    auto sig = signV4(req, {settings_.access_key, settings_.secret_key}, settings_.region, "s3", amz_date);
    out.headers.emplace_back("Authorization", sig.authorization);
  }
  return out;
}

// Objects reach `each` as soon as their page is parsed, so a failure on a later page comes after
// the callback has seen the earlier ones. A caller must not take the objects it has received for a
// full listing until Ok is returned.
Result<void> S3Client::ListAll(const Context& ctx, std::string_view prefix,
                               const std::function<void(const S3Object&)>& each) const {
  std::string token;
  for (int pages = 0;; ++pages) {
    // Tested before the request: with a limit of 2, two pages are fetched and the third round
    // fails without asking the server.
    if (pages == max_pages_) {
      return Fail(codedError(apperr::kUnauthorized,
                             std::string(kListTooLong) + std::to_string(max_pages_) + " 页，已停止读取"));
    }
    std::vector<std::pair<std::string, std::string>> query{
        {"list-type", "2"}, {"prefix", std::string(prefix)}, {"max-keys", std::to_string(page_size_)}};
    if (!token.empty()) query.emplace_back("continuation-token", token);
    // Signed anew for each page, as the token changes the query and the signature covers both
    // query and time. The empty key addresses the bucket itself.
    auto req = Sign("", std::move(query), std::time(nullptr));
    auto reply = openHTTPStream(ctx, http_, req.url, req.headers, stream_);
    if (!reply) return Fail(IsCancelled(ctx) ? Error::Cancelled() : reply.error());
    const int status = reply->body->status();
    // One byte more than the limit is allowed, so that a page of exactly the limit can be told
    // from a longer one in the size check below.
    auto body = readCapped(*reply->body, status >= 200 && status <= 299 ? kMaxListPage + 1 : kMaxErrorBody);
    if (auto failure = reply->body->failure(); failure && IsCancelled(ctx)) return Fail(Error::Cancelled());
    if (status < 200 || status > 299) {
      Error e = Error::Text("s3: list objects: http " + std::to_string(status) + " " + ErrorCodeOf(body));
      logInterfaceError("GET", req.url, status, e);
      return Fail(e);
    }
    // A success status does not mean the whole body came. The check stands before the parser so
    // that a connection lost midway is reported as what it was, not as bad XML.
    if (auto failure = reply->body->failure()) {
      logInterfaceError("GET", req.url, status, *failure);
      return Fail(*failure);
    }
    if (body.size() > kMaxListPage) return Fail(Error::Text("s3: listing page too large"));
    auto page = parseS3ListPage(body);
    if (!page) {
      logInterfaceError("GET", req.url, status, page.error());
      return Fail(page.error());
    }
    for (const auto& o : page->objects) each(o);
    if (!page->truncated) return Ok();
    // A truncated page must say where the next one starts, and that must
    // be somewhere new, or the listing would never end.
    if (page->next_token.empty() || page->next_token == token) {
      Error e = Error::Text("s3: truncated listing without a new continuation token");
      logInterfaceError("GET", req.url, status, e);
      return Fail(e);
    }
    token = page->next_token;
  }
}

Result<ImportSourceStream> S3Client::GetObject(const Context& ctx, std::string_view key,
                                               const GetFailures& failures) const {
  auto req = Sign(key, {}, std::time(nullptr));
  auto reply = openHTTPStream(ctx, http_, req.url, req.headers, stream_);
  if (!reply) {
    // The cancellation is looked at first, because an interrupted request would otherwise appear
    // as a server that could not be reached.
    return Fail(IsCancelled(ctx) ? Error::Cancelled() : namingRefusedCertificate(failures.open_failure, reply.error()));
  }
  auto& body = reply->body;
  const int status = body->status();
  if (status < 200 || status > 299) {
    // The status and the S3 code go to the log only; the caller gets the failure it supplied.
    auto text = readCapped(*body, kMaxErrorBody);
    logInterfaceError("GET", req.url, status,
                      Error::Text("s3: get object: http " + std::to_string(status) + " " + ErrorCodeOf(text)));
    return Fail(failures.open_failure);
  }
  const std::string length_header = body->Header("Content-Length").value_or("");
  auto length = strings::TrimSpace(length_header);
  int64_t size = -1;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
  // Digits only, from start to end: an absent header, "12x" and "-1" are all refused, since the
  // size is passed on with the stream.
  if (length.empty() || ec != std::errc() || end != length.data() + length.size() || size < 0) {
    (void)body->Close();
    return Fail(failures.stat_failure);
  }
  ImportSourceStream out;
  out.reader = std::move(body);
  out.size = size;
  return out;
}

}  // namespace zentora::fs
