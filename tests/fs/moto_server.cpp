#include "fs/moto_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/strings.h"

extern char** environ;

namespace zentora::fs::testing {
namespace {

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  for (const auto& dir : strings::Split(path, ":")) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// The port in the server's "Running on http://127.0.0.1:PORT" line, which it
// writes once it listens; 0 until then.
int ListeningPort(const std::filesystem::path& log) {
  std::ifstream in(log);
  const std::string marker = "Running on http://127.0.0.1:";
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find(marker); at != std::string::npos) return std::atoi(line.c_str() + at + marker.size());
  }
  return 0;
}

}  // namespace

bool MotoServer::Installed() { return !FindOnPath("moto_server").empty(); }

std::unique_ptr<MotoServer> MotoServer::Start(bool auth, std::string* why) {
  const std::string program = FindOnPath("moto_server");
  if (program.empty()) {
    *why = "moto_server is not on the PATH";
    return nullptr;
  }
  std::unique_ptr<MotoServer> s(new MotoServer());
  // Port 0: the server takes a free port itself and names it on its error
  // output, so no other process can take the port between a pick and its bind.
  char log_name[] = "/tmp/moto-server-XXXXXX";
  int log_fd = ::mkstemp(log_name);
  if (log_fd < 0) {
    *why = "no file for moto_server's output";
    return nullptr;
  }
  ::close(log_fd);
  s->log_ = log_name;
  std::vector<std::string> args = {program, "-H", "127.0.0.1", "-p", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("INITIAL_NO_AUTH_ACTION_COUNT=")) env_text.emplace_back(*e);
  }
  if (auth) env_text.emplace_back("INITIAL_NO_AUTH_ACTION_COUNT=3");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, log_name, O_WRONLY | O_APPEND, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&s->pid_, program.c_str(), &files, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    s->pid_ = -1;
    *why = "moto_server did not start: " + std::string(std::strerror(rc));
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((s->port_ = ListeningPort(s->log_)) == 0) {
    int status = 0;
    if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
      s->pid_ = -1;
      *why = "moto_server exited before it listened";
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      *why = "moto_server did not listen within 60 s";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (auth) {
    if (auto r = s->CreateUser(); !r) {
      *why = "moto_server IAM set-up failed: " + r.error().Text();
      return nullptr;
    }
  }
  return s;
}

MotoServer::~MotoServer() {
  if (!log_.empty()) std::filesystem::remove(log_);
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

Result<httpclient::HttpResponse> MotoServer::Call(const std::string& method, const std::string& path,
                                                  std::vector<std::pair<std::string, std::string>> query,
                                                  std::string body, const std::string& service,
                                                  const httpclient::HeaderList& extra) {
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string date = sigV4Timestamp(std::time(nullptr));
  const std::string hash = encoding::HexEncode(encoding::Sha256(body));
  SigV4Request req;
  req.method = method;
  req.canonical_path = sigV4Escape(path, true);
  req.query = query;
  req.headers = {{"host", host}, {"x-amz-content-sha256", hash}, {"x-amz-date", date}};
  for (const auto& h : extra) req.headers.push_back(h);
  req.payload_hash = hash;
  auto sig = signV4(req, keys_, "us-east-1", service, date);
  httpclient::HttpRequest http;
  http.method = method;
  http.url = "http://" + host + req.canonical_path;
  if (auto q = sigV4CanonicalQuery(query); !q.empty()) http.url += "?" + q;
  http.headers = {{"x-amz-content-sha256", hash}, {"x-amz-date", date}, {"Authorization", sig.authorization}};
  for (const auto& h : extra) http.headers.push_back(h);
  if (!body.empty() || method == "PUT" || method == "POST") http.body = std::move(body);
  auto resp = transport_->RoundTrip(Context::Background().ChildWithTimeout(std::chrono::seconds(60)), http);
  if (!resp) return resp;
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Error::Text(method + " " + path + ": http " + std::to_string(resp->status) + " " + resp->body));
  }
  return resp;
}

Result<void> MotoServer::CreateUser() {
  const httpclient::HeaderList form{{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  auto post = [&](std::vector<std::pair<std::string, std::string>> members) {
    members.emplace_back("Version", "2010-05-08");
    return Call("POST", "/", {}, sigV4CanonicalQuery(members), "iam", form);
  };
  TRY(post({{"Action", "CreateUser"}, {"UserName", "importer"}}));
  auto created = TRY(post({{"Action", "CreateAccessKey"}, {"UserName", "importer"}}));
  pugi::xml_document doc;
  if (!doc.load_string(created.body.c_str())) return Fail(Error::Text("CreateAccessKey reply is not XML"));
  auto key = doc.child("CreateAccessKeyResponse").child("CreateAccessKeyResult").child("AccessKey");
  keys_.access_key = key.child("AccessKeyId").text().as_string();
  keys_.secret_key = key.child("SecretAccessKey").text().as_string();
  if (keys_.access_key.empty() || keys_.secret_key.empty()) return Fail(Error::Text("no access key in the reply"));
  TRY(post({{"Action", "PutUserPolicy"},
            {"UserName", "importer"},
            {"PolicyName", "everything"},
            {"PolicyDocument",
             R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})"}}));
  return Ok();
}

Result<void> MotoServer::CreateBucket(const std::string& bucket, const std::string& acl) {
  httpclient::HeaderList extra;
  if (!acl.empty()) extra.emplace_back("x-amz-acl", acl);
  TRY(Call("PUT", "/" + bucket, {}, "", "s3", extra));
  return Ok();
}

Result<void> MotoServer::PutObject(const std::string& bucket, const std::string& key, const std::string& data,
                                   const std::string& acl) {
  httpclient::HeaderList extra;
  if (!acl.empty()) extra.emplace_back("x-amz-acl", acl);
  TRY(Call("PUT", "/" + bucket + "/" + key, {}, data, "s3", extra));
  return Ok();
}

}  // namespace zentora::fs::testing
