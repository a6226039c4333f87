// The cloud file service against the stand-ins: addressing, the path
// operations, course mount folders, the line check, the limiter and the
// gate (file-access grants in service_grants_test.cpp).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fs/fs_fixture.h"
#include "internal/apperr/apperr.h"
#include "testlib/cancel.h"

namespace zentora::fs::testing {
namespace {

std::string Personal() { return fakes::FileGrantRoutes::PersonalSpace(); }

// ---------------------------------------------------------------- addressing

struct AddressCase {
  // Becomes the last part of the test's name, so it must be unique in the table and use just
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  // Gets the fixture's good line. A case that needs a bad line ignores the argument and passes its
  // own, so the line is the only thing wrong with that call.
  std::function<Result<void>(FsService&, const std::string& line)> run;
  int64_t code;
  // Nearly all the refusals share code 1001, so it is this text that shows which check stopped the
  // call.
  const char* message;
};

// Drops the listing and keeps just the error, so that ListFiles fits the same run signature as the
// calls that return nothing.
Result<void> Listed(Result<FileList> r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// GoogleTest builds a new fixture object for each table row, so one case's requests and files do
// not count in the next.
class AddressingTest : public FsServiceTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressingTest, RefusesBeforeAnyRequestReachesTheFileServer) {
  const auto& c = GetParam();
  files_.PutFile(Personal(), "/a/f.txt", "x");
  EXPECT_TRUE(IsCoded(c.run(svc(), Line()), c.code, c.message));
  // The code alone could also come from a call that had already touched the server. The empty
  // journal proves that the refusal came first. Requests to the API are not looked at here.
  EXPECT_TRUE(files_.Journal().empty());
  EXPECT_TRUE(files_.Exists(Personal(), "/a/f.txt"));
}

// The rows also fix how paths are read. A single space counts as empty and "//" counts as the
// root. "/a/.." gets the root message, while "/a/../b" gets the message about "..", so a path that
// resolves to the root is reported as the root. Scope names are case-sensitive: "Team" is an
// invalid scope, not a team. The same good line is refused in region 2 and for team 77, so a line
// is valid only together with its region and scope.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressingTest,
    ::testing::Values(
        AddressCase{"negative_region", [](FsService& s, auto& l) { return Listed(s.ListFiles(Context::Background(), -1, l, "/", "", 0)); },
                    1001, "请先选择区域和线路"},
        AddressCase{"blank_line", [](FsService& s, auto&) { return Listed(s.ListFiles(Context::Background(), 1, "  ", "/", "", 0)); },
                    1001, "请先选择区域和线路"},
        AddressCase{"line_not_in_profile",
                    [](FsService& s, auto&) { return Listed(s.ListFiles(Context::Background(), 1, "http://127.0.0.1:9", "/", "", 0)); },
                    1001, "请先选择区域和线路"},
        AddressCase{"line_of_another_region",
                    [](FsService& s, auto& l) { return Listed(s.ListFiles(Context::Background(), 2, l, "/", "", 0)); }, 1001,
                    "请先选择区域和线路"},
        AddressCase{"line_of_a_team_not_offered",
                    [](FsService& s, auto& l) { return Listed(s.ListFiles(Context::Background(), 1, l, "/", "team", 77)); }, 1001,
                    "请先选择区域和线路"},
        AddressCase{"capital_team", [](FsService& s, auto& l) { return Listed(s.ListFiles(Context::Background(), 1, l, "/", "Team", 5)); },
                    1001, "存储空间类型无效"},
        AddressCase{"team_without_number",
                    [](FsService& s, auto& l) { return s.CreateFolder(Context::Background(), 1, l, "/a", "team", 0); }, 1001, "请选择团队"},
        AddressCase{"course_without_number",
                    [](FsService& s, auto& l) { return s.DeletePath(Context::Background(), 1, l, "/a", "course", 0); }, 1001, "请选择课程"},
        AddressCase{"instance_without_number",
                    [](FsService& s, auto& l) { return s.UpdatePath(Context::Background(), 1, l, "/a", "/b", "instance", 0); }, 1001,
                    "请选择实例"},
        AddressCase{"create_empty_path", [](FsService& s, auto& l) { return s.CreateFolder(Context::Background(), 1, l, " ", "", 0); },
                    1001, "路径不能为空"},
        AddressCase{"delete_empty_path", [](FsService& s, auto& l) { return s.DeletePath(Context::Background(), 1, l, "", "", 0); }, 1001,
                    "路径不能为空"},
        AddressCase{"rename_empty_target",
                    [](FsService& s, auto& l) { return s.UpdatePath(Context::Background(), 1, l, "/a", " ", "", 0); }, 1001, "路径不能为空"},
        AddressCase{"delete_root", [](FsService& s, auto& l) { return s.DeletePath(Context::Background(), 1, l, "/", "", 0); }, 1001,
                    "根目录不能删除或重命名"},
        AddressCase{"delete_root_by_dots",
                    [](FsService& s, auto& l) { return s.DeletePath(Context::Background(), 1, l, "/a/..", "team", 5); }, 1001,
                    "根目录不能删除或重命名"},
        AddressCase{"rename_root", [](FsService& s, auto& l) { return s.UpdatePath(Context::Background(), 1, l, "/", "/b", "", 0); }, 1001,
                    "根目录不能删除或重命名"},
        AddressCase{"rename_onto_root",
                    [](FsService& s, auto& l) { return s.UpdatePath(Context::Background(), 1, l, "/a", "//", "", 0); }, 1001,
                    "根目录不能删除或重命名"},
        AddressCase{"course_root_delete",
                    [](FsService& s, auto& l) { return s.DeletePath(Context::Background(), 1, l, "/", "course", kCourse); }, 1001,
                    "根目录不能删除或重命名"},
        AddressCase{"course_path_climbing_out",
                    [](FsService& s, auto& l) { return Listed(s.ListFiles(Context::Background(), 1, l, "/../../a", "course", kCourse)); },
                    1001, "路径不能包含“..”"},
        AddressCase{"course_rename_target_climbing_out",
                    [](FsService& s, auto& l) { return s.UpdatePath(Context::Background(), 1, l, "/x", "/../x", "course", kCourse); }, 1001,
                    "路径不能包含“..”"},
        AddressCase{"climbing_path_in_any_scope",
                    [](FsService& s, auto& l) { return s.CreateFolder(Context::Background(), 1, l, "/a/../b", "", 0); }, 1001,
                    "路径不能包含“..”"},
        AddressCase{"download_negative_region",
                    [](FsService& s, auto& l) {
                      // Transfers are free functions that take the service by pointer. They must
                      // refuse a bad region with the same code and text as ListFiles does.
                      return DownloadFile(Context::Background(), &s, -1, l, "/a/f.txt", "/tmp/x", "", 0, nullptr);
                    },
                    1001, "请先选择区域和线路"},
        AddressCase{"download_empty_remote",
                    [](FsService& s, auto& l) {
                      // The local path is usable here, so the message has to be the one for the
                      // remote path.
                      return DownloadFile(Context::Background(), &s, 1, l, " ", "/tmp/x", "", 0, nullptr);
                    },
                    1001, "路径不能为空"},
        AddressCase{"download_empty_local",
                    [](FsService& s, auto& l) {
                      // The reverse of the case above: the remote file exists, and the blank local
                      // path has a message of its own.
                      return DownloadFile(Context::Background(), &s, 1, l, "/a/f.txt", " ", "", 0, nullptr);
                    },
                    1001, "本地路径不能为空"},
        AddressCase{"download_line_not_in_profile",
                    [](FsService& s, auto&) {
                      // The address is well formed, but the profile does not list it. The expected
                      // text is that of the line check, not of a failed connection.
                      return DownloadFile(Context::Background(), &s, 1, "http://127.0.0.1:9", "/a/f.txt", "/tmp/x",
                                          "", 0, nullptr);
                    },
                    1001, "请先选择区域和线路"},
        AddressCase{"download_without_service",
                    [](FsService&, auto& l) {
                      // A null service is reported as an error, not dereferenced. This is the only
                      // row with code 1002.
                      return DownloadFile(Context::Background(), nullptr, 1, l, "/a", "/tmp/x", "", 0, nullptr);
                    },
                    1002, "文件服务不可用"},
        AddressCase{"upload_empty_local",
                    [](FsService& s, auto& l) {
                      return UploadFileWithChecksum(Context::Background(), &s, 1, l, "", "/a", "", 0, "", nullptr);
                    },
                    1001, "本地路径不能为空"},
        AddressCase{"upload_folder",
                    [](FsService& s, auto& l) {
                      // Needs /tmp to be an existing directory on the machine that runs the test,
                      // because the refusal depends on what the local path really is.
                      return UploadFileWithChecksum(Context::Background(), &s, 1, l, "/tmp", "/a", "", 0, "",
                                                    nullptr);
                    },
                    1001, "不支持上传文件夹"}),
    [](const auto& info) { return std::string(info.param.name); });

// Arguments that are well formed but name a file that is not on disk give the system's own error.
// It carries no code, unlike the refusals in the table.
TEST_F(FsServiceTest, UploadOfAMissingLocalFileReturnsTheFileError) {
  auto r = Upload(local_ / "missing.bin", "/a");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().AsCoded());
  EXPECT_NE(r.error().Text().find("No such file"), std::string::npos) << r.error().Text();
}

