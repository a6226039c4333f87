// The real executable as separate processes: the mode choice, the fatal
// start-up paths, the method table, and a second launch handing its deep link
// to the first (the first runs in browser mode, so no display is needed).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/json.h"
#include "binding/bind.h"
#include "fakes/account_routes.h"
#include "fakes/instance_routes.h"
#include "shell/first_instance.h"
#include "shell/process.h"
#include "testlib/event_stream.h"
#include "testlib/temp_dir.h"

namespace zentora::testing {
namespace {

namespace fs = std::filesystem;

// Matches one time-stamped line including its newline. The tests use regex_match, which must cover
// the whole text, so a second line on standard error fails them too.
const std::regex kStdLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n)");

TEST(Executable, ListsEveryBoundMethodAndEvent) {
  Home home;
  auto r = RunProcess({QUORREL_BINARY, "--list-methods"}, home.env());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  auto table = json::Parse(r.out);
  ASSERT_TRUE(table) << r.out;
  std::map<std::string, uint32_t> ids;
  // The map is read with operator[] below, so a method missing from the list yields ID 0 and a
  // plain mismatch.
  for (const auto& m : (*table)["methods"]) ids[m["name"].get<std::string>()] = m["id"].get<uint32_t>();
  EXPECT_EQ(ids["zentora/services/app.Service.AllowQuitWithTransfers"], 2080605418u);
  EXPECT_TRUE(ids.contains("zentora/services/app.Service.DismissQuitConfirmation"));
  // The services in their fixed order (those still being built are absent).
  std::vector<std::string> services;
  // Adds a name only when it differs from the one before, so a run of methods of one service
  // counts once. A service whose methods are not listed together would show up twice and fail the
  // comparison, which also fixes the order.
  for (const auto& m : (*table)["methods"]) {
    auto service = m["service"].get<std::string>();
    if (services.empty() || services.back() != service) services.push_back(service);
  }
  EXPECT_EQ(services,
            (std::vector<std::string>{"auth.AuthService", "app.Service", "logging.LogService", "setting.SettingService",
                                      "domain.DomainService", "fs.FsService", "volume.PlanService",
                                      "wallet.WalletService", "instance.InstanceService", "transfer.TransferService",
                                      "update.Service", "feedback.Service", "mcp.Service"}));
  std::vector<std::string> events;
  // The order of the events is part of the comparison, so a new event has to be added here at the
  // same place as in the program's table.
  for (const auto& e : (*table)["events"]) events.push_back(e["name"].get<std::string>());
  EXPECT_EQ(events, (std::vector<std::string>{"transfer:update", "update:progress", "files:dropped", "auth:expired",
                                              "app:quit-confirm-required", "app:deep-link"}));
}

TEST(Executable, StdioBridgeModeFailsWithItsPrefix) {
  Home home;
  auto r = RunProcess({QUORREL_BINARY, "--mcp-stdio"}, home.env());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("[zentora-mcp] ")) << r.err;
  // The search for the endpoint file names its failure, then gives up.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
  EXPECT_FALSE(fs::exists(home.path() / "config" / "zentora" / "data.db")) << "the bridge mode must start nothing else";
  EXPECT_FALSE(fs::exists(home.path() / "config" / "zentora" / "logs")) << "the bridge mode must start nothing else";
}

// Anything but the exact second argument starts the desktop application,
// which here cannot open a display: the UI loop's failure is fatal.
TEST(Executable, OtherSpellingsStartTheDesktopApplication) {
  // Either the flag is right but stands third, or it stands second in the wrong letter case. Both
  // lists have a second element, so args[1] can name the case in the messages.
  for (std::vector<std::string> args : {std::vector<std::string>{QUORREL_BINARY, "x", "--mcp-stdio"},
                                        std::vector<std::string>{QUORREL_BINARY, "--MCP-STDIO"}}) {
    Home home;
    auto r = RunProcess(args, home.env());
    ASSERT_TRUE(r.exited) << args[1];
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_TRUE(std::regex_match(r.err, kStdLogLine)) << r.err;
    EXPECT_NE(r.err.find("cannot open display"), std::string::npos) << r.err;
    // The database exists although the launch failed: start-up opens it before the display is
    // needed, in contrast to the bridge mode above.
    EXPECT_TRUE(fs::exists(home.path() / "config" / "zentora" / "data.db"));
  }
}

