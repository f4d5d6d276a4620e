// tavlo publish SRC_DIR OUT_DIR: turns a game build into content for the downloader
// (publish/publish.h). Progress goes to stderr while it is a terminal; the summary to stdout.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/byte_units.h"
#include "tools/commands.h"
#include "tools/key_option.h"
#include "core/platform/platform.h"
#include "tools/publish/publish.h"
#include "core/sign/signature.h"
#include "core/util/text.h"

namespace tavlo::cli {

namespace {

std::string human_bytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  return binary_units(n);
}

double megabytes_per_second(uint64_t bytes, std::chrono::nanoseconds t) {
  double s = std::chrono::duration<double>(t).count();
  return s > 0 ? static_cast<double>(bytes) / 1e6 / s : 0;
}

// Redraws one progress line on stderr every 200 ms until stopped.
class ProgressLine {
 public:
  explicit ProgressLine(const publish::PublishProgress& progress) : progress_(progress), thread_([this] { run(); }) {}
  ~ProgressLine() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    fmt::print(stderr, "\r{:{}}\r", "", width_);
  }

 private:
  void run() {
    auto started = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) {
      uint64_t total = progress_.total_bytes.load();
      uint64_t done = progress_.hashed_bytes.load();
      if (total == 0) continue;
      constexpr int bar = 30;
      int filled = static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * bar);
      auto elapsed = std::chrono::steady_clock::now() - started;
      std::string line =
          fmt::format("hashing [{:#<{}}{:-<{}}] {:3}%  {} / {}  {:.0f} MB/s", "", filled, "", bar - filled,
                      done * 100 / total, human_bytes(done), human_bytes(total), megabytes_per_second(done, elapsed));
      width_ = std::max(width_, line.size());
      fmt::print(stderr, "\r{:<{}}", line, width_);
      std::fflush(stderr);
    }
  }

  const publish::PublishProgress& progress_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  size_t width_ = 0;
  std::thread thread_;
};

struct PublishArgs {
  std::string src;
  std::string out;
  publish::PublishOptions options;
  std::string generated_at;
  std::string sign_key_file;
  bool no_block_sums = false;
  bool no_packed = false;
};

int run_publish(PublishArgs& args) {
  publish::PublishOptions& o = args.options;
  if (!args.generated_at.empty()) o.generated_at = args.generated_at;
  o.block_sums = !args.no_block_sums;
  o.packed = !args.no_packed;
  if (!read_key_option("publish", args.sign_key_file, KeyKind::Private, o.sign_key)) return 1;
  if (o.link)
    fmt::print(stderr,
               "tavlo publish: warning: --link makes the served objects hard links to the source files; editing a "
               "source file in place changes what is served under this manifest (and breaks its hashes)\n");

  publish::PublishProgress progress;
  o.progress = &progress;
  auto report = [&] {
    std::unique_ptr<ProgressLine> line;
    if (platform::is_terminal(platform::StdStream::Err)) line = std::make_unique<ProgressLine>(progress);
    return publish::publish(args.src, args.out, o);
  }();
  if (!report) {
    fmt::print(stderr, "tavlo publish: {}\n", to_terminal_text(report.error().text()));
    return 1;
  }
  if (report->previous_manifest_problem)
    fmt::print(stderr, "tavlo publish: warning: slice length {} used, not the previous manifest's: {}\n",
               report->manifest.chunk_size, to_terminal_text(*report->previous_manifest_problem));
  for (const std::string& g : report->unused_globs)
    fmt::print(stderr, "tavlo publish: warning: --install-once {} matched no file\n", to_terminal_text(g));

  const Manifest& m = report->manifest;
  fmt::print("published {} files, {} bytes ({}), {} with chunk hashes\n", m.files.size(), m.total_bytes,
             human_bytes(m.total_bytes), report->chunked_files);
  fmt::print("manifest: {}\n", to_terminal_text(report->manifest_file));
  fmt::print("generated_at: {}\n", to_terminal_text(m.generated_at));
  if (o.sign_key) fmt::print("signature: {}{}\n", to_terminal_text(report->manifest_file), SIGNATURE_SUFFIX);
  if (report->external_content)
    fmt::print("content: {} (serve this folder at {})\n", to_terminal_text(report->content_dir),
               to_terminal_text(m.content_base));
  else
    fmt::print("content: {}\n", to_terminal_text(report->content_dir));
  fmt::print("hashing: {:.2f} s, {:.0f} MB/s\n", std::chrono::duration<double>(report->hash_time).count(),
             megabytes_per_second(m.total_bytes, report->hash_time));
  return 0;
}

}  // namespace

void add_publish(CLI::App& app, int& exit_code) {
  auto* sub = app.add_subcommand("publish", "Publish a game folder as content: objects and manifest.json.gz");
  auto args = std::make_shared<PublishArgs>();
  publish::PublishOptions& o = args->options;
  sub->add_option("SRC_DIR", args->src, "the game build to publish")->required();
  sub->add_option("OUT_DIR", args->out, "the folder served as the content base")->required();
  sub->add_option("--product", o.product, "product name shown by the downloader")->required();
  sub->add_option("--launch", o.launch_target, "the game's program, relative to SRC_DIR, with \"/\" separators")
      ->required();
  sub->add_option("--chunk-size", o.chunk_size,
                  "slice length in bytes (default: that of the manifest already in OUT_DIR, so that slices line up "
                  "from build to build, else 4194304)")
      ->check(CLI::Range(uint64_t{1}, UINT64_MAX));
  sub->add_option("--content-base", o.content_base,
                  "where the objects are served: a folder under OUT_DIR (default \"static\"), an absolute path on "
                  "the server, or an http(s) URL");
  sub->add_option("--install-once", o.install_once,
                  "files fetched only when missing, never replaced (glob: * and ? within a name, ** for folders); "
                  "may be repeated")
      ->allow_extra_args(false);
  sub->add_option("--generated-at", args->generated_at,
                  "identity of this build (default: UTC time and a digest of the content)");
  sub->add_flag("--link", o.link, "hard-link the objects to the source files instead of copying them");
  sub->add_flag("--no-block-sums", args->no_block_sums,
                "write no block sums: updates then fetch every changed slice whole");
  sub->add_flag("--no-packed", args->no_packed,
                "write no packed (zstd) forms: downloads then fetch every byte uncompressed");
  sub->add_option("--sign", args->sign_key_file, "private release key (tavlo keygen): also write manifest.json.gz.sig");
  sub->callback([args, &exit_code] { exit_code = run_publish(*args); });
}

}  // namespace tavlo::cli
