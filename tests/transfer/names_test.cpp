// Names and local roots end to end, through the engine, the real cloud file
// service and the region file server stand-in: a corpus of names real
// folders hold crosses every folder path (download, upload, cloud-space
// import) byte for byte, or becomes a failed child that names it; folders of
// one name never share a local root and never write into the user's files.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <ostream>
#include <set>

#include "base/url.h"
#include "fakes/raw_responder.h"
#include "fs/fs_fixture.h"
#include "fs/moto_server.h"
#include "standin_fixture.h"
#include "testlib/skip.h"
#include "testlib/sshd.h"

namespace zentora::transfer {
namespace {

using fs::testing::PatternBytes;
using fs::testing::ReadLocal;
using fs::testing::Sha256Hex;
using fs::testing::WriteLocal;
using testing::EngineOverStandin;

// One entry of the corpus: its path below the folder, its size and, when
// it cannot be a local name, the refusal a download must report.
struct HostileName {
  const char* label;
  std::string path;
  size_t size;
  std::string refusedLocally;
};

std::vector<HostileName> Corpus() {
  return {
      {"leading_blank", " lead.txt", 100, ""},
      {"trailing_blank", "trail.txt ", 101, ""},
      {"backslash", "back\\slash.txt", 102, ""},
      {"url_marks", "a#%+&=?.txt", 103, ""},
      {"cjk", "数据 文件.txt", 104, ""},
      {"emoji", "😀.bin", 105, ""},
      {"leading_dot", ".hidden", 106, ""},
      {"longest_name", std::string(251, 'n') + ".bin", 107, ""},
      {"upper_case", "Case.txt", 108, ""},
      {"lower_case", "case.txt", 109, ""},
      {"empty_file", "empty.bin", 0, ""},
      {"folders_with_blanks", " results/run 1 /metrics.json", 110, ""},
      {"newline", "new\nline.txt", 111, "名称“new\\x0aline.txt”不能用作本地文件名"},
  };
}

std::string Bytes(const HostileName& n) { return PatternBytes(n.size, static_cast<uint32_t>(n.path.size())); }

// What a folder's children say, by name: "completed", or "failed <message>".
std::map<std::string, std::string> ChildOutcomes(db::Database& db, int64_t folder) {
  std::map<std::string, std::string> out;
  auto rows = db::Queries(db).ListTransferSubtasks(Context::Background(), {testing::kStandinUser, folder});
  if (!rows) return out;
  for (const auto& r : *rows) out[r.Name] = r.Status + (r.ErrorMsg.empty() ? "" : " " + r.ErrorMsg);
  return out;
}

std::string LastElement(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A local file written in place: a 255-byte name leaves no room for the
// temporary name of an atomic write.
void WritePlain(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

TEST_F(EngineOverStandin, HostileNamesCrossEveryFolderPathByteForByte) {
  auto& engine = RecordingEngine();
  engine.Start();
  for (const auto& n : Corpus()) {
    files_.PutFile("personal", "/tree/" + n.path, Bytes(n));
    WritePlain(local_ / "up" / "tree" / n.path, Bytes(n));
  }
  auto d = engine.QueueDownloads(ctx_, fs::testing::kRegion, Line(), {DownloadRequest{"", "/tree", true, 0}}, "", 0);
  ASSERT_TRUE(d) << d.error().Text();
  auto u = engine.QueueUploads(ctx_, fs::testing::kRegion, Line(), "/incoming",
                               {UploadRequest{(local_ / "up" / "tree").string()}}, "", 0);
  ASSERT_TRUE(u) << u.error().Text();
  fs::ImportSourceOptions source;
  source.sourceType = "netdisk";
  source.netdiskDomain = fs::testing::kRegion;
  source.netdiskLine = Line();
  source.netdiskPath = "/tree/";
  auto i = engine.QueueImports(ctx_, fs::testing::kRegion, Line(), {ImportRequest{"", "/imported", 0, source}}, "", 0);
  ASSERT_TRUE(i) << i.error().Text();
  const int64_t down = d->front().id, up = u->front().id, in = i->front().id;
  auto ended = [](const std::string& s) { return s == "completed" || s == "failed"; };
  ASSERT_TRUE(WaitLast([&](auto& last) { return ended(last[down]) && ended(last[up]) && ended(last[in]); }, 120s))
      << StatusOf(down) << " / " << StatusOf(up) << " / " << StatusOf(in);
  engine_->Shutdown();

  auto downloaded = ChildOutcomes(*db_, down);
  auto uploaded = ChildOutcomes(*db_, up);
  auto imported = ChildOutcomes(*db_, in);
  for (const auto& n : Corpus()) {
    SCOPED_TRACE(n.label);
    const std::string name = LastElement(n.path);
    const std::string sum = Sha256Hex(Bytes(n));
    if (n.refusedLocally.empty()) {
      EXPECT_EQ(downloaded[name], "completed");
      EXPECT_EQ(Sha256Hex(ReadLocal(local_ / "Downloads" / "tree" / n.path)), sum);
    } else {
      EXPECT_EQ(downloaded[name], "failed " + n.refusedLocally);
      EXPECT_FALSE(std::filesystem::exists(local_ / "Downloads" / "tree" / n.path));
    }
    EXPECT_EQ(uploaded[name], "completed");
    EXPECT_EQ(imported[name], "completed");
    for (const auto* root : {"/incoming/tree/", "/imported/"}) {
      auto stored = files_.ReadFile("personal", root + n.path);
      ASSERT_TRUE(stored) << root;
      EXPECT_EQ(Sha256Hex(*stored), sum) << root;
    }
  }
  EXPECT_EQ(StatusOf(down), "failed 部分文件下载失败");
  EXPECT_EQ(StatusOf(up), "completed");
  EXPECT_EQ(StatusOf(in), "completed");
}

// A path as a link carries it: every byte but the unreserved ones and the
// separating "/" percent-encoded.
std::string LinkPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Each corpus file behind a link of its own, imported through the engine as
// a single file under the name the link decodes to: the stored name and the
// task's name are that name byte for byte, the bytes are the served ones.
TEST_F(EngineOverStandin, HttpLinkImportsKeepTheDecodedNames) {
  const std::vector<HostileName> corpus = Corpus();
  std::map<std::string, std::string> served;  // decoded path -> bytes
  for (const auto& n : corpus) served["/" + n.path] = Bytes(n);
  fakes::RawResponder links([&served](fakes::RawConnection& c) {
    const std::string& req = c.request();
    const auto sp = req.find(' ');
    const std::string raw = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    auto it = served.find(url::PathUnescape(raw).value_or(""));
    const std::string body = it == served.end() ? "" : it->second;
    const std::string status = it == served.end() ? "404 Not Found" : "200 OK";
    c.Write("HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + (req.starts_with("HEAD ") ? "" : body));
  });
  ASSERT_TRUE(links.Start());
  auto& engine = RecordingEngine();
  engine.Start();
  std::vector<ImportRequest> items;
  for (const auto& n : corpus) {
    fs::ImportSourceOptions source;
    source.sourceType = "http";
    source.httpURL = links.URL() + "/" + LinkPath(n.path);
    items.push_back(ImportRequest{LastElement(n.path), "/httpin/" + n.path, 0, source});
  }
  auto q = engine.QueueImports(ctx_, fs::testing::kRegion, Line(), items, "", 0);
  ASSERT_TRUE(q) << q.error().Text();
  ASSERT_EQ(q->size(), corpus.size());
  ASSERT_TRUE(WaitLast(
      [&](auto& last) {
        return std::ranges::all_of(
            *q, [&](const TransferTask& t) { return last[t.id] == "completed" || last[t.id] == "failed"; });
      },
      120s));
  engine_->Shutdown();
  links.Stop();
  for (size_t k = 0; k < corpus.size(); ++k) {
    const auto& n = corpus[k];
    const auto& task = (*q)[k];
    SCOPED_TRACE(n.label);
    EXPECT_EQ(task.name, LastElement(n.path));
    EXPECT_EQ(StatusOf(task.id), "completed");
    auto stored = files_.ReadFile("personal", "/httpin/" + n.path);
    EXPECT_TRUE(stored);
    if (stored) {
      EXPECT_EQ(Sha256Hex(*stored), Sha256Hex(Bytes(n)));
    }
  }
}

// Files downloaded on their own, as the files view queues a selection:
// each lands under its exact name; a name no local disk can take fails the
// whole call, naming it, and queues nothing.
TEST_F(EngineOverStandin, TopLevelFileDownloadsKeepTheirNames) {
  auto& engine = RecordingEngine();
  engine.Start();
  std::vector<DownloadRequest> items;
  for (const auto& n : Corpus()) {
    if (!n.refusedLocally.empty() || n.path.find('/') != std::string::npos) continue;
    files_.PutFile("personal", "/top/" + n.path, Bytes(n));
    items.push_back(DownloadRequest{n.path, "/top/" + n.path, false, static_cast<int64_t>(n.size)});
  }
  auto d = engine.QueueDownloads(ctx_, fs::testing::kRegion, Line(), items, "", 0);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->size(), items.size());
  std::vector<int64_t> ids;
  for (const auto& t : *d) ids.push_back(t.id);
  ASSERT_TRUE(WaitLast(
      [&](auto& last) {
        for (auto id : ids)
          if (last[id] != "completed" && last[id] != "failed") return false;
        return true;
      },
      120s));
  for (const auto& n : Corpus()) {
    if (!n.refusedLocally.empty() || n.path.find('/') != std::string::npos) continue;
    SCOPED_TRACE(n.label);
    EXPECT_EQ(Sha256Hex(ReadLocal(local_ / "Downloads" / n.path)), Sha256Hex(Bytes(n)));
  }

  files_.PutFile("personal", "/top/new\nline.txt", "x");
  auto refused = engine.QueueDownloads(ctx_, fs::testing::kRegion, Line(),
                                       {DownloadRequest{"fine.txt", "/top/ lead.txt", false, 100},
                                        DownloadRequest{"new\nline.txt", "/top/new\nline.txt", false, 1}},
                                       "", 0);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().AsCoded());
  EXPECT_EQ(refused.error().AsCoded()->code, 1001);
  EXPECT_EQ(refused.error().AsCoded()->message, "名称“new\\x0aline.txt”不能用作本地文件名");
  engine_->Shutdown();
  EXPECT_FALSE(std::filesystem::exists(local_ / "Downloads" / "fine.txt"));
}

// An S3 prefix imported as a folder: every corpus key arrives under its
// exact name; zero-byte "name/" markers are folders (an empty one when
// nothing lies below); a key whose segment cannot be a cloud name is a
// failed child naming it.
TEST_F(EngineOverStandin, S3FolderImportKeepsNamesAndMarkersAreFolders) {
  std::string why;
  auto moto = fs::testing::MotoServer::Start(false, &why);
  if (!moto && !fs::testing::MotoServer::Installed()) ZENTORA_ALLOWED_SKIP("no S3 server: " + why);
  if (!moto) ZENTORA_SKIP("no S3 server: " + why);
  ASSERT_TRUE(moto->CreateBucket("names"));
  // moto refuses to store a key holding a newline; every other row goes in.
  std::vector<HostileName> corpus = Corpus();
  std::erase_if(corpus, [](const HostileName& n) { return n.path.find('\n') != std::string::npos; });
  for (const auto& n : corpus) ASSERT_TRUE(moto->PutObject("names", "sp/" + n.path, Bytes(n))) << n.label;
  for (const char* marker : {"sp/", "sp/empty/", "sp/ results/", "sp/with-marker/"}) {
    ASSERT_TRUE(moto->PutObject("names", marker, "")) << marker;
  }
  ASSERT_TRUE(moto->PutObject("names", "sp/with-marker/x.bin", "x"));
  ASSERT_TRUE(moto->PutObject("names", "sp/double//slash.bin", "d"));
  auto& engine = RecordingEngine();
  engine.Start();
  fs::ImportSourceOptions source;
  source.sourceType = "s3";
  source.s3Endpoint = moto->Endpoint();
  source.s3Bucket = "names";
  source.s3Key = "sp/";
  source.s3AccessKeyID = moto->keys().access_key;
  source.s3SecretAccessKey = moto->keys().secret_key;
  source.s3PathStyle = true;
  auto i = engine.QueueImports(ctx_, fs::testing::kRegion, Line(), {ImportRequest{"", "/s3in", 0, source}}, "", 0);
  ASSERT_TRUE(i) << i.error().Text();
  const int64_t in = i->front().id;
  ASSERT_TRUE(WaitLast([&](auto& last) { return last[in] == "completed" || last[in] == "failed"; }, 120s))
      << StatusOf(in);
  engine_->Shutdown();
  auto imported = ChildOutcomes(*db_, in);
  for (const auto& n : corpus) {
    SCOPED_TRACE(n.label);
    EXPECT_EQ(imported[LastElement(n.path)], "completed");
    auto stored = files_.ReadFile("personal", "/s3in/" + n.path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(Sha256Hex(*stored), Sha256Hex(Bytes(n)));
  }
  EXPECT_EQ(files_.ReadFile("personal", "/s3in/with-marker/x.bin").value_or("<missing>"), "x");
  EXPECT_TRUE(std::filesystem::is_directory(files_.SpaceRoot("personal") / "s3in" / "empty"));
  for (const char* marker : {"empty", " results", "with-marker"}) EXPECT_EQ(imported.count(marker), 0u) << marker;
  EXPECT_EQ(imported[""], "failed 名称“”不能用作网盘文件名");
  EXPECT_EQ(imported.size(), corpus.size() + 2);  // x.bin and the refused empty segment
  EXPECT_EQ(StatusOf(in), "failed 部分文件导入失败");
}

// An SSH folder imported from a loopback sshd: every corpus name arrives
// byte for byte (a newline is a cloud name), folders with blanks at either
// end included; a folder the user cannot read is a failed child naming it
// while everything beside it arrives.
TEST_F(EngineOverStandin, SshFolderImportKeepsNamesAndReportsUnreadableFolders) {
  std::string why;
  auto sshd = zentora::testing::Sshd::Start({}, &why);
  if (!sshd) ZENTORA_SKIP("no loopback sshd: " + why);
  const auto tree = sshd->home() / "tree";
  for (const auto& n : Corpus()) WritePlain(tree / n.path, Bytes(n));
  WritePlain(tree / "locked" / "hidden.txt", "h");
  std::filesystem::permissions(tree / "locked", std::filesystem::perms::none);
  auto& engine = RecordingEngine();
  engine.Start();
  fs::ImportSourceOptions source;
  source.sourceType = "ssh";
  source.sshHost = "127.0.0.1";
  source.sshPort = sshd->port();
  source.sshUsername = zentora::testing::Sshd::kUser;
  source.sshPassword = zentora::testing::Sshd::kPassword;
  source.sshPath = tree.string() + "/";
  auto i = engine.QueueImports(ctx_, fs::testing::kRegion, Line(), {ImportRequest{"", "/sshin", 0, source}}, "", 0);
  ASSERT_TRUE(i) << i.error().Text();
  const int64_t in = i->front().id;
  ASSERT_TRUE(WaitLast([&](auto& last) { return last[in] == "completed" || last[in] == "failed"; }, 120s))
      << StatusOf(in);
  engine_->Shutdown();
  std::filesystem::permissions(tree / "locked", std::filesystem::perms::owner_all);
  auto imported = ChildOutcomes(*db_, in);
  ASSERT_FALSE(imported.empty()) << StatusOf(in);
  for (const auto& n : Corpus()) {
    SCOPED_TRACE(n.label);
    EXPECT_EQ(imported[LastElement(n.path)], "completed");
    auto stored = files_.ReadFile("personal", "/sshin/" + n.path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(Sha256Hex(*stored), Sha256Hex(Bytes(n)));
  }
  EXPECT_TRUE(imported["locked"].starts_with("failed 无法读取文件夹“locked”：")) << imported["locked"];
  EXPECT_EQ(StatusOf(in), "failed 部分文件导入失败");
}

// An instance folder downloaded over SFTP from a loopback sshd: every
// corpus name lands byte for byte, the one a local disk cannot take (a
// newline) is a failed child naming it, and the walk goes on past folders
// with blanks at either end.
TEST_F(EngineOverStandin, InstanceFolderDownloadKeepsNames) {
  constexpr int64_t kNode = 9001;
  std::string why;
  auto sshd = zentora::testing::Sshd::Start({}, &why);
  if (!sshd) ZENTORA_SKIP("no loopback sshd: " + why);
  const auto tree = sshd->home() / "itree";
  for (const auto& n : Corpus()) WritePlain(tree / n.path, Bytes(n));
  const std::string ssh_url = "127.0.0.1:" + std::to_string(sshd->port());
  api_.Handle("GET", "/node", [&](const fakes::RecordedRequest&) {
    return fakes::Reply::Ok(
        {{"userNode", json::Value{{"displayID", "ins-names"},
                                  {"node",
                                   {{"id", kNode},
                                    {"domain", fs::testing::kRegion},
                                    {"url", "10.9.9.9:22"},
                                    {"ports", json::Value::array({json::Value{{"srcPort", 22}, {"url", ssh_url}}})}}},
                                  {"sshAuths", json::Value::array({json::Value{
                                                   {"BaseOn",
                                                    {{"Cred",
                                                      {{"user", zentora::testing::Sshd::kUser},
                                                       {"password", zentora::testing::Sshd::kPassword}}}}}}})}}}});
  });
  auto& engine = RecordingEngine();
  engine.Start();
  auto d = engine.QueueDownloads(ctx_, fs::testing::kRegion, Line(), {DownloadRequest{"", tree.string(), true, 0}},
                                 "instance", kNode);
  ASSERT_TRUE(d) << d.error().Text();
  const int64_t down = d->front().id;
  ASSERT_TRUE(WaitLast([&](auto& last) { return last[down] == "completed" || last[down] == "failed"; }, 120s))
      << StatusOf(down);
  engine_->Shutdown();
  auto downloaded = ChildOutcomes(*db_, down);
  ASSERT_FALSE(downloaded.empty()) << StatusOf(down);
  for (const auto& n : Corpus()) {
    SCOPED_TRACE(n.label);
    const auto local = local_ / "Downloads" / "itree" / n.path;
    if (n.refusedLocally.empty()) {
      EXPECT_EQ(downloaded[LastElement(n.path)], "completed");
      EXPECT_EQ(Sha256Hex(ReadLocal(local)), Sha256Hex(Bytes(n)));
    } else {
      EXPECT_EQ(downloaded[LastElement(n.path)], "failed " + n.refusedLocally);
      EXPECT_FALSE(std::filesystem::exists(local));
    }
  }
  EXPECT_EQ(StatusOf(down), "failed 部分文件下载失败");
}

// ---------------------------------------------------------------- local roots

struct RootCase {
  const char* label;
  std::map<std::string, std::string> userFiles;  // below the download folder, there before
  std::vector<std::vector<std::string>> calls;   // cloud folders queued, one list per call
  std::map<std::string, std::string> want;       // every file below the download folder after
};
std::ostream& operator<<(std::ostream& os, const RootCase& c) { return os << c.label; }

class FolderRoots : public EngineOverStandin, public ::testing::WithParamInterface<RootCase> {};

TEST_P(FolderRoots, NeverShareARootNorWriteTheUsersFiles) {
  const auto& c = GetParam();
  files_.PutFile("personal", "/A/data/f.bin", "from A");
  files_.PutFile("personal", "/A/data/sub/g.bin", "from A below");
  files_.PutFile("personal", "/B/data/f.bin", "from B");
  const auto downloads = local_ / "Downloads";
  for (const auto& [path, bytes] : c.userFiles) WriteLocal(downloads / path, bytes);
  auto& engine = RecordingEngine();
  engine.Start();
  std::vector<int64_t> ids;
  for (const auto& call : c.calls) {
    std::vector<DownloadRequest> items;
    for (const auto& remote : call) items.push_back(DownloadRequest{"", remote, true, 0});
    auto q = engine.QueueDownloads(ctx_, fs::testing::kRegion, Line(), items, "", 0);
    ASSERT_TRUE(q) << q.error().Text();
    for (const auto& t : *q) ids.push_back(t.id);
  }
  ASSERT_TRUE(WaitLast(
      [&](auto& last) {
        for (auto id : ids) {
          if (last[id] != "completed") return false;
        }
        return true;
      },
      60s));
  engine_->Shutdown();
  std::map<std::string, std::string> got;
  for (const auto& e : std::filesystem::recursive_directory_iterator(downloads)) {
    if (e.is_regular_file()) got[e.path().lexically_relative(downloads).string()] = ReadLocal(e.path());
  }
  EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FolderRoots,
    ::testing::Values(
        RootCase{"two_folders_of_one_name_in_one_call",
                 {},
                 {{"/A/data", "/B/data"}},
                 {{"data/f.bin", "from A"}, {"data/sub/g.bin", "from A below"}, {"data (1)/f.bin", "from B"}}},
        RootCase{"the_same_folder_twice",
                 {},
                 {{"/B/data"}, {"/B/data"}},
                 {{"data/f.bin", "from B"}, {"data (1)/f.bin", "from B"}}},
        RootCase{"over_the_users_own_folder",
                 {{"data/keep.txt", "mine"}, {"data/f.bin", "my own f"}, {"data (1)", "a file of mine"}},
                 {{"/B/data"}},
                 {{"data/keep.txt", "mine"},
                  {"data/f.bin", "my own f"},
                  {"data (1)", "a file of mine"},
                  {"data (2)/f.bin", "from B"}}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zentora::transfer
