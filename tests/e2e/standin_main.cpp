// The stand-in service for the Playwright suites and the demo: the main API
// on 127.0.0.1 seeded with the demo account and its instances, with the
// monitor ("/mapi") and content ("/capi") APIs on the same host, as the
// service offers them, a region file server that holds the demo account's
// files (personal space in region 0, team 501), so browsing, downloads
// and uploads can be tried, a second region's file server (region 2) with
// files of its own, so imports from another cloud space can be tried, and
// an error-report receiver for feedback. The first file server also offers
// a few public download links ("/public/..."), for imports from an HTTP
// link. It prints "standin-errors-dsn: <address>",
// "standin-import-link: <url>" (one such link) and then
// "standin-base-url: <url>" once it serves, then takes one command per line
// on standard input and answers each with one line:
//   expire   every issued login token stops working (the service answers 176)
//   expire-once <main|monitor|content> <METHOD> <path>
//            the next request of that method and path answers 176 (the
//            path as the API sees it, e.g. "/mon/node" of the monitor API)
//   ping     answers "ok"
//   errors-dsn  the address of the error-report stand-in (feedback goes there)
//   feedback    the feedback events received so far, as one JSON line:
//               [{"description","screenshots":[attachment names]}]
//   recharge-paid-after N
//            a recharge order turns paid at its N-th read (0: never; 3 at
//            start); "ok"
//   balance CENTS
//            every account's balance becomes CENTS; "ok"
//   pool-price POOL MILLICENT
//            the rental pool's hourly price changes (list and discount); "ok"
//   last-body METHOD PATH
//            the body of the latest request to PATH (under the API prefix),
//            on one line, or "none"
//   instance-sshd NODE
//            starts a real sshd on loopback (once) and points the demo
//            instance NODE's SSH connection at it, with the daemon's test
//            user and password; "ok <port> <host key type> <host key base64>
//            <the user's home folder>", or "unavailable <why>" where this
//            machine cannot run one
//   stall-download PATH BYTES
//            the next download of the file PATH (as the file server sees it,
//            e.g. "/models/a.bin") stops after BYTES body bytes; "ok"
//   release-downloads
//            stalled downloads end; "ok"
//   sshd-authorize PUBLIC-KEY-LINE
//            the sshd of instance-sshd also lets its user in with that key;
//            "ok", or "no sshd" before instance-sshd
//   file-sha256 SPACE PATH
//            the SHA-256 (hex) of the file PATH of SPACE ("personal",
//            "team-<n>", ...) on the first file server, or "none"
// It stops at the end of its input.
//
// With ZENTORA_DEMO=1 (scripts/run sets it) it serves the demo a newcomer
// tries by hand: with OpenSSH's sshd installed, a loopback sshd with a few
// demo files, which the demo's running instance (ins-demo01) reaches over
// SSH, so its files and terminal can be tried; it prints "standin-demo-sshd:
// <port>" and, for trying an import from an SSH server,
// "standin-demo-sshd-login: <the address, user, password and the folder of
// the demo files>". The demo's files carry dates of the past weeks, the
// rental prices are those of real machines, downloads run at a pace that
// leaves time to pause one, and the first download of
// "/datasets/captions-zh.jsonl" fails (its automatic retries included), so
// that 重试 can be tried; it prints
// "standin-demo-retry: <that path>". With ZENTORA_DEMO_CLIENT_VERSION set
// as well, it publishes an update manifest naming that version (the client
// finds itself up to date) and prints "standin-update-url: <url>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "base/encoding.h"
#include "fakes/account_routes.h"
#include "fakes/environment_routes.h"
#include "fakes/error_receiver.h"
#include "fakes/file_grant_routes.h"
#include "fakes/instance_routes.h"
#include "fakes/main_api.h"
#include "fakes/region_file_server.h"
#include "testlib/sshd.h"

using namespace zentora;

