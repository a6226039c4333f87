/*
 * Tests the path of a page's call: Bind turns a service into methods with IDs, Registry finds one
 * by its ID, and Runtime runs it on a WorkerPool and replies with JSON. RuntimeTest wires these
 * around one TestService, whose AwaitWaiting tells a test that a call is really inside its method
 * before the test acts on it. Replies come through callbacks, so the tests wait on futures before
 * they read results. The event hub, the pool's own threads and the asset lookup are tested apart
 * from the runtime with small local objects.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "binding/bind.h"
#include "services/app/service.h"
#include "shell/assets.h"
#include "shell/events.h"
#include "shell/registry.h"
#include "shell/runtime.h"
#include "shell/test_service.h"
#include "shell/worker_pool.h"

namespace zentora::shell {
namespace {

using testing::TestMethodID;
using testing::TestService;

// The numbers are written out, not computed, so a change to the hash or to the name format shows
// up here. For "a", 32-bit FNV-1a takes the start value 2166136261, XORs in 0x61 and multiplies by
// 16777619 modulo 2^32, which gives 0xe40c292c.
TEST(MethodIDs, KnownVectors) {
  EXPECT_EQ(MethodID("fs", "FsService", "ListFiles"), 2324543658u);
  EXPECT_EQ(MethodID("app", "Service", "AllowQuitWithTransfers"), 2080605418u);
  EXPECT_EQ(Fnv1a32(""), 2166136261u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(MethodName("fs", "FsService", "ListFiles"), "zentora/services/fs.FsService.ListFiles");
}

TEST(MethodIDs, QuitServiceBindsBothMethodsUnderItsNames) {
  app::QuitFlags flags;
  auto binding = Bind(app::NewService(flags));
  EXPECT_EQ(binding.hooks.name, "app.Service");
  // An ASSERT, because the lines below index the first two methods.
  ASSERT_EQ(binding.methods.size(), 2u);
  EXPECT_EQ(binding.methods[0].name, "zentora/services/app.Service.AllowQuitWithTransfers");
  EXPECT_EQ(binding.methods[0].id, 2080605418u);
  EXPECT_EQ(binding.methods[1].name, "zentora/services/app.Service.DismissQuitConfirmation");
}

// One direct call of a bound method: args is the JSON array as text, and ok tells which of the two
// meanings want has.
struct InvokeCase {
  const char* name;
  const char* method;
  const char* args;
  bool ok;
  std::string want;  // result JSON, or the error text
};

std::ostream& operator<<(std::ostream& os, const InvokeCase& c) { return os << c.name; }

class InvokeTable : public ::testing::TestWithParam<InvokeCase> {};

// Invokes the method straight from its binding, with no registry, runtime or pool between, so a
// failure here lies in the decoding, the method or the encoding.
TEST_P(InvokeTable, DecodesArgumentsAndEncodesResults) {
  const auto& c = GetParam();
  auto service = std::make_shared<TestService>();
  auto binding = Bind(service);
  // Points into binding.methods, so binding has to stay alive and unchanged while m is used.
  const BoundMethod* m = nullptr;
  for (const auto& b : binding.methods) {
    if (b.method == c.method) m = &b;
  }
  ASSERT_NE(m, nullptr);
  auto args = json::Parse(c.args);
  ASSERT_TRUE(args);
  auto got = m->invoke(Context::Background(), *args);
  if (c.ok) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bind, InvokeTable,
    ::testing::Values(InvokeCase{"record_round_trip", "Echo", R"([{"TEXT":"<a&b>","n":1,"extra":true}])", true,
                                 R"({"text":"\u003ca\u0026b\u003e","n":2,"tags":[]})"},
                      InvokeCase{"null_argument_is_zero", "Add", "[null, 5]", true, "5"},
                      InvokeCase{"plain_result", "Add", "[2, 3]", true, "5"},
                      InvokeCase{"void_result_is_null", "Touch", "[]", true, "null"},
                      InvokeCase{"map_keys_sorted", "Counts", "[]", true, R"({"a":1,"b":2})"},
                      InvokeCase{"coded_failure_text", "Refuse", R"(["请选择团队"])", false,
                                 R"({"code":1001,"message":"请选择团队"})"},
                      InvokeCase{"too_few_arguments", "Add", "[1]", false,
                                 "test.TestService.Add: expects 2 arguments, received 1"},
                      InvokeCase{"too_many_arguments", "Touch", "[1]", false,
                                 "test.TestService.Touch: expects 0 arguments, received 1"},
                      InvokeCase{"context_is_not_an_argument", "Wait", "[1, 2]", false,
                                 "test.TestService.Wait: expects 1 arguments, received 2"},
                      InvokeCase{"type_mismatch", "Add", R"(["1", 2])", false,
                                 "test.TestService.Add: argument 1: json: cannot unmarshal string of type integer"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a service object the methods can still be listed, but calling one is an error and not a
// crash. Echo takes one argument and gets none here, so the reply also shows that the missing
// service is noticed before the argument count.
TEST(Bind, NullServiceListsMethodsAndFailsCalls) {
  auto binding = Bind(std::shared_ptr<TestService>());
  ASSERT_EQ(binding.methods.size(), 7u);
  auto got = binding.methods[0].invoke(Context::Background(), json::Value::array());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "test.TestService.Echo: service not initialized");
}

TEST(Registry, RefusesAServiceBoundTwice) {
  Registry registry;
  auto service = std::make_shared<TestService>();
  ASSERT_TRUE(registry.Add(Bind(service)));
  // The second binding has the same names and therefore the same IDs. It is refused with an error
  // naming the method that holds the ID, and the registry keeps its 7 methods.
  auto again = registry.Add(Bind(service));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("already used by zentora/services/test.TestService.Echo"), std::string::npos);
  EXPECT_EQ(registry.methods().size(), 7u);
  EXPECT_NE(registry.Find(TestMethodID("Add")), nullptr);
  EXPECT_EQ(registry.Find(12345), nullptr);
}

// A runtime over a real pool and the test service.
class RuntimeTest : public ::testing::Test {
 protected:
  // runtime_ is already built when the methods are added, so it has to look at registry_ itself
  // and not at a copy taken in its constructor.
  void SetUp() override { ASSERT_TRUE(registry_.Add(Bind(service_))); }

  // Turns the callback into a blocking call. The callback refers to the local promise, which is
  // sound because get() does not return before the reply is set. Exactly one reply is expected: a
  // second one would throw from set_value.
  HttpReply CallSync(const std::string& body) {
    std::promise<HttpReply> p;
    auto f = p.get_future();
    runtime_.Call(body, [&p](HttpReply r) { p.set_value(std::move(r)); });
    return f.get();
  }

  std::shared_ptr<TestService> service_ = std::make_shared<TestService>();
  Registry registry_;
  // The limit leaves room for the 40 waiting calls of ManyLongCallsRunAtOnce plus its quick one.
  // With 40 threads or fewer the quick call would be stuck behind them.
  WorkerPool pool_{64};
  // Filled by the panic handler below, guarded by panic_mu_ because bound methods run on the
  // pool's threads.
  std::vector<PanicDetails> panics_;
  std::mutex panic_mu_;
  Runtime runtime_{registry_, pool_, Context::Background(), [this](const PanicDetails& d) {
                     std::lock_guard lock(panic_mu_);
                     panics_.push_back(d);
                   }};
};

// Pastes its parts into the text without escaping: id must need no JSON escapes and args must be a
// JSON array. CallBody("c1", 7, "[1]") gives {"callId":"c1","methodId":7,"args":[1]}.
std::string CallBody(const std::string& id, uint32_t method, const std::string& args) {
  return R"({"callId":")" + id + R"(","methodId":)" + std::to_string(method) + R"(,"args":)" + args + "}";
}

TEST_F(RuntimeTest, ResultAndCodedErrorReplies) {
  auto ok = CallBody("c1", TestMethodID("Add"), "[40,2]");
  auto reply = CallSync(ok);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"result":42})");

  reply = CallSync(CallBody("c2", TestMethodID("Refuse"), R"(["当前实例状态不支持此操作，请刷新后重试 <&>"])"));
  // A method that fails still answers with status 200; the failure is in the body. Status 400 is
  // for requests that are not a valid call.
  EXPECT_EQ(reply.status, 200);
  auto parsed = json::Parse(reply.body);
  ASSERT_TRUE(parsed);
  // The error member carries the coded error's text byte for byte.
  EXPECT_EQ((*parsed)["error"].get<std::string>(),
            R"({"code":1001,"message":"当前实例状态不支持此操作，请刷新后重试 \u003c\u0026\u003e"})");
  // Beside it, the code and message, so the page reads them without parsing.
  EXPECT_EQ((*parsed)["code"].get<int64_t>(), 1001);
  // The message member decodes to the plain <&>, while the error member above keeps the escapes,
  // since it holds JSON text inside a JSON string.
  EXPECT_EQ((*parsed)["message"].get<std::string>(), "当前实例状态不支持此操作，请刷新后重试 <&>");
}

// The body of a failed call for each shape of failure: the text unchanged,
// and the coded error's members only when the chain holds one.
TEST(FailureReply, TextAlwaysCodeAndMessageWhenCoded) {
  // body is compared as exact text, so the order error, code, message counts too.
  struct ReplyCase {
    const char* name;
    Error error;
    std::string body;
  };
  // Each Wrap puts its prefix in front, so wrapping with "mkdir" and then "upload" reads "upload:
  // mkdir: ...", while code and message still come from the innermost error. The last case holds
  // text identical to a coded error but gets no code, so the choice depends on the error itself
  // and not on parsing its text.
  const ReplyCase cases[] = {
      {"plain text", Error::Text("invalid theme"), R"({"error":"invalid theme"})"},
      {"cancelled", Error::Cancelled(), R"({"error":"context canceled"})"},
      {"coded", Error::Coded(1002, "未登录，请重新登录"),
       R"({"error":"{\"code\":1002,\"message\":\"未登录，请重新登录\"}","code":1002,"message":"未登录，请重新登录"})"},
      {"coded under prefixes", Error::Coded(200054, "文件已存在").Wrap("mkdir").Wrap("upload"),
       R"({"error":"upload: mkdir: {\"code\":200054,\"message\":\"文件已存在\"}","code":200054,"message":"文件已存在"})"},
      {"an empty coded message", Error::Coded(1, ""),
       R"({"error":"{\"code\":1,\"message\":\"\"}","code":1,"message":""})"},
      {"a text that only looks coded", Error::Text(R"({"code":1,"message":"m"})"),
       R"({"error":"{\"code\":1,\"message\":\"m\"}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureReply(c.error), c.body);
    auto parsed = json::Parse(FailureReply(c.error));
    ASSERT_TRUE(parsed);
    // Decoding the reply must give back the error's text unchanged, quotes and backslashes
    // included.
    EXPECT_EQ((*parsed)["error"].get<std::string>(), c.error.Text());
  }
}

// body is the whole request as the page would send it; status and error are what the reply must
// hold.
struct BadCallCase {
  const char* name;
  std::string body;
  int status;
  std::string error;
};

std::ostream& operator<<(std::ostream& os, const BadCallCase& c) { return os << c.name; }

// RuntimeTest already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class BadCallTable : public RuntimeTest, public ::testing::WithParamInterface<BadCallCase> {};

TEST_P(BadCallTable, Refused) {
  const auto& c = GetParam();
  auto reply = CallSync(c.body);
  EXPECT_EQ(reply.status, c.status);
  auto parsed = json::Parse(reply.body);
  ASSERT_TRUE(parsed) << reply.body;
  EXPECT_EQ((*parsed)["error"].get<std::string>(), c.error);
}

// The ID 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold. The deeply nested
// arguments are refused by the limit of 512 levels with an ordinary error reply. The last case is
// a well-formed call whose ID belongs to a service not registered here, hence status 200 with an
// error in the body.
INSTANTIATE_TEST_SUITE_P(
    Runtime, BadCallTable,
    ::testing::Values(BadCallCase{"not_json", "{", 400, "invalid call: invalid character in JSON input"},
                      BadCallCase{"args_nested_131000_deep",
                                  R"({"callId":"a","methodId":2324543658,"args":[)" + std::string(131000, '[') +
                                      std::string(131000, ']') + "]}",
                                  400, "invalid call: JSON nested deeper than 512 levels"},
                      BadCallCase{"array_body", "[]", 400, "invalid call: the body must be a JSON object"},
                      BadCallCase{"missing_method", R"({"callId":"a","args":[]})", 400,
                                  "invalid call: methodId must be an unsigned 32-bit integer"},
                      BadCallCase{"negative_method", R"({"callId":"a","methodId":-1})", 400,
                                  "invalid call: methodId must be an unsigned 32-bit integer"},
                      BadCallCase{"method_too_large", R"({"callId":"a","methodId":4294967296})", 400,
                                  "invalid call: methodId must be an unsigned 32-bit integer"},
                      BadCallCase{"method_as_text", R"({"callId":"a","methodId":"1"})", 400,
                                  "invalid call: methodId must be an unsigned 32-bit integer"},
                      BadCallCase{"call_id_not_text", R"({"callId":5,"methodId":1})", 400,
                                  "invalid call: callId must be a string"},
                      BadCallCase{"args_not_array", R"({"callId":"a","methodId":2324543658,"args":{}})", 400,
                                  "invalid call: args must be an array"},
                      BadCallCase{"unknown_method", R"({"callId":"a","methodId":2324543658,"args":[]})", 200,
                                  "unknown bound method ID 2324543658"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, CancelEndsTheCallsContext) {
  std::promise<HttpReply> p;
  auto f = p.get_future();
  runtime_.Call(CallBody("long", TestMethodID("Wait"), "[600000]"), [&p](HttpReply r) { p.set_value(std::move(r)); });
  // Waits until the call is inside the method. Cancelling sooner could take the path for a cancel
  // that comes before its call, which the next test covers.
  ASSERT_TRUE(service_->AwaitWaiting(1));
  auto cancel = runtime_.Cancel(R"({"callId":"long"})");
  EXPECT_EQ(cancel.status, 200);
  // The method was asked to wait 600000 ms, that is ten minutes, so a reply within ten seconds can
  // only come from the cancel.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get().body, R"({"error":"context canceled"})");
  // The call is already off the runtime's list when its reply is delivered, so this needs no
  // further waiting.
  EXPECT_EQ(runtime_.in_flight(), 0u);
}

// The two requests travel separately and may arrive in the wrong order. The runtime remembers the
// ID, and the call that comes later is cancelled instead of waiting its ten minutes.
TEST_F(RuntimeTest, CancelArrivingBeforeItsCallStillCancels) {
  EXPECT_EQ(runtime_.Cancel(R"({"callId":"early"})").status, 200);
  auto reply = CallSync(CallBody("early", TestMethodID("Wait"), "[600000]"));
  EXPECT_EQ(reply.body, R"({"error":"context canceled"})");
  // The remembered cancel is used up: the same ID runs normally next time.
  reply = CallSync(CallBody("early", TestMethodID("Wait"), "[1]"));
  EXPECT_EQ(reply.body, R"({"result":"waited"})");
}

TEST_F(RuntimeTest, CancelRequestsAreChecked) {
  EXPECT_EQ(runtime_.Cancel("nope").status, 400);
  EXPECT_EQ(runtime_.Cancel(R"({"callId":""})").status, 400);
  // An ID that is not known is no error: its call may have ended already or may still be on its
  // way.
  EXPECT_EQ(runtime_.Cancel(R"({"callId":"unknown"})").status, 200);
}

TEST_F(RuntimeTest, ManyLongCallsRunAtOnce) {
  constexpr int kCalls = 40;
  std::vector<std::future<HttpReply>> replies;
  std::vector<std::shared_ptr<std::promise<HttpReply>>> promises;
  for (int i = 0; i < kCalls; ++i) {
    // The promise is shared with the callback because this loop's copy is gone long before the
    // reply comes.
    auto p = std::make_shared<std::promise<HttpReply>>();
    replies.push_back(p->get_future());
    runtime_.Call(CallBody("w" + std::to_string(i), TestMethodID("Wait"), "[600000]"),
                  [p](HttpReply r) { p->set_value(std::move(r)); });
  }
  // Every call is inside the method at the same time, and a short call still
  // gets through while they wait.
  ASSERT_TRUE(service_->AwaitWaiting(kCalls));
  EXPECT_EQ(CallSync(CallBody("quick", TestMethodID("Add"), "[1,1]")).body, R"({"result":2})");
  // The raw strings are joined around the number, so i = 3 gives {"callId":"w3"}.
  for (int i = 0; i < kCalls; ++i) runtime_.Cancel(R"({"callId":"w)" + std::to_string(i) + R"("})");
  for (auto& r : replies) EXPECT_EQ(r.get().body, R"({"error":"context canceled"})");
}

TEST_F(RuntimeTest, AThrowingMethodIsReportedAndFailsTheCall) {
  auto reply = CallSync(CallBody("b", TestMethodID("Boom"), "[]"));
  // The page's text has the prefix "panic: ", which the recorded details below lack; both include
  // the exception's type.
  EXPECT_EQ(reply.body, R"({"error":"panic: std::runtime_error: boom"})");
  // Held to the end of the test, across the last call too. That call must not panic: its handler
  // would wait for this lock while the test waits for the reply.
  std::lock_guard lock(panic_mu_);
  ASSERT_EQ(panics_.size(), 1u);
  EXPECT_EQ(panics_[0].error, "std::runtime_error: boom");
  EXPECT_FALSE(panics_[0].full_stack_trace.empty());
  EXPECT_NE(panics_[0].time, std::chrono::system_clock::time_point{});
  // The runtime goes on.
  EXPECT_EQ(CallSync(CallBody("c", TestMethodID("Add"), "[1,2]")).body, R"({"result":3})");
}

// Uses a runtime of its own on a child context, because the fixture's runs on the background
// context, which this test cannot cancel. No single call is cancelled here; the cancel has to
// reach the call from the context above it.
TEST_F(RuntimeTest, ApplicationShutdownCancelsRunningCalls) {
  auto app_ctx = Context::Background().Child();
  Runtime runtime(registry_, pool_, app_ctx, nullptr);
  std::promise<HttpReply> p;
  auto f = p.get_future();
  runtime.Call(CallBody("x", TestMethodID("Wait"), "[600000]"), [&p](HttpReply r) { p.set_value(std::move(r)); });
  ASSERT_TRUE(service_->AwaitWaiting(1));
  app_ctx.Cancel();
  EXPECT_EQ(f.get().body, R"({"error":"context canceled"})");
}

TEST_F(RuntimeTest, FirstCallHookRunsOnce) {
  std::atomic<int> hooks{0};
  runtime_.SetFirstCallHook([&] { ++hooks; });
  CallSync(CallBody("1", TestMethodID("Touch"), "[]"));
  CallSync(CallBody("2", TestMethodID("Touch"), "[]"));
  // Two calls reached the method, as the next line shows, yet the hook ran for the first alone.
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_EQ(service_->touched.load(), 2);
}

// Records what the hub delivers.
class RecordingSink final : public EventSink {
 public:
  // Lets a test play a sink that has no listener by clearing open.
  bool CanDeliver() override { return open; }
  // Stores name and payload in one string, so comparing the list checks the order as well.
  void Deliver(const std::string& name, const std::string& payload) override { got.push_back(name + " " + payload); }
  bool open = true;
  std::vector<std::string> got;
};

// Both conditions matter: a sink is set from the start, but nothing reaches it until
// SetReady(true). The held events then go out first, before the one emitted afterwards.
TEST(EventHub, HoldsEventsUntilThePageIsReadyThenKeepsOrder) {
  EventHub hub;
  RecordingSink sink;
  hub.SetSink(&sink);
  hub.Emit("app:deep-link", R"("quorrel-desktop://files")");
  hub.Emit("transfer:update", R"({"kind":"download"})");
  EXPECT_TRUE(sink.got.empty());
  hub.SetReady(true);
  hub.Emit("auth:expired", R"({"code":1})");
  EXPECT_EQ(sink.got,
            (std::vector<std::string>{R"(app:deep-link "quorrel-desktop://files")",
                                      R"(transfer:update {"kind":"download"})", R"(auth:expired {"code":1})"}));
  // A page that reloads holds events again.
  hub.SetReady(false);
  hub.Emit("files:dropped", "{}");
  EXPECT_EQ(sink.got.size(), 3u);
  hub.SetReady(true);
  EXPECT_EQ(sink.got.size(), 4u);
}

TEST(EventHub, WaitsForASinkThatCanDeliver) {
  EventHub hub;
  RecordingSink sink;
  sink.open = false;  // browser mode with no event stream open yet
  hub.SetSink(&sink);
  hub.SetReady(true);
  hub.Emit("a", "1");
  // Ready alone is not enough: the sink refuses, so the event is held and not lost.
  EXPECT_TRUE(sink.got.empty());
  // As in browser mode: a page that opens its stream says ready again.
  sink.open = true;
  hub.SetReady(true);
  EXPECT_EQ(sink.got, std::vector<std::string>{"a 1"});
}

// With room for 3, emitting 0 to 4 drops the oldest two and leaves 2, 3 and 4. This works before a
// sink is set.
TEST(EventHub, BoundedWhileNoPageListens) {
  EventHub hub(3);
  for (int i = 0; i < 5; ++i) hub.Emit("e", std::to_string(i));
  EXPECT_EQ(hub.pending(), 3u);
  RecordingSink sink;
  hub.SetSink(&sink);
  hub.SetReady(true);
  EXPECT_EQ(sink.got, (std::vector<std::string>{"e 2", "e 3", "e 4"}));
}

TEST(WorkerPool, GrowsOnDemandUpToItsLimitAndDrainsOnShutdown) {
  WorkerPool pool(2);
  std::promise<void> gate;
  // Shared, because several tasks wait on the same gate; each takes its own copy.
  auto opened = gate.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&, opened] {
      opened.wait();
      ++done;
    }));
  }
  // Two tasks hold the two threads at the gate and the other three are queued, so the limit holds
  // while Submit still accepts work.
  EXPECT_EQ(pool.threads(), 2u);
  // Must come before Shutdown, which lets queued tasks finish: with the gate closed the tasks
  // would never end.
  gate.set_value();
  pool.Shutdown();
  EXPECT_EQ(done.load(), 5);
  // After Shutdown, Submit answers false instead of keeping a task that nothing would run.
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(WorkerPool, IdleThreadsLeave) {
  WorkerPool pool(4, std::chrono::milliseconds(20));
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) pool.Submit([&] { ++done; });
  // Checks every 10 ms for up to 200 rounds, about two seconds, against an idle limit of 20 ms; a
  // slow machine gets time and a fast one does not wait.
  for (int i = 0; i < 200 && pool.threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(done.load(), 3);
  pool.Submit([&] { ++done; });  // reaps the old threads, starts a new one
  pool.Shutdown();
  EXPECT_EQ(done.load(), 4);
}

// With a short idle limit the only thread keeps leaving; a task submitted
// while it leaves must still get a thread.
TEST(WorkerPool, TaskSubmittedWhileTheLastThreadLeavesStillRuns) {
  WorkerPool pool(1, std::chrono::milliseconds(1));
  // The race depends on timing, so it is tried 300 times, and the yield in every third round
  // varies the moment of the next Submit.
  for (int i = 0; i < 300; ++i) {
    std::promise<void> ran;
    auto done = ran.get_future();
    // The task refers to this round's local promise, so the round must not go on before the task
    // has run; the wait below sees to that.
    ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(); }));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "task " << i;
    if (i % 3 == 0) std::this_thread::yield();
  }
  pool.Shutdown();
  EXPECT_EQ(pool.threads(), 0u);
}

// want without a value means that the lookup must find nothing, which differs from finding an
// empty file.
struct AssetCase {
  const char* name;
  const char* path;
  std::optional<std::string> want;  // the served file's content
};

std::ostream& operator<<(std::ostream& os, const AssetCase& c) { return os << c.name; }

class AssetTable : public ::testing::TestWithParam<AssetCase> {};

// Builds the same four files for each case. One name contains a blank, to test unescaping, and one
// folder has an index of its own.
TEST_P(AssetTable, Lookup) {
  AssetTree tree;
  tree.Add("index.html", "INDEX");
  tree.Add("assets/app-1.js", "JS");
  tree.Add("assets/a b.css", "CSS");
  tree.Add("docs/index.html", "DOCS");
  const auto& c = GetParam();
  auto got = tree.Lookup(c.path);
  if (!c.want) {
    EXPECT_FALSE(got) << std::string(got->data);
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->data), *c.want);
  }
}

// An unknown path without an extension is taken for a page route and gets the root index, while a
// missing .js file is not found, so a script request is not answered with HTML. "%2F" is refused
// although the unescaped path names a real file, and so is ".." although index.html exists.
// Repeated slashes count as one.
INSTANTIATE_TEST_SUITE_P(Assets, AssetTable,
                         ::testing::Values(AssetCase{"root", "/", "INDEX"}, AssetCase{"file", "/assets/app-1.js", "JS"},
                                           AssetCase{"query_ignored", "/assets/app-1.js?v=3", "JS"},
                                           AssetCase{"escaped_name", "/assets/a%20b.css", "CSS"},
                                           AssetCase{"folder_index", "/docs/", "DOCS"},
                                           AssetCase{"page_route_gets_index", "/instances/12/terminal", "INDEX"},
                                           AssetCase{"missing_file_with_extension", "/assets/missing.js", std::nullopt},
                                           AssetCase{"climbing_out", "/../index.html", std::nullopt},
                                           AssetCase{"escaped_slash", "/assets%2Fapp-1.js", std::nullopt},
                                           AssetCase{"bad_escape", "/assets/%zz.js", std::nullopt},
                                           AssetCase{"double_slash", "//assets//app-1.js", "JS"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The extension is matched without regard to case, as a.JS shows, and a name without one falls
// back to plain bytes.
TEST(Assets, ContentTypes) {
  EXPECT_EQ(AssetTree::ContentType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(AssetTree::ContentType("a.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(AssetTree::ContentType("font.woff2"), "font/woff2");
  EXPECT_EQ(AssetTree::ContentType("logo.svg"), "image/svg+xml");
  EXPECT_EQ(AssetTree::ContentType("blob"), "application/octet-stream");
}

}  // namespace
}  // namespace zentora::shell
