/*
 * Answers HTTP calls about snapshots and their migration tasks from JSON lists held in memory, so
 * a change made through one route shows in later reads. Each handler is wrapped by a login check,
 * reads its input, then holds the state's mutex while it looks at or edits the lists. Ids in the
 * snapshot list are text while task ids are numbers, and the handlers convert request ids to suit.
 * Seeding replaces the lists under the same mutex, so it may come before or after the routes are
 * installed.
 */
#include "fakes/environment_routes.h"

#include <algorithm>

#include "base/strings.h"
#include "base/url.h"

namespace zentora::fakes {
namespace {

// Derives the related ids from `id`: 101 gives nodeID "4101", flag id "1001" and path
// "/environments/101.tar.zst". Ids and sizeByte are text, while status and domain are numbers; the
// handlers compare and read them as exactly these types. Only status 3 sets "enabled".
json::Value Snapshot(int64_t id, int64_t domain, const std::string& name, int64_t status, int64_t size,
                     const std::string& when, bool resumable = false, int64_t image_status = 1) {
  return json::Value{{"id", std::to_string(id)},
                     {"nodeID", std::to_string(4000 + id)},
                     {"path", "/environments/" + std::to_string(id) + ".tar.zst"},
                     {"requestTime", when},
                     {"generatedTime", when},
                     {"flag", {{"id", std::to_string(900 + id)}, {"subject", name}, {"createTime", when}}},
                     {"enabled", status == 3},
                     {"status", status},
                     {"sizeByte", std::to_string(size)},
                     {"imageStatus", image_status},
                     {"domain", domain},
                     {"resumable", resumable}};
}

// Reads leading digits as std::stoll does, so "12abc" gives 12. Empty, non-numeric and
// out-of-range text throws there and becomes the fallback.
int64_t ToInt(const std::string& s, int64_t fallback) {
  try {
    return std::stoll(s);
  } catch (...) {
    return fallback;
  }
}

// Lets a request body carry an id as 101 or "101". A missing member, null, a fraction or any other
// type gives 0.
int64_t JsonInt(const json::Value& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) return ToInt(v.get<std::string>(), 0);
  return 0;
}

// Matches the scheme by exact case and cuts its 7 characters. A missing header or another scheme
// gives an empty token, which the login check refuses.
std::string BearerOf(const RecordedRequest& r) {
  auto h = r.Header("Authorization").value_or("");
  return h.starts_with("Bearer ") ? h.substr(7) : "";
}

}  // namespace

