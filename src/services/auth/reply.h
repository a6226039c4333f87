// Requests to the main API and replies handed back as the service sent them.
#pragma once

#include <map>
#include <string>

#include "base/json.h"
#include "internal/httpclient/client.h"

namespace zentora::auth {

// A reply object with its members as they came. Decoding a reply that is
// not a JSON object into it fails, which the API client reports as 1004; an
// empty body leaves it empty.
using ReplyObject = std::map<std::string, json::Value>;

// A request to the main API with its path, headers and query.
inline httpclient::Request MakeRequest(std::string path, std::map<std::string, std::string> headers = {},
                                       std::map<std::string, std::string> query = {}) {
  httpclient::Request req;
  req.Path = std::move(path);
  req.Headers = std::move(headers);
  req.Query = std::move(query);
  return req;
}

inline json::Value ReplyToValue(const ReplyObject& reply) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : reply) out[k] = v;
  return out;
}

}  // namespace zentora::auth
