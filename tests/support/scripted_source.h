// The one in-memory stand-in for the content server and its response bodies in tests: a
// body that reads in scripted pieces and can fail, and a server of objects whose answers a
// test scripts by object path and first byte. Thread-safe: whole engine runs share one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/manifest/manifest.h"
#include "core/net/fetcher.h"
#include "core/platform/platform.h"
#include "core/util/reader.h"

namespace tavlo::testing {

// The system's "disk full" error, as a body read would report it.
inline IoError disk_full_error() {
#ifdef _WIN32
  return platform::os_error(112);
#else
  return platform::os_error(28);  // ENOSPC
#endif
}

// Reads bytes in pieces of the given sizes (cycling; none: as much as asked), then 0 at the
// end. Once fail_after bytes are read, every read fails with fail_error.
class ScriptedBody final : public ByteReader {
 public:
  explicit ScriptedBody(std::string bytes, std::vector<size_t> pieces = {},
                        std::optional<uint64_t> fail_after = std::nullopt,
                        IoError fail_error = IoError::other("device error"))
      : bytes_(std::move(bytes)), pieces_(std::move(pieces)), fail_after_(fail_after), error_(std::move(fail_error)) {}

  IoResult<size_t> read(void* buf, size_t len) override {
    ++calls;
    if (fail_after_ && pos_ >= *fail_after_) return err(error_);
    size_t n = std::min(len, bytes_.size() - pos_);
    if (!pieces_.empty()) n = std::min(n, pieces_[piece_++ % pieces_.size()]);
    if (fail_after_) n = std::min<size_t>(n, *fail_after_ - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int calls = 0;

 private:
  std::string bytes_;
  std::vector<size_t> pieces_;
  std::optional<uint64_t> fail_after_;
  IoError error_;
  size_t pos_ = 0;
  size_t piece_ = 0;
};

// One scripted answer of the server.
enum class Fault {
  Status503,     // FetchError Status 503
  WholeObject,   // 200 with the whole object
  ShortBody,     // the body ends 1 byte early
  DiskFullRead,  // reading the body fails with the system's "disk full" error
  BrokenBody,    // reading the body fails after broken_after bytes ("connection reset by the script")
  Throw,         // get_range throws (an unexpected failure inside a worker)
};

// In-memory objects and a script of faults. A RangeSource itself (for one thread at a time
// in tests of one transfer); FakeSource gives each worker of a run its own handle on it.
class FakeServer : public RangeSource {
 public:
  struct Request {
    std::string path;
    uint64_t start, end;
  };

  void put(const std::string& path, std::string bytes) {
    std::lock_guard<std::mutex> g(lock_);
    objects_[path] = std::move(bytes);
  }
  // The next `times` requests for path starting at `start` get fault.
  void fail(const std::string& path, uint64_t start, Fault fault, int times) {
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 0; i < times; ++i) script_[{path, start}].push_back(fault);
  }
  // Every request for path gets fault.
  void fail_always(const std::string& path, Fault fault) {
    std::lock_guard<std::mutex> g(lock_);
    always_[path] = fault;
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  // The byte ranges asked for, in order.
  std::vector<ByteRange> ranges() const {
    std::vector<ByteRange> out;
    for (const Request& r : requests()) out.push_back({r.start, r.end});
    return out;
  }
  size_t request_count(const std::string& path) const {
    std::lock_guard<std::mutex> g(lock_);
    return std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.path == path; });
  }

  // Set before requests are made.
  std::vector<size_t> pieces;        // body read sizes (cycling); empty: as much as asked
  uint64_t broken_after = 0;         // Fault::BrokenBody
  std::optional<FetchError> refuse;  // every request fails with this
  // Runs before each request is answered, on the requesting thread.
  std::function<void(const Request&)> on_request;

  std::string url_for(std::string_view path) const override { return "fake:/" + std::string(path); }

  Result<RangeBody, FetchError> get_range(std::string_view path_v, uint64_t start, uint64_t end) override {
    const std::string path(path_v);
    std::optional<Fault> fault;
    std::string object;
    Request req{path, start, end};
    if (on_request) on_request(req);
    {
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back(req);
      auto it = script_.find({path, start});
      if (it != script_.end() && !it->second.empty()) {
        fault = it->second.front();
        it->second.erase(it->second.begin());
      } else if (auto a = always_.find(path); a != always_.end()) {
        fault = a->second;
      }
      if (refuse) return err(*refuse);
      auto o = objects_.find(path);
      if (o == objects_.end()) return err(FetchError::status_error(404, url_for(path), "not found"));
      object = o->second;
    }
    const std::string url = url_for(path);
    if (fault == Fault::Status503) return err(FetchError::status_error(503, url, "busy"));
    if (fault == Fault::Throw) throw std::runtime_error("scripted failure");
    if (fault == Fault::WholeObject) return RangeBody{std::make_unique<ScriptedBody>(object, pieces), true};
    std::string part = object.substr(start, end - start);
    if (fault == Fault::ShortBody) part.pop_back();
    if (fault == Fault::DiskFullRead)
      return RangeBody{std::make_unique<ScriptedBody>(std::move(part), pieces, 0, disk_full_error()), false};
    if (fault == Fault::BrokenBody)
      return RangeBody{std::make_unique<ScriptedBody>(std::move(part), pieces, broken_after,
                                                      IoError::other("connection reset by the script")),
                       false};
    return RangeBody{std::make_unique<ScriptedBody>(std::move(part), pieces), false};
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> objects_;
  std::map<std::pair<std::string, uint64_t>, std::vector<Fault>> script_;
  std::map<std::string, Fault> always_;
  std::vector<Request> requests_;
};

// One worker's handle on a shared FakeServer.
class FakeSource final : public RangeSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeServer> s) : server_(std::move(s)) {}
  std::string url_for(std::string_view path) const override { return server_->url_for(path); }
  Result<RangeBody, FetchError> get_range(std::string_view path, uint64_t start, uint64_t end) override {
    return server_->get_range(path, start, end);
  }

 private:
  std::shared_ptr<FakeServer> server_;
};

}  // namespace tavlo::testing
