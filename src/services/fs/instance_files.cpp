// The instance scope: files on a running instance's disk, reached over SSH
// and SFTP instead of a region's file server. One connection per instance
// and login is pooled and shared by every operation; its endpoint comes
// from the instance's node record, cached for a while.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "services/fs/fs_service.h"
#include "services/fs/ssh_shared.h"
#include "services/fs/stream.h"

namespace zentora::fs {
namespace {

// Answers a node reply that decodes but yields no selector for the requested instance.
constexpr std::string_view kMsgNoSelector = "实例连接信息获取失败，请稍后再试";

Error Invalid(std::string_view message) { return codedError(apperr::kInvalidInput, message); }

// The node record inside a reply of GET /node.
json::Value NodeRecord(const json::Value& reply) {
  // A reply of an unexpected shape gives an empty object instead of an error, so the caller's
  // decoding or selector lookup is what reports it.
  if (!reply.is_object()) return json::Value::object();
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return json::Value::object();
  // The first match wins: "userNode" goes before "node" even when both are present.
  if (auto u = data->find("userNode"); u != data->end() && u->is_object()) return *u;
  // "node" is unwrapped only when it holds a "node" of its own. With {"data":{"node":{"node":{}}}}
  // the outer "node" is the record; with {"data":{"node":{"id":5}}} the record is "data" itself
  // and "node" is just one of its members.
  if (auto n = data->find("node"); n != data->end() && n->is_object() && n->contains("node")) return *n;
  return *data;
}

// Expects a normalized path, without a trailing slash: "/a/b.txt" gives "/a", while "/b.txt" has
// its only slash at index 0 and gives "/".
std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads a local file descriptor, retrying interrupted reads.
Result<size_t> ReadLocal(int fd, char* buf, size_t n, const std::string& path) {
  while (true) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // EINTR means a signal arrived before any byte was read, so repeating the call loses nothing.
    // A return of 0 is the end of the file and ends the copy loop.
    if (errno != EINTR) return Fail(paths::SystemError("read", path, errno));
  }
}

// write may take only part of the data, so the loop goes on with the rest: if 100000 of 262144
// bytes are accepted, the next call offers the remaining 162144.
Result<void> WriteLocal(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(paths::SystemError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Closes the descriptor on every way out of the scope. Whoever closes it by hand first sets fd to
// -1, since the number may already belong to another file by the time the destructor runs.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Removes everything at `path` depth first, never following a link and
// never leaving the folder it was asked to remove.
Result<void> deleteInstancePathRecursive(ssh::Sftp& sftp, const std::string& path) {
  // Wraps an error at the level where it occurs; the recursive call passes its error up unchanged,
  // so the prefix is added once however deep the failure lies.
  auto fail = [](const Error& e) { return Fail(wrapInstanceError(e, "删除失败")); };
  auto st = sftp.Lstat(path);
  if (!st) return fail(st.error());
  // A link is removed as an entry even if it leads to a folder, so the contents of its target
  // stay.
  if (!st->is_dir || st->is_link) {
    if (auto r = sftp.Remove(path); !r) return fail(r.error());
    return Ok();
  }
  auto entries = sftp.ReadDir(path);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    auto child = instanceChildPath(path, e.name);
    // One refused name stops the whole deletion; siblings removed before it stay removed.
    if (!child) return fail(Error::Text("sftp: refusing to delete " + e.name + " outside " + path));
    TRY(deleteInstancePathRecursive(sftp, *child));
  }
  // The folder goes last because an SFTP server removes only empty folders.
  if (auto r = sftp.RemoveDir(path); !r) return fail(r.error());
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------- selectors

Result<instance::Selector> FsService::loadInstanceSelectorForToken(const Context& ctx, int64_t instanceID,
                                                                   const std::string& login) {
  if (instanceID < 1) return Fail(Invalid("请选择实例"));
  const auto now = clock_->Now();
  uint64_t generation = 0;
  // A cached selector without a positive node ID does not count as a hit and is fetched again.
  auto usable = [](const instance::Selector& s) { return s.NodeID > 0; };
  // The lookup comes before the request, and the generation it works with goes on to Store once
  // the reply is in.
  if (auto cached = instance_selectors_.Fresh(instanceID, login, now, usable, generation)) return *cached;
  auto reply = TRY(api_.client().GetValue(ctx, {.Path = "/node",
                                                .Query = {{"id", std::to_string(instanceID)}},
                                                .Headers = {{"Authorization", "Bearer " + login}}}));
  instance::UserNodeRaw node;
  if (auto decoded = json::FromValue(NodeRecord(reply), node); !decoded) {
    return Fail(Error::Text("decode node record: " + decoded.error().Text()));
  }
  instance::Selector selector;
  if (!instance::FindSelectorByNodeID({node}, instanceID, selector)) {
    return Fail(codedError(apperr::kBadData, kMsgNoSelector));
  }
  // The lifetime counts from before the request, not from the reply: with 60 s to live and a
  // request of 2 s, 58 s remain.
  const auto expires = std::chrono::time_point_cast<SystemTime::duration>(now + options_.selector_ttl);
  return instance_selectors_.Store(instanceID, InstanceSelectorEntry{login, selector, expires}, generation,
                                   LoginCache<instance::Selector>::Keep::kLonger);
}

// The token is taken once and used for both the selector and the pool, so a login changing in
// between cannot pair one login's selector with another's connection.
Result<void> FsService::withInstanceSFTP(const Context& ctx, int64_t instanceID, const SftpOperation& op) {
  auto login = TRY(api_.Token(ctx));
  auto selector = TRY(loadInstanceSelectorForToken(ctx, instanceID, login));
  return sftp_pool_.With(ctx, instanceID, login, selector, op);
}

// ---------------------------------------------------------------- operations

Result<FileList> FsService::listInstanceFiles(const Context& ctx, std::string_view path, int64_t instanceID) {
  FileList out;
  // The caller gets back the normalized path, not its own spelling of it: "a/b" is listed and
  // returned as "/a/b".
  out.path = normalizeInstancePath(path);
  TRY(withFsLimits(ctx, FsHold::kShort, [&](const Context& c) {
    return withInstanceSFTP(c, instanceID, [&](ssh::Sftp& sftp) -> Result<void> {
      auto entries = sftp.ReadDir(out.path);
      if (!entries) return Fail(wrapInstanceError(entries.error(), "获取文件列表失败"));
      for (const auto& e : *entries) {
        FileItem item;
        item.name = e.name;
        item.size = e.size;
        item.isDir = e.is_dir;
        if (e.has_mtime) item.modTime = Timestamp{e.mtime_sec, static_cast<int32_t>(e.mtime_nsec)};
        // The listing's only time is the modification time, so it serves as creation time too;
        // without one, both keep their default.
        item.createTime = item.modTime;
        out.infos.push_back(std::move(item));
      }
      return Ok();
    });
  }));
  return out;
}

Result<void> FsService::renameInstancePath(const Context& ctx, std::string_view from, std::string_view to,
                                           int64_t instanceID) {
  const auto source = normalizeInstancePath(from);
  const auto target = normalizeInstancePath(to);
  // Compared after normalizing, so "a" and "/a/" are the same path. Without this check the lookup
  // of the target would find the source itself and report the name as taken.
  if (source == target) return Ok();
  return withFsLimits(ctx, FsHold::kShort, [&](const Context& c) {
    return withInstanceSFTP(c, instanceID, [&](ssh::Sftp& sftp) -> Result<void> {
      // Never over an entry the target folder already holds.
      if (sftp.Lstat(target)) return Fail(Invalid(kMsgNameTaken));
      if (auto r = sftp.Rename(source, target); !r) return Fail(wrapInstanceError(r.error(), "移动失败"));
      return Ok();
    });
  });
}

Result<void> FsService::deleteInstancePath(const Context& ctx, std::string_view path, int64_t instanceID) {
  const auto p = normalizeInstancePath(path);
  // Checked on the normalized path, because a blank path or "." also becomes "/" and would
  // otherwise delete everything on the disk.
  if (p == "/") return Fail(Invalid("不支持删除根目录"));
  return withFsLimits(ctx, FsHold::kShort, [&](const Context& c) {
    return withInstanceSFTP(c, instanceID, [&](ssh::Sftp& sftp) { return deleteInstancePathRecursive(sftp, p); });
  });
}

Result<void> FsService::createInstanceFolder(const Context& ctx, std::string_view path, int64_t instanceID) {
  const auto p = normalizeInstancePath(path);
  // A blank path has become "/" by now, so both get the answer for an empty path.
  if (p == "/") return Fail(Invalid(kMsgEmptyPath));
  return withFsLimits(ctx, FsHold::kShort, [&](const Context& c) {
    return withInstanceSFTP(c, instanceID, [&](ssh::Sftp& sftp) -> Result<void> {
      // Creating first and looking only after a failure leaves no gap in which another client
      // could create the same folder between check and creation.
      auto made = sftp.Mkdir(p);
      if (made) return Ok();
      // An existing folder (or file) answers as the file servers do, so
      // that callers creating folders on the way treat it alike.
      if (sftp.Lstat(p)) return Fail(apperr::RemoteFailure(54, ""));
      // Reached when nothing could be found at the path, for example because its parent is
      // missing.
      return Fail(wrapInstanceError(made.error(), "创建目录失败"));
    });
  });
}

Result<void> FsService::downloadInstanceFile(const Context& ctx, std::string_view remote_in, std::string_view local_in,
                                             int64_t instanceID, ProgressReporter* reporter) {
  const std::string local(strings::BlankAsEmpty(local_in));
  if (local.empty()) return Fail(Invalid("本地路径不能为空"));
  const auto remote = normalizeInstancePath(remote_in);
  return withFsLimits(ctx, FsHold::kWhole, [&](const Context& c) {
    return withInstanceSFTP(c, instanceID, [&](ssh::Sftp& sftp) -> Result<void> {
      // The remote file is opened before anything is created locally, so a missing source leaves
      // no new folders or files behind.
      auto file = sftp.OpenFile(remote, O_RDONLY);
      if (!file) return Fail(wrapInstanceError(file.error(), "下载失败"));
      const std::filesystem::path target(local);
      // A bare file name has no parent path and needs no folder.
      if (target.has_parent_path()) TRY(paths::MakePrivateDirs(target.parent_path()));
      // The old file stays whole until the new one is complete.
      const std::string temp = instanceTempPath(local);
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return Fail(paths::SystemError("open", temp, errno));
      FdCloser closer{fd};
      CopyEnds ends;
      ends.read = [&](char* buf, size_t n) -> Result<size_t> {
        auto got = (*file)->Read(buf, n);
        if (!got) return Fail(wrapInstanceError(got.error(), "下载失败"));
        return got;
      };
      ends.write = [&](std::string_view data) { return WriteLocal(fd, data, temp); };
      // The limits' context is checked before each piece, so a cancelled download stops between
      // pieces and takes the same cleanup path as a failed one.
      auto copied = copyInstanceFile(c, ends, reporter, *clock_, options_.progress_interval);
      (void)(*file)->Close();
      closer.fd = -1;
      // close can report a write error the system had held back, so it must succeed before the
      // rename. An earlier copy error is kept in preference to this one.
      if (::close(fd) != 0 && copied) copied = Fail(paths::SystemError("close", temp, errno));
      // Both names lie in the same folder, so the rename replaces the old file in one step.
      if (copied && ::rename(temp.c_str(), local.c_str()) != 0)
        copied = Fail(paths::SystemError("rename", local, errno));
      if (!copied) {
        ::unlink(temp.c_str());
        return Fail(copied.error());
      }
      return Ok();
    });
  });
}

Result<void> FsService::uploadInstanceFile(const Context& ctx, std::string_view local_in, std::string_view remote_in,
                                           int64_t instanceID, ProgressReporter* reporter) {
  const std::string local(strings::BlankAsEmpty(local_in));
  if (local.empty()) return Fail(Invalid("本地路径不能为空"));
  // stat follows links, so a link to a folder is refused like the folder itself. These checks run
  // before a connection or a place under the limits is taken.
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return Fail(paths::SystemError("stat", local, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Invalid("不支持上传文件夹"));
  const auto remote = normalizeInstancePath(remote_in);
  return withFsLimits(ctx, FsHold::kWhole, [&](const Context& c) {
    return withInstanceSFTP(c, instanceID, [&](ssh::Sftp& sftp) -> Result<void> {
      // For "/x" the parent is the root, which exists already.
      if (auto parent = ParentOf(remote); parent != "/") {
        if (auto made = sftp.MkdirAll(parent); !made) return Fail(wrapInstanceError(made.error(), "创建目录失败"));
      }
      int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Fail(paths::SystemError("open", local, errno));
      FdCloser closer{fd};
      // Written beside the target and renamed into place when complete, so
      // a failed or cancelled upload leaves the old file as it was.
      const std::string temp = instanceTempPath(remote);
      auto file = sftp.OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (!file) return Fail(wrapInstanceError(file.error(), "上传失败"));
      CopyEnds ends;
      ends.read = [&](char* buf, size_t n) { return ReadLocal(fd, buf, n, local); };
      ends.write = [&](std::string_view data) -> Result<void> {
        if (auto w = (*file)->Write(data); !w) return Fail(wrapInstanceError(w.error(), "上传失败"));
        return Ok();
      };
      // From here on the temporary file exists, so failures are collected in this variable instead
      // of returned at once; the first one is kept and returned after the cleanup.
      Result<void> done = Ok();
      if (auto copied = copyInstanceFile(c, ends, reporter, *clock_, options_.progress_interval); !copied) {
        done = Fail(copied.error());
      }
      // Close runs even after a failed copy, since it stands in the initializer; its own error
      // counts only if the copy succeeded.
      if (auto closed = (*file)->Close(); done && !closed) done = Fail(wrapInstanceError(closed.error(), "上传失败"));
      if (done) {
        // The SFTP rename does not replace an existing file.
        if (auto removed = sftp.Remove(remote); !removed && !ssh::IsNotExist(removed.error())) {
          done = Fail(wrapInstanceError(removed.error(), "上传失败"));
        }
      }
      if (done) {
        if (auto moved = sftp.Rename(temp, remote); !moved) done = Fail(wrapInstanceError(moved.error(), "上传失败"));
      }
      if (!done) (void)sftp.Remove(temp);
      return done;
    });
  });
}

}  // namespace zentora::fs
