#include "tools/publish/hash_pool.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/thread_start.h"
#include "core/delta/packed_frames.h"
#include "core/hash/hash.h"
#include "core/manifest/manifest.h"
#include "core/platform/platform.h"
#include "core/util/text.h"

namespace tavlo::publish {

namespace {

struct Job {
  size_t file = 0;
  bool stream = false;  // the whole file in one pass
  uint32_t first = 0;   // run jobs: slices [first, end)
  uint32_t end = 0;
  uint32_t turn = 0;  // position among the file's runs
  bool last_turn = false;
};

// The bytes of one run, read into a buffer.
struct RunBytes {
  const char* buf;
  // Feeds the run's bytes [offset, offset + len) to h.
  IoStatus hash(size_t offset, size_t len, Hasher& h) const {
    h.update(buf + offset, len);
    return {};
  }
  template <class F>
  IoStatus feed(size_t offset, size_t len, F&& add) const {
    add(buf + offset, len);
    return {};
  }
};

// Compresses a file's bytes, fed in order in pieces of any size, frame by frame into out,
// which the caller writes out and empties.
class FramePacker {
 public:
  FramePacker(uint32_t frame_size, int level) : frame_size_(frame_size), zstd_(level) {}

  Status<Error> update(const char* p, size_t n) {
    while (n > 0) {
      if (pending_.empty() && n >= frame_size_) {
        if (auto made = pack(p, frame_size_); !made) return made;
        p += frame_size_;
        n -= frame_size_;
        continue;
      }
      const size_t take = std::min<size_t>(n, frame_size_ - pending_.size());
      pending_.append(p, take);
      p += take;
      n -= take;
      if (pending_.size() == frame_size_) {
        if (auto made = pack(pending_.data(), pending_.size()); !made) return made;
        pending_.clear();
      }
    }
    return {};
  }

  // The short last frame, if any.
  Status<Error> finish() {
    if (pending_.empty()) return {};
    auto made = pack(pending_.data(), pending_.size());
    pending_.clear();
    return made;
  }

  std::string out;
  std::vector<uint32_t> lengths;

 private:
  Status<Error> pack(const char* p, size_t n) {
    auto packed = zstd_.compress(p, n, out);
    if (!packed) return err(std::move(packed).error());
    lengths.push_back(static_cast<uint32_t>(*packed));
    return {};
  }

  const uint32_t frame_size_;
  FrameCompressor zstd_;
  std::string pending_;
};

// The file a packed form is written into: frames from after the head's room on.
struct PackedFile {
  platform::File file;
  uint64_t at = 0;

  // Creates or empties f.packed_to. Errors name the file.
  Status<Error> open(const HashInput& f) {
    auto c = platform::File::open(f.packed_to, platform::File::Mode::ReadWriteCreate);
    if (!c) return failed(f, c.error());
    if (auto cut = c->set_length(0); !cut) return failed(f, cut.error());
    file = std::move(*c);
    at = PACKED_HEADER_SIZE + 4 * frame_count_for(f.size, f.frame_size);
    return {};
  }
  // Writes what packer made and empties it.
  Status<Error> write(const HashInput& f, FramePacker& packer) {
    if (packer.out.empty()) return {};
    if (auto w = file.write_all_at(at, packer.out.data(), packer.out.size()); !w) return failed(f, w.error());
    at += packer.out.size();
    packer.out.clear();
    return {};
  }
  Status<Error> close(const HashInput& f) {
    if (auto c = file.close(); !c) return failed(f, c.error());
    return {};
  }