// Overwrites both lists, the quota and the recovery switch, so calling it again restores the
// starting data. The `authorized` check is left as it was.
void SeedDemoEnvironments(EnvironmentState& s) {
  std::lock_guard lock(s.mu);
  s.snapshots = {
      Snapshot(101, 2, "PyTorch 2.3 训练环境", 3, 12'884'901'888, "2026-11-02T10:21:07+08:00"),
      Snapshot(102, 2, "Stable Diffusion WebUI", 3, 21'474'836'480, "2026-11-18T20:45:31+08:00"),
      Snapshot(103, 2, "vLLM 推理服务", 7, 9'663'676'416, "2026-12-01T09:12:44+08:00", true),
      Snapshot(104, 0, "数据清洗 Jupyter", 3, 4'294'967'296, "2026-12-05T14:03:19+08:00"),
      Snapshot(105, 0, "课程实验镜像", 2, 0, "2026-12-09T16:30:00+08:00"),
      Snapshot(106, 2, "LLaMA-Factory 微调", 1, 0, "2026-12-16T22:10:05+08:00"),
  };
  // What the Jupyter environment restores on a rental: its command, variables,
  // the port it added to its image and its cloud-drive mount.
  auto& jupyter = s.snapshots[3];
  // Index 3 is snapshot 104, so reordering the list above would put these members on another
  // environment.
  jupyter["cmd"] = "#!/bin/bash\njupyter lab --port 7860\n";
  jupyter["envs"] = "EPOCHS=3;USETMUX=1";
  jupyter["image"] = {{"id", 11},
                      {"ports", json::Value::array({json::Value{{"protocol", 1}, {"srcPort", 22}},
                                                    json::Value{{"protocol", 2}, {"srcPort", 8888}}})}};
  // 8888 is in the image's list too, so 7860, which the command listens on, is the one port that
  // is new here.
  jupyter["ports"] = json::Value::array(
      {json::Value{{"protocol", 2}, {"srcPort", 8888}}, json::Value{{"protocol", 2}, {"srcPort", 7860}}});
  jupyter["mountInfos"] = json::Value::array(
      {json::Value{{"source", "/datasets"}, {"dest", "/mnt/datasets"}, {"readOnly", true}}});
  // Task ids are numbers, unlike snapshot ids, and the sizes equal those of snapshots 101 and 104,
  // which the tasks name.
  s.sync_tasks = {
      {{"id", 1},
       {"snapName", "PyTorch 2.3 训练环境"},
       {"srcDomain", 2},
       {"targetDomain", 0},
       {"size", 12'884'901'888},
       {"requestTime", "2026-12-15T11:00:00+08:00"},
       {"status", 2},
       {"progress", 46}},
      {{"id", 2},
       {"snapName", "数据清洗 Jupyter"},
       {"srcDomain", 0},
       {"targetDomain", 2},
       {"size", 4'294'967'296},
       {"requestTime", "2026-12-10T08:30:00+08:00"},
       {"status", 4},
       {"progress", 12}},
  };
  // Ids 1 and 2 are taken above. The counter must stay ahead of the ids in use, because the cancel
  // and retry route changes the first match only.
  s.next_task_id = 3;
  s.quota = {{"resumeQuota", 2}, {"maxResumeSizeMB", 51200}, {"deadlineTime", "2026-12-31T23:59:59+08:00"}};
  s.recovery_allowed = true;
}

// The handlers keep a reference to `s`, so the state must outlive the API they are installed on.
void InstallEnvironmentRoutes(FakeMainAPI& api, EnvironmentState& s) {
  // Wraps a handler with the login check.
  auto guarded = [&s](auto handler) {
    // The handler is copied into the wrapper, which lives on after guarded() has returned.
    return [&s, handler](const RecordedRequest& r) -> Reply {
      auto token = BearerOf(r);
      // An empty token never reaches `authorized`, which runs without s.mu held. Set that function
      // before requests arrive, since it is read here without the lock.
      bool ok = !token.empty() && (!s.authorized || s.authorized(token));
      if (!ok) return Reply::Envelope(176, "登录已过期，请重新登录");
      return handler(r);
    };
  };
  auto notFound = [] { return Reply::Envelope(404, "环境不存在"); };

  api.Handle(
      "GET", "/snapshots", guarded([&s](const RecordedRequest& r) {
        // r.query holds one value per name, so the repeated status is taken from the raw query:
        // "status=1&status=3" gives {1, 3}.
        auto query = url::ParseQueryLenient(r.raw_query);
        std::vector<int64_t> statuses;
        // Unreadable text becomes -1 and still counts as a filter, so it narrows the result
        // instead of being ignored.
        for (const auto& v : query["status"]) statuses.push_back(ToInt(v, -1));
        // -1 turns the filter off; 0 can't serve for that, as it is a region of its own.
        int64_t domain = ToInt(r.query.count("domain") ? r.query.at("domain") : "", -1);
        // Zero, negative and unreadable values fall back to usable ones, so the start index below
        // never goes negative through them.
        int64_t page = std::max<int64_t>(1, ToInt(r.query.count("page") ? r.query.at("page") : "1", 1));
        int64_t per = std::max<int64_t>(1, ToInt(r.query.count("per_page") ? r.query.at("per_page") : "20", 20));
        std::string keywords = r.query.count("keywords") ? r.query.at("keywords") : "";
        std::lock_guard lock(s.mu);
        std::vector<json::Value> hits;
        for (const auto& snap : s.snapshots) {
          if (domain >= 0 && snap["domain"].get<int64_t>() != domain) continue;
          if (!statuses.empty() &&
              std::find(statuses.begin(), statuses.end(), snap["status"].get<int64_t>()) == statuses.end()) {
            continue;
          }
          // The search is a plain, case-sensitive substring match on the name: "Jupyter" finds
          // snapshot 104, "jupyter" does not.
          if (!keywords.empty() && snap["flag"]["subject"].get<std::string>().find(keywords) == std::string::npos) {
            continue;
          }
          hits.push_back(snap);
        }
        json::Value list = json::Value::array();
        // Page 2 with 4 per page starts at index 4, so the six seeded snapshots leave two entries.
        // A page past the end gives an empty list, while "total" still counts all hits.
        for (size_t i = static_cast<size_t>((page - 1) * per);
             i < hits.size() && list.size() < static_cast<size_t>(per); ++i) {
          list.push_back(hits[i]);
        }
        return Reply::Envelope(0, "ok", {{"snapshots", list}, {"total", hits.size()}, {"per_page", per}});
      }));

  api.Handle("GET", "/snapshot/stat", guarded([&s](const RecordedRequest&) {
               std::lock_guard lock(s.mu);
               return Reply::Ok(s.quota);
             }));

  api.Handle("GET", "/privilege", guarded([&s](const RecordedRequest& r) {
               std::lock_guard lock(s.mu);
               // Another type, or none, is answered with allowed = false and not with an error.
               bool allowed = r.query.count("type") && r.query.at("type") == "49" && s.recovery_allowed;
               return Reply::Ok({{"allowed", allowed}});
             }));

  api.Handle("PATCH", "/flag", guarded([&s, notFound](const RecordedRequest& r) {
               auto body = r.JSON();
               // The object check must come before the members are read, as operator[] with a name
               // throws on arrays and plain values.
               if (!body || !body->is_object()) return Reply::Envelope(400, "参数错误");
               // This is the flag's id, not the snapshot's: snapshot 101 is renamed through 1001.
               // Going through a number and back to text makes 1001 and "1001" equal.
               auto id = std::to_string(JsonInt((*body)["id"]));
               std::lock_guard lock(s.mu);
               for (auto& snap : s.snapshots) {
                 if (snap["flag"]["id"] == id) {
                   snap["flag"]["subject"] = (*body)["subject"];
                   return Reply::Ok();
                 }
               }
               return notFound();
             }));

  api.Handle("DELETE", "/snapshot", guarded([&s, notFound](const RecordedRequest& r) {
               // A missing id becomes empty text, which equals no id built by Snapshot(), so the
               // answer is the 404 envelope.
               auto id = r.query.count("id") ? r.query.at("id") : "";
               std::lock_guard lock(s.mu);
               auto it = std::find_if(s.snapshots.begin(), s.snapshots.end(),
                                      [&](const json::Value& v) { return v["id"] == id; });
               if (it == s.snapshots.end()) return notFound();
               // Migration tasks stay, since they hold their own copy of the name and size.
               s.snapshots.erase(it);
               return Reply::Ok();
             }));

  api.Handle("PATCH", "/snapshot", guarded([&s, notFound](const RecordedRequest& r) {
               auto body = r.JSON();
               // Only the JSON boolean true passes; 1 or "true" is refused, because JSON values of
               // different types don't compare equal.
               if (!body || !body->is_object() || (*body)["resume_snapshot"] != true)
                 return Reply::Envelope(400, "参数错误");
               auto id = std::to_string(JsonInt((*body)["id"]));
               std::lock_guard lock(s.mu);
               for (auto& snap : s.snapshots) {
                 if (snap["id"] == id) {
                   snap["status"] = 1;  // saved again from the damaged file
                   snap["resumable"] = false;
                   // Without this test, operator[] would add the member to a quota that lacks it.
                   // The count goes 2, 1, 0 and then stays at 0.
                   if (s.quota.contains("resumeQuota"))
                     s.quota["resumeQuota"] = std::max<int64_t>(0, JsonInt(s.quota["resumeQuota"]) - 1);
                   return Reply::Ok();
                 }
               }
               return notFound();
             }));

  api.Handle(
      "GET", "/snapshot/sync_tasks", guarded([&s](const RecordedRequest& r) {
        int64_t page = std::max<int64_t>(1, ToInt(r.query.count("page") ? r.query.at("page") : "1", 1));
        int64_t per = std::max<int64_t>(1, ToInt(r.query.count("per_page") ? r.query.at("per_page") : "20", 20));
        std::lock_guard lock(s.mu);
        json::Value list = json::Value::array();
        // Pages are cut as in the snapshot list. Order is that of the vector, where new tasks are
        // put in front.
        for (size_t i = static_cast<size_t>((page - 1) * per);
             i < s.sync_tasks.size() && list.size() < static_cast<size_t>(per); ++i) {
          list.push_back(s.sync_tasks[i]);
        }
        return Reply::Envelope(0, "ok", {{"syncTasks", list}, {"total", s.sync_tasks.size()}, {"per_page", per}});
      }));

  api.Handle("POST", "/snapshot/sync_task", guarded([&s, notFound](const RecordedRequest& r) {
               auto body = r.JSON();
               if (!body || !body->is_object()) return Reply::Envelope(400, "参数错误");
               auto id = std::to_string(JsonInt((*body)["snap_id"]));
               // A missing target reads as 0, which means region 0.
               int64_t target = JsonInt((*body)["target_domain"]);
               std::lock_guard lock(s.mu);
               for (const auto& snap : s.snapshots) {
                 if (snap["id"] != id) continue;
                 // Goes in front so the newest task opens page 1. The id is taken under the lock,
                 // so parallel requests get different ones, and the fixed request time keeps
                 // results repeatable. The size turns from text into a number to match the seeded
                 // tasks.
                 s.sync_tasks.insert(s.sync_tasks.begin(),
                                     json::Value{{"id", s.next_task_id++},
                                                 {"snapName", snap["flag"]["subject"]},
                                                 {"srcDomain", snap["domain"]},
                                                 {"targetDomain", target},
                                                 {"size", ToInt(snap["sizeByte"].get<std::string>(), 0)},
                                                 {"requestTime", "2026-12-17T08:00:00+08:00"},
                                                 {"status", 1},
                                                 {"progress", 0}});
                 return Reply::Ok();
               }
               return notFound();
             }));

  api.Handle("POST", "/snapshot/sync_task/{action}", guarded([&s, notFound](const RecordedRequest& r) {
               auto body = r.JSON();
               const auto& action = r.params.at("action");
               // The action is checked before the task is looked up, so a bad action gives 400
               // even for an unknown id.
               if (!body || !body->is_object() || (action != "cancel" && action != "retry")) {
                 return Reply::Envelope(400, "参数错误");
               }
               int64_t id = JsonInt((*body)["id"]);
               std::lock_guard lock(s.mu);
               for (auto& task : s.sync_tasks) {
                 if (task["id"] != id) continue;
                 // Only the status changes, whatever it was before: retrying seeded task 2 moves
                 // it from 4 to 7 and leaves its progress at 12.
                 task["status"] = action == "cancel" ? 5 : 7;
                 return Reply::Ok();
               }
               return notFound();
             }));
}

}  // namespace zentora::fakes
