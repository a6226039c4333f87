// What an import source is made of: the options the front end and the
// transfer engine pass, and an opened source as a stream of known size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace zentora::fs {

// Where an import reads from; which members count depends on sourceType
// ("netdisk", "http", "s3", "ssh").
struct ImportSourceOptions {
  std::string sourceType;
  int64_t netdiskDomain = 0;
  std::string netdiskLine;
  std::string netdiskPath;
  std::string netdiskScopeType;
  int64_t netdiskTeamID = 0;
  std::string httpURL;
  std::string s3Endpoint;
  std::string s3Region;
  std::string s3Bucket;
  std::string s3Key;
  std::string s3AccessKeyID;
  std::string s3SecretAccessKey;
  std::string s3SessionToken;
  bool s3PathStyle = false;
  std::string sshHost;
  int64_t sshPort = 0;
  std::string sshUsername;
  std::string sshPath;
  std::string sshAuthType;
  std::string sshPassword;
  std::string sshPrivateKey;
  std::string sshPassphrase;
  ZJSON_FIELDS(ImportSourceOptions, sourceType, netdiskDomain, netdiskLine, netdiskPath, netdiskScopeType,
               netdiskTeamID, httpURL, s3Endpoint, s3Region, s3Bucket, s3Key, s3AccessKeyID, s3SecretAccessKey,
               s3SessionToken, s3PathStyle, sshHost, sshPort, sshUsername, sshPath, sshAuthType, sshPassword,
               sshPrivateKey, sshPassphrase)
};

// The bytes of an opened source. Read and Close are called from one thread
// at a time; Close is called once, by whoever opened the stream.
class importReader {
 public:
  virtual ~importReader() = default;
  // Up to `max` bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t max) = 0;
  virtual Result<void> Close() = 0;
};

// An opened source: its reader and its size (negative: unknown).
struct importSourceStream {
  std::unique_ptr<importReader> reader;
  int64_t size = -1;
};

}  // namespace zentora::fs
