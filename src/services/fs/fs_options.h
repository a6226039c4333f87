// FsOptions: every duration and limit of the file service, and what it is
// built over (transport, clock, settings, known hosts, desktop).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "internal/appconfig/store.h"
#include "internal/httpclient/client.h"
#include "internal/ssh/known_hosts.h"
#include "services/fs/resolve.h"

namespace zentora::shell {
class Host;
}

namespace zentora::fs {

using namespace std::chrono_literals;

class StallWatcher;

// Every duration and limit of the service; production keeps the defaults,
// tests shorten them.
struct FsOptions {
  // Base URL of the main API (grants, course lookups); empty: the default.
  std::string api_base;
  // Transport of every request; null: one of the service's own.
  std::shared_ptr<httpclient::Transport> transport;
  // Told when a reply says the login expired; null: no one is.
  std::shared_ptr<httpclient::AuthExpiry> auth_expiry;
  // Wall clock of token and course-folder expiries; null: the system clock.
  const Clock* clock = nullptr;

  // Deadline of each bound path operation, from its start.
  std::chrono::milliseconds operation_timeout = 15s;
  // Rate limiter: `limiter_limit` operations per `limiter_period`, bursts of
  // `limiter_burst`.
  int64_t limiter_limit = 1200;
  std::chrono::milliseconds limiter_period = 60s;
  int limiter_burst = 5;
  // Places of the gate of short operations (listing, folder creation,
  // rename, move, delete, one block or one single-request upload).
  int gate_places = 5;
  // Places for operations that hold their place for a whole transfer (a
  // download). They have a gate of their own so that short operations are
  // never queued behind long transfers.
  int transfer_places = 5;

  // File-access tokens: a token with less than `token_margin` left is not
  // used; a token with no readable expiry lives `token_default_ttl`.
  std::chrono::seconds token_margin = 5min;
  std::chrono::seconds token_default_ttl = 30min;
  // A course's mount folder is cached this long.
  std::chrono::seconds course_ttl = 10min;
  // Background renewal of tokens near expiry, each renewal with its own
  // deadline; the idle-connection reaper of instance files.
  std::chrono::milliseconds refresh_interval = 10min;
  std::chrono::milliseconds refresh_timeout = 15s;
  std::chrono::milliseconds reap_interval = 60s;
  // Start the refresher and reaper threads at construction.
  bool start_background = true;

  // Transfers: a stream with no byte moving for this long is aborted with
  // 1003 "请求超时，请稍后再试".
  std::chrono::milliseconds stall_limit = 60s;
  // What checks that limit; when none is given the service makes its own.
  std::shared_ptr<StallWatcher> stall_watcher;
  // Reachability probe before a single-request upload, its name lookup
  // included.
  std::chrono::milliseconds probe_timeout = 3s;
  // The probe's blocking name lookup; null: the system's.
  NameLookup name_lookup;
  // Shortest gap between two progress reports of a download.
  std::chrono::milliseconds progress_interval = 500ms;

  // SSH connections (instance files, SSH imports): the settings store that
  // holds terminal.auto_trust_host_key (null: trust new hosts), the
  // known-hosts file (null: an object of the service's own for
  // terminal_known_hosts in the configuration folder), and the TCP connect and handshake limits. A read of an SSH
  // stream that waits `stall_limit` for the server is ended.
  std::shared_ptr<appconfig::Store> settings;
  std::shared_ptr<ssh::KnownHosts> known_hosts;
  // The desktop, for the private-key file dialog; null: no application
  // ("application not ready").
  std::shared_ptr<shell::Host> host;
  std::chrono::milliseconds ssh_connect_timeout = 15s;
  std::chrono::milliseconds ssh_handshake_timeout = 15s;

  // Import sources: keys asked per page of an S3 listing, and the bytes
  // held between a source's server and the upload.
  int s3_page_size = 1000;
  size_t import_buffer_bytes = 1 << 20;

  // Instance files: an instance's SSH endpoint is reused this long; a pooled
  // connection idle longer than `sftp_idle_limit` is closed by the reaper;
  // its monitor probes it every `sftp_probe_interval` and closes it when a
  // probe gets no answer within `sftp_probe_timeout`.
  std::chrono::milliseconds selector_ttl = 5min;
  std::chrono::milliseconds sftp_idle_limit = 10min;
  std::chrono::milliseconds sftp_probe_interval = 10s;
  std::chrono::milliseconds sftp_probe_timeout = 15s;
};

}  // namespace zentora::fs