 private:
  static Err<Error> failed(const HashInput& f, const IoError& e) {
    return err(e.as_error().with_prefix(to_display_text(f.packed_to) + ": "));
  }
};

// What the run jobs of one file share. The lock is held while a run feeds the whole-file
// hasher, and while the first run to come opens the copy; only the same file's other runs
// ever wait for it. The runs copy into the copy and read it back at their own offsets, at
// the same time.
struct FileRuns {
  std::mutex m;
  std::condition_variable cv;
  uint32_t next_turn = 0;
  Hasher whole;
  platform::File copy;
  // Block sums: fed in file order with the whole-file hash, from runs that made their own
  // share on the side when a run starts on a block boundary.
  std::optional<BlockSumBuilder> blocks;
  // The packed form: written in file order by the runs, which compress their own frames.
  PackedFile packed;
  std::vector<uint32_t> frames;
};

class Pool {
 public:
  Pool(const std::vector<HashInput>& files, const HashOptions& options) : files_(files), options_(options) {
    out_.resize(files.size());
    runs_.resize(files.size());
    const uint64_t cs = options.chunk_size;
    const uint32_t per_run = static_cast<uint32_t>(std::max<uint64_t>(1, options.run_bytes / cs));
    for (size_t i = 0; i < files.size(); ++i) {
      uint64_t size = files[i].size;
      if (has_chunk_hashes(size, cs)) out_[i].chunks.emplace(chunk_count(size, cs));
      if (!has_chunk_hashes(size, cs) || cs > options.max_run_bytes) {
        jobs_.push_back({i, true});
        continue;
      }
      runs_[i] = std::make_unique<FileRuns>();
      uint32_t count = chunk_count(size, cs);
      uint32_t turn = 0;
      for (uint32_t s = 0; s < count; s += per_run, ++turn) {
        uint32_t e = count - s > per_run ? s + per_run : count;
        jobs_.push_back({i, false, s, e, turn, e == count});
      }
    }
  }

  Result<std::vector<HashOutput>, PublishError> run() {
    unsigned n = options_.threads ? options_.threads : std::max(1u, std::thread::hardware_concurrency());
    n = static_cast<unsigned>(std::min<size_t>(n, jobs_.size()));
    // BLAKE3's C code detects the CPU's features lazily into a plain global on first use;
    // doing that here, before any worker exists, keeps the workers from racing on it.
    (void)hash_bytes({});
    std::vector<std::thread> workers;
    // Fewer threads than asked still hash everything; none at all is a failure.
    for (unsigned i = 0; i < n; ++i) {
      auto started = spawn_guarded([this] { work(); });
      if (!started) {
        if (workers.empty()) fail("hashing stopped: cannot start a thread: " + started.error().what);
        break;
      }
      workers.push_back(std::move(started).value());
    }
    for (std::thread& t : workers) t.join();
    if (error_) return err(std::move(*error_));
    return std::move(out_);
  }

 private:
  void work() {
    try {
      std::vector<char> buf;
      while (!stop_.load()) {
        size_t i = next_job_.fetch_add(1);
        if (i >= jobs_.size()) return;
        const Job& job = jobs_[i];
        if (!(job.stream ? stream_job(job, buf) : run_job(job, buf))) return;
      }
    } catch (const std::exception& e) {
      fail(std::string("hashing stopped: ") + e.what());
    }
  }

  void progress(uint64_t n) {
    if (options_.hashed_bytes) options_.hashed_bytes->fetch_add(n, std::memory_order_relaxed);
  }

  static std::string shown(const std::string& path) { return to_display_text(path); }
  std::string changed(const HashInput& f) {
    return shown(f.source) + " changed while it was being published (it was " + std::to_string(f.size) + " bytes)";
  }

  // Whether the open source still stands as it was listed (size and times); a failure to
  // read its attributes counts as a change.
  static bool as_listed(const HashInput& f, platform::File& src) {
    if (!f.listed) return true;
    auto now = src.info();
    return now && now->size == f.size && now->same_stamp(*f.listed);
  }

  // Records the first failure and wakes every run job that waits for its turn.
  // Must not be called while holding a FileRuns lock.
  bool fail(std::string message) {
    {
      std::lock_guard<std::mutex> g(error_m_);
      if (!error_) error_ = PublishError{std::move(message)};
    }
    stop_.store(true);
    for (auto& r : runs_) {
      if (!r) continue;
      { std::lock_guard<std::mutex> g(r->m); }
      r->cv.notify_all();
    }
    return false;
  }

