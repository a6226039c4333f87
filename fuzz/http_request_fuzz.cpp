// The loopback server's reading of a request head: request line, headers,
// target decoding and query values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/loopback_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zentora::shell::HttpRequest request;
  const auto failed =
      zentora::shell::ParseRequestHead(std::string_view(reinterpret_cast<const char*>(data), size), request);
  if (!failed) {
    (void)request.Header("Content-Length");
    (void)request.Param("token");
  }
  return 0;
}
