// A real S3-compatible server for the import tests: moto_server started on
// a free loopback port, in a process group of its own that the fixture ends.
// With `auth` on, the server checks every signature after the first three
// requests, which create an IAM user with an access key allowed everything;
// the key is then the test's credentials. The server's own signature check
// (moto 5.2) miscomputes requests whose query values hold "/" or whose key
// holds a blank or "+" (the AWS SDKs fail it the same way), so listings
// under a prefix and such keys are tried against a server without it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/httpclient/transport.h"
#include "services/fs/s3_sign.h"

namespace zentora::fs::testing {

class MotoServer {
 public:
  // Null with `why` set when moto_server is not on the PATH or does not start.
  static std::unique_ptr<MotoServer> Start(bool auth, std::string* why);
  // Whether moto_server is on the PATH.
  static bool Installed();
  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The access key of the server's IAM user (any key when auth is off).
  const SigV4Credentials& keys() const { return keys_; }

  // A signed request to the server (service "s3" or "iam").
  Result<httpclient::HttpResponse> Call(const std::string& method, const std::string& path,
                                        std::vector<std::pair<std::string, std::string>> query, std::string body,
                                        const std::string& service, const httpclient::HeaderList& extra = {});
  // `acl` is a canned ACL ("public-read"), none when empty.
  Result<void> CreateBucket(const std::string& bucket, const std::string& acl = "");
  Result<void> PutObject(const std::string& bucket, const std::string& key, const std::string& data,
                         const std::string& acl = "");

 private:
  MotoServer() = default;
  Result<void> CreateUser();

  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
  SigV4Credentials keys_{"AKIAIOSFODNN7EXAMPLE", "setup-secret"};
  std::shared_ptr<httpclient::Transport> transport_ = std::make_shared<httpclient::Transport>();
};

}  // namespace zentora::fs::testing