// ---------------------------------------------------------------- path operations

TEST_F(FsServiceTest, ListingAsksForAFolderPathAndAnswersWithTheVisiblePath) {
  // Five bytes, which the size check further down relies on.
  files_.PutFile(Personal(), "/a/one.txt", "12345");
  files_.PutFile(Personal(), "/a/sub/two.txt", "x");

  // A blank path is accepted for a listing and means the root, whereas the calls that change
  // something refuse it as empty.
  auto root = svc().ListFiles(Context::Background(), kRegion, Line(), " ", "", 0);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->path, "/");
  // Two files are stored, but both lie below /a, so the root shows one folder: a listing does not
  // descend. The size is asserted before indexing so that a short answer fails cleanly.
  ASSERT_EQ(root->infos.size(), 1u);
  EXPECT_EQ(root->infos[0].name, "a");
  EXPECT_TRUE(root->infos[0].isDir);

  // Two odd spellings at once: a line with a trailing slash still passes the line check, and the
  // team number 7 has no meaning in the personal space.
  auto a = svc().ListFiles(Context::Background(), kRegion, Line() + "/", "/a", "personal", 7);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->path, "/a");
  ASSERT_EQ(a->infos.size(), 2u);
  EXPECT_EQ(a->infos[0].name, "one.txt");
  EXPECT_EQ(a->infos[0].size, 5);
  EXPECT_GT(a->infos[0].modTime.seconds, 0);
  EXPECT_EQ(a->infos[1].name, "sub");

  auto listings = files_.Requests("GET", "/fs");
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[0].query.at("path"), "/");
  // The server is asked for "/a/" while the caller was answered with "/a". The closing slash marks
  // a folder in the request and is not shown to the caller.
  EXPECT_EQ(listings[1].query.at("path"), "/a/");
  // The personal space with a team number 7 is the personal space.
  auto keys = svc().cloud().cachedTokens();
  // The two listings spelled their space as ("", 0) and ("personal", 7). A single key with number
  // 0 shows that both were normalised before the token was cached; otherwise there would be two
  // entries and two grants.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->first, (TokenCacheKey{kRegion, "personal", 0, "read"}));
}

