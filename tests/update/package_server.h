// A loopback HTTP server for the update tests: a manifest, a test manifest
// and packages served whole, slowly, stalled or after a delay.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "shell/http_server.h"

namespace zentora::update::testing {

enum class Delivery {
  kWhole,      // Content-Length, one piece
  kUnsized,    // chunked, no length, pieces `pause` apart
  kSteady,     // Content-Length, pieces `pause` apart
  kStall,      // half the body, then silence until the client gives up
  kLateReply,  // nothing at all for `pause`, then the whole body
};

struct Package {
  std::string body;
  Delivery delivery = Delivery::kWhole;
  std::chrono::milliseconds pause{0};
  size_t pieces = 1;
  int status = 200;
};

class PackageServer {
 public:
  PackageServer();
  ~PackageServer();

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string ManifestURL() const { return URL("/zentora/v3/update.json?x=1"); }

  void SetManifest(std::string body, int status = 200);
  void SetTestManifest(std::string body);
  void SetPackage(const std::string& name, Package p);
  int requests(const std::string& path);

 private:
  // Sleeps up to `d`, returning early when the server stops.
  void Pause(std::chrono::milliseconds d);

  httplib::Server server_;
  shell::ServerThread serving_{server_};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::string test_manifest_;
  std::map<std::string, Package> packages_;
  std::map<std::string, int> requests_;
};

}  // namespace zentora::update::testing
