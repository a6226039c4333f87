/*
 * Drives the feedback service against a local error receiver and checks both the answers it
 * returns and what reaches the other end. The fixture owns the receiver, the report client, the
 * log, the clock and the set of user-chosen paths, and Make() wires them into a service.
 * Submission tests call Submit, wait for the receiver to hold the event, then take the envelope
 * apart, down to the zipped log. Screenshot tests go through a fake window host instead, because a
 * path has to be picked or dropped before LoadScreenshot will read it.
 */
#include "services/feedback/service.h"

#include <zip.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"
#include "binding/host.h"
#include "fakes/error_receiver.h"
#include "services/app/main_window.h"
#include "testlib/cancel.h"
#include "testlib/temp_dir.h"

namespace zentora::feedback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::zentora::testing::ScopedEnv;
using ::zentora::testing::TempDir;

class ScopedTimeZone {
 public:
  // The member sets TZ before the body runs, so tzset() already reads the new value.
  explicit ScopedTimeZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }

 private:
  ScopedEnv env_;
};

// The entries of an in-memory zip archive: name and content.
std::vector<std::pair<std::string, std::string>> Unzip(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves ownership of the buffer with the caller: libzip reads straight from `bytes`,
  // which has to stay alive until zip_close().
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  zip_error_fini(&err);
  EXPECT_NE(za, nullptr) << "not a zip archive";
  if (!za) {
    // A successful open takes over the source, and zip_close() then releases it. After a failed
    // open it still belongs to this function.
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // Entries have to be compressed, not merely stored.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    // st.size is the uncompressed length, so the buffer has room for the whole entry.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.emplace_back(st.name, std::move(data));
  }
  zip_close(za);
  return out;
}

// Counts units, not bytes: Repeat("问", 5001) is 5001 characters but 15003 bytes of UTF-8, which is
// how the description limit is shown to count characters.
std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A PNG signature followed by plain text. It is no decodable picture, so the tests that send it
// rely on file names and declared types, not on pixels.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "tiny image";
// What the archived log holds in place of a line that is not JSON or that lost its beginning to
// the size cut.
constexpr std::string_view kPartial = R"({"message":"invalid or partial log record omitted"})";

class FeedbackTest : public ::testing::Test {
 protected:
  // The client is built from the receiver's DSN, so the receiver is started first.
  void SetUp() override {
    ASSERT_TRUE(receiver_.Start());
    client_ = sentryreport::Client::Create({.address = receiver_.DSN(), .send_timeout = 10s}).value();
    log_ = Logger(false);
  }

  // Opens a logger over the fixture's folder and clock. A test that wants the other mode assigns
  // the result to log_ before it calls Make(), which passes on whatever log_ holds at that moment.
  std::shared_ptr<logger::FileLogger> Logger(bool development) {
    logger::FileLogger::Options o;
    o.dir = dir_ / "logs";
    o.development = development;
    o.clock = &clock_;
    o.echo = nullptr;
    return logger::FileLogger::Open(o).value();
  }

  // The client goes in as a callback that reads client_ when called, so a test may replace client_
  // after taking the options. The callback and the clock point into the fixture, which therefore
  // has to outlive the service.
  Options Opts(std::shared_ptr<shell::Host> host = nullptr) {
    Options o;
    o.host = std::move(host);
    o.client = [this] { return client_; };
    o.chosen = chosen_;
    o.flush_timeout = 10s;
    o.clock = &clock_;
    return o;
  }
  // Without a host the service can still submit, but SelectScreenshots answers "application not
  // ready".
  std::shared_ptr<Service> Make(std::shared_ptr<shell::Host> host = nullptr) {
    return std::make_shared<Service>(log_, "3.1.2", Opts(std::move(host)));
  }

  // Declared first, so the zone is UTC before the other members are built and before SetUp() opens
  // the log.
  ScopedTimeZone tz_{"UTC"};
  TempDir dir_;
  FakeClock clock_;  // 2023-11-14 UTC
  fakes::FakeErrorReceiver receiver_;
  std::shared_ptr<sentryreport::Client> client_;
  // Shared with the service through Opts(): a path that a test drops on the window is recorded
  // here, and LoadScreenshot then accepts it.
  std::shared_ptr<dialogutil::UserChosenPaths> chosen_ = std::make_shared<dialogutil::UserChosenPaths>();
  std::shared_ptr<logger::FileLogger> log_;
};