TEST_F(FsServiceTest, FolderCreationRenameAndDeleteChangeTheSpace) {
  ASSERT_TRUE(svc().CreateFolder(Context::Background(), kRegion, Line(), "/a/b", "", 0));
  // Creating the root is not refused, unlike deleting or renaming it. The path has no last part to
  // take a name from, so the upload form carries the fixed name "folder".
  ASSERT_TRUE(svc().CreateFolder(Context::Background(), kRegion, Line(), "/", "", 0));
  auto posts = files_.Requests("POST", "/fs");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].query.at("path"), "/a/b/");
  // The form's file name is the last part of the path: "/a/b" is sent as path "/a/b/" with
  // filename "b".
  EXPECT_NE(posts[0].body.find("name=\"file\"; filename=\"b\""), std::string::npos) << posts[0].body;
  EXPECT_TRUE(posts[0].Header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(posts[1].query.at("path"), "/");
  EXPECT_NE(posts[1].body.find("filename=\"folder\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(files_.SpaceRoot(Personal()) / "a" / "b"));

  files_.PutFile(Personal(), "/a/b/f.txt", "data");
  ASSERT_TRUE(svc().UpdatePath(Context::Background(), kRegion, Line(), "/a/b/f.txt", "/c/g.txt", "", 0));
  EXPECT_EQ(files_.ReadFile(Personal(), "/c/g.txt"), "data");
  auto patch = files_.Requests("PATCH", "/fs");
  ASSERT_EQ(patch.size(), 1u);
  // The target is the full new path, not a bare name, which is why one call can both move and
  // rename.
  EXPECT_EQ(patch[0].query.at("target"), "/c/g.txt");

  ASSERT_TRUE(svc().DeletePath(Context::Background(), kRegion, Line(), "/a", "", 0));
  EXPECT_FALSE(files_.Exists(Personal(), "/a"));
  // The server's refusal comes back as its code.
  EXPECT_TRUE(IsCoded(svc().DeletePath(Context::Background(), kRegion, Line(), "/a", "", 0), 200015, "文件不存在"));
  // Every one of these asked for the write grant of the personal space.
  for (const auto& g : Grants()) EXPECT_EQ(g.body, R"({"privilege_type":17,"domain":1})");
}

// Rename and move never replace an entry of the target's name: refused
// before the file server is asked to change anything.
TEST_F(FsServiceTest, RenameAndMoveOntoATakenNameAreRefused) {
  // The three files that take part by name differ in content, so the reads below can tell which
  // one sits under each name.
  files_.PutFile(Personal(), "/d/b-metrics.csv", std::string(4096, 'm'));
  files_.PutFile(Personal(), "/d/blob.bin", "sixteen bytes!!!");
  files_.PutFile(Personal(), "/d/sub/inner.txt", "inner");
  files_.PutFile(Personal(), "/e/b-metrics.csv", "theirs");
  struct Case {
    const char* name;
    const char* from;
    const char* to;
  };
  // The third case writes both paths with a closing slash. "/d/blob.bin/" must still match the
  // file blob.bin, so the slash may not take part in the comparison of names.
  for (const auto& c :
       {Case{"rename_onto_file", "/d/b-metrics.csv", "/d/blob.bin"},
        Case{"rename_onto_folder", "/d/blob.bin", "/d/sub"}, Case{"rename_folder_onto_file", "/d/sub/", "/d/blob.bin/"},
        Case{"move_into_folder_holding_the_name", "/d/b-metrics.csv", "/e/b-metrics.csv"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsCoded(svc().UpdatePath(Context::Background(), kRegion, Line(), c.from, c.to, "", 0), 1001,
                        "已存在同名文件或文件夹"));
  }
  // The refusals cost no PATCH. The unchanged contents below then show that neither the source nor
  // the target was touched in another way.
  EXPECT_TRUE(files_.Requests("PATCH", "/fs").empty());
  EXPECT_EQ(files_.ReadFile(Personal(), "/d/b-metrics.csv"), std::string(4096, 'm'));
  EXPECT_EQ(files_.ReadFile(Personal(), "/d/blob.bin"), "sixteen bytes!!!");
  EXPECT_EQ(files_.ReadFile(Personal(), "/e/b-metrics.csv"), "theirs");
  // A free name, and a folder that does not exist yet, still take the move.
  ASSERT_TRUE(svc().UpdatePath(Context::Background(), kRegion, Line(), "/d/blob.bin", "/d/Blob.bin", "", 0));
  // The rename just before changed only the case of a letter, so taken names are compared
  // case-sensitively. This move starts from the name that rename produced.
  ASSERT_TRUE(svc().UpdatePath(Context::Background(), kRegion, Line(), "/d/Blob.bin", "/new/blob.bin", "", 0));
  EXPECT_EQ(files_.ReadFile(Personal(), "/new/blob.bin"), "sixteen bytes!!!");
  // Just the two accepted moves. The four refused ones have added none.
  EXPECT_EQ(files_.Requests("PATCH", "/fs").size(), 2u);
}

TEST_F(FsServiceTest, CourseScopeMapsPathsOntoItsMountFolder) {
  // Stored under /mnt/c1, the course's mount folder, so the file is found only if the service puts
  // that folder in front of the caller's path.
  files_.PutFile(fakes::FileGrantRoutes::CourseSpace(kCourse), "/mnt/c1/x/f.txt", "c");
  auto x = svc().ListFiles(Context::Background(), kRegion, Line(), "/x", "course", kCourse);
  ASSERT_TRUE(x) << x.error().Text();
  EXPECT_EQ(x->path, "/x");
  ASSERT_EQ(x->infos.size(), 1u);
  auto root = svc().ListFiles(Context::Background(), kRegion, Line(), "/", "course", kCourse);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->path, "/");

  auto listings = files_.Requests("GET", "/fs");
  ASSERT_EQ(listings.size(), 2u);
  // The caller's "/x" becomes "/mnt/c1/x/" on the wire, and "/" becomes "/mnt/c1/". The answers
  // above carry the caller's form, so the mount folder does not leak out.
  EXPECT_EQ(listings[0].query.at("path"), "/mnt/c1/x/");
  EXPECT_EQ(listings[1].query.at("path"), "/mnt/c1/");
  // One lookup serves both calls, sent with the course client header.
  auto lookups = api_.Requests("GET", "/course");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].query.at("id"), "3");
  EXPECT_EQ(lookups[0].Header("x-client-id"), "8");
  EXPECT_EQ(lookups[0].Header("Authorization"), std::string("Bearer ") + kLogin);
  auto course_grants = api_.Requests("POST", "/course/courseware/auth");
  // The second listing reuses the token of the first, so the course is granted once as well as
  // looked up once.
  ASSERT_EQ(course_grants.size(), 1u);
  EXPECT_EQ(course_grants[0].body, R"({"id":3,"domain":1,"query_by_domain":true})");
  EXPECT_EQ(course_grants[0].Header("x-client-id"), "8");
}