namespace {

// Text that reads like the file it stands for, repeated to a given size.
std::string Filler(std::string_view line, size_t size) {
  std::string out;
  while (out.size() < size) out.append(line);
  out.resize(size);
  return out;
}

void SeedDemoFiles(fakes::RegionFileServer& files) {
  files.PutFile("personal", "/README.md", "# 我的云盘\n\n演示账号的示例文件：数据集、模型检查点和实验记录。\n");
  files.PutFile("personal", "/datasets/iris.csv",
                "sepal_length,sepal_width,petal_length,petal_width,species\n" +
                    Filler("5.1,3.5,1.4,0.2,setosa\n6.4,3.2,4.5,1.5,versicolor\n6.3,3.3,6.0,2.5,virginica\n", 6000));
  files.PutFile("personal", "/datasets/captions-zh.jsonl",
                Filler("{\"image\":\"000123.jpg\",\"caption\":\"一只猫坐在窗台上\"}\n", 512 * 1024));
  files.PutFile("personal", "/models/resnet50-finetune/checkpoint-500.bin",
                Filler("\x13\x37weights", 24 * 1024 * 1024));
  files.PutFile("personal", "/models/resnet50-finetune/config.json",
                "{\"arch\":\"resnet50\",\"lr\":0.001,\"epochs\":30,\"batch_size\":128}\n");
  files.PutFile("personal", "/notebooks/train.ipynb", "{\"cells\":[],\"metadata\":{},\"nbformat\":4}\n");
  files.PutFile("team-" + std::to_string(fakes::kDemoTeamID), "/shared/experiment-log.md",
                "# 实验记录\n\n- 2024-05-01 基线 top-1 76.1%\n- 2024-05-08 调整学习率 top-1 77.4%\n");
  // The team's sub-drives "数据集" and "模型" live in its drive folder.
  files.PutFile("team-" + std::to_string(fakes::kDemoTeamID),
                "/.quorrel_teamdrive/datasets/coco-subset/annotations.json",
                Filler("{\"image_id\":139,\"category_id\":1,\"bbox\":[412.8,157.6,53.1,138.0]}\n", 96 * 1024));
  files.PutFile("team-" + std::to_string(fakes::kDemoTeamID), "/.quorrel_teamdrive/models/yolov8n-finetune/best.pt",
                Filler("\x42\x17torch", 2 * 1024 * 1024));
  // The course's files lie in its mount folder.
  files.PutFile("course-" + std::to_string(fakes::kDemoCourseID), "/course/701/lectures/01-introduction.md",
                "# 第一讲：深度学习概览\n\n课程安排、环境准备与第一个模型。\n");
  files.PutFile("course-" + std::to_string(fakes::kDemoCourseID), "/course/701/assignments/hw1-mnist.ipynb",
                "{\"cells\":[],\"metadata\":{},\"nbformat\":4}\n");
}

// Starts the loopback sshd once and makes `node_id`'s SSH port and
// credentials lead to it.
std::string PointInstanceAtSshd(fakes::AccountState& state, int64_t node_id,
                                std::unique_ptr<zentora::testing::Sshd>& sshd) {
  if (!sshd) {
    std::string why;
    sshd = zentora::testing::Sshd::Start({}, &why);
    if (!sshd) return "unavailable " + why.substr(0, why.find('\n'));
  }
  std::lock_guard lock(state.mu);
  fakes::AccountUser* user = state.UserByID(fakes::kDemoUserID);
  if (user == nullptr || !user->nodes.is_array()) return "no such node";
  for (auto& entry : user->nodes) {
    auto& node = entry["node"];
    if (!node.is_object() || node.value("id", int64_t{0}) != node_id) continue;
    for (auto& port : node["ports"]) {
      if (port.value("srcPort", 0) == 22) port["url"] = "127.0.0.1:" + std::to_string(sshd->port());
    }
    entry["sshAuths"] = json::Value::array({json::Value{
        {"BaseOn",
         {{"Cred", {{"user", zentora::testing::Sshd::kUser}, {"password", zentora::testing::Sshd::kPassword}}}}}}});
    return "ok " + std::to_string(sshd->port()) + " " + sshd->host_key_type() + " " + sshd->host_key_base64() + " " +
           sshd->home().string();
  }
  return "no such node";
}

// Region 2 holds files of its own, and the first server a few public
// download links: the sources of imports between spaces and from links.
void SeedImportSources(fakes::RegionFileServer& files, fakes::RegionFileServer& region2) {
  region2.PutFile("personal", "/华北二区说明.md", "# 华北二区\n\n这里的文件可以导入到其他区域的云盘。\n");
  region2.PutFile("personal", "/datasets/iris.csv",
                  "sepal_length,sepal_width,petal_length,petal_width,species\n5.1,3.5,1.4,0.2,setosa\n"
                  "7.0,3.2,4.7,1.4,versicolor\n6.3,3.3,6.0,2.5,virginica\n");
  region2.PutFile("personal", "/datasets/mnist-sample/train-labels.csv",
                  "index,label\n" + Filler("0,5\n1,0\n2,4\n3,1\n4,9\n", 48 * 1024));
  region2.PutFile("personal", "/datasets/mnist-sample/README.txt", "MNIST 样例：1000 张训练图片的标签。\n");
  region2.PutFile("personal", "/checkpoints/lora-adapter/adapter_model.bin",
                  Filler("\x7fLORAweights", 12 * 1024 * 1024));
  region2.PutFile("personal", "/checkpoints/lora-adapter/adapter_config.json",
                  "{\"r\":8,\"lora_alpha\":16,\"target_modules\":[\"q_proj\",\"v_proj\"]}\n");
  files.PutFile("public", "/imagenet/LOC_synset_mapping.txt",
                Filler("n01440764 tench, Tinca tinca\nn01443537 goldfish, Carassius auratus\n", 32 * 1024));
  files.PutFile("public", "/models/tokenizer.json", Filler("{\"vocab\":{\"<s>\":0,\"</s>\":1}}\n", 256 * 1024));
}

// Starts the demo sshd with a few files of a training run and points the
// demo instance's SSH endpoint and credentials at it; null (with the reason
// on standard error) when this machine cannot run one.
std::unique_ptr<zentora::testing::Sshd> StartDemoSshd(fakes::AccountState& state) {
  std::unique_ptr<zentora::testing::Sshd> sshd;
  const std::string pointed = PointInstanceAtSshd(state, fakes::kDemoNodeID, sshd);
  if (!pointed.starts_with("ok ")) {
    std::fprintf(stderr, "stand-in: no demo sshd: %s\n", pointed.c_str());
    return sshd;
  }
  const auto home = sshd->home();
  auto put = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((home / rel).parent_path());
    std::ofstream(home / rel, std::ios::binary) << text;
  };
  put("train.py", "import torch\n\nprint('epoch 1/30, loss 0.412')\n");
  put("data/iris.csv", "sepal_length,sepal_width,petal_length,petal_width,species\n5.1,3.5,1.4,0.2,setosa\n");
  put("outputs/run-0517/metrics.json", "{\"top1\":0.774,\"epochs\":30}\n");
  put("outputs/run-0517/checkpoints/epoch-30.pt", Filler("\x80\x02torch-state", 3 * 1024 * 1024));
  return sshd;
}