// `want` is the complete error text, not a prefix.
struct RefusedCase {
  std::string name;
  SubmitOptions options;
  std::string want;
};

// Limits are tried one step beyond: 5001 characters, six screenshots, 5242881 bytes. The six
// screenshots also hold bad base64, yet the count is what gets reported, so it is checked before
// decoding. An unnamed screenshot is reported by its position, counted from one, as
// screenshot-1.png.
TEST_F(FeedbackTest, RefusedSubmissionsSendNothing) {
  // A valid screenshot. One row puts it ahead of a bad one, to show that checking goes on past the
  // first item, and another reuses its data under a type that is not an image.
  Screenshot ok{"a.png", "", encoding::Base64Encode(kPNG)};
  const RefusedCase cases[] = {
      {"blank description", {" \t\u3000 ", false, {}}, "请填写问题描述"},
      {"5001 characters", {Repeat("问", 5001), false, {}}, "问题描述过长，最多 5000 字"},
      {"six screenshots, counted before decoding",
       {"x", false, std::vector<Screenshot>(6, {"", "", "%%%"})},
       "截图数量过多，最多 5 张"},
      {"no image extension",
       {"x", false, {ok, {"notes", "", encoding::Base64Encode(kPNG)}}},
       "截图 notes 不是图片文件"},
      {"given type not an image",
       {"x", false, {{"a.png", "Application/PDF", ok.DataBase64}}},
       "截图 a.png 不是图片文件"},
      {"not base64", {"x", false, {{"b.png", "", "***"}}}, "截图 b.png 解码失败"},
      {"empty data URL", {"x", false, {{"c.png", "", "data:image/png;base64,"}}}, "截图 c.png 解码失败"},
      {"blank data", {"x", false, {{"", "", "  "}}}, "截图 screenshot-1.png 解码失败"},
      {"over 5 MiB",
       {"x", false, {{"big.png", "", encoding::Base64Encode(std::string(5 * 1024 * 1024 + 1, 'i'))}}},
       "截图 big.png 超过 5MB 上限"},
  };
  auto service = Make();
  for (const auto& c : cases) {
    auto r = service->Submit(Context::Background(), c.options);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // Lets the client send whatever it may have queued, so that the zero below is not just a look
  // taken too early.
  EXPECT_TRUE(client_->Flush(5s));
  EXPECT_EQ(receiver_.RequestsSeen(), 0u);
}

TEST_F(FeedbackTest, ReportCarriesItsExtrasScreenshotsAndRedactedLog) {
  log_ = Logger(/*development=*/true);
  // Lines as an older version might have left them: secrets in the clear.
  std::ofstream(log_->Path()) << R"({"level":"error","source":"backend","fields":{"password":"hunter2"},"message":"m"})"
                              << "\r\n"
                              << "not json\n"
                              << R"({"level":"info","message":"Bearer abc.def"})";
  std::string raw = encoding::Base64Encode(kPNG);
  while (raw.ends_with('=')) raw.pop_back();
  // The description is 5004 characters with its blanks and 5000 without. It is accepted and
  // arrives trimmed, so the limit applies after trimming. The screenshots differ in how their type
  // is known: by a capital extension, by a declared type with a data URL, and by a lower-case
  // extension.
  SubmitOptions options{"  " + Repeat("问", 5000) + "  ",
                        true,
                        {{"shot.PNG", "", encoding::Base64Encode(kPNG)},
                         {"", "IMAGE/JPEG", "data:image/jpeg;base64," + encoding::Base64Encode("jpeg bytes")},
                         {"raw.webp", "", raw}}};
  auto result = Make()->Submit(Context::Background(), options);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_TRUE(receiver_.WaitForEvents(1, 10s));

  auto envelopes = receiver_.Envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  const auto& event = envelopes[0].event;
  EXPECT_EQ(event["event_id"], result->EventID);
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["message"]["formatted"], "客户端问题反馈");
  EXPECT_EQ(event["tags"]["feedback"], "true");
  const auto& extra = event["extra"];
  EXPECT_EQ(extra["description"], Repeat("问", 5000));
  EXPECT_EQ(extra["app_version"], "3.1.2");
  EXPECT_EQ(extra["platform"], "linux/amd64");
  EXPECT_EQ(extra["screenshot_count"], 3);
  EXPECT_EQ(extra["logs_included"], true);
  EXPECT_EQ(extra["logs_truncated"], false);

  auto attachments = envelopes[0].Attachments();
  // The three screenshots in the order given, then the log archive.
  ASSERT_EQ(attachments.size(), 4u);
  EXPECT_EQ(attachments[0].header["filename"], "shot.PNG");
  EXPECT_EQ(attachments[0].header["content_type"], "image/png");
  EXPECT_EQ(attachments[0].payload, kPNG);
  // No name was given, so the second place in the list makes one. It ends in .png even though the
  // type is image/jpeg.
  EXPECT_EQ(attachments[1].header["filename"], "screenshot-2.png");
  EXPECT_EQ(attachments[1].header["content_type"], "image/jpeg");
  EXPECT_EQ(attachments[1].payload, "jpeg bytes");
  // The type follows the .webp name, not the content, which is the same bytes as the first
  // screenshot.
  EXPECT_EQ(attachments[2].header["content_type"], "image/webp");
  EXPECT_EQ(attachments[2].payload, kPNG);
  // The date in both the archive's and the entry's name is the fake clock's day.
  EXPECT_EQ(attachments[3].header["filename"], "zentora-logs-20231114.zip");
  EXPECT_EQ(attachments[3].header["content_type"], "application/zip");

  auto entries = Unzip(attachments[3].payload);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "app-20231114.log");
  auto lines = strings::Split(entries[0].second, "\n");
  // Three lines split into four pieces: the last line had no line feed in the file but has one in
  // the archive, which leaves an empty piece at the end.
  ASSERT_EQ(lines.size(), 4u) << entries[0].second;
  // The line went in as level, source, fields, message and with a carriage return. It comes out
  // with sorted keys and without the return, so the comparison is with rewritten JSON, not with a
  // copy.
  EXPECT_EQ(lines[0], R"({"fields":{"password":"[REDACTED]"},"level":"error","message":"m","source":"backend"})");
  EXPECT_EQ(lines[1], kPartial);
  EXPECT_EQ(lines[2], R"({"level":"info","message":"Bearer [REDACTED]"})");
  EXPECT_EQ(lines[3], "");

  // The submission is recorded in the application log (here right after the
  // last line above, which had no line feed).
  auto text = paths::ReadFile(log_->Path()).value();
  // The search runs from the end, and the parse takes everything from the match to the end of the
  // file, so the record has to be the last thing written. The archive above lacks it, so the log
  // was read before the submission was recorded.
  auto start = text.rfind(R"({"level":"info","source":"frontend")");
  ASSERT_NE(start, std::string::npos) << text;
  auto record = json::Parse(strings::TrimSpace(std::string_view(text).substr(start))).value();
  EXPECT_EQ(record["message"], "user feedback submitted");
  EXPECT_EQ(record["source"], "frontend");
  EXPECT_EQ(record["level"], "info");
  EXPECT_EQ(record["fields"]["event_id"], result->EventID);
  EXPECT_EQ(record["fields"]["screenshot_count"], 3);
  EXPECT_EQ(record["fields"]["logs_included"], true);
}

