// A small libcurl client for the endpoint suites: one request, the whole
// reply.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <vector>

#include "base/strings.h"

namespace zentora::mcp {

// Sends one blocking request with libcurl and returns status, body and headers together, and
// splits an endpoint URL into the address and its token. Header keys are stored in lower case, so
// lookups must use lower case too; an absent header reads as an empty string. A status of 0 means
// the transfer failed.
struct HttpReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline HttpReply Http(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                      const std::string& body = "") {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // A header with no value removes it: libcurl then won't announce a large body and wait for a 100
  // reply.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty string turns proxies off, including those set in the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    // libcurl keeps this pointer without copying; body outlives the transfer. Other methods ignore
    // body.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // The plus makes the lambda a plain function pointer, which a variadic call needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        std::string_view line(d, s * n);
        auto colon = line.find(':');
        // The status line has no colon and is skipped; a repeated header keeps its last value.
        if (colon != std::string_view::npos) {
          (*static_cast<std::map<std::string, std::string>*>(u))[strings::ToLower(line.substr(0, colon))] =
              std::string(strings::TrimSpace(line.substr(colon + 1)));
        }
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// The endpoint's published URL "<base>?token=<token>" in its two parts; the
// token is empty when the URL carries none.
struct EndpointURL {
  std::string base;
  std::string token;
};
inline EndpointURL SplitEndpointURL(const std::string& url) {
  auto q = url.find("?token=");
  if (q == std::string::npos) return {url, ""};
  // 7 is the length of "?token=".
  return {url.substr(0, q), url.substr(q + 7)};
}

}  // namespace zentora::mcp