// Gives every file under `root` a time of the past six weeks, derived from
// its path (the same on every start), and every folder the time of its
// newest entry, as files a user gathered over weeks would show.
std::filesystem::file_time_type DateTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  using namespace std::chrono;
  const auto now = fs::file_time_type::clock::now();
  auto newest = fs::file_time_type::min();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    fs::file_time_type when;
    if (entry.is_directory(ec)) {
      when = DateTree(entry.path());
    } else {
      const size_t h =
          std::hash<std::string>{}(entry.path().filename().string() + entry.path().parent_path().filename().string());
      when = now - hours(24 * (1 + h % 42) + h / 42 % 24) - minutes(h / 1008 % 60);
    }
    if (when == fs::file_time_type::min()) continue;
    fs::last_write_time(entry.path(), when, ec);
    newest = std::max(newest, when);
  }
  return newest;
}

// Hourly prices of the seed (kept small for the suites' sums) scaled to what
// such machines cost by the hour.
void ScalePrices(json::Value& value, int64_t factor) {
  if (value.is_array()) {
    for (auto& item : value) ScalePrices(item, factor);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, item] : value.items()) {
    if ((key == "priceMillicent" || key == "discountPriceMillicent") && item.is_number_integer()) {
      item = item.get<int64_t>() * factor;
    } else {
      ScalePrices(item, factor);
    }
  }
}

// The demo's touches on the seed (see the top of this file).
void PrepareDemo(fakes::AccountState& state, fakes::InstanceState& instances, fakes::RegionFileServer& files,
                 fakes::RegionFileServer& region2) {
  for (auto* server : {&files, &region2}) DateTree(server->SpaceRoot("personal").parent_path());
  {
    std::lock_guard lock(state.mu);
    for (auto& [category, pools] : instances.pools) ScalePrices(pools, 100);
    for (auto& [id, machine] : instances.machines) ScalePrices(machine, 100);
    if (auto* user = state.UserByID(fakes::kDemoUserID); user != nullptr) ScalePrices(user->nodes, 100);
  }
  // 3 MiB a second: the 24 MiB checkpoint downloads in about eight seconds.
  files.SetDownloadPace(3 << 20);
  region2.SetDownloadPace(3 << 20);
  // Refused at the first attempt and at the client's three automatic retries.
  files.SetDownloadFault(
      {.path = "/datasets/captions-zh.jsonl", .times = 4, .json_body = R"({"code":500,"msg":"服务繁忙，请稍后重试"})"});
}

}  // namespace