TEST_F(FeedbackTest, LongLogIsCutToItsLastFiveMebibytes) {
  fs::create_directories(log_->Path().parent_path());
  {
    std::ofstream out(log_->Path());
    // 100-byte lines, so the cut lands inside a line.
    const std::string line =
        R"({"level":"error","message":"m","fields":{"token":"secret-value-0123456789"},"n":"pad"})";
    // Takes off the closing quote and brace, fills the last value with p's and closes it again.
    // That gives 99 bytes, or 100 with the line feed.
    std::string padded = line.substr(0, line.size() - 2) + std::string(99 - line.size(), 'p') + "\"}";
    ASSERT_EQ(padded.size(), 99u);
    // 6291456 / 100 is 62914, and one more line makes 6291500 bytes, just over 6 MiB.
    for (int i = 0; i < 6 * 1024 * 1024 / 100 + 1; ++i) out << padded << "\n";
  }
  ASSERT_GT(fs::file_size(log_->Path()), 6u * 1024 * 1024);
  auto result = Make()->Submit(Context::Background(), {"slow uploads", true, {}});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_TRUE(receiver_.WaitForEvents(1, 10s));

  auto envelope = receiver_.Envelopes()[0];
  EXPECT_EQ(envelope.event["extra"]["logs_included"], true);
  EXPECT_EQ(envelope.event["extra"]["logs_truncated"], true);
  ASSERT_EQ(envelope.Attachments().size(), 1u);
  auto entries = Unzip(envelope.Attachments()[0].payload);
  ASSERT_EQ(entries.size(), 1u);
  auto lines = strings::Split(entries[0].second, "\n");
  EXPECT_EQ(lines.front(), kPartial);
  // 5 MiB of 100-byte lines: one partial line, then whole ones.
  EXPECT_EQ(lines.size(), 5u * 1024 * 1024 / 100 + 2);
  // The cut keeps 52428 whole lines and the last 80 bytes of the one before. Those 80 bytes still
  // contain the complete token, so the partial line must be replaced as a whole: it does not
  // parse, and its fields cannot be redacted one by one.
  EXPECT_EQ(entries[0].second.find("secret-value"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("token":"[REDACTED]")"), std::string::npos) << lines[1];
}

// Asking for the log on a day that has none is no error. The report says it was not included and
// leaves logs_truncated out altogether, instead of setting it to false.
TEST_F(FeedbackTest, DayWithoutALogFileSendsWithoutOne) {
  auto result = Make()->Submit(Context::Background(), {"x", true, {}});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_TRUE(receiver_.WaitForEvents(1, 10s));
  auto envelope = receiver_.Envelopes()[0];
  EXPECT_EQ(envelope.event["extra"]["logs_included"], false);
  EXPECT_FALSE(envelope.event["extra"].contains("logs_truncated"));
  EXPECT_TRUE(envelope.Attachments().empty());
}

// Unlike a missing file, a log that is there but cannot be read ends the submission before
// anything is sent.
TEST_F(FeedbackTest, UnreadableLogFailsTheSubmission) {
  fs::create_directories(log_->Path());  // a folder where the file should be
  auto r = Make()->Submit(Context::Background(), {"x", true, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("读取今日日志失败: ")) << r.error().Text();
  EXPECT_EQ(receiver_.RequestsSeen(), 0u);
}

TEST_F(FeedbackTest, FailuresOfTheReportClient) {
  auto o = Opts();
  // An empty pointer stands for reporting being switched off and is refused at once.
  o.client = [] { return std::shared_ptr<sentryreport::Client>(); };
  auto none = Service(log_, "3.1.2", o).Submit(Context::Background(), {"x", false, {}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "反馈上报不可用");

  receiver_.Hang();
  o = Opts();
  // Shortens the wait for a receiver that holds its requests; the fixture's limit would take 10
  // seconds.
  o.flush_timeout = 200ms;
  auto slow = Service(log_, "3.1.2", o).Submit(Context::Background(), {"x", false, {}});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().Text(), "反馈上传超时，请稍后重试");

  // A client whose queue is full does not take the event: one report held
  // at the receiver, one waiting.
  ASSERT_TRUE(receiver_.service().WaitForRequests(1, 5s));
  // `o` still carries the short limit, and its callback picks up this new client.
  client_ = sentryreport::Client::Create({.address = receiver_.DSN(), .queue_capacity = 1}).value();
  ASSERT_FALSE(client_->CaptureError(client_->NewScope(), "in flight").empty());
  // Two requests in all: the timed-out submission and "in flight". Waiting here proves that the
  // latter has left the queue. Without it, "waiting" could be the report that finds no room, and
  // not the submission under test.
  ASSERT_TRUE(receiver_.service().WaitForRequests(2, 5s));
  ASSERT_FALSE(client_->CaptureError(client_->NewScope(), "waiting").empty());
  auto full = Service(log_, "3.1.2", o).Submit(Context::Background(), {"x", false, {}});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Text(), "反馈提交失败，请稍后重试");
}

// A window shell whose file dialog answers with the paths a test sets (or as
// cancelled), recording the options it was opened with.
class PickingHost final : public shell::Host {
 public:
  void EmitJSON(std::string_view, std::string) override {}
  // Records the options before looking at the answer, so a cancelled dialog is counted too. A
  // cancel is passed on as an error with the text kDialogCancelled, which SelectScreenshots turns
  // into an empty choice.
  Result<std::vector<std::string>> OpenFileDialog(const shell::FileDialogOptions& options) override {
    std::lock_guard lock(mu_);
    opened_.push_back(options);
    if (!answer_) return Fail(Error::Text(std::string(shell::kDialogCancelled)));
    return *answer_;
  }
  Result<void> RevealPath(const std::string&, bool) override { return Ok(); }
  Result<void> OpenURL(const std::string&) override { return Ok(); }
  Result<void> OpenPath(const std::string&) override { return Ok(); }
  void Show() override {}
  void Quit() override {}
  void InvokeSync(std::function<void()> fn) override { fn(); }

  // The answer stays in force for later dialogs until it is replaced. nullopt, also the initial
  // state, means that the user cancels.
  void Answer(std::optional<std::vector<std::string>> paths) {
    std::lock_guard lock(mu_);
    answer_ = std::move(paths);
  }
  // Returns a copy made under the lock, so the caller can read it without holding anything.
  std::vector<shell::FileDialogOptions> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  // Guards the answer and the recorded options; mutable because opened() is const.
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> answer_;
  std::vector<shell::FileDialogOptions> opened_;
};

// Keeps the host alive for the test while the service shares it through shared(). The raw pointers
// it hands out are good for as long as one of the two holds on.
class ScopedPickingHost {
 public:
  ScopedPickingHost() : host_(std::make_shared<PickingHost>()) {}
  PickingHost* operator->() { return host_.get(); }
  PickingHost* get() { return host_.get(); }
  std::shared_ptr<PickingHost> shared() { return host_; }

 private:
  std::shared_ptr<PickingHost> host_;
};

// The user picks `path` in the service's own screenshot dialog.
void Pick(Service& service, PickingHost* host, const std::string& path) {
  host->Answer(std::vector<std::string>{path});
  // Picking through the service is what makes the path readable later. Setting the host's answer
  // alone would not record it.
  auto picked = service.SelectScreenshots(Context::Background());
  ASSERT_TRUE(picked.has_value()) << picked.error().Text();
  EXPECT_EQ(*picked, std::vector<std::string>{path});
}

TEST_F(FeedbackTest, APageCancelEndsASubmissionWaitingForItsUpload) {
  receiver_.Hang();
  auto service = Make();  // its own limit is 10 seconds
  auto scope = Context::Background().Child();
  // The context is copied into the task and the rest is captured by reference. `call` is declared
  // after those objects, so its destructor waits for the task before they go away.
  auto call = std::async(std::launch::async, [&, ctx = scope.ctx()] { return service->Submit(ctx, {"x", false, {}}); });
  // The cancel has to come while the upload is pending, so the test waits until the receiver holds
  // the request.
  ASSERT_TRUE(receiver_.service().WaitForRequests(1, 5s));
  ASSERT_TRUE(zentora::testing::ReturnsOnCancel(call, scope.Canceller(), [&] { receiver_.Heal(); }))
      << "the submission outlived the page's cancel";
  auto r = call.get();
  ASSERT_FALSE(r.has_value());
  // Checks the kind, so that ending for another reason does not pass as a cancel.
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled) << r.error().Text();
}

// An empty want_error means success, and then want_type is checked. Otherwise want_error is the
// beginning of the message.
struct LoadCase {
  std::string name;
  std::string file;     // created in the test folder unless empty
  std::string content;  // "-" for no file
  std::string want_error;
  std::string want_type;
};

// The size limit is inclusive: 5242880 bytes load and 5242881 do not. Loaded data has to decode to
// exactly what was written.
TEST_F(FeedbackTest, LoadScreenshotTable) {
  const LoadCase cases[] = {
      {"capital JPG", "photo.JPG", "jpeg", "", "image/jpeg"},
      {"exactly 5 MiB", "max.png", std::string(5 * 1024 * 1024, 'p'), "", "image/png"},
      {"one byte over", "big.bmp", std::string(5 * 1024 * 1024 + 1, 'b'), "图片超过 5MB 上限", ""},
      {"empty", "empty.gif", "", "图片内容为空", ""},
      {"not an image", "notes.txt", "text", "仅支持 png / jpg / jpeg / gif / webp / bmp 图片", ""},
      {"blank path", "", "-", "请选择图片文件", ""},
      {"missing", "gone.webp", "-", "读取图片失败: open ", ""},
  };
  ScopedPickingHost host;
  auto service = Make(host.shared());
  for (const auto& c : cases) {
    std::string path = c.file.empty() ? "   " : (dir_ / c.file).string();
    // The "missing" row creates no file but is still picked below, so its refusal comes from the
    // read and not from the check on chosen paths.
    if (c.content != "-") std::ofstream(path) << c.content;
    if (!c.file.empty()) Pick(*service, host.operator->(), path);
    // The path was picked without the surrounding blanks, so it must be trimmed before it is
    // looked up.
    auto r = service->LoadScreenshot(" " + path + " ");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      // A prefix is enough, since a failed read adds its own details after "open ".
      EXPECT_TRUE(r.error().Text().starts_with(c.want_error)) << c.name << ": " << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Filename, c.file) << c.name;
    EXPECT_EQ(r->ContentType, c.want_type) << c.name;
    EXPECT_EQ(encoding::Base64Decode(r->DataBase64).value_or("<bad>"), c.content) << c.name;
  }
}