  // Opens (creating or emptying) a copy that is read back after the bytes are copied in.
  // Errors name the copy.
  static Status<Error> open_copy(const HashInput& f, platform::File& copy) {
    auto c = platform::File::open(f.copy_to, platform::File::Mode::ReadWriteCreate);
    if (!c) return err(c.error().as_error().with_prefix(shown(f.copy_to) + ": "));
    if (auto s = c->set_length(0); !s) return err(s.error().as_error().with_prefix(shown(f.copy_to) + ": "));
    copy = std::move(*c);
    return {};
  }

  // With a copy, the source is copied by the system and the copy is read back from the
  // page cache: the hashes are those of the bytes served. One byte past the listed size is
  // asked for, so that a file that grew is seen.
  bool stream_job(const Job& job, std::vector<char>& buf) {
    const HashInput& f = files_[job.file];
    HashOutput& out = out_[job.file];
    auto src = platform::File::open_regular(f.source, platform::File::Mode::Read);
    if (!src) return fail(shown(f.source) + ": " + src.error().text());
    if (!as_listed(f, *src)) return fail(changed(f));
    platform::File copy;
    if (!f.copy_to.empty()) {
      if (auto opened = open_copy(f, copy); !opened) return fail(std::move(opened).error().message);
      auto copied = copy.copy_from(*src, 0, 0, f.size + 1);
      if (!copied) return fail(shown(f.copy_to) + ": " + copied.error().text());
      if (*copied != f.size) return fail(changed(f));
    }
    platform::File& reading = copy.is_open() ? copy : *src;
    const std::string& read_path = copy.is_open() ? f.copy_to : f.source;
    buf.resize(std::max(buf.size(), STREAM_READ_SIZE));
    Hasher whole;
    std::optional<BlockSumBuilder> blocks;
    if (f.block_size) blocks.emplace(f.block_size);
    std::optional<FramePacker> packer;
    PackedFile packed;
    if (f.frame_size) {
      packer.emplace(f.frame_size, f.pack_level);
      if (auto opened = packed.open(f); !opened) return fail(std::move(opened).error().message);
    }
    Hasher slice;
    uint64_t slice_left = options_.chunk_size;
    size_t next_chunk = 0;
    uint64_t total = 0;
    for (;;) {
      auto n = reading.read_at(total, buf.data(), STREAM_READ_SIZE);
      if (!n) return fail(shown(read_path) + ": " + n.error().text());
      if (*n == 0) break;
      if (*n > f.size - total) return fail(changed(f));
      whole.update(buf.data(), *n);
      if (blocks) blocks->update(buf.data(), *n);
      if (packer) {
        if (auto made = packer->update(buf.data(), *n); !made)
          return fail(shown(f.source) + ": " + made.error().message);
        if (auto written = packed.write(f, *packer); !written) return fail(std::move(written).error().message);
      }
      if (out.chunks) {
        const char* p = buf.data();
        size_t rest = *n;
        while (rest > 0) {
          size_t take = static_cast<size_t>(std::min<uint64_t>(rest, slice_left));
          slice.update(p, take);
          p += take;
          rest -= take;
          slice_left -= take;
          if (slice_left == 0) {
            (*out.chunks)[next_chunk++] = slice.digest();
            slice = Hasher();
            slice_left = options_.chunk_size;
          }
        }
      }
      total += *n;
      progress(*n);
      if (stop_.load()) return false;
    }
    if (total != f.size || !as_listed(f, *src)) return fail(changed(f));
    if (out.chunks && slice_left != options_.chunk_size) (*out.chunks)[next_chunk++] = slice.digest();
    out.hash = whole.digest();
    if (blocks) out.blocks = blocks->finish();
    if (packer) {
      if (auto made = packer->finish(); !made) return fail(shown(f.source) + ": " + made.error().message);
      if (auto written = packed.write(f, *packer); !written) return fail(std::move(written).error().message);
      if (auto closed = packed.close(f); !closed) return fail(std::move(closed).error().message);
      out.frames = std::move(packer->lengths);
    }
    return finish_copy(f, copy);
  }