TEST_F(FsServiceTest, CourseFoundOnlyInTheJoinedListAndBlankMountIsTheRoot) {
  // The course is missing from its detail record and present in the joined list, so the lookup has
  // to fall back to the list. Its source is just blanks, which must not end up as a folder name in
  // the path.
  grants_.SetCourse(kCourse, {.source = "  ", .in_detail = false, .joined = true});
  files_.PutFile(fakes::FileGrantRoutes::CourseSpace(kCourse), "/top.txt", "t");
  auto r = svc().ListFiles(Context::Background(), kRegion, Line(), "/", "course", kCourse);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(files_.Requests("GET", "/fs").at(0).query.at("path"), "/");
  EXPECT_EQ(api_.Requests("GET", "/courses").size(), 1u);
}

TEST_F(FsServiceTest, AnUnknownCourseFailsItsOwnCallOnly) {
  // Fills the token cache first, so that the failure below has something it could wrongly throw
  // away.
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  ASSERT_EQ(svc().cloud().cachedTokens().size(), 1u);
  auto before = svc().cloud().cacheGeneration();
  EXPECT_TRUE(IsCoded(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "course", 404), 1004,
                      "课程网盘路径获取失败，请稍后再试"));
  EXPECT_EQ(svc().cloud().cachedTokens().size(), 1u);
  // The size alone would not reveal a cache that was emptied and filled again. An unchanged
  // generation rules that out.
  EXPECT_EQ(svc().cloud().cacheGeneration(), before);
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  // One grant over the whole test: the last listing still ran on the token from the first.
  EXPECT_EQ(Grants().size(), 1u);
}