int main() {
  fakes::FakeMainAPI api;
  fakes::RegionFileServer files;
  if (auto started = files.Start(); !started) {
    std::fprintf(stderr, "stand-in file server: %s\n", started.error().Text().c_str());
    return 1;
  }
  fakes::RegionFileServer region2;
  if (auto started = region2.Start(); !started) {
    std::fprintf(stderr, "stand-in file server: %s\n", started.error().Text().c_str());
    return 1;
  }
  fakes::AccountState state;
  fakes::InstanceState instances;
  auto monitor = std::make_shared<fakes::FakeService>("/mapi");
  auto content = std::make_shared<fakes::FakeService>("/capi");
  fakes::DemoOptions demo;
  demo.region_lines = {{0, files.URL()}, {2, region2.URL()}};
  fakes::SeedDemoAccount(state, demo);
  fakes::SeedDemoInstances(state, instances);
  // A demo recharge turns paid at its third read, so the pay dialog can be tried end to end.
  state.recharge_paid_after_polls = 3;
  std::unique_ptr<zentora::testing::Sshd> sshd;
  const char* demo_flag = std::getenv("ZENTORA_DEMO");
  const bool demo_mode = demo_flag != nullptr && std::string(demo_flag) == "1";
  if (demo_mode) sshd = StartDemoSshd(state);
  fakes::InstallAccountRoutes(api, state);
  fakes::InstallInstanceRoutes(api, *monitor, *content, state, instances);
  api.Mount(monitor);
  api.Mount(content);
  fakes::FileGrantRoutes grants(files);
  grants.Install(api, /*with_course_lookups=*/false);
  grants.SetTeam(fakes::kDemoTeamID, true);
  grants.SetCourse(fakes::kDemoCourseID, {.source = "/course/701"});
  grants.SetLoginCheck([&state](const std::string& token) {
    std::lock_guard lock(state.mu);
    for (const auto& user : state.users) {
      if (!user.token.empty() && user.token == token) return true;
    }
    return false;
  });
  grants.AlsoIssueAt(region2);
  SeedDemoFiles(files);
  SeedImportSources(files, region2);
  std::string update_url;
  if (demo_mode) {
    PrepareDemo(state, instances, files, region2);
    if (const char* version = std::getenv("ZENTORA_DEMO_CLIENT_VERSION"); version != nullptr && *version != 0) {
      json::Value manifest{{"version", version},
                           {"release_date", "2026-11-20"},
                           {"release_notes", "修复若干问题，提升传输稳定性"},
                           {"mandatory", false},
                           {"platforms", json::Value::object()}};
      files.PutFile("public", "/zentora/v3/update.json", manifest.dump());
      update_url = files.PublicURL("/zentora/v3/update.json");
    }
  }
  fakes::EnvironmentState environments;
  fakes::SeedDemoEnvironments(environments);
  environments.authorized = [&state](const std::string& token) {
    std::lock_guard lock(state.mu);
    return state.UserByToken(token) != nullptr;
  };
  fakes::InstallEnvironmentRoutes(api, environments);
  if (auto started = api.Start(); !started) {
    std::fprintf(stderr, "stand-in: %s\n", started.error().Text().c_str());
    return 1;
  }
  fakes::FakeErrorReceiver errors;
  if (auto started = errors.Start(); !started) {
    std::fprintf(stderr, "stand-in: %s\n", started.error().Text().c_str());
    return 1;
  }
  // Before the base URL, which the suites wait for: every line after it answers a command.
  if (sshd) {
    std::printf("standin-demo-sshd: %d\n", sshd->port());
    std::printf("standin-demo-sshd-login: host 127.0.0.1, port %d, user %s, password \"%s\", files under %s\n",
                sshd->port(), zentora::testing::Sshd::kUser, zentora::testing::Sshd::kPassword,
                sshd->home().string().c_str());
  }
  if (demo_mode) std::printf("standin-demo-retry: /datasets/captions-zh.jsonl\n");
  if (!update_url.empty()) std::printf("standin-update-url: %s\n", update_url.c_str());
  std::printf("standin-errors-dsn: %s\n", errors.DSN().c_str());
  std::printf("standin-import-link: %s\n", files.PublicURL("/imagenet/LOC_synset_mapping.txt").c_str());
  std::printf("standin-base-url: %s\n", api.BaseURL().c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::string reply = "unknown command";
    if (line == "ping") {
      reply = "ok";
    } else if (line == "errors-dsn") {
      reply = errors.DSN();
    } else if (line == "feedback") {
      json::Value out = json::Value::array();
      for (const auto& envelope : errors.Envelopes()) {
        const auto& event = envelope.event;
        if (!event.is_object() || event.value("/tags/feedback"_json_pointer, std::string()) != "true") continue;
        json::Value names = json::Value::array();
        for (const auto& item : envelope.Attachments()) names.push_back(item.header.value("filename", std::string()));
        out.push_back({{"description", event.value("/extra/description"_json_pointer, std::string())},
                       {"screenshots", std::move(names)}});
      }
      reply = out.dump();
    } else if (line.starts_with("expire-once ")) {
      std::istringstream words(line.substr(12));
      std::string which, method, path;
      words >> which >> method >> path;
      fakes::FakeService* target = which == "main"      ? static_cast<fakes::FakeService*>(&api)
                                   : which == "monitor" ? monitor.get()
                                   : which == "content" ? content.get()
                                                        : nullptr;
      if (target != nullptr && !method.empty() && !path.empty()) {
        target->SetFault({.method = method, .path = path, .times = 1, .code = 176, .msg = "登录已过期，请重新登录"});
        reply = "ok";
      }
    } else if (line.rfind("recharge-paid-after ", 0) == 0) {
      std::lock_guard lock(state.mu);
      state.recharge_paid_after_polls = std::stoi(line.substr(20));
      reply = "ok";
    } else if (line.rfind("last-body ", 0) == 0) {
      std::istringstream words(line.substr(10));
      std::string method, path;
      words >> method >> path;
      auto requests = api.Requests(method, path);
      reply = "none";
      if (!requests.empty()) {
        auto body = requests.back().JSON();
        reply = body ? body->dump() : "none";
      }
    } else if (line.rfind("stall-download ", 0) == 0) {
      std::istringstream words(line.substr(15));
      std::string path;
      int64_t bytes = -1;
      words >> path >> bytes;
      if (!path.empty() && bytes >= 0) {
        files.SetDownloadFault({.path = path, .times = 1, .stall_after = bytes});
        reply = "ok";
      }
    } else if (line.rfind("sshd-authorize ", 0) == 0) {
      reply = "no sshd";
      if (sshd) {
        sshd->Authorize(line.substr(15));
        reply = "ok";
      }
    } else if (line.rfind("file-sha256 ", 0) == 0) {
      const std::string rest = line.substr(12);
      const auto blank = rest.find(' ');
      auto bytes =
          blank == std::string::npos ? std::nullopt : files.ReadFile(rest.substr(0, blank), rest.substr(blank + 1));
      reply = bytes ? encoding::HexEncode(encoding::Sha256(*bytes)) : "none";
    } else if (line == "release-downloads") {
      files.Release();
      reply = "ok";
    } else if (line.rfind("balance ", 0) == 0) {
      std::lock_guard lock(state.mu);
      for (auto& user : state.users) user.balance_cent = std::stoll(line.substr(8));
      reply = "ok";
    } else if (line.rfind("pool-price ", 0) == 0) {
      std::istringstream words(line.substr(11));
      std::string pool_id;
      int64_t millicent = 0;
      words >> pool_id >> millicent;
      std::lock_guard lock(state.mu);
      reply = "no such pool";
      for (auto& [category, pools] : instances.pools) {
        for (auto& pool : pools) {
          if (pool.value("resource_pool_id", "") != pool_id) continue;
          auto& hardware = pool["machine"]["hardware"];
          hardware["priceMillicent"] = millicent;
          if (hardware.contains("discountPriceMillicent")) hardware["discountPriceMillicent"] = millicent;
          reply = "ok";
        }
      }
    } else if (line.rfind("instance-sshd ", 0) == 0) {
      reply = PointInstanceAtSshd(state, std::stoll(line.substr(14)), sshd);
    } else if (line == "expire") {
      std::lock_guard lock(state.mu);
      for (auto& user : state.users) user.token.clear();
      reply = "ok";
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  errors.Stop();
  api.Stop();
  files.Stop();
  region2.Stop();
  return 0;
}