TEST(Executable, UncreatableConfigurationFolderIsFatal) {
  Home home;
  std::ofstream(home.path() / "not-a-folder") << "x";
  auto env = home.env();
  // The configuration root is a regular file, so creating a folder beneath it fails with the
  // system's "Not a directory" whatever rights the test runs with.
  env["XDG_CONFIG_HOME"] = (home.path() / "not-a-folder").string();
  auto r = RunProcess({QUORREL_BINARY}, env);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, kStdLogLine)) << r.err;
  EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(fs::exists(home.path() / "run" / "com.quorrel.desktop.lock")) << "no window, no application object";
}

TEST(Executable, UnopenableDatabaseIsFatal) {
  Home home;
  fs::create_directories(home.path() / "config" / "zentora" / "data.db");  // a folder where the file belongs
  auto r = RunProcess({QUORREL_BINARY}, home.env());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, kStdLogLine)) << r.err;
}

TEST(Executable, SecondLaunchHandsItsDeepLinkToTheFirstAndExitsZero) {
  Home home;
  FirstInstance first(home, {});
  ASSERT_TRUE(first.Connect());

  auto env = home.env();
  env["ZENTORA_BROWSER_MODE"] = "1";  // would serve a second page if it did not hand over
  // The link has blanks around it and an upper-case scheme. The event expected below has lost the
  // blanks but kept the letters as typed, so the scheme is matched without regard to case and the
  // link is not rewritten.
  auto second = RunProcess({QUORREL_BINARY, "  QUORREL-DESKTOP://instances/12/terminal?x=1  "}, env);
  ASSERT_TRUE(second.exited);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out.find("zentora-browser-url"), std::string::npos) << second.out;
  EXPECT_TRUE(second.err.empty()) << second.err;

  ASSERT_TRUE(first.WaitFor("app:deep-link")) << first.stream();
  // The whole frame is compared: the event line, the data line holding a JSON string, and the
  // empty line that ends a server-sent event.
  EXPECT_NE(first.stream().find("event: app:deep-link\ndata: \"QUORREL-DESKTOP://instances/12/terminal?x=1\"\n\n"),
            std::string::npos)
      << first.stream();

  // A second launch without a link only shows the first instance.
  auto plain = RunProcess({QUORREL_BINARY, "https://quorrel.com"}, env);
  // The argument of this launch is a web address, not a deep link. It must still exit with 0, and
  // the count at the end shows that it produced no event.
  ASSERT_TRUE(plain.exited);
  EXPECT_EQ(plain.status, 0);

  auto end = first.Quit();
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  // Counts the places where the needle starts, moving on one character after each hit, and gives 0
  // when there is none.
  auto count = [](const std::string& s, const std::string& needle) {
    size_t n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
  };
  // Read after the first instance has ended, so a late second event would be counted as well.
  EXPECT_EQ(count(first.stream(), "event: app:deep-link"), 1u);
}

TEST(Executable, FirstLaunchDeepLinkWaitsForThePage) {
  Home home;
  FirstInstance first(home, {"quorrel-desktop://transport?tab=upload"});
  ASSERT_TRUE(first.Connect());  // the link was emitted before any page listened
  ASSERT_TRUE(first.WaitFor("app:deep-link")) << first.stream();
  EXPECT_NE(first.stream().find("data: \"quorrel-desktop://transport?tab=upload\""), std::string::npos);
  auto end = first.Quit();
  EXPECT_EQ(end.status, 0);
}

// The HTTP client's auth-expired handler, as start-up installs it: an expired
// login met by any service's call logs the user out and tells the page.
struct ExpiredCall {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique in the list.
  std::string name;
  // The first three pick the bound method; args is the JSON array of its arguments as text, sent
  // as it stands.
  std::string pkg, type, method, args;
};

// Lets GoogleTest print the case by name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ExpiredCall& c) { return os << c.name; }