// The page names the file to read: only a path the user picked in this
// process's dialog or dropped on its window is read.
TEST_F(FeedbackTest, LoadScreenshotReadsOnlyWhatTheUserHandedOver) {
  ScopedPickingHost host;
  auto service = Make(host.shared());
  // The file exists, has content and an image extension, so the one thing against it is that the
  // user did not hand it over.
  const std::string secret = (dir_ / "id_rsa.png").string();
  std::ofstream(secret) << "not for the page";
  const std::string picked = (dir_ / "picked.png").string();
  std::ofstream(picked) << "png";
  const std::string dropped = (dir_ / "dropped.jpg").string();
  std::ofstream(dropped) << "jpg";

  struct Case {
    std::string name;
    std::string path;
    bool read;
  };
  Pick(*service, host.operator->(), picked);
  app::FilesDropped drop;
  drop.files = {dropped};
  // Takes the window's own drop route and records into the same chosen_ that the service was
  // given.
  app::ForwardDroppedFiles(host.get(), chosen_.get(), &drop);
  // Paths are compared as spelled: sub/../picked.png and a bare picked.png are refused although
  // /picked.png in the test folder was picked.
  const Case cases[] = {
      {"never handed over", secret, false},
      {"picked in the dialog", picked, true},
      {"dropped on the window", dropped, true},
      {"picked, spelled with a dot-dot step", (dir_ / "sub" / ".." / "picked.png").string(), false},
      {"a relative spelling", "picked.png", false},
  };
  for (const auto& c : cases) {
    auto r = service->LoadScreenshot(c.path);
    EXPECT_EQ(r.has_value(), c.read) << c.name << ": " << (r ? "read" : r.error().Text());
    if (!c.read && !r) {
      EXPECT_EQ(r.error().Text(), "请通过选择或拖入添加截图") << c.name;
    }
  }
}

