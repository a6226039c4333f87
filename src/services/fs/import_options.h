// The description of one import source (another cloud space, an HTTP link,
// an S3 object or prefix, a file or folder on an SSH server), as the front
// end, the tool server and the transfer engine pass it around.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace zentora::fs {

struct ImportSourceOptions {
  std::string sourceType;  // "netdisk", "http", "s3" or "ssh"
  int64_t netdiskDomain = 0;
  std::string netdiskLine;
  std::string netdiskPath;  // a trailing "/" means the whole folder
  std::string netdiskScopeType;
  int64_t netdiskTeamID = 0;
  std::string httpURL;
  std::string s3Endpoint;
  std::string s3Region;
  std::string s3Bucket;
  std::string s3Key;  // a trailing "/" means the whole prefix
  std::string s3AccessKeyID;
  std::string s3SecretAccessKey;
  std::string s3SessionToken;
  bool s3PathStyle = false;
  std::string sshHost;
  int64_t sshPort = 0;  // 0 or less means 22
  std::string sshUsername;
  std::string sshPath;      // a trailing "/" means the whole folder
  std::string sshAuthType;  // "password" or "privateKey"
  std::string sshPassword;
  std::string sshPrivateKey;
  std::string sshPassphrase;
  ZJSON_FIELDS(ImportSourceOptions, sourceType, netdiskDomain, netdiskLine, netdiskPath, netdiskScopeType,
               netdiskTeamID, httpURL, s3Endpoint, s3Region, s3Bucket, s3Key, s3AccessKeyID, s3SecretAccessKey,
               s3SessionToken, s3PathStyle, sshHost, sshPort, sshUsername, sshPath, sshAuthType, sshPassword,
               sshPrivateKey, sshPassphrase)
};

}  // namespace zentora::fs