TEST_F(FsServiceTest, AFailedCourseLookupDoesNotFailAGrantInFlight) {
  api_.SetFault({.method = "POST", .path = "/auth/grant", .times = 1, .hold = true});
  auto listing = std::async(
      std::launch::async, [&] { return svc().ListFiles(Context::Background(), kRegion, Line(), "/", "team", kTeam); });
  // The team grant must already be held when the course lookup fails. Without this wait the
  // failure could come before the grant was ever asked for, and the test would prove nothing.
  ASSERT_TRUE(api_.WaitForRequests(1, 5s));
  EXPECT_TRUE(IsCoded(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "course", 404), 1004,
                      "课程网盘路径获取失败，请稍后再试"));
  api_.Release();
  auto r = listing.get();
  EXPECT_TRUE(r) << r.error().Text();
  // The held grant was not only answered but also kept, so the failed lookup did not make the
  // service discard it.
  EXPECT_EQ(svc().cloud().cachedTokens().size(), 1u);
}

TEST_F(FsServiceTest, InstanceScopeNeverAsksForATokenOrACourse) {
  auto r = svc().ListFiles(Context::Background(), kRegion, Line(), "/", "instance", 9);
  ASSERT_FALSE(r);
  // Only the instance's node record is read.
  for (const auto& req : api_.Journal()) EXPECT_EQ(req.method + " " + req.path, "GET /node");
  EXPECT_TRUE(files_.Journal().empty());
  // The call names a region and a line, yet the profile is not read to check them in this scope.
  EXPECT_EQ(profile_reads_, 0);
}

TEST_F(FsServiceTest, TheFileServerOnlyEverSeesFileAccessTokens) {
  files_.PutFile(Personal(), "/f.bin", PatternBytes(1000));
  files_.PutFile(fakes::FileGrantRoutes::CourseSpace(kCourse), "/mnt/c1/f", "c");
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  auto made = svc().CreateFolder(Context::Background(), kRegion, Line(), "/d", "team", kTeam);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "course", kCourse));
  ASSERT_TRUE(Download("/f.bin", local_ / "f.bin"));
  WriteLocal(local_ / "up.bin", "up");
  ASSERT_TRUE(Upload(local_ / "up.bin", "/up.bin"));

  auto issued = files_.IssuedTokens();
  // The calls cover three spaces, personal, team and course, and each needs a token of its own. It
  // is a lower bound because reading and writing may take separate ones.
  ASSERT_GE(issued.size(), 3u);
  auto journal = files_.Journal();
  ASSERT_GE(journal.size(), 5u);
  for (const auto& r : journal) {
    auto auth = r.Header("Authorization").value_or("");
    EXPECT_TRUE(auth.starts_with("Bearer ")) << auth;
    EXPECT_NE(std::find(issued.begin(), issued.end(), auth.substr(7)), issued.end()) << r.target;
    // The header check does not cover the query or the body, so the login token is searched for
    // there as well.
    EXPECT_EQ(r.target.find(kLogin), std::string::npos);
    EXPECT_EQ(r.body.find(kLogin), std::string::npos);
  }
  for (const auto& r : api_.Journal()) {
    // The opposite direction: the API is addressed with the login token, never with a file-access
    // token.
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kLogin) << r.path;
  }
}

