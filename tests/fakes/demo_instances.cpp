// The seeded demo instances (SeedDemoInstances).
#include "fakes/instance_routes.h"

#include <mutex>

#include "fakes/route_values.h"

namespace zentora::fakes {
namespace {

using json::Value;
using namespace routes;

// The share of a host machine that one unit rents: its CPU model and
// vCPUs, memory and system disk, under the names the node record uses.
Value MachineShare(std::string cpu_name, int vcpus, int64_t ram_mb, int64_t disk_gb) {
  // The vCPU count is not stored as a number but shows as the length of this list: 16 gives the
  // ids 0 to 15, and 0 gives an empty list.
  Value cpu_ids = Value::array();
  for (int i = 0; i < vcpus; ++i) cpu_ids.push_back(i);
  return Value{{"cpuName", std::move(cpu_name)}, {"cpuIds", cpu_ids}, {"ramMB", ram_mb}, {"diskGB", disk_gb}};
}

// States the card memory twice, in MB and in whole GB by integer division: 24576 MB becomes 24.
// The `machine` argument is a MachineShare result; UsageState and PoolMachine read `gpu` and
// `machine` back by these names, so renaming them here would silently turn their figures into
// defaults.
Value GPUHardware(std::string name, int64_t price_millicent, int64_t gpu_ram_mb, Value machine) {
  return Value{{"gpu", {{"gpuName", std::move(name)}, {"memoryGB", gpu_ram_mb / 1024}, {"gpuRamMB", gpu_ram_mb}}},
               {"cpu", {{"cores", 16}}},
               {"machine", std::move(machine)},
               {"attributes", {{"isSnapEnabled", true}, {"isXEnabled", true}}},
               {"priceMillicent", price_millicent},
               {"unitStep", 1}};
}

// Builds a full node record whose endpoints follow from its id: 9002 gets host number 9002 % 200 =
// 2 and the local ports 2202 and 18802. Ids that differ by a multiple of 100 would share those
// ports. Quick save is on only for status 2, and the log starts with one event two hours old.
// Callers then change the members in which their node differs.
Value DemoNode(int64_t id, std::string display_id, int64_t status, std::string remark, const Value& hardware,
               int64_t agent_id) {
  return Value{
      {"status", status},
      {"displayID", display_id},
      {"remark", remark},
      {"agentID", agent_id},
      {"node",
       {{"id", id},
        {"domain", 0},
        {"domain_name", "华东一区"},
        {"url", "10.0.0." + std::to_string(id % 200) + ":22"},
        {"ports",
         Value::array(
             {Value{{"protocol", 1}, {"srcPort", 22}, {"url", "127.0.0.1:" + std::to_string(2200 + id % 100)}},
              Value{{"protocol", 2}, {"srcPort", 8888}, {"url", "127.0.0.1:" + std::to_string(18800 + id % 100)}}})},
        {"hwIDs", Value::array({1})},
        {"hardware", hardware},
        {"image",
         {{"id", 11},
          {"ownerType", 1},
          {"ports", Value::array({Value{{"protocol", 1}, {"srcPort", 22}}, Value{{"protocol", 2}, {"srcPort", 8888}},
                                  Value{{"protocol", 3}, {"srcPort", 5901}}})}}}}},
      {"sshAuths", Value::array({Value{
                       {"BaseOn",
                        {{"Cred", {{"user", "root"}, {"password", "demo-ssh-" + std::to_string(id)}}},
                         {"RdpCred", {{"user", "Administrator"}, {"password", "demo-rdp-" + std::to_string(id)}}}}}}})},
      {"migration", {{"supported", true}, {"availableTimes", 2}}},
      {"supportQuickSave", status == 2},
      {"snapshots", Value::array()},
      {"eventLog", {{"events", Value::array({Value{{"timestamp", NowSeconds() - 7200}, {"type", 1}}})}}}};
}

// The single price still sits in a list, the same shape as the storage plan items, but without a
// price type.
Value Package(int64_t id, int64_t payment_type, int64_t price_cent) {
  return Value{{"id", id}, {"paymentType", payment_type}, {"prices", Value::array({Value{{"priceCent", price_cent}}})}};
}

// The live figures of a node: each of its cards at `gpu` % with two thirds
// of its memory in use, the CPU at `cpu` %, a fifth of its memory and a
// third of its disk used.
Value UsageState(const Value& hardware, const Value& node, double gpu, double cpu) {
  const Value machine = hardware.value("machine", Value::object());
  // Hardware without a `gpu` member yields 0 here, which is how a CPU-only node ends up with an
  // empty card list.
  const int64_t card_mb = hardware.value("gpu", Value::object()).value("gpuRamMB", int64_t{0});
  Value cards = Value::array();
  if (card_mb > 0) {
    // The cards are counted by the hardware ids of the node. Node 9007 has two ids but no GPU, so
    // without the check above it would report two cards of 0 MB.
    const size_t count = node.value("node", Value::object()).value("hwIDs", Value::array()).size();
    for (size_t i = 0; i < count; ++i) {
      // Multiplying before dividing keeps the rounding loss small: 81920 * 2 / 3 is 54613, while
      // dividing first would give 54612.
      cards.push_back(Value{{"gpuUtilPercent", gpu}, {"memUsedMB", card_mb * 2 / 3}, {"memTotalMB", card_mb}});
    }
  }
  // Integer division rounds down, so a share of 65536 MB and 50 GB reports 13107 MB and 16 GB in
  // use. Missing machine data gives 0 for both.
  return Value{{"gpuState", std::move(cards)},
               {"cpuUtilPercent", cpu},
               {"ramUsageMB", machine.value("ramMB", int64_t{0}) / 5},
               {"diskUsageGB", machine.value("diskGB", int64_t{0}) / 3}};
}

// The machine section of a GPU pool's hardware: the share of `hardware`
// (from GPUHardware) with its card and the driver.
Value PoolMachine(const Value& hardware, std::string driver) {
  const Value gpu = hardware.value("gpu", Value::object());
  // Works on a copy, so the hardware value shared with the nodes and machines stays as it was. The
  // card's name and memory move up beside the CPU members instead of keeping a `gpu` member of
  // their own.
  Value machine = hardware.value("machine", Value::object());
  machine["gpuName"] = gpu.value("gpuName", "");
  machine["gpuRamMB"] = gpu.value("gpuRamMB", int64_t{0});
  machine["driverVersion"] = std::move(driver);
  return machine;
}

// The monitor's summary of a node: its status, hardware and current use.
Value Monitor(const Value& node, std::vector<int> chart_types, double gpu, double cpu) {
  // A record without a `node` member keeps the empty object, and the usage then has no cards and
  // zero memory and disk.
  Value hardware = Value::object();
  if (auto n = node.find("node"); n != node.end()) hardware = n->value("hardware", Value::object());
  // Has to come before the return, which moves `hardware` away.
  Value usage = UsageState(hardware, node, gpu, cpu);
  // The two byte counts are fixed for every node; only `usageState` is worked out from the node's
  // own hardware.
  return Value{{"displayID", node.value("displayID", "")},
               {"status", node.value("status", 0)},
               {"hardware", std::move(hardware)},
               {"gpuUtil", gpu},
               {"cpuUtil", cpu},
               {"memUsedBytes", 12.5e9},
               {"diskUsedBytes", 41.0e9},
               {"chartType", Value(chart_types)},
               {"usageState", std::move(usage)}};
}

}  // namespace

// Replaces the demo user's nodes with seven full records, then fills the machines, pools, images,
// snapshots, bills and monitors to go with them. Run it after SeedDemoAccount and without holding
// the account lock, which it takes itself and which is the only lock it takes for both states.
void SeedDemoInstances(AccountState& accounts, InstanceState& state) {
  std::lock_guard lock(accounts.mu);
  AccountUser* u = accounts.UserByID(kDemoUserID);
  // Without the demo user nothing is seeded and no error is raised, so a wrong call order shows up
  // only as empty instance data.
  if (u == nullptr) return;
  const auto now = NowSeconds();
  // The three hardware values are shared by nodes, machines and, for the two GPU ones, pools, so a
  // price or size changed here changes in each of those places.
  const Value rtx =
      GPUHardware("RTX 4090", 1980, 24576, MachineShare("AMD EPYC 7542 32-Core Processor", 16, 65536, 50));
  const Value a100 =
      GPUHardware("A100-80G", 7800, 81920, MachineShare("Intel Xeon Platinum 8358 CPU @ 2.60GHz", 28, 229376, 100));
  // Written out by hand because GPUHardware would add a `gpu` member, and its absence is what
  // marks this hardware as having no cards.
  const Value cpu = Value{{"cpu", {{"cores", 32}}},
                          {"machine", MachineShare("Intel Xeon Gold 6330 CPU @ 2.00GHz", 8, 32768, 50)},
                          {"attributes", {{"isSnapEnabled", true}, {"isXEnabled", true}}},
                          {"priceMillicent", 450}};

  // Keep the account's running instance (and its SSH endpoint) and give it
  // the details of a full record.
  Value first = DemoNode(kDemoNodeID, "ins-demo01", 2, "训练主机", rtx, 301);
  // Must run before the node list is replaced below. DemoNode would give node 9001 the SSH port
  // 2201, while the account's record uses 2222; copying keeps tests that know the first endpoint
  // working. If the list is empty, the generated endpoint stays.
  if (u->nodes.is_array() && !u->nodes.empty()) {
    first["node"]["ports"] = u->nodes[0]["node"]["ports"];
    first["node"]["url"] = u->nodes[0]["node"]["url"];
    first["sshAuths"] = u->nodes[0]["sshAuths"];
  }
  // Only this node has an order. Its renewal price equals the price of its package, 4800 cents,
  // and it ends three days from now. Package 7105 is not among the offers of machine 301 below,
  // though 7101 there has the same payment type and price.
  first["order"] = Value{{"id", 88001},
                         {"renewPrice", 4800},
                         {"item", Package(7105, 5, 4800)},
                         {"deadlineTime", {{"seconds", now + 3 * kDay}}},
                         {"extra", {{"orderToBilling", true}}}};
  // The id repeats the node's agent id and the subject its remark, so change them together.
  first["flag"] = Value{{"id", 301}, {"subject", "训练主机"}};
  first["supportQuickSave"] = true;

  Value hourly = DemoNode(9002, "ins-demo02", 2, "推理服务", a100, 302);
  Value paused = DemoNode(kDemoPausedNodeID, "ins-demo03", 3, "已暂停的实验", rtx, 301);
  // This is the only node with a storage record, which expires in ten days. Its agent id has to
  // match the 301 given to the node above.
  paused["nodeStorage"] =
      Value{{"id", 59003}, {"status", 3}, {"agentID", 301}, {"expireTime", {{"seconds", now + 10 * kDay}}}};
  Value starting = DemoNode(9004, "ins-demo04", 1, "", rtx, 301);
  // Agent 303 gets no entry in `state.machines`, so this node covers the case of an instance whose
  // machine cannot be found.
  Value unavailable = DemoNode(9005, "ins-demo05", 7, "", rtx, 303);
  // Appended after the event from two hours ago, which keeps the log in order with the oldest
  // first.
  unavailable["eventLog"]["events"].push_back(Value{{"timestamp", now - 600}, {"type", 9}});
  Value released = DemoNode(9006, "ins-demo06", 4, "", rtx, 301);
  Value saving = DemoNode(9007, "ins-demo07", 2, "数据处理", cpu, 304);
  // Two hardware ids instead of DemoNode's one, on hardware without a GPU: the ids alone do not
  // prove that a node has cards.
  saving["node"]["hwIDs"] = Value::array({1, 2});
  saving["snapshots"] = Value::array({Value{{"id", 6001},
                                            {"status", 1},
                                            {"subject", "预处理环境"},
                                            {"ownerName", ""},
                                            {"attributes", {{"isReleaseNode", false}}}}});
  // The record for 9001 stays first, so a repeated seeding picks up the same endpoint again from
  // index 0.
  u->nodes = Value::array({first, hourly, paused, starting, unavailable, released, saving});

  // Machines are keyed by the agent id that the nodes carry, not by their own `id`, here 401. The
  // free and total card counts, 3 of 8, are repeated in the first GPU pool below.
  state.machines[301] =
      Value{{"id", 401},
            {"unit", {{"total", 8}}},
            {"gpu", {{"available", 3}, {"total", 8}}},
            {"attributes", {{"isXEnabled", true}}},
            {"items", Value::array({Package(7101, 5, 4800), Package(7102, 3, 29900), Package(7103, 1, 99900)})},
            {"hardware", rtx}};
  // Has no packages on offer, and its own `isXEnabled` is false although the attributes inside its
  // hardware say true, so it matters which of the two a client reads.
  state.machines[302] = Value{{"id", 402},
                              {"unit", {{"total", 4}}},
                              {"gpu", {{"available", 1}, {"total", 4}, {"max", 2}}},
                              {"attributes", {{"isXEnabled", false}}},
                              {"items", Value::array()},
                              {"hardware", a100}};
  // Free and total counts stand under `cpu` here, with no `gpu` member at all.
  state.machines[304] = Value{{"id", 404},
                              {"unit", {{"total", 8}}},
                              {"cpu", {{"available", 16}, {"total", 32}}},
                              {"attributes", {{"isXEnabled", true}}},
                              {"items", Value::array({Package(7401, 5, 900)})},
                              {"hardware", cpu}};

  // Key 0 holds the GPU pools and key 1 the CPU pool. The first pool splits its packages: 7101
  // stands on the pool, 7102 and 7103 inside `machine`, and only together are they the offers of
  // machine 301. The second pool has no packages and no discount price, and writes the third-party
  // mark as `is_third_party` with the text "1" where the first uses `isThirdParty` with a boolean.
  state.pools[0] =
      Value::array({Value{{"resource_pool_id", kDemoGPUPoolID},
                          {"domain", 0},
                          {"agent_id", 301},
                          {"max_available_units", 3},
                          {"items", Value::array({Package(7101, 5, 4800)})},
                          {"machine",
                           {{"unit", {{"total", 1}}},
                            {"gpu", {{"total", 8}, {"available", 3}}},
                            {"attributes", {{"isXEnabled", true}}},
                            {"items", Value::array({Package(7102, 3, 29900), Package(7103, 1, 99900)})},
                            {"hardware",
                             {{"machine", PoolMachine(rtx, "550.54.15")},
                              {"attributes", {{"isXEnabled", true}, {"isThirdParty", false}, {"isSnapEnabled", true}}},
                              {"discountPriceMillicent", 1680},
                              {"priceMillicent", 1980},
                              {"items", Value::array()}}}}}},
                    Value{{"resource_pool_id", "pool-gpu-a100-north"},
                          {"domain", 2},
                          {"agent_id", 302},
                          {"max_available_units", 1},
                          {"items", Value::array()},
                          {"machine",
                           {{"unit", {{"total", 1}}},
                            {"gpu", {{"total", 4}, {"available", 1}}},
                            {"hardware",
                             {{"machine", PoolMachine(a100, "535.161.08")},
                              {"attributes", {{"isXEnabled", false}, {"is_third_party", "1"}}},
                              {"priceMillicent", 7800}}}}}}});
  // The machine section is written out here because PoolMachine would add an empty card name and a
  // card memory of 0. It has no CPU name, only eight CPU ids, and the packages stand inside
  // `machine` alone.
  state.pools[1] = Value::array({Value{{"resource_pool_id", "pool-cpu-32c-east"},
                                       {"domain", 0},
                                       {"agent_id", 304},
                                       {"max_available_units", 16},
                                       {"machine",
                                        {{"unit", {{"total", 4}}},
                                         {"cpu", {{"total", 8}, {"available", 16}}},
                                         {"items", Value::array({Package(7401, 5, 900)})},
                                         {"hardware",
                                          {{"machine", {{"cpuIds", Value::array({1, 2, 3, 4, 5, 6, 7, 8})}}},
                                           {"attributes", {{"isXEnabled", true}}},
                                           {"priceMillicent", 450}}}}}}});

  // Image 11 is the one every DemoNode record refers to, so its id has to stay. The words in
  // `desc` contain the filter values of `image_config` below: "pytorch" occurs in 11 and 31,
  // "ubuntu" in 11 and 13.
  state.images = Value::array(
      {Value{{"id", 11}, {"name", "PyTorch 2.3 CUDA 12.1"}, {"ownerType", 1}, {"desc", "pytorch cuda ubuntu22.04"}},
       Value{{"id", 12}, {"name", "TensorFlow 2.15 CUDA 12.2"}, {"ownerType", 1}, {"desc", "tensorflow cuda"}},
       Value{{"id", 13}, {"name", "Ubuntu 22.04 桌面"}, {"ownerType", 1}, {"desc", "ubuntu vnc desktop"}},
       Value{{"id", 31}, {"name", "视觉组基础镜像"}, {"ownerType", 3}, {"desc", "team pytorch opencv"}}});
  // These are separate from the `snapshots` list inside a node record, and their ids do not
  // overlap with snapshot 6001 of node 9007. The last one differs from the others in both status
  // and region.
  state.snapshots =
      Value::array({Value{{"id", 6101}, {"subject", "LLaMA 微调环境"}, {"ownerType", 1}, {"status", 3}, {"domain", 0}},
                    Value{{"id", 6102}, {"subject", "视觉组标注环境"}, {"ownerType", 3}, {"status", 3}, {"domain", 0}},
                    Value{{"id", 6103}, {"subject", "旧版环境"}, {"ownerType", 1}, {"status", 7}, {"domain", 2}}});
  // Names the same two sub-drives as the account's team data, but with the ids as text, and leaves
  // out the default drive 5010.
  state.team_subvolumes =
      Value{{"subvolumes",
             Value::array({Value{{"id", "5011"}, {"name", "数据集"}}, Value{{"id", "5012"}, {"name", "模型"}}})}};
  state.image_config =
      Value{{"data",
             Value::array({Value{{"label", "框架"},
                                 {"options", Value::array({Value{{"label", "PyTorch"}, {"value", "pytorch"}},
                                                           Value{{"label", "TensorFlow"}, {"value", "tensorflow"}}})}},
                           Value{{"label", "系统"},
                                 {"options", Value::array({Value{{"label", "Ubuntu"}, {"value", "ubuntu"}}})}}})}};

  // Runs over the finished node list, so a node added above gets bills and a monitor without
  // further work. Both maps are keyed by display id, and two nodes sharing one would overwrite
  // each other's entries.
  for (const auto& n : u->nodes) {
    std::string id = n.value("displayID", "");
    state.bills[id] = Value::array({Value{{"billTime", now - 3600}, {"amount", -198}, {"desc", "按量计费"}},
                                    Value{{"billTime", now - 7200}, {"amount", -198}, {"desc", "按量计费"}}});
    // The CPU-only node is picked by its display id, not by its hardware: it gets no GPU load and
    // leaves out chart types 1 and 2. Another CPU-only node would need to be added to this test,
    // or it would report 63.5 % GPU use with an empty card list.
    state.monitors[id] = id == "ins-demo07" ? Monitor(n, {3, 4, 5}, 0, 71.0) : Monitor(n, {1, 2, 3, 4, 5}, 63.5, 22.0);
  }
}

}  // namespace zentora::fakes
