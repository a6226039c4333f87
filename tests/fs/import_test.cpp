// Imports against real servers: a scripted loopback HTTP server for the
// shapes of HTTP replies, the stand-in region file server as the
// cloud-space source and as the import target, and the loopback sshd.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>

#include "fakes/raw_responder.h"
#include "fs/fs_fixture.h"
#include "services/fs/http_stream.h"
#include "services/fs/import_source.h"
#include "services/transfer/file_operations.h"
#include "testlib/skip.h"
#include "testlib/sshd.h"

namespace zentora::fs::testing {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kTwelveMiB = 12 * kMiB;

std::string PathOf(const std::string& request) {
  auto sp = request.find(' ');
  auto sp2 = request.find(' ', sp + 1);
  return request.substr(sp + 1, sp2 - sp - 1);
}

std::string HeaderOf(const std::string& request, std::string_view name) {
  for (const auto& line : strings::Split(request.substr(0, request.find("\r\n\r\n")), "\r\n")) {
    auto colon = line.find(':');
    if (colon != std::string::npos && strings::EqualFold(line.substr(0, colon), name)) {
      return std::string(strings::TrimSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  return "";
}

std::string Head(int status, std::string_view extra) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
}

// The scripted link server. Paths:
//   /length/<n>           200 with Content-Length and n pattern bytes
//   /chunked              200 chunked, no length
//   /missing              404 with an empty body
//   /refused              403 with a short text holding control characters
//   /huge-error           500 with 1 MiB of text and bytes that are not UTF-8
//   /json, /json-disposition   200 application/json, the second with a Content-Disposition
//   /slow/<n>             n bytes in pieces of 4 KiB with pauses between them
//   /stall/<n>/<k>        announces n bytes, sends k, then waits
//   /cut/<n>/<k>          announces n bytes, sends k, then closes
//   /redirect/<url-path>  302 to <url-path> on the same server
//   /to-other/<url-path>  302 to <url-path> on the other server
//   /redirect-ftp         302 to an ftp:// location
//   /loop                 302 to itself
class LinkServer {
 public:
  LinkServer() : raw_([this](fakes::RawConnection& c) { Serve(c); }) {}
  Result<void> Start() { return raw_.Start(); }
  void Stop() { raw_.Stop(); }
  std::string URL() const { return raw_.URL(); }
  std::vector<std::string> Requests() const { return raw_.Requests(); }
  std::string other;  // base URL of the other server

 private:
  static int64_t Num(std::string_view s) {
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  }
  static void Body(fakes::RawConnection& c, int64_t n) {
    const std::string data = PatternBytes(static_cast<size_t>(n), 7);
    for (size_t at = 0; at < data.size(); at += 256 * 1024) {
      if (!c.Write(std::string_view(data).substr(at, 256 * 1024))) return;
    }
  }
  void Serve(fakes::RawConnection& c) {
    const std::string path = PathOf(c.request());
    auto parts = strings::Split(path, "/");  // "", name, args...
    const std::string name = parts.size() > 1 ? parts[1] : "";
    if (name == "length") {
      int64_t n = Num(parts[2]);
      c.Write(Head(200, "Content-Length: " + std::to_string(n) + "\r\n"));
      Body(c, n);
    } else if (name == "chunked") {
      c.Write(Head(200, "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n");
    } else if (name == "missing") {
      c.Write(Head(404, "Content-Length: 0\r\n"));
    } else if (name == "refused") {
      const std::string body = "  denied\x01 for you\n";
      c.Write(Head(403, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
    } else if (name == "huge-error") {
      std::string body = "\xff\xfe" + std::string(kMiB, 'e');
      c.Write(Head(500, "Content-Length: " + std::to_string(body.size()) + "\r\n"));
      c.Write(body);
    } else if (name == "json" || name == "json-disposition") {
      const std::string body = R"({"code":15,"msg":"文件不存在"})";
      std::string extra = "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      if (name == "json-disposition") extra += "Content-Disposition: attachment; filename=\"a.json\"\r\n";
      c.Write(Head(200, extra) + body);
    } else if (name == "slow") {
      int64_t n = Num(parts[2]);
      c.Write(Head(200, "Content-Length: " + std::to_string(n) + "\r\n"));
      const std::string data = PatternBytes(static_cast<size_t>(n), 7);
      for (size_t at = 0; at < data.size(); at += 4096) {
        if (!c.Write(std::string_view(data).substr(at, 4096))) return;
        if (c.WaitForStop(std::chrono::milliseconds(20))) return;
      }
    } else if (name == "stall" || name == "cut") {
      int64_t n = Num(parts[2]), k = Num(parts[3]);
      c.Write(Head(200, "Content-Length: " + std::to_string(n) + "\r\n"));
      const std::string data = PatternBytes(static_cast<size_t>(n), 7);
      c.Write(std::string_view(data).substr(0, static_cast<size_t>(k)));
      if (name == "stall") c.WaitForStop();
    } else if (name == "redirect" || name == "to-other") {
      std::string rest = path.substr(name.size() + 1);
      c.Write(Head(302, "Location: " + (name == "to-other" ? other : "") + rest + "\r\nContent-Length: 0\r\n"));
    } else if (name == "redirect-ftp") {
      c.Write(Head(302, "Location: ftp://127.0.0.1/file.bin\r\nContent-Length: 0\r\n"));
    } else if (name == "loop") {
      c.Write(Head(302, "Location: /loop\r\nContent-Length: 0\r\n"));
    } else {
      c.Write(Head(400, "Content-Length: 0\r\n"));
    }
  }
  fakes::RawResponder raw_;
};

class ImportTest : public FsServiceTest {
 protected:
  void SetUp() override {
    FsServiceTest::SetUp();
    ASSERT_TRUE(links_.Start());
    ASSERT_TRUE(other_.Start());
    links_.other = other_.URL();
    other_.other = links_.URL();
  }
  void TearDown() override {
    links_.Stop();
    other_.Stop();
    FsServiceTest::TearDown();
  }

  ImportSourceOptions Link(const std::string& path) const {
    ImportSourceOptions o;
    o.sourceType = " HTTP ";
    o.httpURL = " " + links_.URL() + path + " ";
    return o;
  }
  ImportSourceOptions TeamFile(const std::string& path) const {
    ImportSourceOptions o;
    o.sourceType = "netdisk";
    o.netdiskDomain = kRegion;
    o.netdiskLine = Line();
    o.netdiskPath = path;
    o.netdiskScopeType = "team";
    o.netdiskTeamID = kTeam;
    return o;
  }
  Result<void> Import(const ImportSourceOptions& o, const std::string& target, ProgressReporter* r = nullptr,
                      const Context* ctx = nullptr) {
    return ImportFromSourceWithProgress(ctx ? *ctx : ctx_, &svc(), kRegion, Line(), target, "", 0, o, r);
  }
  // The blocks of the uploads to the target so far.
  std::vector<fakes::RecordedRequest> Blocks() const { return files_.Requests("POST", "/fs/block_file"); }

  LinkServer links_;
  LinkServer other_;
};

std::string Describe(const Result<int64_t>& r) {
  if (r) return "size " + std::to_string(*r);
  auto coded = r.error().AsCoded();
  return coded ? std::to_string(coded->code) + " " + coded->message : r.error().Text();
}

// ---------------------------------------------------------------- HTTP

struct ShapeCase {
  std::string name;
  std::string path;  // on the link server; a full link when it has "://"
  std::string want;
};
std::ostream& operator<<(std::ostream& os, const ShapeCase& c) { return os << c.name; }

class HttpShapes : public ImportTest, public ::testing::WithParamInterface<ShapeCase> {};
TEST_P(HttpShapes, MapToTheirResult) {
  auto o = Link(GetParam().path);
  if (GetParam().path.find("://") != std::string::npos || GetParam().path.empty()) o.httpURL = GetParam().path;
  EXPECT_EQ(Describe(ResolveImportSourceSize(ctx_, &svc(), o)), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Replies, HttpShapes,
                         ::testing::Values(ShapeCase{"length", "/length/5", "size 5"},
                                           ShapeCase{"chunked_without_length", "/chunked",
                                                     "1001 导入源未提供文件大小，请改用可返回 Content-Length 的地址"},
                                           ShapeCase{"empty_404", "/missing", "1002 http 404"},
                                           ShapeCase{"refusal_text_made_fit", "/refused", "1002 denied  for you"},
                                           ShapeCase{"json_is_a_file", "/json", "size 35"},
                                           ShapeCase{"json_with_disposition_is_a_file", "/json-disposition", "size 35"},
                                           ShapeCase{"redirect_same_server", "/redirect/length/7", "size 7"},
                                           ShapeCase{"redirect_other_port", "/to-other/length/9", "size 9"},
                                           ShapeCase{"redirect_to_ftp", "/redirect-ftp", "1003 网络异常，请稍后再试"},
                                           ShapeCase{"endless_redirects", "/loop", "1003 网络异常，请稍后再试"},
                                           ShapeCase{"blank_link", "", "1001 HTTP 链接不能为空"},
                                           ShapeCase{"ftp_link", "ftp://127.0.0.1/a", "1001 仅支持 HTTP/HTTPS 链接"},
                                           ShapeCase{"no_host", "http:///a", "1001 HTTP 链接格式无效"},
                                           ShapeCase{"nothing_listens", "http://127.0.0.1:1/a",
                                                     "1003 网络异常，请稍后再试"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ImportTest, EndlessRedirectsStopAfterTen) {
  auto r = ResolveImportSourceSize(ctx_, &svc(), Link("/loop"));
  EXPECT_TRUE(IsCoded(r, 1003, "网络异常，请稍后再试"));
  EXPECT_EQ(links_.Requests().size(), 11u);  // the first request and ten redirects
}

TEST_F(ImportTest, ErrorBodiesAreReadOnlyInPartAndShownShort) {
  auto r = ResolveImportSourceSize(ctx_, &svc(), Link("/huge-error"));
  ASSERT_FALSE(r.has_value());
  auto coded = r.error().AsCoded();
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->code, 1002);
  EXPECT_EQ(coded->message.size(), kMaxErrorMessage);  // U+FFFD twice, then "e" up to the limit
  EXPECT_TRUE(
      coded->message.starts_with("\xEF\xBF\xBD\xEF\xBF\xBD"
                                 "eee"));
  EXPECT_TRUE(strings::ValidUTF8(coded->message));
}

TEST_F(ImportTest, PublicLinksOfTheStandInAreImportable) {
  files_.PutFile("public", "/models/tokenizer.json", "{\"vocab\":{}}");
  auto link = Link("");
  link.httpURL = files_.PublicURL("/models/tokenizer.json");
  EXPECT_EQ(Describe(ResolveImportSourceSize(ctx_, &svc(), link)), "size 12");
  link.httpURL = files_.PublicURL("/models/none.json");
  EXPECT_EQ(Describe(ResolveImportSourceSize(ctx_, &svc(), link)), "1002 http 404");
}

TEST_F(ImportTest, SourceTypesAreReadWithoutCaseOrBlanks) {
  ImportSourceOptions o;
  o.sourceType = "ftp";
  EXPECT_TRUE(IsCoded(ResolveImportSourceSize(ctx_, &svc(), o), 1001, "导入源类型不支持"));
  EXPECT_TRUE(IsCoded(svc().BrowseImportSource(ctx_, Link("/x"), "/"), 1001, "导入源不支持远端浏览"));
  EXPECT_TRUE(IsCoded(svc().ListImportSourceDirectory(ctx_, Link("/x")), 1001, "导入源类型不支持目录导入"));
  EXPECT_TRUE(IsCoded(ResolveImportSourceSize(ctx_, nullptr, o), 1002, "文件服务不可用"));
  EXPECT_TRUE(IsCoded(ImportFromSourceWithProgress(ctx_, nullptr, kRegion, Line(), "/a", "", 0, o, nullptr), 1002,
                      "文件服务不可用"));
}

TEST_F(ImportTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  const HttpStreamOptions options;
  auto same = openHTTPStream(ctx_, svc().transferHTTPClient(), links_.URL() + "/redirect/length/3",
                             {{"Authorization", "Bearer secret-token"}}, options);
  ASSERT_TRUE(same.has_value());
  (void)same->body->Close();
  auto other = openHTTPStream(ctx_, svc().transferHTTPClient(), links_.URL() + "/to-other/length/3",
                              {{"Authorization", "Bearer secret-token"}, {"Cookie", "s=1"}}, options);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->url, other_.URL() + "/length/3");
  (void)other->body->Close();
  auto requests = links_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(HeaderOf(requests[1], "Authorization"), "Bearer secret-token");  // same origin keeps it
  auto at_other = other_.Requests();
  ASSERT_EQ(at_other.size(), 1u);
  EXPECT_EQ(HeaderOf(at_other[0], "Authorization"), "");
  EXPECT_EQ(HeaderOf(at_other[0], "Cookie"), "");

  // A link's own user and password reach its server only.
  auto link = Link("/to-other/length/4");
  link.httpURL = "http://user:pw@" + links_.URL().substr(7) + "/to-other/length/4";
  EXPECT_EQ(Describe(ResolveImportSourceSize(ctx_, &svc(), link)), "size 4");
  EXPECT_FALSE(HeaderOf(links_.Requests().back(), "Authorization").empty());
  EXPECT_EQ(HeaderOf(other_.Requests().back(), "Authorization"), "");
}

TEST_F(ImportTest, TwelveMiBFromALinkLandsInFourMiBBlocks) {
  RecordingReporter reporter;
  auto r = Import(Link("/length/" + std::to_string(kTwelveMiB)), "/imports/link.bin", &reporter);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Sha256Hex(files_.ReadFile("personal", "/imports/link.bin").value_or("")),
            Sha256Hex(PatternBytes(kTwelveMiB, 7)));
  auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  for (const auto& b : blocks) {
    EXPECT_EQ(b.query.at("block_size"), "4194304");
    EXPECT_EQ(b.query.at("file_size"), std::to_string(kTwelveMiB));
    EXPECT_EQ(b.query.at("checksum").size(), 32u);
  }
  EXPECT_TRUE(files_.Requests("POST", "/fs").empty());
  ASSERT_FALSE(reporter.reports().empty());
  EXPECT_EQ(reporter.reports().back().bytes, kTwelveMiB);
  EXPECT_EQ(reporter.reports().back().speed, 0);
}

TEST_F(ImportTest, SlowBodyCompletesAndAStallEndsWithTheTimeOut) {
  // 64 pieces 20 ms apart: longer in all than the limit, each gap far below it.
  options_.stall_limit = 1s;
  auto slow = Import(Link("/slow/262144"), "/imports/slow.bin");
  ASSERT_TRUE(slow.has_value()) << slow.error().Text();
  EXPECT_EQ(files_.ReadFile("personal", "/imports/slow.bin").value_or(""), PatternBytes(262144, 7));

  auto stalled = Import(Link("/stall/100000/1000"), "/imports/stalled.bin");
  EXPECT_TRUE(IsCoded(stalled, 1003, "请求超时，请稍后再试"));
  auto cut = Import(Link("/cut/100000/1000"), "/imports/cut.bin");
  EXPECT_TRUE(IsCoded(cut, 1003, "网络异常，请稍后再试"));
  EXPECT_FALSE(files_.Exists("personal", "/imports/stalled.bin"));
  EXPECT_FALSE(files_.Exists("personal", "/imports/cut.bin"));
}

TEST_F(ImportTest, CancellingWhileTheBodyStreamsReturnsTheCancellation) {
  auto scope = ctx_.Child();
  RecordingReporter reporter;
  reporter.CancelAt(4 * kMiB, scope.Canceller());
  // 12 MiB announced, 5 MiB sent, then the server waits: the first block
  // goes up, the second can never fill.
  auto r = Import(Link("/stall/" + std::to_string(kTwelveMiB) + "/" + std::to_string(5 * kMiB)), "/imports/c.bin",
                  &reporter, &scope.ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled)) << r.error().Text();
  EXPECT_FALSE(r.error().AsCoded());
  EXPECT_EQ(Blocks().size(), 1u);
}

// ---------------------------------------------------------------- another cloud space

TEST_F(ImportTest, TwelveMiBFromAnotherSpaceLandsWithTheSourceHash) {
  const std::string data = PatternBytes(kTwelveMiB, 3);
  files_.PutFile("team-5", "/big/model.bin", data);
  auto size = ResolveImportSourceSize(ctx_, &svc(), TeamFile("/big/model.bin"));
  EXPECT_EQ(Describe(size), "size " + std::to_string(kTwelveMiB));
  RecordingReporter reporter;
  auto r = Import(TeamFile("/big/model.bin"), "/from-team/model.bin", &reporter);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Sha256Hex(files_.ReadFile("personal", "/from-team/model.bin").value_or("")), Sha256Hex(data));
  EXPECT_EQ(Blocks().size(), 3u);
  EXPECT_EQ(reporter.max_bytes(), kTwelveMiB);
  // The source was read with a token of its own scope.
  auto reads = files_.Requests("GET", "/fs");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().query.at("path"), "/big/model.bin");
}

TEST_F(ImportTest, AnEnvelopeIsAServerErrorUnlessItIsAnAttachment) {
  files_.PutFile("team-5", "/e.json", "{}");
  const std::string body = R"({"code":15,"msg":"文件不存在"})";
  files_.SetDownloadFault({.path = "/e.json", .times = 1, .json_body = body});
  auto envelope = ResolveImportSourceSize(ctx_, &svc(), TeamFile("/e.json"));
  ASSERT_FALSE(envelope.has_value());
  ASSERT_TRUE(envelope.error().AsCoded());
  EXPECT_EQ(envelope.error().AsCoded()->code, 200015);
  files_.SetDownloadFault({.path = "/e.json", .times = 1, .json_body = body, .disposition = true});
  EXPECT_EQ(Describe(ResolveImportSourceSize(ctx_, &svc(), TeamFile("/e.json"))),
            "size " + std::to_string(body.size()));
}

TEST_F(ImportTest, SourceAndTargetRules) {
  files_.PutFile("team-5", "/a.txt", "abc");
  auto instance_source = TeamFile("/a.txt");
  instance_source.netdiskScopeType = "instance";
  EXPECT_TRUE(IsCoded(Import(instance_source, "/x"), 1001, "暂不支持从实例网盘导入"));
  auto no_line = TeamFile("/a.txt");
  no_line.netdiskLine = " ";
  EXPECT_TRUE(IsCoded(Import(no_line, "/x"), 1001, "源区域或线路无效"));
  EXPECT_TRUE(IsCoded(Import(TeamFile(" "), "/x"), 1001, "源文件路径不能为空"));
  EXPECT_TRUE(IsCoded(Import(TeamFile("/a.txt"), "/folder/"), 1001, "目标文件路径无效"));
  EXPECT_TRUE(IsCoded(Import(TeamFile("/a.txt"), " "), 1001, "目标文件路径不能为空"));
  EXPECT_TRUE(IsCoded(
      ImportFromSourceWithProgress(ctx_, &svc(), kRegion, Line(), "/x", "instance", 9, TeamFile("/a.txt"), nullptr),
      1001, "实例网盘暂不支持导入"));
  EXPECT_TRUE(IsCoded(ImportFromSourceWithProgress(ctx_, &svc(), -1, Line(), "/x", "", 0, TeamFile("/a.txt"), nullptr),
                      1001, "请先选择区域和线路"));
  // A folder's size is 0 and asks nothing.
  files_.ClearJournal();
  EXPECT_EQ(Describe(ResolveImportSourceSize(ctx_, &svc(), TeamFile("/anything/"))), "size 0");
  EXPECT_TRUE(files_.Journal().empty());
  // A small file goes in one request.
  ASSERT_TRUE(Import(TeamFile("/a.txt"), "/a-copy.txt").has_value());
  EXPECT_EQ(files_.ReadFile("personal", "/a-copy.txt").value_or(""), "abc");
  EXPECT_TRUE(Blocks().empty());
}

TEST_F(ImportTest, FolderCopyKeepsEmptyFoldersAndDropsImpossibleNames) {
  files_.PutFile("team-5", "/proj/a.txt", "A");
  files_.PutFile("team-5", "/proj/sub/b.txt", "BB");
  std::filesystem::create_directories(files_.SpaceRoot("team-5") / "proj" / "empty");
  files_.AddListingEntry("team-5", "/proj/", "..", true);
  files_.AddListingEntry("team-5", "/proj/", "x/y", false, 3);
  files_.AddListingEntry("team-5", "/proj/sub/", ".", true);
  auto listed = svc().ListImportSourceDirectory(ctx_, TeamFile("/proj"));
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(listed->path, "/proj/");
  // The listing keeps every name; a folder import reports the impossible
  // ones as failed children.
  std::vector<std::string> names;
  for (const auto& i : listed->infos) names.push_back(i.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"..", "a.txt", "empty", "sub", "x/y"}));

  auto r = svc().ImportFromSource(ctx_, kRegion, Line(), "/copied", "", 0, TeamFile("/proj/"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(files_.ReadFile("personal", "/copied/a.txt").value_or(""), "A");
  EXPECT_EQ(files_.ReadFile("personal", "/copied/sub/b.txt").value_or(""), "BB");
  EXPECT_TRUE(std::filesystem::is_directory(files_.SpaceRoot("personal") / "copied" / "empty"));
  EXPECT_FALSE(files_.Exists("personal", "/x"));
}

TEST_F(ImportTest, TheTransferEngineReachesImportsThroughItsFileOperations) {
  files_.PutFile("team-5", "/set/a.bin", "aaaa");
  files_.PutFile("team-5", "/set/b.bin", "bbbbbb");
  auto ops = transfer::NewCloudFileOperations(std::shared_ptr<FsService>(&svc(), [](FsService*) {}));
  auto ctx = ctx_.ChildWithTimeout(30s);
  auto listed = ops->ListImportSourceDirectory(ctx, TeamFile("/set/"));
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->infos.size(), 2u);
  EXPECT_EQ(ops->ResolveImportSourceSize(ctx, TeamFile("/set/b.bin")).value_or(-1), 6);
  RecordingReporter reporter;
  auto r = ops->ImportFromSourceWithProgress(ctx, kRegion, Line(), "/set-copy/b.bin", "", 0, TeamFile("/set/b.bin"),
                                             &reporter);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(files_.ReadFile("personal", "/set-copy/b.bin").value_or(""), "bbbbbb");
  EXPECT_EQ(reporter.reports().back().bytes, 6);
  auto none = transfer::NewCloudFileOperations(nullptr);
  EXPECT_TRUE(IsCoded(none->ResolveImportSourceSize(ctx, TeamFile("/set/b.bin")), 1002, "文件服务不可用"));
  EXPECT_TRUE(IsCoded(none->ListImportSourceDirectory(ctx, TeamFile("/set/")), 1002, "文件服务不可用"));
}

// ---------------------------------------------------------------- SSH

TEST_F(ImportTest, TwelveMiBFromAnSshServerLandsWithTheSourceHash) {
  std::string why;
  auto server = zentora::testing::Sshd::Start({}, &why);
  if (!server) ZENTORA_SKIP("no loopback sshd: " + why);
  options_.known_hosts = std::make_shared<ssh::KnownHosts>(local_ / "cfg" / "terminal_known_hosts");
  const std::string data = PatternBytes(kTwelveMiB, 5);
  WriteLocal(server->home() / "data" / "set.bin", data);
  ImportSourceOptions o;
  o.sourceType = "SSH";
  o.sshHost = "127.0.0.1";
  o.sshPort = server->port();
  o.sshUsername = zentora::testing::Sshd::kUser;
  o.sshPassword = zentora::testing::Sshd::kPassword;
  o.sshPath = "~/data/set.bin";
  EXPECT_EQ(Describe(ResolveImportSourceSize(ctx_, &svc(), o)), "size " + std::to_string(kTwelveMiB));
  auto r = Import(o, "/from-ssh/set.bin");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Sha256Hex(files_.ReadFile("personal", "/from-ssh/set.bin").value_or("")), Sha256Hex(data));
  EXPECT_EQ(Blocks().size(), 3u);
  o.sshPath = "~/data";
  auto listed = svc().ListImportSourceDirectory(ctx_, o);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->infos.size(), 1u);
  EXPECT_EQ(listed->infos[0].name, "set.bin");
}

}  // namespace
}  // namespace zentora::fs::testing
