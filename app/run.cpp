#include "app/run.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "core/base/thread_start.h"
#include "core/engine/local_copy.h"
#include "core/engine/rebuild.h"
#include "core/engine/release_cleanup.h"
#include "core/engine/run_thread.h"
#include "core/engine/texts.h"
#include "core/net/fetcher.h"
#include "core/net/url.h"
#include "core/planner/planner.h"
#include "core/sign/signature.h"
#include "core/state/release_files.h"
#include "core/state/release_record.h"
#include "core/platform/platform.h"
#include "app/settings.h"
#include "app/texts.h"
#include "core/util/text.h"

namespace tavlo {

namespace {

Error settings_read_error(const std::string& path, const IoError& e) {
  return texts::settings_unreadable(to_display_text(path), e.as_error());
}

IoStatus platform_start(const std::string& program, const std::string& working_dir) {
  return platform::start_process(program, working_dir);
}

// Takes and drops whatever a finished window left in the channel until every sender of
// the run is gone: the run has then saved its state for the last time and stopped writing.
void wait_until_closed(EventReceiver& events, std::chrono::milliseconds poll) {
  EngineEvent e;
  for (;;) {
    EventReceiver::Status s;
    while ((s = events.try_recv(e)) == EventReceiver::Status::Received) {
    }
    if (s == EventReceiver::Status::Closed) return;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace

ProgressModel progress_model_for(const Manifest& manifest, const std::string& install_folder, Phase phase) {
  ProgressModel model(manifest.product, manifest.total_bytes);
  model.install_dir_text = to_display_text(install_folder);
  model.phase = phase;
  return model;
}

namespace {

// Whether a base is to blame for why its manifest cannot be used, so that another base may
// serve a usable one: what it served failed to arrive or failed the checks. An unusable
// release key (Internal) or an unreadable release record (Io) every base would meet.
bool blames_base(const Error& refusal) {
  return refusal.kind == ErrorKind::Network || refusal.kind == ErrorKind::Invalid || refusal.kind == ErrorKind::TooOld;
}

// The release order: a manifest older than the one the folder's release record holds is
// refused (no record: passes).
Status<Error> release_order(const Manifest& manifest, const std::string& install_folder) {
  const std::string path = platform::join(install_folder, RELEASE_RECORD_FILE_NAME);
  auto recorded = load_release_record(path);
  if (!recorded) return err(texts::release_record_unreadable(to_display_text(path), recorded.error().as_error()));
  if (*recorded && is_older_release(manifest.generated_at, **recorded))
    return err(texts::manifest_older(manifest.generated_at, **recorded));
  return {};
}

// The manifest of base i, checked. With a release key, its signature comes from the same
// base (a signature only vouches for the bytes beside it) and, with a folder, the manifest
// must not be older than the folder's release record.
Result<FetchedManifest, Error> manifest_at(BaseList& bases, size_t i, const std::string& release_key,
                                           const std::string& release_folder) {
  std::vector<std::string> paths = {MANIFEST_FILE};
  if (!release_key.empty()) paths.push_back(std::string(MANIFEST_FILE) + SIGNATURE_SUFFIX);
  auto objects = bases.get_all_at(i, paths);
  if (!objects) {
    const auto& [index, error] = objects.error();
    return err(index == 0 ? texts::manifest_not_fetched(error.as_error())
                          : texts::signature_not_fetched(error.as_error()));
  }
  const std::string& bytes = (*objects)[0];
  if (!release_key.empty()) {
    switch (check_signature(release_key, bytes, (*objects)[1])) {
      case SignatureCheck::Good: break;
      case SignatureCheck::Bad: return err(texts::signature_wrong());
      case SignatureCheck::BadKey: {
        auto key = check_public_key(release_key);
        return err(texts::release_key_unusable(key ? Error() : key.error()));
      }
    }
  }
  auto parsed = parse_manifest(bytes);
  if (!parsed) return err(texts::manifest_invalid(parsed.error().as_error()));
  if (!release_key.empty() && !release_folder.empty()) {
    if (auto order = release_order(*parsed, release_folder); !order) return err(std::move(order).error());
  }
  std::string content_base = resolve_base(bases.base_at(i), parsed->content_base);
  return FetchedManifest{std::move(parsed).value(), std::move(content_base), {}};
}

// The first base's usable manifest, the bases in list order; with none, the one base's
// message, or each base's with its URL.
Result<FetchedManifest, Error> first_usable_manifest(BaseList& bases, const std::string& release_key,
                                                     const std::string& release_folder) {
  std::vector<std::pair<std::string, Error>> refused;
  for (size_t i = 0; i < bases.size(); ++i) {
    auto fetched = manifest_at(bases, i, release_key, release_folder);
    if (fetched) {
      bases.settle_on(i);
      return std::move(fetched).value();
    }
    if (!blames_base(fetched.error()) || bases.size() == 1 || bases.stopped()) return err(std::move(fetched).error());
    refused.emplace_back(bases.base_at(i), std::move(fetched).error());
  }
  return err(texts::no_usable_manifest(refused));
}

}  // namespace

Result<FetchedManifest, Error> fetch_manifest(BaseList& bases, const std::string& release_key,
                                              const std::string& release_folder) {
  auto fetched = first_usable_manifest(bases, release_key, release_folder);
  if (!fetched) return fetched;
  const std::vector<std::string> all = bases.bases();
  if (all.size() > 1) {
    for (const std::string& b : all) {
      std::string resolved = resolve_base(b, fetched->manifest.content_base);
      auto& list = fetched->content_bases;
      if (std::find(list.begin(), list.end(), resolved) == list.end()) list.push_back(std::move(resolved));
    }
  }
  return fetched;
}

Status<Error> check_not_older(const Manifest& manifest, const std::string& install_folder) {
  return release_order(manifest, install_folder);
}

Status<Error> record_release(const Manifest& manifest, const std::string& install_folder) {
  const std::string path = platform::join(install_folder, RELEASE_RECORD_FILE_NAME);
  auto recorded = load_release_record(path);
  if (recorded && *recorded == manifest.generated_at) return {};
  if (auto saved = save_release_record(path, manifest.generated_at); !saved)
    return err(texts::release_record_unsaved(to_display_text(path), saved.error().as_error()));
  return {};
}

Result<std::vector<std::string>, Error> earlier_release_files(const Manifest& manifest,
                                                              const std::string& install_folder) {
  const std::string path = platform::join(install_folder, RELEASE_FILES_FILE_NAME);
  auto listed = load_release_files(path);
  if (!listed) return err(texts::release_record_unreadable(to_display_text(path), listed.error().as_error()));
  StatePaths progress = paths_of_state_file(platform::join(install_folder, STATE_FILE_NAME));
  if (progress.generated_at != manifest.generated_at && !progress.paths.empty()) {
    std::vector<std::string> merged;
    std::set_union(listed->begin(), listed->end(), progress.paths.begin(), progress.paths.end(),
                   std::back_inserter(merged));
    *listed = std::move(merged);
  }
  return std::move(listed).value();
}

Status<Error> take_in_release_files(const Manifest& manifest, const std::string& install_folder) {
  auto earlier = earlier_release_files(manifest, install_folder);
  if (!earlier) return err(std::move(earlier).error());
  const std::string path = platform::join(install_folder, RELEASE_FILES_FILE_NAME);
  auto on_disk = load_release_files(path);
  std::vector<std::string> taken = take_in_release(std::move(earlier).value(), manifest);
  if (on_disk && *on_disk == taken) return {};
  if (auto saved = save_release_files(path, taken); !saved)
    return err(texts::release_record_unsaved(to_display_text(path), saved.error().as_error()));
  return {};
}

std::string startup_error_text(const Error& error) { return texts::startup_error(error); }

Error state_read_error(const std::string& state_path, const IoError& error) {
  return texts::state_unreadable(to_display_text(state_path), error.as_error());
}

AdoptOutcome adopt_existing_install(Ui& ui, const Manifest& manifest, const std::string& install_folder,
                                    const std::string& state_path, const VerificationOptions& options) {
  AdoptOutcome out;
  auto loaded = load_state(state_path, manifest.generated_at);
  if (!loaded) {
    out.kind = AdoptOutcome::Kind::ReadFailed;
    out.error = state_read_error(state_path, loaded.error());
    return out;
  }
  if (!loaded->files.empty()) return out;
  // The lock file (made by this run), the release record and the release file list are the
  // downloader's own: they are no sign of files.
  auto listed = platform::list_dir(install_folder);
  if (!listed || std::all_of(listed->begin(), listed->end(), [](const std::string& n) {
        return n == LOCK_FILE_NAME || n == RELEASE_RECORD_FILE_NAME || n == RELEASE_FILES_FILE_NAME;
      }))
    return out;

  // A file changed by a new build keeps the slices that did not change.
  VerificationOptions keeping = options;
  keeping.keep_matching_slices = true;
  VerificationPass pass = start_verification(manifest, install_folder, keeping);
  (void)ui.run_progress_window(progress_model_for(manifest, install_folder, Phase::Verifying), pass.events,
                               pass.controls, false);
  if (pass.controls.is_cancelled()) {
    out.kind = AdoptOutcome::Kind::Quit;  // the pass is left to end on its own
    return out;
  }
  auto joined = pass.join();
  out.state = joined ? std::move(joined).value() : new_state(manifest.generated_at);
  (void)save_state(out.state, state_path);
  out.kind = AdoptOutcome::Kind::Adopted;
  return out;
}

Status<Error> check_free_space(const std::string& install_folder, uint64_t needed) {
  const std::string shown = to_display_text(install_folder);
  auto free = platform::free_space(shown);
  if (!free || *free >= needed) return {};
  return err(texts::not_enough_space(needed - *free, shown));
}

Status<Error> launch_game(const std::string& install_folder, const std::string& launch_target,
                          const std::function<IoStatus(const std::string&, const std::string&)>& start) {
  std::string relative = launch_target;
  for (char& c : relative) {
    if (c == '/') c = platform::separator();
  }
  const std::string program = platform::join(install_folder, relative);
  if (!platform::file_info(program)) {
    return err(texts::game_missing(to_display_text(program)));
  }
  auto started = start ? start(program, install_folder) : platform_start(program, install_folder);
  if (!started) return err(texts::game_not_started(to_display_text(program), started.error().as_error()));
  return {};
}

std::string folder_in_use_message(const std::string& install_folder, uint32_t holder) {
  return texts::folder_in_use(to_display_text(install_folder), holder).message;
}

Status<Error> lock_install_folder(Ui& ui, const std::string& install_folder, platform::FileLock& lock) {
  const std::string path = platform::join(install_folder, LOCK_FILE_NAME);
  auto taken = platform::FileLock::try_acquire(path);
  if (!taken) return err(texts::folder_not_created(to_display_text(path), taken.error().as_error()));
  const uint32_t holder = taken->holder();
  lock = std::move(taken).value();
  if (lock.held()) return {};
  if (ui.show_folder_holder(holder)) return err(Error::quiet());
  return err(texts::folder_in_use(to_display_text(install_folder), holder));
}

namespace {
Status<Error> run_sequence(Ui& ui, const RunConfig& config);
}  // namespace

// Nothing thrown inside the sequence (out of memory above all, on a 32-bit program) may end
// the process without the error box.
Status<Error> run(Ui& ui, const RunConfig& config) {
  Status<Error> ended;
  try {
    ended = run_sequence(ui, config);
  } catch (const std::bad_alloc&) {
    ended = err(texts::internal(Error::internal("out of memory")));
  } catch (const std::exception&) {
    ended = err(texts::internal(caught_exception()));
  }
  if (!ended && ended.error().kind == ErrorKind::Quiet) return {};
  return ended;
}

namespace {

// How a step ends the sequence before its last step: with the error for the box, or
// quietly (Quiet: a cancelled picker, a window closed during the verification pass).
template <class T>
using Step = Result<T, Error>;

struct Places {
  std::string program_path;
  std::string settings_path;
};

// The program file (the config's, or the running program's) and the settings file (the
// config's, or SETTINGS_FILE in the program's folder, "." when it has none).
Result<Places, Error> locate_program(const RunConfig& config) {
  Places places;
  if (config.program_path) {
    places.program_path = *config.program_path;
  } else {
    auto program = platform::program_path();
    if (!program) return err(program.error().as_error());
    places.program_path = std::move(program).value();
  }
  places.settings_path = config.settings_path.value_or("");
  if (places.settings_path.empty()) {
    std::string folder = platform::parent_of(places.program_path);
    places.settings_path = platform::join(folder.empty() ? "." : folder, SETTINGS_FILE);
  }
  return places;
}

// The config's settings as they are, else the settings file (a missing file gives the
// defaults; an unreadable one the settings message).
Result<Settings, Error> read_settings(const RunConfig& config, const std::string& settings_path) {
  if (config.settings) return *config.settings;
  auto loaded = load_settings(settings_path);
  if (!loaded) return err(settings_read_error(settings_path, loaded.error()));
  return std::move(loaded).value();
}

// Gives the self-update its chance when the config offers it. True when a newer build has
// been started and this process is to end.
bool newer_build_started(BaseList& fetcher, const RunConfig& config, const std::string& program_path) {
  if (!config.self_update) return false;
  SelfUpdateHost host{
      [&]() -> IoResult<std::string> { return program_path; },
      [&](const std::string& program) {
        return config.start_program ? config.start_program(program, "") : platform_start(program, "");
      },
  };
  return self_update(fetcher, host, config.release_key) == UpdateOutcome::Restarted;
}

// Creates the install folder and its parents.
Status<Error> make_install_folder(const std::string& install_folder) {
  if (auto made = platform::create_dirs(install_folder); !made)
    return err(texts::folder_not_created(to_display_text(install_folder), made.error().as_error()));
  return {};
}

// The stored install folder, or the one picked. A picked folder is created before it goes
// into settings and, unless the config gave the settings, into the settings file: a folder
// that cannot be made is never stored, so the next start asks again. Ends quietly when the
// picker is cancelled.
Step<std::string> choose_install_folder(Ui& ui, const RunConfig& config, Settings& settings,
                                        const std::string& settings_path) {
  if (settings.save_directory) return *settings.save_directory;
  auto chosen = ui.pick_install_folder(DEFAULT_INSTALL_DIR);
  if (!chosen) return err(Error::quiet());
  if (auto made = make_install_folder(*chosen); !made) return err(std::move(made).error());
  settings.save_directory = *chosen;
  if (auto saved = config.settings ? IoStatus{} : save_settings(settings, settings_path); !saved) {
    return err(texts::settings_unsaved(to_display_text(settings_path), saved.error().as_error()));
  }
  return std::move(chosen).value();
}

// Files already in the folder become progress: the state adopted by a verification pass
// (already saved), or nothing when no pass was needed. Ends quietly when the user closed
// the pass's window, with the state message when the state file cannot be read.
Step<std::optional<State>> verify_existing(Ui& ui, const RunConfig& config, const Manifest& manifest,
                                           const std::string& install_folder, const std::string& state_path) {
  AdoptOutcome adopted = adopt_existing_install(ui, manifest, install_folder, state_path, config.verification);
  switch (adopted.kind) {
    case AdoptOutcome::Kind::ReadFailed: return err(std::move(adopted.error));
    case AdoptOutcome::Kind::Quit: return err(Error::quiet());
    case AdoptOutcome::Kind::Adopted: return std::optional<State>(std::move(adopted.state));
    case AdoptOutcome::Kind::NotNeeded: break;
  }
  return std::optional<State>();
}

// What every pass of the download loop works from. A pass after a Retry prepares on a
// thread of its own that may outlive run(), so the passes share one copy, and the manifest
// is shared with every plan made from it.
struct PassInputs {
  std::shared_ptr<const FetchedManifest> fetched;
  std::string install_folder;
  std::string state_path;
  Settings settings;  // max_workers, max_speed
  EngineOptions engine;
  std::chrono::milliseconds close_poll{};
};

// The state file as the previous run left it.
Result<State, Error> reload_state(const PassInputs& in) {
  auto from_disk = load_state(in.state_path, in.fetched->manifest.generated_at);
  if (!from_disk) return err(state_read_error(in.state_path, from_disk.error()));
  return std::move(from_disk).value();
}

// Plans state against the folder, looks for what an earlier release left in the way of this
// one, checks the free space for the space the plan still takes (slices written into a file
// that already holds their space take none) and only then clears the way: the engine run's
// input, or the error, with nothing changed. The files this release dropped go with the
// run once it has earned Finished.
Result<EngineInput, Error> prepare_run(const PassInputs& in, State state) {
  const Manifest& manifest = in.fetched->manifest;
  // The release record first, and given back before planning: both can name every file of a
  // large release, and neither needs the other.
  const std::string list_path = platform::join(in.install_folder, RELEASE_FILES_FILE_NAME);
  auto listed = load_release_files(list_path);
  if (!listed) return err(texts::release_record_unreadable(to_display_text(list_path), listed.error().as_error()));
  auto obstacles = find_obstacles(in.install_folder, manifest, *listed);
  if (!obstacles) {
    const Blocker& b = obstacles.error();
    return err(texts::in_the_way(to_display_text(local_path(in.install_folder, b.entry)),
                                 to_display_text(local_path(in.install_folder, b.obstacle))));
  }
  std::vector<std::string> dropped = dropped_paths(*listed, manifest);
  std::vector<std::string>().swap(*listed);
  Plan plan = plan_downloads(std::shared_ptr<const Manifest>(in.fetched, &manifest), state,
                             local_probe(in.install_folder), local_allocation(in.install_folder));
  // Files rebuilt from their local copies, and files copied from other files of the
  // install over a file that still stands, are laid out whole beside it first.
  const uint64_t space_needed =
      plan.space_needed + rebuild_space(in.install_folder, plan) + copy_space(in.install_folder, plan, dropped);
  if (space_needed > 0) {
    if (auto space = check_free_space(in.install_folder, space_needed); !space) return err(std::move(space).error());
  }
  if (auto cleared = clear_obstacles(in.install_folder, *obstacles); !cleared)
    return err(texts::not_removed(cleared.error()));
  EngineInput input{std::move(plan),  in.fetched->content_base,  in.install_folder,    in.settings.max_workers,
                    std::move(state), in.fetched->content_bases, in.settings.max_speed};
  input.dropped = std::move(dropped);
  return input;
}

// Why a pass could not start, set by its preparing thread before the pass's channel closes.
struct PassFailure {
  std::mutex lock;
  Status<Error> status;
  void set(Error e) {
    std::lock_guard<std::mutex> hold(lock);
    status = err(std::move(e));
  }
  // A text worded for the player already (the engine's thread-start texts).
  void set(std::string text) { set(Error::internal(std::move(text))); }
  Status<Error> take() {
    std::lock_guard<std::mutex> hold(lock);
    return std::exchange(status, Status<Error>());
  }
};

// The pass after a Retry, whose window opens at once: a thread waits until the previous
// run has ended (its channel closed: the last state save done), reads the state, plans and
// becomes the new run's coordinator. The returned channel and controls are the new run's
// from the start. A pass that cannot start closes its channel with no terminal event, which
// ends its window, after putting the message into failure; one cancelled while it waits
// starts nothing.
EngineHandle start_after(EventReceiver previous, std::shared_ptr<const PassInputs> in,
                         std::shared_ptr<PassFailure> failure) {
  return start_detached_run(
      [previous = std::move(previous), in, failure](EventSender events, EngineControls controls) mutable {
        wait_until_closed(previous, in->close_poll);
        if (controls.is_cancelled()) return;
        auto state = reload_state(*in);
        if (!state) return failure->set(std::move(state).error());
        auto input = prepare_run(*in, std::move(state).value());
        if (!input) return failure->set(std::move(input).error());
        run_coordinator(std::move(input).value(), std::move(events), controls, in->engine);
      },
      [&failure](const ThreadStartError& e, const EventSender&) { failure->set(thread_start_text(e)); });
}

// One engine run under a progress window per pass, again after every Retry; the first pass
// plans from carried (the adopted state) when given, every other one from the state file.
// The first pass prepares before its window opens, so that its failures end the program
// before any window; later ones prepare while their window shows. Returns what the user
// asked for in the last window (never Retry).
Result<ProgressOutcome, Error> download_until_done(Ui& ui, const RunConfig& config,
                                                   std::shared_ptr<const FetchedManifest> fetched,
                                                   const std::string& install_folder, const Settings& settings,
                                                   std::optional<State> carried) {
  auto in = std::make_shared<const PassInputs>(PassInputs{fetched, install_folder,
                                                          platform::join(install_folder, STATE_FILE_NAME), settings,
                                                          config.engine, config.close_poll});
  auto first = carried ? Result<State, Error>(std::move(*carried)) : reload_state(*in);
  if (!first) return err(std::move(first).error());
  auto input = prepare_run(*in, std::move(first).value());
  if (!input) return err(std::move(input).error());
  EngineHandle engine = start_engine(std::move(input).value(), config.engine);
  auto failure = std::make_shared<PassFailure>();
  for (;;) {
    ProgressOutcome outcome =
        ui.run_progress_window(progress_model_for(fetched->manifest, install_folder, Phase::Downloading), engine.events,
                               engine.controls, true);
    if (auto failed = failure->take(); !failed) return err(std::move(failed).error());
    if (!outcome.retry_requested) return outcome;
    // The window has cancelled the run; it may still be finishing a slice and will save
    // the state once more. The next pass reads that state and starts a new run over the
    // same files, so it plans only once this run has ended.
    engine.controls.cancel();
    failure = std::make_shared<PassFailure>();
    engine = start_after(std::move(engine.events), in, failure);
  }
}

// The steps in their order: settings, self-update, install folder, manifest,
// adoption, the download loop, the game. The first step that ends the program ends it:
// with an error for the box, or Quiet.
Status<Error> run_sequence(Ui& ui, const RunConfig& config) {
  auto places = locate_program(config);
  if (!places) return err(std::move(places).error());
  auto settings = read_settings(config, places->settings_path);
  if (!settings) return err(std::move(settings).error());
  BaseList fetcher(split_base_list(config.content_base), {}, [&ui] { return ui.stop_requested(); });
  if (newer_build_started(fetcher, config, places->program_path)) return {};
  auto install_folder = choose_install_folder(ui, config, *settings, places->settings_path);
  if (!install_folder) return err(std::move(install_folder).error());
  if (auto made = make_install_folder(*install_folder); !made) return made;
  // Held until run() returns: every write into the folder below happens under it.
  platform::FileLock lock;
  if (auto locked = lock_install_folder(ui, *install_folder, lock); !locked) return locked;
  auto fetched = fetch_manifest(fetcher, config.release_key, *install_folder);
  if (ui.stop_requested()) return err(Error::quiet());
  if (!fetched) return err(std::move(fetched).error());
  // Before the progress of an earlier release is replaced: it lists that release's files.
  if (auto taken = take_in_release_files(fetched->manifest, *install_folder); !taken) return taken;
  const std::string state_path = platform::join(*install_folder, STATE_FILE_NAME);
  auto adopted = verify_existing(ui, config, fetched->manifest, *install_folder, state_path);
  if (!adopted) return err(std::move(adopted).error());
  if (ui.stop_requested()) return err(Error::quiet());
  // Recorded after the adoption check, which looks whether the folder is empty.
  if (!config.release_key.empty()) {
    if (auto recorded = record_release(fetched->manifest, *install_folder); !recorded) return recorded;
  }
  // From here on the manifest is shared, never copied: the plans point into it.
  auto manifest = std::make_shared<const FetchedManifest>(std::move(fetched).value());
  auto outcome = download_until_done(ui, config, manifest, *install_folder, *settings, std::move(*adopted));
  if (!outcome) return err(std::move(outcome).error());
  if (!outcome->play_requested) return {};
  return launch_game(*install_folder, manifest->manifest.launch_target, config.start_program);
}

}  // namespace

}  // namespace tavlo
