/*
 * Builds the state a run's threads share. Sources are normalised before the speed cap and per-base
 * health are made from them. A durability step, if there is one, then goes to the tracker, whose
 * saves run it.
 */
#include "core/engine/run_shared.h"

#include "core/platform/platform.h"

namespace tavlo {

namespace {

EngineSources usable(EngineSources s) {
  // No bases becomes one empty string, so start has an entry to point at; start 2 with 2 bases
  // falls back to 0.
  if (s.bases.empty()) s.bases.emplace_back();
  if (s.start >= s.bases.size()) s.start = 0;
  return s;
}

// The run's durability step: the one given, else one flush of the install folder's file
// system where there is such a flush and the folder opens; null otherwise.
std::function<IoStatus()> durability_step_for(const std::string& install_folder, std::function<IoStatus()> given) {
  if (given) return given;
  if (!platform::FlushBatch::covers_file_system()) return {};
  auto batch = platform::FlushBatch::open(install_folder);
  if (!batch) return {};
  // std::function needs a copyable target, so its copies share one batch, kept alive while any of
  // them lives.
  return [b = std::make_shared<platform::FlushBatch>(std::move(batch).value())] { return b->flush(); };
}

}  // namespace

// Members initialise in the header's order, so sources and clock must stay declared before bucket
// and health.
EngineShared::EngineShared(std::string install_folder_, EngineSources sources_, uint64_t slice_size_,
                           uint64_t byte_total_, uint32_t initial_limit, State state, EngineControls controls_,
                           EngineOptions options)
    : install_folder(std::move(install_folder_)),
      sources(usable(std::move(sources_))),
      slice_size(slice_size_),
      byte_total(byte_total_),
      controls(std::move(controls_)),
      timing(options.timing),
      clock(options.clock ? std::move(options.clock) : system_clock()),
      make_source(std::move(options.make_source)),
      keep_awake(std::move(options.keep_awake)),
      gate(initial_limit, options.timing.pause_check),
      tracker(std::move(state)),
      bucket(sources.max_speed > 0 ? std::make_unique<TokenBucket>(sources.max_speed, clock->now()) : nullptr),
      health(sources.bases.size()),
      failures(controls) {
  auto step = durability_step_for(install_folder, std::move(options.durability_step));
  // Read before the move, which leaves step in an unspecified state.
  durable_at_save = static_cast<bool>(step);
  tracker.set_durability_step(std::move(step));
}

}  // namespace tavlo
