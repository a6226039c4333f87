// S3 import sources against a real S3-compatible server (moto_server):
// endpoints and credentials, object reads, the fold of a listing with its
// prefix rules and paging, anonymous access and a 12 MiB import into the
// stand-in file server. Without moto_server the suite skips with its reason.
// Beside it, endpoints that fail before S3 speaks: a TLS server with a
// self-signed certificate and a server answering 500.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fs/fs_fixture.h"
#include "fs/moto_server.h"
#include "httpclient/recording_logger.h"
#include "services/fs/import_source.h"
#include "services/fs/s3_client.h"
#include "testlib/loopback.h"
#include "testlib/skip.h"
#include "testlib/sshd.h"
#include "testlib/temp_dir.h"

namespace zentora::fs::testing {
namespace {

constexpr int64_t kTwelveMiB = 12 * 1024 * 1024;
constexpr const char* kBucket = "datasets";

class S3ImportTest : public FsServiceTest {
 protected:
  // Starts a server (checking signatures when `auth`) or says why not.
  MotoServer* StartMoto(bool auth) {
    std::string why;
    moto_ = MotoServer::Start(auth, &why);
    if (!moto_) reason_ = why;
    return moto_.get();
  }

  ImportSourceOptions Source(std::string key) const {
    ImportSourceOptions o;
    o.sourceType = " S3 ";
    o.s3Endpoint = moto_->Endpoint();
    o.s3Bucket = kBucket;
    o.s3Key = std::move(key);
    o.s3AccessKeyID = moto_->keys().access_key;
    o.s3SecretAccessKey = " " + moto_->keys().secret_key + " ";
    return o;
  }

  Result<void> Import(const ImportSourceOptions& o, const std::string& target, ProgressReporter* r = nullptr) {
    return ImportFromSourceWithProgress(ctx_, &svc(), kRegion, Line(), target, "", 0, o, r);
  }
  Result<void> Import(const std::string& key, const std::string& target, ProgressReporter* r = nullptr) {
    return Import(Source(key), target, r);
  }

  static std::string Names(const Result<FileList>& list) {
    if (!list) {
      auto coded = list.error().AsCoded();
      return coded ? std::to_string(coded->code) + " " + coded->message : list.error().Text();
    }
    std::string out = list->path + ":";
    for (const auto& i : list->infos) out += " " + i.name + (i.isDir ? "/" : "=" + std::to_string(i.size));
    return out;
  }

