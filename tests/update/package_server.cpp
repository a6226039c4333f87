/*
 * Answers HTTP requests on a loopback port with a manifest, a test manifest and named packages,
 * and counts the requests for each. The constructor registers the routes, binds, then starts
 * serving; the setters can change the content at any time afterwards. Handlers run on the server's
 * threads, so mu_ guards the content and the counters. stopping_ is atomic because paused replies
 * poll it without the lock.
 */
#include "update/package_server.h"

#include <memory>
#include <stdexcept>

namespace zentora::update::testing {

PackageServer::PackageServer() {
  server_.Get("/zentora/v3/update.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ++requests_["/zentora/v3/update.json"];
    res.status = manifest_status_;
    res.set_content(manifest_, "application/json");
  });
  server_.Get("/zentora/v3/update-test.json", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // The key holds the bare value of x, so a request with ?x=1 is counted under
    // "/zentora/v3/update-test.json?1".
    ++requests_["/zentora/v3/update-test.json?" + req.get_param_value("x")];
    res.set_content(test_manifest_, "application/json");
  });
  // A package link that moved: the download follows it.
  server_.Get(R"(/moved/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/pkg/" + std::string(req.matches[1]), 302);
  });
  server_.Get(R"(/pkg/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    // The package is copied under the lock and sent without it; a paused reply would otherwise
    // block the setters and requests().
    Package p;
    {
      std::lock_guard lock(mu_);
      std::string name = req.matches[1];
      // Counted before the lookup, so a request that ends in 404 counts too.
      ++requests_["/pkg/" + name];
      auto it = packages_.find(name);
      if (it == packages_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      p = it->second;
    }
    res.status = p.status;
    // Shared with the content providers below, which httplib calls after this handler has
    // returned.
    auto body = std::make_shared<std::string>(p.body);
    // Rounds up: 10 bytes in 4 pieces gives 3, sent as 3, 3, 3 and 1. The inner max avoids
    // dividing by zero, the outer one keeps an empty body's piece at 1.
    size_t piece = std::max<size_t>(1, (body->size() + p.pieces - 1) / std::max<size_t>(1, p.pieces));
    switch (p.delivery) {
      case Delivery::kWhole:
        res.set_content(*body, "application/octet-stream");
        break;
      case Delivery::kLateReply:
        // httplib writes the reply after the handler returns, so the client gets not even a status
        // line during this pause.
        Pause(p.pause);
        res.set_content(*body, "application/octet-stream");
        break;
      case Delivery::kUnsized:
        res.set_chunked_content_provider("application/octet-stream",
                                         [this, body, piece, p](size_t offset, httplib::DataSink& sink) {
                                           if (offset > 0) Pause(p.pause);
                                           if (offset >= body->size() || stopping_) {
                                             sink.done();
                                             return true;
                                           }
                                           size_t n = std::min(piece, body->size() - offset);
                                           return sink.write(body->data() + offset, n);
                                         });
        break;
      case Delivery::kSteady:
      case Delivery::kStall:
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [this, body, piece, p](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset > 0) {
                                     // 40 KiB in 4 pieces sends offsets 0 and 10240, then goes
                                     // silent at 20480. This needs at least two pieces, since a
                                     // single one carries the whole body at offset 0.
                                     if (p.delivery == Delivery::kStall && offset >= body->size() / 2) {
                                       Pause(std::chrono::seconds(3));
                                       return false;
                                     }
                                     Pause(p.pause);
                                   }
                                   if (stopping_) return false;
                                   size_t n = std::min(piece, body->size() - offset);
                                   return sink.write(body->data() + offset, n);
                                 });
        break;
    }
  });
  // Port 0 lets the system pick a free port, which URL() then puts into its addresses.
  auto port = serving_.Bind("127.0.0.1", 0);
  if (!port) throw std::runtime_error("cannot bind the package server: " + port.error().Text());
  port_ = *port;
  // Returns once the server accepts: a stop right after construction is never lost.
  if (auto started = serving_.Start(); !started) {
    throw std::runtime_error("cannot start the package server: " + started.error().Text());
  }
}

PackageServer::~PackageServer() {
  // Set before Stop() so that replies waiting in Pause() end early.
  stopping_ = true;
  serving_.Stop();
}

void PackageServer::Pause(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PackageServer::SetManifest(std::string body, int status) {
  std::lock_guard lock(mu_);
  manifest_ = std::move(body);
  // Changed under the same lock as the body, so a request sees a matching pair.
  manifest_status_ = status;
}

void PackageServer::SetTestManifest(std::string body) {
  std::lock_guard lock(mu_);
  test_manifest_ = std::move(body);
}

void PackageServer::SetPackage(const std::string& name, Package p) {
  std::lock_guard lock(mu_);
  packages_[name] = std::move(p);
}

int PackageServer::requests(const std::string& path) {
  std::lock_guard lock(mu_);
  return requests_[path];
}

}  // namespace zentora::update::testing