// ---------------------------------------------------------------- limits

TEST_F(FsServiceTest, SixOperationsAtOnceRespectTheLimiterAndTheGate) {
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));  // token cached
  // The refill tops the bucket up again.
  for (int i = 0; i < 1000 && svc().cloud().limiter().available() != 5; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(svc().cloud().limiter().available(), 5);
  files_.ClearJournal();
  // Set for six requests, so the late sixth one is held too and cannot slip through unnoticed.
  files_.SetFault({.method = "GET", .path = "/fs", .times = 6, .hold = true});
  std::vector<std::future<Result<FileList>>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async,
                               [&] { return svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0); }));
  }
  ASSERT_TRUE(files_.WaitForRequests(5, 5s));
  // The sixth took its token at a refill and waits for a place.
  for (int i = 0; i < 2000 && svc().cloud().shortGate().waiting() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(svc().cloud().shortGate().waiting(), 1);
  // Five requests have arrived while the sixth call waits, so it is the gate and no longer the
  // limiter that keeps it back.
  EXPECT_EQ(files_.Journal().size(), 5u);
  // Answers the five held requests and frees their places. The sixth call then reaches the server
  // and is held in turn, so it needs the second Release.
  files_.Release();
  ASSERT_TRUE(files_.WaitForRequests(6, 5s));
  files_.Release();
  for (auto& c : calls) EXPECT_TRUE(c.get());
  // Read after the results of all six calls are in, when each must have given its place back.
  EXPECT_EQ(svc().cloud().shortGate().free_places(), 5);
}

TEST_F(FsServiceTest, WaitingForATokenPastTheDeadlineIsBusy) {
  options_.limiter_limit = 1;
  // The first call takes the only token and the next comes after an hour. The second call
  // therefore meets its two-second deadline while waiting, and gets the busy code 1003.
  options_.limiter_period = 1h;
  options_.limiter_burst = 1;
  // Long enough for the first call on a loaded machine; the second waits it out.
  options_.operation_timeout = 2s;
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  EXPECT_TRUE(
      IsCoded(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0), 1003, "请求过于频繁，请稍后再试"));
}

TEST_F(FsServiceTest, ACancelWhileWaitingForATokenIsReturnedAsIs) {
  // No refill and no deadline within the test: only the cancel can end the wait.
  options_.limiter_limit = 1;
  options_.limiter_period = 1h;
  options_.limiter_burst = 1;
  options_.operation_timeout = 1h;
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  auto scope = Context::Background().Child();
  // The context is copied into the lambda, so the pointer handed to Download stays valid for as
  // long as the call runs on its thread.
  auto call =
      std::async(std::launch::async, [&, c = scope.ctx()] { return Download("/missing", local_ / "m", nullptr, &c); });
  // Still running after 100 ms means the call is stuck waiting for a token. The path does not
  // exist, so a call that got past the limiter would soon have failed.
  ASSERT_EQ(call.wait_for(100ms), std::future_status::timeout) << "the call did not wait for a token";
  ASSERT_TRUE(zentora::testing::ReturnsOnCancel(call, scope.Canceller(), [] {}));
  auto r = call.get();
  ASSERT_FALSE(r);
  // The same wait ended by a deadline gives code 1003. Ended by the caller, it must remain a plain
  // cancel.
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(r.error().Text(), "context canceled");
}

TEST_F(FsServiceTest, ShortOperationsRunWhileFiveDownloadsHoldTheirPlaces) {
  for (int i = 0; i < 5; ++i) files_.PutFile(Personal(), "/d" + std::to_string(i), PatternBytes(1 << 20, i));
  // Each file is 1 << 20 bytes, far beyond the stall at 1000, so no download can finish and free
  // its place by itself.
  files_.SetDownloadFault({.stall_after = 1000});
  auto scope = Context::Background().Child();
  std::vector<std::future<Result<void>>> downloads;
  for (int i = 0; i < 5; ++i) {
    // The index and the context are captured by value, because i changes while the earlier threads
    // are still starting.
    downloads.push_back(std::async(std::launch::async, [&, i, c = scope.ctx()] {
      return Download("/d" + std::to_string(i), local_ / ("d" + std::to_string(i)), nullptr, &c);
    }));
  }
  // All five requests must have arrived before the gate is read, or the count of free places could
  // still be above zero.
  ASSERT_TRUE(files_.WaitForRequests(5, 5s));
  EXPECT_EQ(svc().cloud().transferGate().free_places(), 0);

  // With one gate for both kinds of work this listing would wait behind the stalled downloads. Its
  // success shows that transfers and short operations have separate places.
  auto listed = svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->infos.size(), 5u);
  EXPECT_TRUE(svc().CreateFolder(Context::Background(), kRegion, Line(), "/new", "", 0));

  // The five downloads share this scope, so one cancel ends them all.
  scope.Cancel();
  for (auto& d : downloads) {
    auto r = d.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled) << r.error().Text();
  }
  // Places come back after a cancel too. A place lost here would block later downloads for good.
  EXPECT_EQ(svc().cloud().transferGate().free_places(), 5);
}

}  // namespace
}  // namespace zentora::fs::testing