  std::unique_ptr<MotoServer> moto_;
  std::string reason_;
};

// moto_server comes with the machine image and cannot be installed by
// scripts/setup (PyPI is out of reach): its absence is an allowed skip. One
// that is there but does not start is a failure in CI.
#define START_MOTO_OR_SKIP(var, auth)                                                     \
  MotoServer* var = StartMoto(auth);                                                      \
  if (!var && !MotoServer::Installed()) ZENTORA_ALLOWED_SKIP("no S3 server: " + reason_); \
  if (!var) ZENTORA_SKIP("no S3 server: " + reason_)

TEST_F(S3ImportTest, EndpointAndCredentialTable) {
  START_MOTO_OR_SKIP(moto, true);
  ASSERT_TRUE(moto->CreateBucket(kBucket));
  ASSERT_TRUE(moto->PutObject(kBucket, "a.txt", "hello"));
  const std::string hostport = "127.0.0.1:" + std::to_string(moto->port());
  struct Row {
    std::string name;
    std::string endpoint;
    std::string key, secret, region;
    bool path_style;
    std::string want;
  };
  const std::string ak = moto->keys().access_key, sk = moto->keys().secret_key;
  const Row rows[] = {
      {"plain_in_capitals_with_slash", "HTTP://" + hostport + "/", ak, sk, "", false, "/: a.txt=5"},
      {"plain_region_and_path_style", "http://" + hostport, ak, sk, "us-east-1", true, "/: a.txt=5"},
      {"bare_host_speaks_tls", hostport, ak, sk, "", false, "1002 读取 S3 文件列表失败"},
      {"https_speaks_tls", "https://" + hostport, ak, sk, "", false, "1002 读取 S3 文件列表失败"},
      {"wrong_secret", "http://" + hostport, ak, sk + "x", "", false, "1002 读取 S3 文件列表失败"},
      {"unknown_key", "http://" + hostport, "AKIANOTAKEY000000000", sk, "", false, "1002 读取 S3 文件列表失败"},
      {"only_the_key", "http://" + hostport, ak, "", "", false, "1001 S3 AK/SK 不能为空"},
      {"endpoint_with_path", "http://" + hostport + "/s3", ak, sk, "", false, "1002 S3 客户端初始化失败"},
  };
  for (const auto& row : rows) {
    auto o = Source("");
    o.s3Endpoint = row.endpoint;
    o.s3AccessKeyID = row.key;
    o.s3SecretAccessKey = row.secret;
    o.s3Region = row.region;
    o.s3PathStyle = row.path_style;
    EXPECT_EQ(Names(svc().BrowseImportSource(ctx_, o, "")), row.want) << row.name;
  }
  // The same wrong secret reading an object.
  auto wrong = Source("a.txt");
  wrong.s3SecretAccessKey = sk + "x";
  EXPECT_TRUE(IsCoded(ResolveImportSourceSize(ctx_, &svc(), wrong), 1002, "读取 S3 对象失败"));
  // No credentials at all: an anonymous request, which this server refuses.
  auto anonymous = Source("a.txt");
  anonymous.s3AccessKeyID = anonymous.s3SecretAccessKey = "";
  EXPECT_TRUE(IsCoded(ResolveImportSourceSize(ctx_, &svc(), anonymous), 1002, "读取 S3 对象失败"));
}

TEST_F(S3ImportTest, KeysAreReadAndFoldersRefused) {
  START_MOTO_OR_SKIP(moto, false);
  ASSERT_TRUE(moto->CreateBucket(kBucket));
  ASSERT_TRUE(moto->PutObject(kBucket, "data/a.bin", "0123456789"));
  ASSERT_TRUE(moto->PutObject(kBucket, "data/with space+plus.txt", "xyz"));
  auto size = ResolveImportSourceSize(ctx_, &svc(), Source("//data/a.bin"));
  ASSERT_TRUE(size.has_value()) << size.error().Text();
  EXPECT_EQ(*size, 10);
  EXPECT_EQ(ResolveImportSourceSize(ctx_, &svc(), Source("data/with space+plus.txt")).value_or(-1), 3);
  EXPECT_TRUE(IsCoded(ResolveImportSourceSize(ctx_, &svc(), Source("data/")), 1001, "请选择 S3 对象文件"));
  EXPECT_TRUE(IsCoded(ResolveImportSourceSize(ctx_, &svc(), Source("/")), 1001, "S3 Object Key 不能为空"));
  EXPECT_TRUE(IsCoded(ResolveImportSourceSize(ctx_, &svc(), Source("data/none.bin")), 1002, "读取 S3 对象失败"));
  auto missing_bucket = Source("data/a.bin");
  missing_bucket.s3Bucket = "no-such-bucket";
  EXPECT_TRUE(IsCoded(ResolveImportSourceSize(ctx_, &svc(), missing_bucket), 1002, "读取 S3 对象失败"));

  ASSERT_TRUE(Import("data/with space+plus.txt", "/s3/small.txt").has_value());
  EXPECT_EQ(files_.ReadFile("personal", "/s3/small.txt").value_or(""), "xyz");
}

TEST_F(S3ImportTest, FoldPrefixesAndPagingWithSmallPages) {
  START_MOTO_OR_SKIP(moto, false);
  options_.s3_page_size = 2;
  ASSERT_TRUE(moto->CreateBucket(kBucket));
  for (const char* key : {"a/", "a/x", "a/y/z", "b"}) ASSERT_TRUE(moto->PutObject(kBucket, key, "12"));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(moto->PutObject(kBucket, "c/" + std::to_string(i), "c"));
  ASSERT_TRUE(moto->PutObject(kBucket, "x/./y", "dot"));
  ASSERT_TRUE(moto->PutObject(kBucket, "photos/2024/p.jpg", "jpg"));

  auto root = Source("");
  // The marker "a/" is the folder a, listed once.
  EXPECT_EQ(Names(svc().BrowseImportSource(ctx_, root, "")), "/: a/ b=2 c/ photos/ x/");
  for (const char* same : {"/", ".", " "})
    EXPECT_EQ(Names(svc().BrowseImportSource(ctx_, root, same)), "/: a/ b=2 c/ photos/ x/") << same;
  EXPECT_EQ(Names(svc().BrowseImportSource(ctx_, root, "a")), "/a/: x=2 y/");
  EXPECT_EQ(Names(svc().BrowseImportSource(ctx_, root, "/photos//2024/./")), "/photos/2024/: p.jpg=3");
  // Five keys at two a page.
  EXPECT_EQ(Names(svc().ListImportSourceDirectory(ctx_, Source("c/"))), "/c/: 1=1 2=1 3=1 4=1 5=1");
  // "x/./y" lists as the folder "." under x/: browsing leaves it out, a
  // folder import gets it to report as a failed child.
  EXPECT_EQ(Names(svc().BrowseImportSource(ctx_, root, "x/")), "/x/:");
  EXPECT_EQ(Names(svc().ListImportSourceDirectory(ctx_, Source("x/"))), "/x/: ./");
}

// A listing that pages on past its limit ends with a failure that says so,
// not with everything the server would send held in memory.
TEST_F(S3ImportTest, AListingEndsAtItsPageLimit) {
  START_MOTO_OR_SKIP(moto, false);
  ASSERT_TRUE(moto->CreateBucket(kBucket));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(moto->PutObject(kBucket, "c/" + std::to_string(i), "c"));
  auto settings = readS3Settings(Source("c/"));
  ASSERT_TRUE(settings) << settings.error().Text();
  auto listAll = [&](int max_pages) {
    S3Client client(*settings, svc().transferHTTPClient(), {}, 2, max_pages);
    int seen = 0;
    auto listed = client.ListAll(ctx_, "c/", [&](const S3Object&) { ++seen; });
    auto coded = listed ? std::nullopt : listed.error().AsCoded();
    return std::to_string(seen) + " " + (listed ? "ok" : coded ? coded->message : listed.error().Text());
  };
  EXPECT_EQ(listAll(3), "5 ok");  // pages of 2, 2 and 1
  EXPECT_EQ(listAll(2), "4 S3 文件列表超过 2 页，已停止读取");
}

TEST_F(S3ImportTest, TwelveMiBObjectLandsInFourMiBBlocks) {
  START_MOTO_OR_SKIP(moto, true);
  ASSERT_TRUE(moto->CreateBucket(kBucket));
  const std::string data = PatternBytes(kTwelveMiB, 11);
  ASSERT_TRUE(moto->PutObject(kBucket, "models/weights.bin", data));
  RecordingReporter reporter;
  auto r = Import("/models/weights.bin", "/from-s3/weights.bin", &reporter);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Sha256Hex(files_.ReadFile("personal", "/from-s3/weights.bin").value_or("")), Sha256Hex(data));
  EXPECT_EQ(files_.Requests("POST", "/fs/block_file").size(), 3u);
  EXPECT_EQ(reporter.max_bytes(), kTwelveMiB);
}

TEST_F(S3ImportTest, AnonymousAccessToAPublicBucket) {
  START_MOTO_OR_SKIP(moto, false);
  ASSERT_TRUE(moto->CreateBucket(kBucket, "public-read"));
  ASSERT_TRUE(moto->PutObject(kBucket, "open/readme.txt", "public bytes", "public-read"));
  ASSERT_TRUE(moto->CreateBucket("closed"));
  ASSERT_TRUE(moto->PutObject("closed", "private.txt", "not for you"));
  auto o = Source("open/readme.txt");
  o.s3AccessKeyID = o.s3SecretAccessKey = " ";
  EXPECT_EQ(Names(svc().BrowseImportSource(ctx_, o, "open/")), "/open/: readme.txt=12");
  auto imported = Import(o, "/public/readme.txt");
  ASSERT_TRUE(imported.has_value()) << imported.error().Text();
  EXPECT_EQ(files_.ReadFile("personal", "/public/readme.txt").value_or(""), "public bytes");
  // A bucket without the public grant is refused to an anonymous reader.
  o.s3Bucket = "closed";
  o.s3Key = "private.txt";
  EXPECT_TRUE(IsCoded(ResolveImportSourceSize(ctx_, &svc(), o), 1002, "读取 S3 对象失败"));
}

// A loopback endpoint that fails every request before S3 could answer: over
// TLS with a self-signed certificate made by openssl (the client refuses it),
// or in plain HTTP with a 500.
class FailingEndpoint {
 public:
  static std::unique_ptr<FailingEndpoint> Start(bool tls, std::string* why) {
    std::unique_ptr<FailingEndpoint> e(new FailingEndpoint);
    if (tls) {
      const auto key = e->dir_ / "key.pem", cert = e->dir_ / "cert.pem";
      if (zentora::testing::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                        key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1",
                                        "-addext", "subjectAltName=IP:127.0.0.1"}) != 0) {
        *why = "openssl cannot make a certificate";
        return nullptr;
      }
      e->tls_ = SSL_CTX_new(TLS_server_method());
      if (!e->tls_ || SSL_CTX_use_certificate_file(e->tls_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(e->tls_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        *why = "the TLS server cannot load its certificate";
        return nullptr;
      }
    }
    auto l = zentora::testing::ListenOnLoopback();
    if (l.fd < 0) {
      *why = "no loopback listener";
      return nullptr;
    }
    e->fd_ = l.fd;
    e->port_ = l.port;
    e->thread_ = std::jthread([raw = e.get()](std::stop_token stop) {
      zentora::testing::AcceptUntilStopped(raw->fd_, stop, [raw](int c) { raw->Serve(c); });
    });
    return e;
  }
  ~FailingEndpoint() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (tls_) SSL_CTX_free(tls_);
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  FailingEndpoint() = default;
  void Serve(int c) {
    timeval limit{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (tls_) {
      // The client gives up during the handshake.
      SSL* ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      (void)SSL_accept(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    } else {
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string reply =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
          "Connection: close\r\n\r\noops";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  zentora::testing::TempDir dir_;
  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// A refused certificate is named in the message and logged as an error, as
// a server's 500 is; both for a listing and for reading an object.
TEST_F(S3ImportTest, ARefusedCertificateIsNamedAndLoggedLikeAServerError) {
  struct Row {
    std::string name;
    bool tls;
    std::string endpoint_scheme;
    std::string want_prefix;  // of the listing's and the object's messages, after the generic text
    std::string want_log;     // in the log entry's error
  };
  const Row rows[] = {
      {"self_signed_certificate", true, "https://",
       ": 服务器证书校验失败: SSL certificate problem: ", "tls certificate refused: SSL certificate problem: "},
      {"server_error", false, "http://", "", "http 500"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string why;
    auto server = FailingEndpoint::Start(row.tls, &why);
    ASSERT_TRUE(server) << why;
    auto log = std::make_shared<zentora::testing::RecordingLogger>();
    logger::SetDefault(log);
    ImportSourceOptions o;
    o.sourceType = "s3";
    o.s3Endpoint = row.endpoint_scheme + server->Endpoint();
    o.s3Bucket = kBucket;
    o.s3Key = "a.txt";
    o.s3AccessKeyID = "AKIAEXAMPLE000000000";
    o.s3SecretAccessKey = "secret";
    auto listed = svc().BrowseImportSource(ctx_, o, "");
    auto sized = ResolveImportSourceSize(ctx_, &svc(), o);
    auto entries = log->Entries();
    logger::SetDefault(nullptr);

    for (const auto& [got, generic] :
         {std::pair{Names(listed), std::string("1002 读取 S3 文件列表失败")},
          std::pair{sized ? std::string("<size>")
                          : std::to_string(sized.error().AsCoded()->code) + " " + sized.error().AsCoded()->message,
                    std::string("1002 读取 S3 对象失败")}}) {
      if (row.want_prefix.empty()) {
        EXPECT_EQ(got, generic);
      } else {
        EXPECT_TRUE(got.starts_with(generic + row.want_prefix)) << got;
        EXPECT_NE(got.find("certificate", (generic + row.want_prefix).size()), std::string::npos) << got;
      }
    }
    ASSERT_GE(entries.size(), 2u);
    for (const auto& e : entries) {
      EXPECT_EQ(e.message, "http_error");
      EXPECT_EQ(e.level, logger::Level::kError) << e.fields.dump();
      EXPECT_NE(e.fields["error"].get<std::string>().find(row.want_log), std::string::npos) << e.fields.dump();
    }
  }
}

}  // namespace
}  // namespace zentora::fs::testing
