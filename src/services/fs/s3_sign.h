// AWS Signature Version 4 for the S3 client of import sources: the strict
// percent-encoding of paths and query members, the canonical request, the
// string to sign and the Authorization header. Everything here is pure and
// thread-safe; the time is passed in, so a request signs the same way on
// every run.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentora::fs {

// The SHA-256 of an empty payload, as hex.
inline constexpr std::string_view kEmptyPayloadSHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encodes every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as
// %XX with upper-case hex digits (a blank is %20, never "+"); "/" is kept
// when `keep_slash` is set (the path of an S3 request).
std::string sigV4Escape(std::string_view s, bool keep_slash);

// The query of a request as it is signed and sent: each name and value
// escaped, the pairs sorted by name and then by value, "name=value" joined
// with "&" ("name=" for an empty value).
std::string sigV4CanonicalQuery(std::vector<std::pair<std::string, std::string>> query);

struct SigV4Request {
  std::string method = "GET";
  // The path as it goes on the wire (already escaped), starting with "/".
  std::string canonical_path = "/";
  // Unescaped query members.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header to sign, "host" included; names in any case.
  std::vector<std::pair<std::string, std::string>> headers;
  // Hex SHA-256 of the payload.
  std::string payload_hash{kEmptyPayloadSHA256};
};

struct SigV4Credentials {
  std::string access_key;
  std::string secret_key;
};

struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;       // hex
  std::string signed_headers;  // "host;x-amz-date"
  std::string authorization;   // the Authorization header's value
};

// "20130524T000000Z" for the moment `t` (UTC).
std::string sigV4Timestamp(std::time_t t);

// Signs the request for `region` and `service` at `amz_date` (the value of
// the request's x-amz-date header). Header names are lower-cased and sorted,
// values trimmed with inner runs of blanks made one blank.
SigV4Signature signV4(const SigV4Request& req, const SigV4Credentials& creds, std::string_view region,
                      std::string_view service, std::string_view amz_date);

}  // namespace zentora::fs
