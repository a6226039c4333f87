/*
 * Computes AWS Signature Version 4 values for a request without sending anything. signV4
 * normalises the headers, builds the canonical request, hashes it into the string to sign, and
 * signs that with a key derived by a chain of HmacSha256 calls. The escaping and query helpers
 * serve both the signature and the URL the client sends, so a change to them alters both together.
 */
#include "services/fs/s3_sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/strings.h"

namespace zentora::fs {
namespace {

// Returns the raw digest bytes, not hex, because signV4 feeds them back in as the next key.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A header value as it is signed: trimmed, runs of blanks made one.
std::string CanonicalValue(std::string_view v) {
  v = strings::TrimSpace(v);
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank is written only once another character follows, so "a \t b" becomes "a b".
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string sigV4Escape(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: a negative char would index kHex out of range. 0xE4 gives 14 and
  // 4, hence "%E4".
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string sigV4CanonicalQuery(std::vector<std::pair<std::string, std::string>> query) {
  for (auto& [k, v] : query) {
    k = sigV4Escape(k, false);
    v = sigV4Escape(v, false);
  }
  // Sorted after escaping, as the signature is defined over the order of the encoded names.
  std::sort(query.begin(), query.end());
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string sigV4Timestamp(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

SigV4Signature signV4(const SigV4Request& req, const SigV4Credentials& creds, std::string_view region,
                      std::string_view service, std::string_view amz_date) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : req.headers)
    headers.emplace_back(strings::ToLower(strings::TrimSpace(k)), CanonicalValue(v));
  // Sorted once, so that the header lines and the signed_headers list come out in the same order.
  std::sort(headers.begin(), headers.end());

  SigV4Signature out;
  std::string canonical_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += k;
  }
  // Each header line already ends in a newline; the extra one makes the empty line that the format
  // requires before the list of names.
  out.canonical_request = req.method + "\n" + req.canonical_path + "\n" + sigV4CanonicalQuery(req.query) + "\n" +
                          canonical_headers + "\n" + out.signed_headers + "\n" + req.payload_hash;

  // The day is the first eight characters: "20130524T000000Z" gives the scope
  // "20130524/us-east-1/s3/aws4_request" for that region and service.
  const std::string date(amz_date.substr(0, 8));
  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                       encoding::HexEncode(encoding::Sha256(out.canonical_request));

  // The order of date, region, service and terminator is fixed by the scheme and matches the
  // scope; swapping two steps gives another key and a refused signature.
  std::string key = HmacSha256("AWS4" + creds.secret_key, date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  out.signature = encoding::HexEncode(HmacSha256(key, out.string_to_sign));
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.access_key + "/" + scope +
                      ",SignedHeaders=" + out.signed_headers + ",Signature=" + out.signature;
  return out;
}

}  // namespace zentora::fs