  bool run_job(const Job& job, std::vector<char>& buf) {
    const HashInput& f = files_[job.file];
    HashOutput& out = out_[job.file];
    FileRuns& shared = *runs_[job.file];
    const uint64_t cs = options_.chunk_size;
    const uint64_t start = slice_range(job.first, cs, f.size).start;
    const uint64_t end = slice_range(job.end - 1, cs, f.size).end;
    const size_t len = static_cast<size_t>(end - start);

    auto src = platform::File::open_regular(f.source, platform::File::Mode::Read);
    if (!src) return fail(shown(f.source) + ": " + src.error().text());
    if (!as_listed(f, *src)) return fail(changed(f));
    // With a copy, this run is copied by the system first and read back from the copy into
    // buf, in plain reads rather than through a view, as hash_open_file reads (hash/hash.h).
    platform::File* reading = &*src;
    if (!f.copy_to.empty()) {
      Status<Error> opened;
      {
        std::lock_guard<std::mutex> g(shared.m);
        if (!shared.copy.is_open()) opened = open_copy(f, shared.copy);
      }
      if (!opened) return fail(std::move(opened).error().message);
      auto copied = shared.copy.copy_from(*src, start, start, len);
      if (!copied) return fail(shown(f.copy_to) + ": " + copied.error().text());
      if (*copied != len) return fail(changed(f));
      reading = &shared.copy;
    }
    const std::string& read_path = reading == &*src ? f.source : f.copy_to;
    if (buf.size() < len) buf.resize(len);
    for (size_t got = 0; got < len;) {
      auto n = reading->read_at(start + got, buf.data() + got, len - got);
      if (!n) return fail(shown(read_path) + ": " + n.error().text());
      if (*n == 0) return fail(changed(f));
      got += *n;
    }
    const RunBytes bytes{buf.data()};
    for (uint32_t s = job.first; s < job.end; ++s) {
      ByteRange r = slice_range(s, cs, f.size);
      Hasher h;
      if (auto hashed = bytes.hash(static_cast<size_t>(r.start - start), static_cast<size_t>(r.length()), h); !hashed)
        return fail(shown(read_path) + ": " + hashed.error().text());
      (*out.chunks)[s] = h.digest();
    }
    // Where slices are whole blocks, a run makes its own share of the block sums; otherwise
    // feed makes them, in file order.
    std::optional<BlockSums> share;
    if (f.block_size && cs % f.block_size == 0) {
      BlockSumBuilder b(f.block_size);
      if (auto fed = bytes.feed(0, len, [&b](const char* p, size_t n) { b.update(p, n); }); !fed)
        return fail(shown(read_path) + ": " + fed.error().text());
      share = b.finish();
    }
    // The run's frames, compressed here; written out in file order by feed.
    std::optional<FramePacker> pack;
    if (f.frame_size) {
      pack.emplace(f.frame_size, f.pack_level);
      Status<Error> made;
      if (auto fed = bytes.feed(0, len,
                                [&](const char* p, size_t n) {
                                  if (made) made = pack->update(p, n);
                                });
          !fed)
        return fail(shown(read_path) + ": " + fed.error().text());
      if (made) made = pack->finish();
      if (!made) return fail(shown(read_path) + ": " + made.error().message);
    }
    progress(len);

    Status<PublishError> problem;
    {
      std::unique_lock<std::mutex> lock(shared.m);
      shared.cv.wait(lock, [&] { return shared.next_turn == job.turn || stop_.load(); });
      if (stop_.load()) return false;
      problem = feed(job, f, shared, bytes, len, *src, share);
      if (problem && pack) problem = feed_frames(job, f, shared, *pack);
      if (problem) {
        if (job.last_turn) out.hash = shared.whole.digest();
        if (job.last_turn && shared.blocks) out.blocks = shared.blocks->finish();
        if (job.last_turn && pack) out.frames = std::move(shared.frames);
        ++shared.next_turn;
      }
    }
    if (!problem) return fail(std::move(problem.error().message));
    shared.cv.notify_all();
    if (job.last_turn) return finish_copy(f, shared.copy);
    return true;
  }