TEST_F(FeedbackTest, SelectScreenshotsOpensTheImagePickerAndCancelIsNoChoice) {
  auto service = Make();
  EXPECT_EQ(service->SelectScreenshots(Context::Background()).error().Text(), "application not ready");
  ScopedPickingHost host;
  service = Make(host.shared());
  // A cancelled dialog must come back as a success with an empty list, not as an error.
  host->Answer(std::nullopt);
  auto cancelled = service->SelectScreenshots(Context::Background());
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().Text();
  EXPECT_TRUE(cancelled->empty());
  ASSERT_EQ(host->opened().size(), 1u);
  // Copied out, because opened() returns a temporary.
  const auto options = host->opened()[0];
  EXPECT_EQ(options.title, "选择截图");
  EXPECT_TRUE(options.multiple);
  EXPECT_FALSE(options.choose_directories);
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].name, "图片");
  // The same six extensions that LoadScreenshot names in its refusal.
  EXPECT_EQ(options.filters[0].patterns,
            (std::vector<std::string>{"*.png", "*.jpg", "*.jpeg", "*.gif", "*.webp", "*.bmp"}));
}

TEST(FeedbackBinding, ListsItsMethodsByName) {
  // The service pointer is null, which is enough here: the names are read and no method is called.
  auto binding = shell::Bind(std::shared_ptr<Service>());
  std::vector<std::string> names;
  for (const auto& m : binding.methods) names.push_back(m.name);
  // The order is compared too, and it is not alphabetical: Submit stands before SelectScreenshots.
  EXPECT_EQ(names, (std::vector<std::string>{"zentora/services/feedback.Service.LoadScreenshot",
                                             "zentora/services/feedback.Service.Submit",
                                             "zentora/services/feedback.Service.SelectScreenshots"}));
}

}  // namespace
}  // namespace zentora::feedback
