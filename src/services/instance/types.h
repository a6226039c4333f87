// The argument records of the instance service, as the front end and the
// tool server send them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace zentora::services::instance {

// One page of the instance list.
struct ListOptions {
  int64_t page = 0;
  int64_t perPage = 0;
  std::string keywords{};
  std::string statuses{};  // status codes the service filters by, passed on unchanged
  ZJSON_FIELDS(ListOptions, page, perPage, keywords, statuses)
};

// A port inside the container to expose: protocol 1 SSH, 2 HTTP (3, VNC,
// only as an image's own port).
struct OperationPort {
  int64_t protocol = 0;
  int64_t srcPort = 0;
  ZJSON_FIELDS(OperationPort, protocol, srcPort)
};

// A path of the user's cloud drive mounted at an absolute container path.
struct OperationMount {
  std::string source{};
  std::string dest{};
  bool readOnly = false;
  ZJSON_FIELDS(OperationMount, source, dest, readOnly)
};

// What an operation dialog asks before the user confirms.
struct OperationQuery {
  std::string action{};  // "resume", "save-team", "switch-image", "renew-package"
  std::string mode{};    // switch-image: "system", "group", "personal-env", "team-env"
  int64_t page = 0;
  std::string keywords{};
  std::string displayNodeID{};
  ZJSON_FIELDS(OperationQuery, action, mode, page, keywords, displayNodeID)
};

// One extended operation. `expectedPriceCent` is the price in cents the
// caller showed the user; the paying actions (a renewal, a resume billed by
// package) require it above 0 and hand it to the service's own price check.
struct OperationOptions {
  std::string action{};
  std::string subject{};
  bool releaseAfterSave = false;
  std::string volumeID{};
  int64_t imageID = 0;
  int64_t snapshotID = 0;
  int64_t hardwareQty = 0;
  int64_t paymentType = 0;
  bool autoSwitch = false;
  std::string command{};
  std::string envs{};
  std::vector<OperationPort> ports{};
  std::vector<OperationMount> mounts{};
  bool vncSupport = false;
  bool tmuxSupport = false;
  int64_t expectedPriceCent = 0;
  ZJSON_FIELDS(OperationOptions, action, subject, releaseAfterSave, volumeID, imageID, snapshotID, hardwareQty,
               paymentType, autoSwitch, command, envs, ports, mounts, vncSupport, tmuxSupport, expectedPriceCent)
};

// The images or environments that can run on one pool.
struct RentalImageQuery {
  std::string resourcePoolID{};
  int64_t category = 0;
  std::string mode{};
  int64_t page = 0;
  int64_t perPage = 0;
  std::string keywords{};
  ZJSON_FIELDS(RentalImageQuery, resourcePoolID, category, mode, page, perPage, keywords)
};

// One rental order; `expectedPriceCent` is the price the user confirmed.
struct RentalOptions {
  std::string resourcePoolID{};
  int64_t category = 0;
  int64_t quantity = 0;
  int64_t imageID = 0;
  int64_t snapshotID = 0;
  int64_t paymentType = 0;
  int64_t expectedPriceCent = 0;
  bool autoSwitch = false;
  std::string command{};
  std::string envs{};
  std::vector<OperationPort> ports{};
  std::vector<OperationMount> mounts{};
  bool vncSupport = false;
  bool tmuxSupport = false;
  ZJSON_FIELDS(RentalOptions, resourcePoolID, category, quantity, imageID, snapshotID, paymentType, expectedPriceCent,
               autoSwitch, command, envs, ports, mounts, vncSupport, tmuxSupport)
};

}  // namespace zentora::services::instance