  // The in-order part of a run: the whole-file hash, and at the last run (every run's bytes
  // copied and read by then) the source's length and times. Runs under the file's lock.
  Status<PublishError> feed(const Job& job, const HashInput& f, FileRuns& shared, const RunBytes& bytes, size_t len,
                            platform::File& src, std::optional<BlockSums>& share) {
    if (auto hashed = bytes.hash(0, len, shared.whole); !hashed)
      return err(PublishError{shown(f.copy_to) + ": " + hashed.error().text()});
    if (f.block_size) {
      if (!shared.blocks) shared.blocks.emplace(f.block_size);
      IoStatus fed = share ? (shared.blocks->append(*share), IoStatus{})
                           : bytes.feed(0, len, [&](const char* p, size_t n) { shared.blocks->update(p, n); });
      if (!fed) return err(PublishError{shown(f.copy_to) + ": " + fed.error().text()});
    }
    if (job.last_turn) {
      auto length = src.length();
      if (!length) return err(PublishError{shown(f.source) + ": " + length.error().text()});
      if (*length != f.size || !as_listed(f, src)) return err(PublishError{changed(f)});
    }
    return {};
  }

  // The in-order part of a run's packed form: its frames follow those of the runs before.
  // Runs under the file's lock.
  static Status<PublishError> feed_frames(const Job& job, const HashInput& f, FileRuns& shared, FramePacker& pack) {
    if (job.turn == 0) {
      if (auto opened = shared.packed.open(f); !opened) return err(PublishError{std::move(opened).error().message});
    }
    if (auto written = shared.packed.write(f, pack); !written)
      return err(PublishError{std::move(written).error().message});
    shared.frames.insert(shared.frames.end(), pack.lengths.begin(), pack.lengths.end());
    if (job.last_turn) {
      if (auto closed = shared.packed.close(f); !closed) return err(PublishError{std::move(closed).error().message});
    }
    return {};
  }

  // A finished copy starts on its way to the disk at once; publish() makes every copy
  // durable in one batch before the manifest that names them is written.
  bool finish_copy(const HashInput& f, platform::File& copy) {
    if (!copy.is_open()) return true;
    copy.start_write_back(0, f.size);
    if (auto s = copy.close(); !s) return fail(shown(f.copy_to) + ": " + s.error().text());
    return true;
  }

  const std::vector<HashInput>& files_;
  const HashOptions& options_;
  std::vector<Job> jobs_;
  std::vector<std::unique_ptr<FileRuns>> runs_;
  std::vector<HashOutput> out_;
  std::atomic<size_t> next_job_{0};
  std::atomic<bool> stop_{false};
  std::mutex error_m_;
  std::optional<PublishError> error_;
};

}  // namespace

Result<std::vector<HashOutput>, PublishError> hash_files(const std::vector<HashInput>& files,
                                                         const HashOptions& options) {
  if (options.chunk_size == 0) return err(PublishError{"the chunk size must not be 0"});
  for (const HashInput& f : files) {
    if (f.frame_size && (!valid_frame_size(f.frame_size) || f.packed_to.empty() ||
                         (has_chunk_hashes(f.size, options.chunk_size) && options.chunk_size % f.frame_size != 0)))
      return err(PublishError{"the frame size of " + to_display_text(f.source) + " does not suit the slices"});
    if (f.size > 0 && (f.size - 1) / options.chunk_size >= UINT32_MAX)
      return err(
          PublishError{to_display_text(f.source) + " would need more than 4294967295 slices; use a larger chunk size"});
  }
  return Pool(files, options).run();
}

}  // namespace tavlo::publish
