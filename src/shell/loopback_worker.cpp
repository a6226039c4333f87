// The worker side of the loopback server: a worker reads the body of a
// request the guard let through, runs the handler, writes the reply, and
// keeps the connection for its next request while that comes at once.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "base/strings.h"
#include "internal/logger/logger.h"
#include "shell/loopback_connection.h"
#include "shell/loopback_server.h"

namespace zentora::shell {

namespace {

constexpr size_t kChunkLineLimit = 1024;
constexpr size_t kTrailerLimit = 8 << 10;
// How long a worker that just answered waits on its connection for the next
// request before handing the connection back to the loop, when no other
// request waits for a worker: a client's next call then costs no hand-over.
constexpr int kKeepServingMs = 5;

}  // namespace

void LoopbackServer::Work(std::unique_ptr<Conn> conn, HttpRequest req) {
  for (;;) {
    conn = Serve(std::move(conn), std::move(req));
    if (!conn) return;
    switch (NextHead(*conn)) {
      case Next::kGone:
        return Close(std::move(conn));
      case Next::kIdle:
        return GiveBack(std::move(conn), false);
      case Next::kHead:
        break;
    }
    auto next = Admit(conn);
    if (!next) return;
    req = std::move(*next);
  }
}

LoopbackServer::Next LoopbackServer::NextHead(Conn& conn) {
  if (conn.in.find(kHeadEnd) != std::string::npos) return Next::kHead;  // pipelined
  if (!conn.in.empty()) return Next::kIdle;
  char buf[16 << 10];
  // A request waits for this worker only when every worker is taken.
  while (!stopping_ && (queued_.load() == 0 || working_.load() < options_.max_workers)) {
    pollfd p{conn.fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, kKeepServingMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return Next::kIdle;
    const ssize_t n = ::recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Next::kGone;
    conn.in.append(buf, static_cast<size_t>(n));
    // Anything but a whole head goes back to the loop, which bounds it.
    return conn.in.find(kHeadEnd) != std::string::npos && conn.in.size() <= options_.max_head ? Next::kHead
                                                                                              : Next::kIdle;
  }
  return Next::kIdle;
}

std::unique_ptr<LoopbackServer::Conn> LoopbackServer::Serve(std::unique_ptr<Conn> conn, HttpRequest req) {
  const auto io = options_.io_timeout;
  auto end = [&](bool keep) -> std::unique_ptr<Conn> {
    if (keep) return std::move(conn);
    Close(std::move(conn));
    return nullptr;
  };
  auto refuse = [&](int status, std::string_view text) -> std::unique_ptr<Conn> {
    const HttpResponse r = Refusal(status, text);
    (void)conn->Send(ResponseHead(r, r.body.size(), false, true) + r.body, io);
    GiveBack(std::move(conn), true);
    return nullptr;
  };

  const size_t length = std::get<size_t>(BodyFraming(req));
  if (length > 0 && strings::EqualFold(req.Header("Expect"), "100-continue")) {
    if (!conn->Send("HTTP/1.1 100 Continue\r\n\r\n", io)) return end(false);
  }
  if (length == kChunkedBody) {
    std::string line;
    for (;;) {
      if (!conn->Line(line, kChunkLineLimit, io)) return end(false);
      const auto chunk = ParseChunkSize(line);
      if (!chunk) return refuse(400, "bad request");
      const size_t size = *chunk;
      if (size == 0) break;
      if (req.body.size() + size > req.body_limit) return refuse(413, "request body too large");
      std::string crlf;
      if (!conn->Take(size, req.body, io) || !conn->Take(2, crlf, io)) return end(false);
      if (crlf != "\r\n") return refuse(400, "bad request");
    }
    size_t trailers = 0;
    for (;;) {
      if (!conn->Line(line, kChunkLineLimit, io)) return end(false);
      if (line.empty()) break;
      trailers += line.size();
      if (trailers > kTrailerLimit) return refuse(400, "bad request");
    }
  } else if (length > 0) {
    req.body.reserve(length);
    if (!conn->Take(length, req.body, io)) return end(false);
  }

  HttpResponse reply;
  try {
    reply = handler_(req);
  } catch (const std::exception& e) {
    logger::Error("loopback_server_handler_failed", {{"error", e.what()}, {"path", req.path}});
    reply = HttpResponse::Text(500, "internal error\n");
  }
  const bool head_only = req.method == "HEAD";
  if (reply.stream) {
    bool ok = conn->Send(ResponseHead(reply, 0, true, true), io);
    if (ok && reply.stream_opened) {
      reply.stream_opened([fd = conn->fd] {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      });
    }
    auto write = [&](std::string_view data) {
      if (data.empty()) return ok;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      ok = ok && conn->Send(std::string(size) + std::string(data) + "\r\n", io);
      return ok;
    };
    while (ok && !stopping_ && reply.stream(write)) {
    }
    if (ok) (void)conn->Send("0\r\n\r\n", io);
    if (reply.stream_done) reply.stream_done();
    return end(false);
  }
  const bool close = WantsClose(req) || stopping_;
  const std::string_view body = reply.static_body.empty() ? std::string_view(reply.body) : reply.static_body;
  std::string text = ResponseHead(reply, body.size(), false, close);
  bool sent;
  if (head_only) {
    sent = conn->Send(text, io);
  } else if (body.size() <= (64 << 10)) {
    text.append(body);
    sent = conn->Send(text, io);
  } else {
    sent = conn->Send(text, io) && conn->Send(body, io);
  }
  return end(sent && !close);
}

}  // namespace zentora::shell