class ExpiredLogin : public ::testing::TestWithParam<ExpiredCall> {};

// Logs in against the fake server, makes the login stale there, then makes one call from the
// table. The call must fail, the page must get one auth:expired event, and the session must be
// gone.
TEST_P(ExpiredLogin, LogsOutAndTellsThePage) {
  const auto& c = GetParam();
  fakes::FakeMainAPI api;
  fakes::AccountState accounts;
  fakes::InstanceState instances;
  auto monitor = std::make_shared<fakes::FakeService>("/mapi");
  auto content = std::make_shared<fakes::FakeService>("/capi");
  fakes::SeedDemoAccount(accounts);
  fakes::SeedDemoInstances(accounts, instances);
  fakes::InstallAccountRoutes(api, accounts);
  fakes::InstallInstanceRoutes(api, *monitor, *content, accounts, instances);
  api.Mount(monitor);  // the monitor API on the main API's host, as the client derives it
  api.Mount(content);
  ASSERT_TRUE(api.Start());
  Home home;
  // The base URL sends the client to the fake server, which therefore has to be started before the
  // executable is.
  FirstInstance first(home, {}, Env{{"QUORREL_BASE_URL", api.BaseURL()}, {"ZENTORA_SENTRY_ENABLED", "0"}});
  ASSERT_TRUE(first.Connect());

  const std::string login = json::Dump(json::Value::array({fakes::kDemoEmail, fakes::kDemoPassword}));
  EXPECT_EQ(first.Call("auth", "AuthService", "Login", login), R"({"result":true})");
  // Proves that there was a session, so the false expected at the end is a change and not the
  // starting state.
  EXPECT_EQ(first.Call("auth", "AuthService", "HasSession", "[]"), R"({"result":true})");

  {
    // The fake server answers on its own threads and reads the same accounts, hence the lock. It
    // is released before the next call, whose handling may need it.
    std::lock_guard lock(accounts.mu);
    // The client still sends the token it got at login, which now matches no user, so the server
    // treats the login as expired.
    for (auto& user : accounts.users) user.token = "expired-on-the-server";
  }
  auto failed = first.Call(c.pkg, c.type, c.method, c.args);
  // The failed call carries the number 200176, while the event for the page carries 176 with its
  // message; both forms are checked.
  EXPECT_NE(failed.find("200176"), std::string::npos) << failed;
  ASSERT_TRUE(first.WaitFor("auth:expired")) << first.stream();
  EXPECT_NE(first.stream().find("event: auth:expired\ndata: {\"code\":176,\"message\":\"登录已过期，请重新登录\"}\n\n"),
            std::string::npos)
      << first.stream();
  // HasSession is asked only after the event has arrived.
  EXPECT_EQ(first.Call("auth", "AuthService", "HasSession", "[]"), R"({"result":false})");

  // The client process ends before the server it talks to is stopped.
  auto end = first.Quit();
  EXPECT_EQ(end.status, 0);
  api.Stop();
}

// The same test runs for methods of the wallet, volume, auth and instance services, since the
// handler has to work whichever service meets the expired login. A new service that calls the
// server can be covered by adding a line here.
INSTANTIATE_TEST_SUITE_P(
    Executable, ExpiredLogin,
    ::testing::Values(ExpiredCall{"wallet_account", "wallet", "WalletService", "GetAccount", "[]"},
                      ExpiredCall{"plan_orders", "volume", "PlanService", "ListOrders", "[0]"},
                      ExpiredCall{"team_subdrives", "auth", "AuthService", "ListTeamSubvolumes", "[501]"},
                      ExpiredCall{"instance_list", "instance", "InstanceService", "ListInstances",
                                  R"([{"page":1,"perPage":20,"keywords":"","statuses":""}])"},
                      ExpiredCall{"instance_operation", "instance", "InstanceService", "ExecuteOperation",
                                  R"([9006,{"action":"clone"}])"},
                      ExpiredCall{"instance_monitor", "instance", "InstanceService", "GetMonitor", R"(["ins-demo01"])"},
                      ExpiredCall{"instance_rental_pools", "instance", "InstanceService", "ListRentalPools", "[0,[]]"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zentora::testing