namespace zentora::fs::testing {
namespace {

// The page cancels a bound call while the file server has not answered:
// the call ends at once, not when its own 15 seconds are up.
TEST_F(FsServiceTest, APageCancelEndsABoundCallAtOnce) {
  // Long enough that a prompt return can only come from the cancel, not from the call's own
  // timeout.
  options_.operation_timeout = 60s;
  files_.PutFile(fakes::FileGrantRoutes::PersonalSpace(), "/a/x.txt", "abc");
  // Called for its effect on svc_, which Bind takes on the next line.
  svc();
  auto binding = shell::Bind(svc_);
  struct Case {
    const char* name;
    // Index into the bound methods, 0 to 3 for list, rename, delete and create. It depends on the
    // order that the bound methods test below fixes.
    size_t method;
    json::Value args;
    const char* held_method;
    size_t held_request;  // the held request's place among the call's requests
  } cases[] = {
      {"list", 0, json::Value::array({1, Line(), "/a", "", 0}), "GET", 1},
      // A rename lists the target's folder for a taken name before its PATCH.
      {"rename", 1, json::Value::array({1, Line(), "/a/x.txt", "/a/y.txt", "", 0}), "PATCH", 2},
      {"delete", 2, json::Value::array({1, Line(), "/a/x.txt", "", 0}), "DELETE", 1},
      {"create_folder", 3, json::Value::array({1, Line(), "/b", "", 0}), "POST", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wait below counts journal entries, so the requests of the case before must be gone.
    files_.ClearJournal();
    files_.SetFault({.method = c.held_method, .path = "/fs", .times = 1, .hold = true});
    auto scope = Context::Background().Child();
    auto call = std::async(std::launch::async,
                           [&, ctx = scope.ctx()] { return binding.methods[c.method].invoke(ctx, c.args); });
    // For the rename this waits for the second request. A cancel during the first, the listing,
    // would not test the held PATCH.
    ASSERT_TRUE(files_.WaitForRequests(c.held_request, 5s));
    ASSERT_TRUE(zentora::testing::ReturnsOnCancel(call, scope.Canceller(), [&] { files_.Release(); }))
        << "the call outlived the page's cancel";
    auto r = call.get();
    ASSERT_FALSE(r);
    // At the binding a cancel appears as the coded network error, while a direct call returns the
    // cancelled kind.
    EXPECT_EQ(r.error().Text(), R"({"code":1003,"message":"网络异常，请稍后再试"})");
    files_.ClearFaults();
  }
}

// The line check reads the profile only for a line it has not seen listed,
// under the caller's context, and takes a line a partial profile lists.
TEST_F(FsServiceTest, TheLineCheckUsesTheListedLinesAndReadsTheProfileUnderTheCallersContext) {
  options_.operation_timeout = 60s;
  ASSERT_TRUE(svc().ListFiles(ctx_, kRegion, Line(), "/", "", 0));
  ASSERT_TRUE(svc().ListFiles(ctx_, kRegion, Line(), "/", "team", kTeam));
  EXPECT_EQ(profile_reads_, 1) << "the second scope's line was listed by the profile already read";

  // A line the profile read before did not list: read again, and that read
  // ends with the caller's cancel.
  const std::string other = "http://127.0.0.1:9";
  {
    // The profile is read on the call's thread, so the test changes the flag and the profile
    // itself under this lock.
    std::lock_guard lock(profile_mu_);
    block_profile_ = true;
  }
  auto scope = Context::Background().Child();
  auto call = std::async(std::launch::async,
                         [&, ctx = scope.ctx()] { return svc().ListFiles(ctx, kRegion, other, "/", "", 0); });
  // One read from the calls above plus this one. The cancel must arrive while the second read is
  // blocked.
  ASSERT_TRUE(WaitForProfileReads(2));
  ASSERT_TRUE(zentora::testing::ReturnsOnCancel(call, scope.Canceller(), [&] { ReleaseProfile(); }))
      << "the profile read outlived the caller's cancel";
  auto r = call.get();
  ASSERT_FALSE(r);
  // The read did not finish, so nothing is known about the line. The call reports the cancel and
  // not the refusal for an unlisted line.
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled) << r.error().Text();

  // A partial read (the team list could not be built) still admits the
  // personal line it lists, and refuses the team it does not.
  {
    std::lock_guard lock(profile_mu_);
    profile_.teamSelectors.clear();
  }
  // Lines already seen as listed are accepted without a read. Forgetting them forces a new look at
  // the profile, without which the team's line would still pass.
  svc().clearCredentials();
  ASSERT_TRUE(svc().ListFiles(ctx_, kRegion, Line(), "/", "", 0));
  EXPECT_TRUE(IsCoded(svc().ListFiles(ctx_, kRegion, Line(), "/", "team", kTeam), 1001, "请先选择区域和线路"));
}

TEST_F(FsServiceTest, BoundMethodsTakePositionalArguments) {
  svc();
  auto binding = shell::Bind(svc_);
  std::vector<std::string> names;
  // The arity leaves out the context, which invoke takes separately: ListFiles/5 counts the
  // region, line, path, scope and number.
  for (const auto& m : binding.methods) names.push_back(m.name + "/" + std::to_string(m.arity));
  // The whole list is compared in order, because tests call methods by index. A method added in
  // the middle would shift those after it.
  EXPECT_EQ(
      names,
      (std::vector<std::string>{
          "zentora/services/fs.FsService.ListFiles/5", "zentora/services/fs.FsService.UpdatePath/6",
          "zentora/services/fs.FsService.DeletePath/5", "zentora/services/fs.FsService.CreateFolder/5",
          "zentora/services/fs.FsService.SelectSSHPrivateKeyFile/0",
          "zentora/services/fs.FsService.BrowseImportSource/2",
          "zentora/services/fs.FsService.ListImportSourceDirectory/1",
          "zentora/services/fs.FsService.ImportFromSource/6", "zentora/services/fs.FsService.ListEnvironments/5",
          "zentora/services/fs.FsService.GetEnvironmentQuota/0", "zentora/services/fs.FsService.RenameEnvironment/2",
          "zentora/services/fs.FsService.DeleteEnvironment/1", "zentora/services/fs.FsService.RecoverEnvironment/1",
          "zentora/services/fs.FsService.ListEnvironmentTransfers/1",
          "zentora/services/fs.FsService.TransferEnvironment/2",
          "zentora/services/fs.FsService.OperateEnvironmentTransfer/2",
          "zentora/services/fs.FsService.CheckEnvironmentFile/3", "zentora/services/fs.FsService.ListSnapshots/1"}));
  files_.PutFile(fakes::FileGrantRoutes::PersonalSpace(), "/a/x.txt", "abc");
  auto listed = binding.methods[0].invoke(ctx_, json::Value::array({1, Line(), "/a", "personal", 0}));
  ASSERT_TRUE(listed) << listed.error().Text();
  // A successful bound call returns JSON text, so it is parsed before its fields are checked.
  auto v = json::Parse(*listed).value();
  EXPECT_EQ(v["path"], "/a");
  EXPECT_EQ(v["infos"][0]["name"], "x.txt");
  EXPECT_EQ(v["infos"][0]["size"], 3);

  auto refused = binding.methods[2].invoke(ctx_, json::Value::array({1, Line(), "/", "", 0}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), R"({"code":1001,"message":"根目录不能删除或重命名"})");

  // The import methods read the source options by their JSON keys.
  auto browse = binding.methods[5].invoke(ctx_, json::Value::array({{{"sourceType", "http"}}, "/"}));
  ASSERT_FALSE(browse);
  EXPECT_EQ(browse.error().Text(), R"({"code":1001,"message":"导入源不支持远端浏览"})");
  // Index 7 is ImportFromSource, with the options as its sixth argument. The source is acceptable
  // in form, and it is the instance scope of the target that is refused.
  auto import = binding.methods[7].invoke(
      ctx_, json::Value::array({1, Line(), "/x", "instance", 3, {{"sourceType", "netdisk"}, {"netdiskPath", "/a"}}}));
  ASSERT_FALSE(import);
  EXPECT_EQ(import.error().Text(), R"({"code":1001,"message":"实例网盘暂不支持导入"})");
}

}  // namespace
}  // namespace zentora::fs::testing
