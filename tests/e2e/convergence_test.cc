// Three desktops and a scripted phone on one loopback relay, driven through a seeded random
// schedule of sends, notes, bundles, pulls, deletions, signals aimed at named phases and relay
// faults, several steps at once, with clocks apart; then left to settle, and checked against
// what each device and the relay hold: the same live items with the same texts and bytes, no
// deletion undone, each logged deletion at its tombstone's own time, the last of two actions in
// time winning, every record fetchable, every store whole. Each seed runs against each relay
// behaviour the wire allows.
//
//   FERRYLO_CONVERGENCE_SEED=<n>       replays one seed (with _RELAY=<behaviour>, on that one only)
//   FERRYLO_CONVERGENCE_STEPS=<i,j,..> replays only these steps of it
//   FERRYLO_CONVERGENCE_VERBOSE=1      prints every step and what became of it
//   FERRYLO_CONVERGENCE_SHRINK_RUNS=<k> runs a failed seed at most k times more to shrink it (12)
//   FERRYLO_CONVERGENCE_MINUTES=<m>    runs fresh seeds for m minutes on every behaviour in turn
//   FERRYLO_CONVERGENCE_JOBS=<j>       j at a time (3)
//   FERRYLO_CONVERGENCE_KEEP=<dir>     keeps there the scratch folder of each failing run (of a
//                                      replay, whatever its end): the desktops' stores, every
//                                      command's output, and the relay's trail of requests
//                                      among the steps
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/convergence_schedule.h"
#include "e2e/harness.h"
#include "e2e/scripted_phone.h"
#include "e2e/signalled_command.h"
#include "e2e/store_snapshot.h"
#include "e2e/tmux_pane.h"
#include "relay/loopback_relay.h"
#include "relay/relay_text.h"
#include "storage/device_clock.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/time.h"

namespace ferrylo::e2e::convergence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using test_relay::FaultRule;

constexpr int PARALLEL_STEPS = 4;
constexpr int MOST_ROUNDS = 8;
// Bytes the relay lost without a word (or a record a push listed without knowing they were
// gone) heal as the device that holds them asks about each blob it knows held in turn, one a
// push (the one confirmed longest ago): within as many of its pushes as it knows blobs, which a
// seed keeps below this.
constexpr int LOST_BYTES_ROUNDS = 48;
// Generous: a command under the sanitizers on a loaded machine, behind relay delays and
// retries, still ends long before this; one that does not is stuck.
constexpr auto COMMAND_LIMIT = 300s;
constexpr auto SCREEN_LIMIT = 120s;
// How long an aim at the lock wait may wait for the store's lock to be free to take it, and
// how long the lock stays taken after the signal: a command must end within that.
constexpr auto LOCK_TAKE_LIMIT = 20s;
constexpr auto LOCK_KEPT_AFTER_SIGNAL = std::chrono::milliseconds(30s);

// A command's error output on one line, cut short.
std::string one_line(const std::string& text) {
  std::string line;
  for (const char c : text) line += c == '\n' ? std::string(" | ") : std::string(1, c);
  while (line.ends_with(" | ")) line.resize(line.size() - 3);
  return line.size() > 400 ? line.substr(0, 400) + "..." : line;
}

// The first line of a command's output as JSON; null when it is none.
json first_json_line(const std::string& out) {
  return json::parse(out.substr(0, out.find('\n')), nullptr, false);
}

std::optional<util::UtcTime> instant(const std::string& text) {
  auto parsed = util::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_tombstone(const Json& item) {
  return item.value("deleted", Json()) == Json(true);
}

// Whether the loopback connection whose client end has `port` belongs to process `pid`: the
// socket's inode, found in the kernel's table by that port, is among the process's descriptors.
bool connection_of(int pid, int port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  if (inodes.empty()) return false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inodes.contains(inode)) {
        return true;
      }
    }
  }
  return false;
}

// ---- The relay behaviours -----------------------------------------------------------------

struct Behaviour {
  const char* name;
  test_relay::RecordRule records;
  test_relay::UploadRule uploads;
};

constexpr Behaviour BEHAVIOURS[] = {
    {"newest-wins-per-version", test_relay::RecordRule::NewestWins,
     test_relay::UploadRule::PerVersion},
    {"last-wins-per-version", test_relay::RecordRule::LastWins, test_relay::UploadRule::PerVersion},
    {"newest-wins-per-item", test_relay::RecordRule::NewestWins, test_relay::UploadRule::PerItem},
    {"last-wins-per-item", test_relay::RecordRule::LastWins, test_relay::UploadRule::PerItem},
};

const Behaviour* behaviour_named(const std::string& name) {
  for (const Behaviour& b : BEHAVIOURS) {
    if (name == b.name) return &b;
  }
  return nullptr;
}

// ---- One run of one schedule --------------------------------------------------------------

struct Desktop {
  Sandbox sb;
  std::string device_id;
};

// What a step did, for the report and the checks.
struct Outcome {
  bool ran = false;
  bool said_nothing_stored = false;
  int status = -1;         // of its command; -1 when it ran none
  bool done = false;       // ended as it meant to: exit 0, a deletion made, a record published
  int64_t started_ms = 0;  // from the start of the schedule
  int64_t ended_ms = 0;
  std::string note;
  std::string phase_hit;        // where its signal landed
  std::set<std::string> ids;    // ids it made, fetched, deleted or failed on
  std::set<std::string> made;   // ids it stored or published as live, when done
  std::string deleted;          // the id it deleted, when done
  std::string deleted_version;  // the updated_at of the version the deleter held
  std::string deleted_at;       // the deletion's own stamp
  std::string fetching;         // the item whose download it stalled in
};

struct Failure {
  std::string kind;  // a short name of the check, the same for every failure of it
  std::string what;
  std::vector<std::string> ids;
};

// Each phase the signals were aimed at: how often, and how often they landed there.
struct PhaseCount {
  int aimed = 0;
  int hit = 0;
};
using PhaseTable = std::map<std::pair<int, Phase>, PhaseCount>;

std::string phase_table_text(const PhaseTable& table) {
  std::string out = fmt::format("  {:<10} {:>14} {:>14}\n", "phase", "SIGINT hit", "SIGKILL hit");
  for (const Phase phase : ALL_PHASES) {
    const auto cell = [&](int signal) {
      auto it = table.find({signal, phase});
      const PhaseCount c = it == table.end() ? PhaseCount{} : it->second;
      return fmt::format("{}/{}", c.hit, c.aimed);
    };
    out += fmt::format("  {:<10} {:>14} {:>14}\n", phase_name(phase), cell(SIGINT), cell(SIGKILL));
  }
  return out;
}

class ConvergenceRun {
 public:
  ConvergenceRun(Schedule schedule, const Behaviour& behaviour)
      : schedule_(std::move(schedule)),
        behaviour_(behaviour),
        tmux_(tmux_available()),
        relay_(relay_options(schedule_, behaviour, trail())) {
    int last = 0;
    for (const Step& step : schedule_.steps) last = std::max(last, step.index);
    outcomes_.resize(static_cast<size_t>(last) + 1);
    for (auto& d : desktops_) d.sb.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    fs::create_directories(logs());
  }

  // Empty when every check held, else what broke.
  std::string run() {
    if (!tools_present()) return report();
    if (!pair()) return report();
    run_schedule();
    settle();
    check();
    return report();
  }

  const std::vector<Failure>& failures() const { return failures_; }
  const PhaseTable& phases() const { return phases_; }

 private:
  static test_relay::RelayOptions relay_options(const Schedule& s, const Behaviour& b,
                                                fs::path trail) {
    test_relay::RelayOptions options;
    options.trail = std::move(trail);
    // The request log would keep every uploaded byte for the whole run: only for a replay.
    options.log_requests = routes_asked();
    options.records = b.records;
    options.uploads = b.uploads;
    options.clock_offset = s.clocks.relay;
    return options;
  }

  fs::path logs() const { return scratch_.home() / "logs"; }

  // Where failing runs are kept; empty when they are not.
  static fs::path kept_runs() {
    const char* dir = std::getenv("FERRYLO_CONVERGENCE_KEEP");
    return dir && *dir ? fs::path(dir) : fs::path();
  }
  fs::path trail() const {
    return kept_runs().empty() ? fs::path() : scratch_.home() / "relay-trail.txt";
  }

  // The scratch folder copied under kept_runs(), its name given; empty when nothing is kept.
  std::string keep_run() const {
    if (kept_runs().empty()) return {};
    static std::atomic<int> kept{0};
    const fs::path to = kept_runs() / fmt::format("{}-{}-{}-{}", schedule_.seed, behaviour_.name,
                                                  ::getpid(), ++kept);
    std::error_code ec;
    const auto copy = [&](const fs::path& from, const fs::path& into) {
      if (ec) return;
      fs::create_directories(into, ec);
      if (!ec) {
        fs::copy(from, into, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      }
    };
    copy(scratch_.home(), to);
    for (int d = 0; d < DEVICES; ++d) {
      copy(desktops_[static_cast<size_t>(d)].sb.home(), to / fmt::format("desktop-{}", d));
    }
    return ec ? fmt::format("(could not keep the run in {}: {})", to.string(), ec.message())
              : to.string();
  }

  void fail(std::string kind, std::string what, std::vector<std::string> ids = {}) {
    std::lock_guard lock(mu_);
    failures_.push_back({std::move(kind), std::move(what), std::move(ids)});
  }

  Outcome& outcome(const Step& step) { return outcomes_[static_cast<size_t>(step.index)]; }
  const Outcome& outcome(const Step& step) const {
    return outcomes_[static_cast<size_t>(step.index)];
  }

  const Step* step_of(int index) const {
    for (const Step& s : schedule_.steps) {
      if (s.index == index) return &s;
    }
    return nullptr;
  }

  // The tools the schedule needs are there; in CI a missing one fails the run.
  bool tools_present() {
    if (!tmux_ && std::getenv("CI")) {
      fail("tools",
           "tmux is not installed (scripts/install-deps installs it): the dashboard "
           "steps cannot run");
      return false;
    }
    const bool skewed =
        std::any_of(schedule_.clocks.desktops.begin(), schedule_.clocks.desktops.end(),
                    [](auto o) { return o.count() != 0; });
    if (skewed && (std::string_view(FERRYLO_FAKETIME_LIBRARY).empty() ||
                   !fs::exists(FERRYLO_FAKETIME_LIBRARY))) {
      fail("tools",
           "libfaketime is not installed (scripts/install-deps installs it): the "
           "desktops' clocks cannot be set apart");
      return false;
    }
    return true;
  }

  // What a desktop's every run needs besides the sandbox's variables: its own clock, and the
  // phase probe when a signal is aimed at a phase it tells.
  std::map<std::string, std::string> run_env(int device, const std::string& phase_dir = {},
                                             const std::string& hold = {}) const {
    std::map<std::string, std::string> env;
    std::vector<std::string> preload;
    const auto offset = schedule_.clocks.desktops[static_cast<size_t>(device)];
    if (offset.count() != 0) {
      preload.push_back(FERRYLO_FAKETIME_LIBRARY);
      env["FAKETIME"] = fmt::format("{:+}", offset.count());
      env["DONT_FAKE_MONOTONIC"] = "1";
    }
    if (!phase_dir.empty()) {
      preload.push_back(FERRYLO_PHASE_SHIM);
      env["FERRYLO_PHASE_DIR"] = phase_dir;
      if (!hold.empty()) env["FERRYLO_PHASE_HOLD"] = hold;
    }
    if (!preload.empty()) {
      env["LD_PRELOAD"] = fmt::format("{}", fmt::join(preload, ":"));
      // The sanitizer's runtime is then not the first library loaded, which it can live with.
      const char* asan = std::getenv("ASAN_OPTIONS");
      env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    }
    return env;
  }

  // Every command's run must end as it may: a failure of its own, or as the signal it was sent
  // says; never a crash, a sanitizer's report, a hang, or a normal end after a Ctrl+C.
  void judge(const std::string& what, const CommandResult& r) {
    if (r.hung) {
      fail("hang", fmt::format("{} did not end within {} s", what, COMMAND_LIMIT.count()));
      return;
    }
    if (r.outlived_hold) {
      fail("interrupt", fmt::format("{}: {} at {} did not end it while the lock stayed taken", what,
                                    r.signal_sent == SIGINT ? "Ctrl+C" : "SIGKILL", r.phase_hit));
    }
    if (r.signal_sent == SIGINT && r.status != 130) {
      fail("interrupt", fmt::format("{}: Ctrl+C landed at {}, and it ended with status {}, not as "
                                    "interrupted: {}",
                                    what, r.phase_hit, r.status, one_line(r.err)));
    } else if (r.signal_sent == SIGINT && r.err.find("Interrupted.") == std::string::npos) {
      fail("interrupt", fmt::format("{}: Ctrl+C landed at {} and it ended without a word of what "
                                    "it kept: {}",
                                    what, r.phase_hit, one_line(r.err)));
    } else if (r.signal_sent == SIGKILL && r.status != 128 + SIGKILL) {
      fail("interrupt", fmt::format("{}: SIGKILL landed at {}, and it ended with status {}", what,
                                    r.phase_hit, r.status));
    } else if (r.signal_sent == 0 && r.status != 0 && r.status != 1) {
      fail("crash", fmt::format("{} ended with status {}: {}", what, r.status, one_line(r.err)));
    }
    for (const char* mark : {"Sanitizer", "runtime error:"}) {
      if (r.err.find(mark) != std::string::npos) {
        fail("crash", fmt::format("{} reported a sanitizer finding:\n{}", what, r.err));
        break;
      }
    }
  }

  // The store's lock of a desktop, taken by the test itself so that a command waits for it.
  struct HeldLock {
    int fd = -1;
    ~HeldLock() { give_back(); }
    void give_back() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };

  // Runs a desktop command; with a signal, aimed at the step's phase.
  CommandResult command(int device, const std::vector<std::string>& args, const std::string& stem,
                        const Step* aimed = nullptr) {
    relay_.note_in_trail(
        fmt::format("desktop {} starts {}: {}", device, stem, fmt::join(args, " ")));
    CommandResult r = aimed_command(device, args, stem, aimed);
    relay_.note_in_trail(
        fmt::format("desktop {} ended {}: status {}{}", device, stem, r.status,
                    r.phase_hit.empty() ? "" : " (signalled at " + r.phase_hit + ")"));
    return r;
  }

  CommandResult aimed_command(int device, const std::vector<std::string>& args,
                              const std::string& stem, const Step* aimed) {
    const Sandbox& sb = desktops_[static_cast<size_t>(device)].sb;
    const bool stalls = aimed && !aimed->stall_until.empty();
    if (!aimed || (aimed->interrupt == Interrupt::None && !stalls)) {
      return run_signalled(sb, args, logs(), stem, 0, nullptr, COMMAND_LIMIT, run_env(device));
    }
    const int signal = aimed->interrupt == Interrupt::CtrlC  ? SIGINT
                       : aimed->interrupt == Interrupt::Kill ? SIGKILL
                                                             : 0;
    const Phase phase = aimed->phase;
    PhaseAim aim;
    aim.phase = phase_name(phase);
    if (signal == 0) {
      aim.hold_until = [this, aimed] {
        std::lock_guard lock(run_mu_);
        return std::all_of(aimed->stall_until.begin(), aimed->stall_until.end(),
                           [&](int index) { return !step_of(index) || ended_.contains(index); });
      };
    }
    std::map<std::string, std::string> env;
    HeldLock lock;
    std::optional<std::uint64_t> hold;
    auto pid = std::make_shared<std::atomic<int>>(-1);
    const fs::path phase_dir = logs() / (stem + ".phases");
    const auto marker_aim = [&](const char* marker, bool held) {
      fs::create_directories(phase_dir);
      env = run_env(device, phase_dir.string(), held ? marker : "");
      aim.reached = [path = phase_dir / marker](int) { return fs::exists(path); };
      aim.release = [release = phase_dir / "release"] { write_file(release, ""); };
    };
    const auto relay_aim = [&](const char* method, const char* path) {
      env = run_env(device);
      hold = relay_.hold(FaultRule::respond(method, path, 0)
                             .times(std::numeric_limits<size_t>::max())
                             .on_connection([pid](int port) {
                               const int p = pid->load();
                               return p > 0 && connection_of(p, port);
                             }));
      const bool sending = aimed->kind == StepKind::Send || aimed->kind == StepKind::SendBundle;
      // The versions the desktop held before the send: its push may upload their bytes (the
      // relay lost them) after their rows, which were written when they were sent.
      auto before = std::make_shared<std::set<std::pair<std::string, std::string>>>();
      if (sending && phase == Phase::Upload) {
        const StoreSnapshot held = store_of(device);
        if (!held.error.empty()) fail("store", fmt::format("desktop {}: {}", device, held.error));
        for (const auto& r : held.rows) before->insert({r.id, r.updated_at});
      }
      aim.reached = [this, pid, h = *hold, device, sending, phase, aimed, before](int child) {
        pid->store(child);
        const auto targets = relay_.held_targets(h);
        if (targets.empty()) return false;
        if (sending && phase == Phase::Upload)
          row_before_upload(device, *aimed, targets.front(), *before);
        if (!aimed->stall_until.empty()) stalled(*aimed, targets.front());
        return true;
      };
      aim.release = [this, h = *hold] { relay_.release(h); };
    };
    switch (phase) {
      case Phase::Copy:
        marker_aim("copy", true);
        break;
      case Phase::Hash:
        marker_aim("hash", true);
        break;
      case Phase::RowWrite:
        marker_aim("row-write", true);
        break;
      case Phase::Place:
        marker_aim("place", true);
        break;
      case Phase::LockWait: {
        // Held by the test until the command has found it taken, then let go after the signal.
        marker_aim("lock-wait", false);
        const fs::path lock_path = sb.data_dir() / "ferrylo.lock";
        lock.fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
        const auto until = Clock::now() + LOCK_TAKE_LIMIT;
        while (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
          if (Clock::now() > until) {
            lock.give_back();
            break;
          }
          std::this_thread::sleep_for(5ms);
        }
        if (lock.fd < 0) aim.reached = [](int) { return false; };
        // Ctrl+C ends a wait for a lock however long another process keeps it.
        aim.keep_held = LOCK_KEPT_AFTER_SIGNAL;
        aim.release = [&lock, release = aim.release] {
          lock.give_back();
          release();
        };
        break;
      }
      case Phase::Upload:
        relay_aim("POST", "/v1/relay/blob/push-binary");
        break;
      case Phase::Push:
        relay_aim("POST", "/v1/relay/push");
        break;
      case Phase::Download:
        relay_aim("GET", "/v1/relay/blob/chunk*");
        break;
    }
    CommandResult r = run_signalled(sb, args, logs(), stem, signal, &aim, COMMAND_LIMIT, env);
    if (hold) relay_.release(*hold);
    if (signal != 0) {
      std::lock_guard guard(mu_);
      PhaseCount& count = phases_[{signal, phase}];
      ++count.aimed;
      if (!r.phase_hit.empty()) ++count.hit;
    }
    return r;
  }

  // A step of an episode has stalled where it was aimed: the steps after it may start, and a
  // deletion aimed at what it was fetching knows what that is.
  void stalled(const Step& step, const std::string& target) {
    std::string item;
    if (const auto q = target.find('?'); q != std::string::npos) {
      const auto query = test_relay::parse_query(std::string_view(target).substr(q + 1));
      if (const auto id = test_relay::query_value(query, "itemId")) item = *id;
    }
    {
      std::lock_guard lock(mu_);
      outcome(step).fetching = item;
    }
    std::lock_guard lock(run_mu_);
    stalled_.insert(step.index);
    run_cv_.notify_all();
  }

  // A send writes an item's row only once the relay holds its bytes: while its upload is held,
  // no row may name the version being uploaded. Where another command of the desktop ran
  // beside it at any time, the upload may be its push's, of a row that command wrote (once its
  // own upload was done, or as it was cut short, which keeps the item for a later push); and a
  // version the desktop held before the send may be uploaded by its push once the relay has
  // lost its bytes.
  void row_before_upload(int device, const Step& step, const std::string& target,
                         const std::set<std::pair<std::string, std::string>>& before) {
    {
      std::lock_guard lock(mu_);
      if (beside_own_.contains(step.index)) return;
    }
    const auto q = target.find('?');
    if (q == std::string::npos) return;
    const auto query = test_relay::parse_query(std::string_view(target).substr(q + 1));
    const auto id = test_relay::query_value(query, "itemId");
    const auto at = test_relay::query_value(query, "updated_at");
    if (!id || !at) return;
    for (const auto& r : store_of(device).rows) {
      if (before.contains({r.id, r.updated_at})) continue;
      if (r.id == *id && instant(r.updated_at) && instant(*at) &&
          *instant(r.updated_at) == *instant(*at)) {
        fail("row before upload",
             fmt::format("{}: its row was written while its bytes were still being uploaded",
                         step.describe()),
             {r.id});
      }
    }
  }

  fs::path files_of(int device) const {
    return desktops_[static_cast<size_t>(device)].sb.home() / "files";
  }

  // Steps running at once may name one file: it is written once, before either sends it.
  fs::path write_spec(int device, const FileSpec& f) {
    std::lock_guard lock(files_mu_);
    const fs::path path = files_of(device) / f.name;
    if (!fs::exists(path)) {
      write_file(path, content_bytes(schedule_.contents[static_cast<size_t>(f.content)]));
    }
    return path;
  }

  bool pair() {
    const auto first = command(0, {"pair", "--json"}, "pair-0");
    const json paired = first_json_line(first.out);
    if (first.status != 0 || !paired.is_object()) {
      fail("setup", "desktop 0 could not pair: " + first.err);
      return false;
    }
    token_ = paired["pair_token"];
    desktops_[0].device_id = paired["device_id"];
    if (schedule_.send_before_pairing) {
      // Alone in the session: kept on this desktop until a later push can carry it.
      const auto sent = command(0, {"send", "--json", write_spec(0, schedule_.early_file).string()},
                                "step-0-early-send");
      judge("the send before pairing", sent);
      const json j = first_json_line(sent.out);
      if (j.is_object() && j.contains("items")) {
        for (const auto& item : j["items"]) {
          outcomes_[0].ids.insert(item["id"]);
          stored_.insert(item["id"]);
        }
      }
      outcomes_[0].ran = true;
      outcomes_[0].status = sent.status;
      outcomes_[0].note = fmt::format("desktop 0 sent {} alone (status {})",
                                      schedule_.early_file.name, sent.status);
    }
    for (int d = 1; d < DEVICES; ++d) {
      const auto joined = command(d, {"pair", token_, "--json"}, fmt::format("pair-{}", d));
      const json j = first_json_line(joined.out);
      if (joined.status != 0 || !j.is_object()) {
        fail("setup", fmt::format("desktop {} could not join: {}", d, joined.err));
        return false;
      }
      desktops_[static_cast<size_t>(d)].device_id = j["device_id"];
    }
    phone_.emplace(relay_.port(), token_, schedule_.clocks.phone);
    if (auto failed = phone_->register_device(); !failed.empty()) {
      fail("setup", "the phone could not register: " + failed);
      return false;
    }
    return true;
  }

  // A record the relay lists whose bytes no download could get is a fault whenever it is seen,
  // unless the relay lost them without a word (the device that holds them may heal it later),
  // a push listed it that could not have known the relay had restarted, the phone listed it so
  // (a restart cut its upload short), the phone sent the item again (its upload under a new
  // time makes a relay that keeps one upload per item drop the bytes of the version listed
  // until its push, or for good where it is cut short), or a stale record was pushed over a
  // newer one (a relay that keeps the last record; the device whose record it was gives it
  // back).
  void look_for_unfetchable(const std::string& when) {
    const auto view = relay_.unfetchable(token_);
    const std::set<std::string> excused = unfetchable_unknowing(view);
    for (const auto& id : view.items) {
      if (excused.contains(id)) continue;
      std::lock_guard lock(mu_);
      unfetchable_.emplace(id, when);
    }
  }

  // The items the relay may list without bytes with no device at fault, as above, of what it
  // showed at one moment (and the phone's re-sends, noted before they reach it).
  std::set<std::string> unfetchable_unknowing(const test_relay::LoopbackRelay::Unfetchable& view) {
    std::set<std::string> out(view.lost.begin(), view.lost.end());
    out.insert(view.stale.begin(), view.stale.end());
    for (const auto& r : view.unbacked) {
      const bool phones = phone_ && r.device_id == phone_->device_id();
      if (phones || r.unknown_to_device || straddled(r)) out.insert(r.item_id);
    }
    const auto resumed = dropped_by_a_resumed_upload();
    out.insert(resumed.begin(), resumed.end());
    std::lock_guard lock(mu_);
    out.insert(phone_resent_.begin(), phone_resent_.end());
    return out;
  }

  // Items whose older version's bytes a relay keeping one upload per item dropped as a desktop
  // went on with an upload of a newer version it had begun (a send again cut short): it holds
  // one version's bytes, and the device cannot tell it from a relay that keeps one per version,
  // where the newer record needs its own. The record listed meanwhile misses its bytes until the
  // newer one is listed.
  std::set<std::string> dropped_by_a_resumed_upload() const {
    std::set<std::string> out;
    for (const auto& d : relay_.dropped_blobs(token_)) {
      const auto dropped = instant(d.dropped_updated_at);
      const auto begun = instant(d.begun_updated_at);
      if (d.resumed && dropped && begun && *dropped < *begun) out.insert(d.item_id);
    }
    return out;
  }

  // Whether the push may have come from a command of its device that began before a restart of
  // the relay and ran on past it: that one registered before it, and its list may show the
  // relay as it was. (Another command of the device registering meanwhile tells the relay, not
  // it.)
  bool straddled(const test_relay::UnbackedRecord& r) const {
    std::lock_guard lock(mu_);
    for (const int index : straddlers_) {
      const Step* step = step_of(index);
      if (!step || step->device < 0 ||
          desktops_[static_cast<size_t>(step->device)].device_id != r.device_id) {
        continue;
      }
      const auto ended = step_ended_at_.find(index);
      if (ended == step_ended_at_.end() || ended->second >= r.at) return true;
    }
    return false;
  }

  static bool relay_step(StepKind kind) {
    switch (kind) {
      case StepKind::FaultOn:
      case StepKind::DelayOn:
      case StepKind::FaultOff:
      case StepKind::FaultsOff:
      case StepKind::ForgetBlob:
      case StepKind::ForgetBlobs:
      case StepKind::Restart:
      case StepKind::CutBodies:
      case StepKind::WrongDigests:
      case StepKind::LoseNote:
        return true;
      default:
        return false;
    }
  }

  void run_schedule() {
    int running = 0;
    std::vector<std::thread> threads;
    schedule_started_ = Clock::now();
    schedule_started_wall_ = std::chrono::system_clock::now();
    for (const Step& step : schedule_.steps) {
      {
        std::unique_lock lock(run_mu_);
        run_cv_.wait(lock, [&] {
          const bool after =
              std::all_of(step.waits_for.begin(), step.waits_for.end(), [&](int index) {
                return !step_of(index) || ended_.contains(index) || stalled_.contains(index);
              });
          return after && (step.after_all ? running == 0 : running < PARALLEL_STEPS);
        });
      }
      look_for_unfetchable(fmt::format("before step {}", step.index));
      outcome(step).ran = true;
      outcome(step).started_ms = since_start();
      relay_.note_in_trail(fmt::format("step {} starts: {}", step.index, step.describe()));
      if (relay_step(step.kind)) {
        switch_relay(step);
        outcome(step).ended_ms = since_start();
        relay_.note_in_trail(fmt::format("step {} ended", step.index));
        std::lock_guard lock(run_mu_);
        ended_.insert(step.index);
        continue;
      }
      {
        std::lock_guard lock(run_mu_);
        ++running;
      }
      {
        std::lock_guard lock(mu_);
        for (const int index : running_steps_) {
          const Step* other = step_of(index);
          if (step.device >= 0 && other && other->device == step.device) {
            beside_own_.insert(index);
            beside_own_.insert(step.index);
          }
        }
        running_steps_.insert(step.index);
      }
      threads.emplace_back([&, &step = step] {
        execute(step);
        outcome(step).ended_ms = since_start();
        relay_.note_in_trail(fmt::format("step {} ended: {}", step.index, outcome(step).note));
        {
          std::lock_guard lock(mu_);
          running_steps_.erase(step.index);
          step_ended_at_[step.index] = Clock::now();
        }
        std::lock_guard lock(run_mu_);
        --running;
        ended_.insert(step.index);
        run_cv_.notify_all();
      });
    }
    for (auto& t : threads) t.join();
    look_for_unfetchable("after the last step");
  }

  // When a file was last written, as a moment of the schedule, with the steps of its desktop
  // that ran then: one of them left it.
  std::string written_when(int device, const fs::path& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "gone";
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    const int64_t at =
        std::chrono::duration_cast<std::chrono::milliseconds>(written - schedule_started_wall_)
            .count();
    std::string out = fmt::format("written {} ms into the schedule", at);
    for (const Step& step : schedule_.steps) {
      const Outcome& o = outcome(step);
      if (step.device == device && o.ran && o.started_ms <= at && at <= o.ended_ms) {
        out += fmt::format("; {} ran then ({})", step.describe(), o.note);
      }
    }
    return out;
  }

  int64_t since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - schedule_started_)
        .count();
  }

  void switch_relay(const Step& step) {
    const Fault& f = step.fault;
    Outcome& o = outcome(step);
    o.note = "switched";
    // Counted as it starts and once it is in place: a pull that reads the count and then the
    // rules sees a change in the count unless the step was wholly over before it looked.
    const bool adds = step.kind != StepKind::FaultOff && step.kind != StepKind::FaultsOff;
    if (adds) ++fault_steps_started_;
    struct Counted {
      std::atomic<int>* count;
      ~Counted() {
        if (count) ++*count;
      }
    } const counted{adds ? &fault_steps_started_ : nullptr};
    // A standing rule takes every matching request until its step is switched off.
    const size_t uses = f.uses == 0 ? std::numeric_limits<size_t>::max() : size_t(f.uses);
    switch (step.kind) {
      case StepKind::FaultsOff:
        relay_.clear_faults();
        return;
      case StepKind::FaultOff: {
        const Step* on = step_of(step.ends);
        if (on && on->kind == StepKind::DelayOn) {
          relay_.set_route_delay(on->fault.method, on->fault.path, 0ms);
        } else if (auto handle = fault_handles_.find(step.ends); handle != fault_handles_.end()) {
          relay_.remove_fault(handle->second);
        }
        return;
      }
      case StepKind::DelayOn:
        relay_.set_route_delay(f.method, f.path, f.delay);
        return;
      case StepKind::ForgetBlob: {
        std::vector<std::string> ids;
        for (const auto& item : relay_.items(token_)) {
          if (!is_tombstone(item) && item["type"] != "text") ids.push_back(item["id"]);
        }
        if (ids.empty()) {
          o.note = "no blob to forget";
          return;
        }
        std::sort(ids.begin(), ids.end());
        const std::string id = ids[step.pick % ids.size()];
        o.ids.insert(id);
        o.note = fmt::format("forgot {} blob(s) of {}", relay_.forget_blob(token_, id), id);
        return;
      }
      case StepKind::ForgetBlobs:
        o.note = fmt::format("forgot {} blob(s)", relay_.forget_blobs(token_));
        return;
      case StepKind::Restart: {
        relay_.restart();
        o.note = "restarted empty";
        std::lock_guard lock(mu_);
        straddlers_.insert(running_steps_.begin(), running_steps_.end());
        return;
      }
      case StepKind::LoseNote:
        return lose_note(step);
      case StepKind::CutBodies:
      case StepKind::WrongDigests: {
        auto rule = step.kind == StepKind::CutBodies
                        ? FaultRule::cut_body("GET", "/v1/relay/blob/chunk*")
                        : FaultRule::wrong_digest("GET", "/v1/relay/blob/chunk*");
        relay_.add_fault(rule.times(static_cast<size_t>(step.answers)));
        return;
      }
      default:
        break;
    }
    add_fault(step, uses);
    if (retried_by_downloads(f)) pull_through(step);
  }

  // A fault of a chunk route for a few answers that a download tries again past.
  static bool retried_by_downloads(const Fault& f) {
    const bool first = f.path == "/v1/relay/blob/chunk";
    const bool raw = f.path == "/v1/relay/blob/chunk-binary";
    return f.uses > 0 && f.uses <= 4 &&
           ((first && f.kind == Fault::ShortBody) ||
            (raw && (f.kind == Fault::ShortBody || f.kind == Fault::Drop ||
                     f.kind == Fault::Unavailable || f.kind == Fault::ServerError)));
  }

  // Such a fault is pulled through at once by a desktop, so that some download meets it.
  void pull_through(const Step& step) {
    const int device = step.index % DEVICES;
    const int faults_before = fault_steps_started_;
    const auto rules_before = relay_.pending_rules();
    const auto r =
        command(device, {"pull", "--json"}, "step-" + std::to_string(step.index) + "-pull");
    const std::string what =
        fmt::format("the pull of desktop {} through {}", device, step.describe());
    judge(what, r);
    // This step's own count comes once it has ended.
    if (r.status == 1 && faults_before == fault_steps_started_) {
      blame_unretried(what, r, rules_before);
    }
    outcome(step).note =
        fmt::format("switched, then pulled on desktop {}: status {}", device, r.status);
  }

  void add_fault(const Step& step, size_t uses) {
    const Fault& f = step.fault;
    if (f.kind == Fault::Drop) {
      fault_handles_[step.index] = relay_.add_fault(FaultRule::drop(f.method, f.path).times(uses));
    } else if (f.kind == Fault::ShortBody) {
      fault_handles_[step.index] =
          relay_.add_fault(FaultRule::short_body(f.method, f.path).times(uses));
    } else {
      test_relay::HeaderList headers;
      if (f.retry_after) headers.emplace_back("Retry-After", "0");
      const int status = f.kind == Fault::Unavailable ? 503 : 500;
      fault_handles_[step.index] = relay_.add_fault(
          FaultRule::respond(f.method, f.path, status,
                             R"({"error":"the loopback relay was told to fail"})", headers)
              .times(uses));
    }
  }

  // As a user tidying up by hand might: the note's row stays, its file goes. The device can no
  // longer share it, and must go on sharing everything else.
  void lose_note(const Step& step) {
    Outcome& o = outcome(step);
    std::vector<StoreRow> notes;
    for (const auto& r : store_of(step.device).rows) {
      if (r.type == "text" && !markers_.contains(r.id)) notes.push_back(r);
    }
    if (notes.empty()) {
      o.note = "no note to remove";
      return;
    }
    std::sort(notes.begin(), notes.end(),
              [](const StoreRow& a, const StoreRow& b) { return a.id < b.id; });
    const StoreRow& note = notes[step.pick % notes.size()];
    std::error_code ec;
    fs::remove(desktops_[static_cast<size_t>(step.device)].sb.data_dir() / note.content_ref, ec);
    o.ids.insert(note.id);
    o.note = "removed the note file of " + note.id;
    std::lock_guard lock(mu_);
    lost_notes_.insert(note.id);
  }

  void execute(const Step& step) {
    switch (step.kind) {
      case StepKind::Send:
      case StepKind::SendText:
      case StepKind::SendBundle:
      case StepKind::Pull:
        return desktop_command(step);
      case StepKind::DashboardDelete:
        return dashboard_delete(step);
      default:
        return phone_step(step);
    }
  }

  void desktop_command(const Step& step) {
    std::vector<std::string> args;
    switch (step.kind) {
      case StepKind::Send:
        args = {"send", "--json"};
        for (const auto& f : step.files) args.push_back(write_spec(step.device, f).string());
        break;
      case StepKind::SendText:
        args = {"send-text", "--json", step.text};
        break;
      case StepKind::SendBundle: {
        const fs::path transcript = files_of(step.device) / ("transcript-" + step.tag() + ".md");
        write_file(transcript, step.text);
        args = {"send-bundle",       "--json",           "--title", "b-" + step.tag(),
                "--transcript-file", transcript.string()};
        for (const auto& f : step.files) {
          args.insert(args.end(), {"--file", write_spec(step.device, f).string()});
        }
        for (const auto& f : step.attachments) {
          args.insert(args.end(), {"--attachment", write_spec(step.device, f).string()});
        }
        break;
      }
      default:
        args = {"pull", "--json"};
        break;
    }
    const int faults_before = fault_steps_started_;
    const auto rules_before = relay_.pending_rules();
    const auto r = command(step.device, args, "step-" + std::to_string(step.index), &step);
    judge(step.describe(), r);
    if (step.kind == StepKind::Pull && r.status == 1 && r.signal_sent == 0 &&
        faults_before == fault_steps_started_) {
      blame_unretried(step.describe(), r, rules_before);
    }
    Outcome& o = outcome(step);
    o.status = r.status;
    o.phase_hit = r.phase_hit;
    o.done = r.status == 0 && r.signal_sent == 0;
    o.note = fmt::format("status {}{}", r.status,
                         r.signal_sent ? fmt::format(" (signalled at {})", r.phase_hit) : "");
    if (!r.err.empty()) o.note += ": " + one_line(r.err);
    // Faults make pulls fail as the relay was told to; a record the relay cannot serve is
    // another thing.
    if (step.kind == StepKind::Pull) {
      for (const char* mark : {"no blob for item", "is incomplete", "no such blob"}) {
        if (r.err.find(mark) != std::string::npos) {
          PullMiss miss{step.index, one_line(r.err), failed_ids(first_json_line(r.out))};
          std::lock_guard lock(mu_);
          pull_misses_.push_back(std::move(miss));
          break;
        }
      }
    }
    if (step.kind != StepKind::Pull && r.err.find("Nothing was stored.") != std::string::npos) {
      o.said_nothing_stored = true;
    }
    const json j = first_json_line(r.out);
    if (!j.is_object()) return;
    if (step.kind != StepKind::Pull) {
      std::lock_guard lock(mu_);
      for (const auto& item : j.value("items", json::array())) {
        stored_.insert(item["id"]);
        if (o.done) o.made.insert(item["id"].get<std::string>());
      }
      if (j.contains("item") && j["item"].is_object()) {
        stored_.insert(j["item"]["id"]);
        if (o.done) o.made.insert(j["item"]["id"].get<std::string>());
      }
    }
    for (const char* list : {"items", "imported_items", "failed_items"}) {
      if (j.contains(list) && j[list].is_array()) {
        for (const auto& item : j[list]) {
          if (item.is_object() && item.contains("id")) o.ids.insert(item["id"]);
        }
      }
    }
    if (j.contains("item") && j["item"].is_object()) o.ids.insert(j["item"]["id"]);
    if (j.contains("deleted_items")) {
      for (const auto& id : j["deleted_items"]) o.ids.insert(id);
    }
  }

  // A download tries a raw chunk again after a dropped connection, a body cut off and a
  // temporary status, and the first chunk after a body cut off, five times in all: a pull whose
  // only faults in the way were fewer than that must not fail for them.
  void blame_unretried(const std::string& what, const CommandResult& r,
                       const std::vector<FaultRule>& before) {
    size_t answers = 0;
    for (const auto* rules : {&before}) {
      for (const FaultRule& rule : *rules) {
        const bool first = rule.method == "GET" && rule.path == "/v1/relay/blob/chunk";
        const bool raw = rule.method == "GET" && rule.path == "/v1/relay/blob/chunk-binary";
        const bool retried = rule.kind == test_relay::FaultKind::ShortBody ||
                             (raw && (rule.kind == test_relay::FaultKind::Drop ||
                                      (rule.kind == test_relay::FaultKind::Respond &&
                                       (rule.status == 500 || rule.status == 503))));
        if (!(first || raw) || !retried || rule.uses > 4) return;
        answers += rule.uses;
      }
    }
    if (answers == 0 || answers > 4) return;
    // Bytes the relay lost are no download's to fetch; a digest that does not match after a
    // retry is a retry that went wrong.
    // (A 404 whose body was cut off says only the hint.)
    for (const char* mark :
         {"no blob", "is incomplete", "no such blob", "The relay lists it without its bytes"}) {
      if (r.err.find(mark) != std::string::npos) return;
    }
    fail("retry",
         fmt::format("{} failed, though the only faults in its way were {} answer(s) of the chunk "
                     "routes, which a download tries again: {}",
                     what, answers, one_line(r.err)));
  }

  StoreSnapshot store_of(int device) const {
    return read_store(desktops_[static_cast<size_t>(device)].sb.data_dir() / "ferrylo.sqlite3");
  }

  // The delete entries a desktop's log holds for an item, by their position in the log.
  static std::vector<size_t> delete_entries(const StoreSnapshot& store, const std::string& id) {
    std::vector<size_t> out;
    for (size_t i = 0; i < store.log.size(); ++i) {
      if (store.log[i].item_id == id && store.log[i].op == "delete") out.push_back(i);
    }
    return out;
  }

  void dashboard_delete(const Step& step) {
    Outcome& o = outcome(step);
    // Without tmux the dashboard cannot be driven; only CI insists (see tools_present).
    if (!tmux_) {
      o.note = "left out: tmux is not installed";
      return;
    }
    const StoreSnapshot before = store_of(step.device);
    auto rows = before.rows;
    if (rows.empty()) {
      o.note = "nothing to delete";
      return;
    }
    std::sort(rows.begin(), rows.end(), [](const StoreRow& a, const StoreRow& b) {
      return std::tie(a.name, a.id) < std::tie(b.name, b.id);
    });
    const StoreRow target = rows[step.pick % rows.size()];
    o.ids.insert(target.id);
    const std::string what = step.describe() + " of " + target.id;
    const Sandbox& sb = desktops_[static_cast<size_t>(step.device)].sb;
    const auto env = run_env(step.device);
    TmuxPane pane(sb, relay_.base_url(), 110, 32,
                  std::string(FERRYLO_CLI_BINARY) + " tui; echo \"tui-exit=$?\"",
                  {env.begin(), env.end()});
    if (!pane.started()) {
      fail("dashboard", what + ": tmux did not start");
      return;
    }
    const auto shown_with = [&](const std::string& text) {
      return pane.wait_for([&](const std::string& s) { return has(s, text); }, SCREEN_LIMIT);
    };
    const auto shows = [&](const std::string& text) { return has(shown_with(text), text); };
    if (!shows("Live session refreshed.")) {
      fail("dashboard", what + ": the dashboard did not come up:\n" + pane.screen());
      return;
    }
    pane.keys("2");
    pane.keys("Tab");
    pane.keys("/");
    pane.type(target.id);
    pane.keys("Enter");
    if (!shows("Stream filter applied")) {
      fail("dashboard", what + ": the filter was not applied:\n" + pane.screen());
      return;
    }
    pane.keys("d");
    const std::string asked =
        pane.wait_for([](const std::string& s) { return has(s, "Confirm delete"); }, 20s);
    if (!has(asked, "Confirm delete")) {
      // A pull of another process may have taken it away meanwhile.
      const auto now = store_of(step.device).rows;
      const bool still =
          std::any_of(now.begin(), now.end(), [&](const StoreRow& r) { return r.id == target.id; });
      if (still) fail("dashboard", what + ": the dashboard did not ask to confirm:\n" + asked);
      o.note = "the item was gone before the dashboard could delete it";
      pane.keys("q");
      return;
    }
    pane.keys("y");
    bool deleted = false;
    if (step.ctrl_c_while_publishing) {
      pane.keys("C-c");
    } else {
      const std::string done = pane.wait_for(
          [](const std::string& s) { return has(s, "Deleted ") || has(s, "Could not delete"); },
          SCREEN_LIMIT);
      deleted = has(done, "Deleted ");
      o.note = deleted ? "deleted" : "could not delete";
      if (!deleted && !has(done, "Could not delete")) {
        fail("dashboard", what + ": the dashboard never said how the delete went:\n" + done);
      }
      pane.keys("q");
    }
    const std::string exit = shown_with("tui-exit=");
    if (!has(exit, "tui-exit=0") && !has(exit, "tui-exit=130")) {
      fail("dashboard", what + ": the dashboard did not end well:\n" + exit);
    }
    if (step.ctrl_c_while_publishing) o.note = "deleted, Ctrl+C while publishing";
    // The deletion this desktop made is the entry its log gained for the item meanwhile.
    const StoreSnapshot after = store_of(step.device);
    const auto was = delete_entries(before, target.id);
    const auto now = delete_entries(after, target.id);
    if (now.size() <= was.size()) {
      // Not seen yet: what the desktop's log holds of it at the end decides (see
      // adopt_late_dashboard_deletions).
      std::lock_guard lock(mu_);
      unseen_dashboard_deletions_.push_back(
          {step.device, target.id, {}, target.updated_at, step.index});
    } else {
      std::lock_guard lock(mu_);
      own_deletions_.push_back({step.device, target.id, after.log[now.back()].updated_at,
                                target.updated_at, step.index});
      o.deleted = target.id;
      o.deleted_version = target.updated_at;
      o.deleted_at = after.log[now.back()].updated_at;
      o.done = deleted || step.ctrl_c_while_publishing;
    }
  }

  void phone_step(const Step& step) {
    Outcome& o = outcome(step);
    look_for_unfetchable(fmt::format("when the phone ran step {}", step.index));
    // A phone registers as it goes: after a restart the relay knows it only from then on, and
    // gets back what the phone holds.
    if (auto failed = phone_->register_device(); !failed.empty()) {
      o.note = "could not register: " + failed;
      return;
    }
    // Its bytes going up again beside a desktop's, which another chunk plan makes a relay
    // start over on, may leave the relay without them until one of the two sends them again.
    const auto resending = [&](const std::string& id) {
      std::lock_guard lock(mu_);
      phone_resent_.insert(id);
    };
    if (auto failed = phone_->republish_lost(false, resending); !failed.empty()) {
      o.note = "could not publish its items again: " + failed;
      return;
    }
    const std::string now = phone_->now();
    PhoneItem item;
    switch (step.kind) {
      case StepKind::PhoneNote:
        item.record = phone_->note_record(util::new_uuid_v4(), step.text, now);
        break;
      case StepKind::PhoneImage:
      case StepKind::PhoneFile: {
        const bool image = step.kind == StepKind::PhoneImage;
        item.bytes = content_bytes(schedule_.contents[static_cast<size_t>(step.content)]);
        item.record =
            phone_->file_record(util::new_uuid_v4(), image ? "image" : "file",
                                fmt::format("phone-{}.{}", step.tag(), image ? "png" : "bin"),
                                image ? "image/png" : "application/octet-stream", item.bytes, now,
                                image && step.inline_bytes);
        break;
      }
      case StepKind::PhoneResend: {
        const auto own = phone_->own_items();
        if (own.empty()) {
          o.note = "the phone has nothing of its own yet";
          return;
        }
        item = own[step.pick % own.size()];
        item.record["updated_at"] = now;
        break;
      }
      default:
        return phone_tombstone(step);
    }
    const std::string id = item.record["id"];
    o.ids.insert(id);
    {
      // Kept before it is sent: a record that may have reached the relay counts as sent.
      std::lock_guard lock(mu_);
      phone_records_.emplace_back(id, now);
      if (step.kind == StepKind::PhoneResend) phone_resent_.insert(id);
    }
    const std::string failed = phone_->publish(item);
    o.note = failed.empty() ? "published" : "not published: " + failed;
    std::lock_guard lock(mu_);
    if (failed.empty()) {
      stored_.insert(id);
      o.done = true;
      o.made.insert(id);
    }
  }

  void phone_tombstone(const Step& step) {
    Outcome& o = outcome(step);
    std::vector<Json> items;
    if (auto failed = phone_->pull(items); !failed.empty()) {
      o.note = "could not pull: " + failed;
      return;
    }
    std::erase_if(items, [](const Json& i) { return is_tombstone(i); });
    if (items.empty()) {
      o.note = "nothing to delete";
      return;
    }
    const auto name = [](const Json& i) {
      return i["name"].is_string() ? i["name"].get<std::string>() : std::string();
    };
    std::sort(items.begin(), items.end(), [&](const Json& a, const Json& b) {
      return std::make_pair(name(a), a["id"].get<std::string>()) <
             std::make_pair(name(b), b["id"].get<std::string>());
    });
    const Json* chosen = &items[step.pick % items.size()];
    if (const Step* of = step_of(step.target_of)) {
      std::lock_guard lock(mu_);
      const Outcome& aimed = outcome(*of);
      for (const Json& i : items) {
        const std::string id = i["id"];
        if (aimed.fetching.empty() ? aimed.made.contains(id) : aimed.fetching == id) chosen = &i;
      }
    }
    const Json& target = *chosen;
    const std::string id = target["id"];
    o.ids.insert(id);
    const std::string now = phone_->now();
    {
      std::lock_guard lock(mu_);
      phone_deletions_.emplace_back(id, now);
    }
    const std::string failed = phone_->push_tombstone(id, now);
    if (failed.empty()) {
      o.done = true;
      o.deleted = id;
      o.deleted_version = target["updated_at"];
      o.deleted_at = now;
    }
    o.note = failed.empty() ? "deleted " + id : "not deleted: " + failed;
  }

  // No faults now: each desktop in turn pulls and pushes (a note is a push), round after round,
  // until a round brings nothing but the other desktops' notes of the round before and the
  // relay lists nothing it cannot serve. A command that fails there is named once, with the
  // rounds it failed in.
  void settle() {
    relay_.clear_faults();
    settle_started_ms_ = since_start();
    relay_.note_in_trail("settling begins");
    if (auto failed = phone_->register_device(); !failed.empty()) {
      fail("settle", "the phone could not register to settle: " + failed);
    }
    struct Failed {
      std::vector<int> rounds;
      std::string error;
      std::vector<std::string> ids;
    };
    std::map<std::string, Failed> failed;
    const auto failed_in = [&](const std::string& what, int round, const CommandResult& r,
                               std::vector<std::string> ids) {
      Failed& f = failed[what];
      if (f.rounds.empty()) {
        f.error = fmt::format("status {}: {}", r.status, one_line(r.err));
        f.ids = std::move(ids);
      }
      f.rounds.push_back(round);
    };
    int last_lost_round = 0;  // the last whose end showed only bytes lost without a word
    for (int round = 1;; ++round) {
      // The phone too gives its word back each round, as its pushes would: a stale record a
      // relay took over its deletion after it last pushed (a push whose client had gone, done
      // late) is outranked again before the desktops pull.
      if (auto lost = phone_->republish_lost(true); !lost.empty()) {
        CommandResult r;
        r.status = 1;
        r.err = lost;
        failed_in("the phone's sending its items again", round, r, {});
      }
      // What kept this round from being quiet (none: it was), named if it is the last.
      std::vector<std::string> unquiet;
      std::vector<std::string> unquiet_ids;
      for (int d = 0; d < DEVICES; ++d) {
        const auto pulled =
            command(d, {"pull", "--json"}, fmt::format("settle-{}-pull-{}", round, d));
        judge(fmt::format("the pull of desktop {} in settling round {}", d, round), pulled);
        const json j = first_json_line(pulled.out);
        if (pulled.status != 0) {
          // Bytes the relay lost without a word (or that a push listed without knowing they
          // were gone) fail a pull until a device that holds them finds out and sends them
          // again, which settling must bring about.
          const auto ids = failed_ids(j);
          const auto lost = unfetchable_unknowing(relay_.unfetchable(token_));
          const bool on_lost_bytes = !ids.empty() && std::ranges::all_of(ids, [&](const auto& id) {
            return lost.contains(id);
          });
          if (!on_lost_bytes) {
            failed_in(fmt::format("the pull of desktop {}", d), round, pulled, ids);
          }
        }
        if (!j.is_object()) {
          unquiet.push_back(fmt::format("desktop {}'s pull printed no JSON", d));
        } else {
          for (const auto& item : j.value("imported_items", json::array())) {
            if (markers_.contains(item["id"])) continue;
            unquiet.push_back(
                fmt::format("desktop {} imported {}", d, item["id"].get<std::string>()));
            unquiet_ids.push_back(item["id"].get<std::string>());
          }
          for (const auto& item : j.value("deleted_items", json::array())) {
            unquiet.push_back(
                fmt::format("desktop {} deleted {}", d,
                            item.is_string() ? item.get<std::string>() : item.dump()));
            if (item.is_string()) unquiet_ids.push_back(item.get<std::string>());
          }
        }
        const auto pushed = command(
            d, {"send-text", "--json", fmt::format("marker of round {} on desktop {}", round, d)},
            fmt::format("settle-{}-push-{}", round, d));
        judge(fmt::format("the push of desktop {} in settling round {}", d, round), pushed);
        const json p = first_json_line(pushed.out);
        if (p.is_object() && p.contains("item"))
          markers_.insert(p["item"]["id"].get<std::string>());
        if (pushed.status != 0) {
          failed_in(fmt::format("the push of desktop {}", d), round, pushed, {});
          unquiet.push_back(fmt::format("desktop {}'s push failed", d));
        }
      }
      const auto view = relay_.unfetchable(token_);
      const auto& unfetchable = view.items;
      if (!unfetchable.empty()) {
        unquiet.push_back(
            fmt::format("the relay lists without bytes {}", fmt::join(unfetchable, " ")));
        unquiet_ids.insert(unquiet_ids.end(), unfetchable.begin(), unfetchable.end());
      }
      if (unquiet.empty() && round >= 2) break;
      // Still healing, or healed since the round before: a push late in a round heals what the
      // devices that pulled before it take in only the round after, and the next is quiet.
      const auto lost = unfetchable_unknowing(view);
      if (!unfetchable.empty() &&
          std::ranges::all_of(unfetchable, [&](const auto& id) { return lost.contains(id); })) {
        last_lost_round = round;
      }
      const bool healing = last_lost_round > 0 && round - last_lost_round <= 2;
      if (round >= MOST_ROUNDS && !(healing && round < LOST_BYTES_ROUNDS)) {
        fail("settle",
             fmt::format("the devices did not settle in {} rounds; in the last, {}", round,
                         fmt::join(unquiet, "; ")),
             unquiet_ids);
        break;
      }
    }
    for (const auto& [what, f] : failed) {
      fail("settle",
           fmt::format("{} failed in settling round(s) {}; the first time with {}", what,
                       fmt::join(f.rounds, ", "), f.error),
           f.ids);
    }
    for (int d = 0; d < DEVICES; ++d) {
      const auto last = command(d, {"pull", "--json"}, fmt::format("last-pull-{}", d));
      judge(fmt::format("the last pull of desktop {}", d), last);
      if (last.status != 0) {
        fail("settle",
             fmt::format("the last pull of desktop {} ended with status {}: {}", d, last.status,
                         one_line(last.err)),
             failed_ids(first_json_line(last.out)));
      }
      // One more start, which sweeps what killed runs left behind.
      const auto listed = command(d, {"list", "--json"}, fmt::format("last-list-{}", d));
      judge(fmt::format("the last list of desktop {}", d), listed);
    }
    for (const auto& id : relay_.unfetchable_items(token_)) {
      fail("unfetchable", "after settling, the relay lists a record whose bytes no download gets",
           {id});
    }
  }

  static std::vector<std::string> failed_ids(const json& j) {
    std::vector<std::string> ids;
    if (j.is_object() && j.contains("failed_items")) {
      for (const auto& f : j["failed_items"]) ids.push_back(f.value("id", ""));
    }
    return ids;
  }

  // What one device holds of an item: its type, its note's text or its bytes' digest, its
  // version.
  struct Held {
    std::string type;
    std::string content;  // the text of a note, the SHA-256 of a file's bytes
    std::string version;
  };

  std::map<std::string, Held> held_by(int d, const StoreSnapshot& store) const {
    const fs::path root = desktops_[static_cast<size_t>(d)].sb.data_dir();
    std::map<std::string, Held> out;
    for (const auto& r : store.rows) {
      const std::string bytes = read_file(root / r.content_ref);
      out[r.id] = {r.type, r.type == "text" ? bytes : util::sha256_hex(bytes), r.updated_at};
    }
    return out;
  }

  // The phone, as one more device, takes the relay's list and fetches every record's bytes.
  std::map<std::string, Held> phone_view() {
    std::map<std::string, Held> out;
    std::vector<Json> items;
    if (auto failed = phone_->pull(items); !failed.empty()) {
      fail("phone", "the phone could not pull at the end: " + failed);
      return out;
    }
    for (const Json& item : items) {
      if (is_tombstone(item)) continue;
      const std::string id = item["id"];
      const std::string type = item["type"];
      if (type == "text") {
        out[id] = {type,
                   item["text_content"].is_string() ? item["text_content"].get<std::string>()
                                                    : std::string(),
                   item["updated_at"]};
        continue;
      }
      std::string bytes;
      if (auto failed = phone_->fetch(item, bytes); !failed.empty()) {
        fail("unfetchable", "the phone could not fetch a record's bytes at the end: " + failed,
             {id});
        continue;
      }
      const std::string digest = util::sha256_hex(bytes);
      if (item["sha256"].is_string() && !iequals(item["sha256"], digest)) {
        fail("unfetchable",
             fmt::format("the bytes the phone fetched hash to {}, the record says {}", digest,
                         item["sha256"].get<std::string>()),
             {id});
      }
      out[id] = {type, digest, item["updated_at"]};
    }
    return out;
  }

  void check() {
    std::array<StoreSnapshot, DEVICES> stores;
    for (int d = 0; d < DEVICES; ++d) {
      stores[static_cast<size_t>(d)] = store_of(d);
      if (!stores[static_cast<size_t>(d)].error.empty()) {
        fail("store", fmt::format("desktop {}: {}", d, stores[static_cast<size_t>(d)].error));
      }
    }
    relay_items_ = relay_.items(token_);
    tombstones_ = relay_.pushed_tombstones(token_);
    stores_ = stores;

    std::map<std::tuple<std::string, std::string, std::string>, int> unbacked;
    auto pushes = relay_.unbacked_pushes(token_);
    std::ranges::stable_sort(pushes, {}, &test_relay::UnbackedRecord::at);
    // Items a push listed without bytes while nothing told its device: the relay then lists
    // them live to every device, whose knowledge that it holds the bytes nothing contradicts
    // until one of them asks (a spot check) or sends them.
    std::set<std::string> listed_unknowing;
    const auto resumed = dropped_by_a_resumed_upload();
    for (const auto& r : pushes) {
      // The phone stands for another client, whose pushes are not what is tested here; and
      // where it sent an item again, a relay that keeps one upload per item dropped the bytes
      // of the version the desktops hold, with no sign to them until they next ask.
      const bool phones = phone_ && r.device_id == phone_->device_id();
      if (phones || phone_resent_.contains(r.item_id) || r.unknown_to_device || straddled(r) ||
          resumed.contains(r.item_id) || listed_unknowing.contains(r.item_id)) {
        listed_unknowing.insert(r.item_id);
        continue;
      }
      ++unbacked[{r.device_id, r.item_id, r.updated_at}];
    }
    for (const auto& [key, times] : unbacked) {
      const auto& [device, id, at] = key;
      fail("unbacked",
           fmt::format("{} pushed the record of {} while the relay did not hold its bytes, "
                       "though nothing kept that from it ({} push(es))",
                       device_name(device), at, times),
           {id});
    }
    // A desktop that knew the relay held an item's bytes whole never starts an upload that
    // makes it drop them (a relay keeping one upload per item), nor lists an id twice in a push
    // (a relay keeping the last record of an id would take the older).
    const auto desktops = [&](const std::string& device_id) {
      return !phone_ || device_id != phone_->device_id();
    };
    for (const auto& d : relay_.dropped_blobs(token_)) {
      if (!desktops(d.device_id) || d.unknown_to_device) continue;
      fail("dropped",
           fmt::format("{} began an upload of the record of {}, and the relay dropped the whole "
                       "bytes it held for the record of {}, which that desktop had not asked "
                       "about since they were whole",
                       device_name(d.device_id), d.begun_updated_at, d.dropped_updated_at),
           {d.item_id});
    }
    for (const auto& t : relay_.listed_twice(token_)) {
      if (!desktops(t.device_id)) continue;
      fail("twice",
           fmt::format("a push of {} listed {} records of one id", device_name(t.device_id),
                       t.times),
           {t.item_id});
    }
    // One content goes up once at a time, however many commands of a desktop send it.
    std::map<std::pair<std::string, std::string>, std::pair<int, test_relay::UploadsAtOnce>>
        at_once;
    for (const auto& u : relay_.uploads_at_once(token_)) {
      if (!desktops(u.device_id)) continue;
      auto& [times, first] = at_once[{u.device_id, u.item_id}];
      if (times++ == 0) first = u;
    }
    for (const auto& [key, seen] : at_once) {
      const auto& [times, u] = seen;
      fail("at once",
           fmt::format("{} uploaded the records of {} and {} at once ({} switch(es) between them)",
                       device_name(u.device_id), u.second_updated_at, u.first_updated_at, times),
           {u.item_id});
    }
    for (const auto& [id, when] : unfetchable_) {
      fail("unfetchable",
           fmt::format("the relay listed a record whose bytes no download could fetch ({})", when),
           {id});
    }
    // A pull that missed a record's bytes, where no relay fault had lost them.
    for (const auto& miss : pull_misses_) {
      const Step* step = step_of(miss.step);
      const bool lost_before =
          std::any_of(schedule_.steps.begin(), schedule_.steps.end(), [&](const Step& s) {
            // A phone that sends an item again uploads it anew, and a relay that keeps one
            // upload per item drops what it held of it.
            return (s.kind == StepKind::ForgetBlob || s.kind == StepKind::ForgetBlobs ||
                    s.kind == StepKind::Restart || s.kind == StepKind::PhoneResend) &&
                   outcome(s).ran && step && outcome(s).started_ms <= outcome(*step).ended_ms;
          });
      if (!lost_before && step) {
        fail("pull",
             fmt::format("{} could not fetch a published record: {}", step->describe(), miss.error),
             miss.ids);
      }
    }
    std::array<std::map<std::string, Held>, DEVICES> held;
    for (int d = 0; d < DEVICES; ++d) {
      held[static_cast<size_t>(d)] = held_by(d, stores[static_cast<size_t>(d)]);
    }
    adopt_late_dashboard_deletions(stores);
    const auto phone = phone_view();
    check_said_nothing_stored(stores);
    check_same_items(held, phone);
    check_deletions(stores, held);
    check_deletion_times(stores);
    check_order(held);
    for (int d = 0; d < DEVICES; ++d) check_store(d, stores[static_cast<size_t>(d)]);
  }

  // A command that said it stored nothing left no item that bears its step's tag.
  void check_said_nothing_stored(const std::array<StoreSnapshot, DEVICES>& stores) {
    // A file that a later step sends again bears the tag of the step that first sent it.
    std::set<std::string> sent_again;
    for (const Step& step : schedule_.steps) {
      for (const auto& f : step.files) {
        if (!f.name.starts_with(step.tag())) sent_again.insert(f.name.substr(0, 4));
      }
    }
    for (const Step& step : schedule_.steps) {
      if (!outcome(step).said_nothing_stored || sent_again.contains(step.tag())) continue;
      const StoreSnapshot& store = stores[static_cast<size_t>(step.device)];
      const std::string tag = step.tag();
      const auto bears = [&](const std::string& text) {
        for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
          const size_t end = at + tag.size();
          if (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))) {
            return true;
          }
        }
        return false;
      };
      std::set<std::string> ids;
      for (const auto& r : store.rows) {
        if (bears(r.name) || bears(r.text_preview)) ids.insert(r.id);
      }
      for (const auto& e : store.log) {
        if (e.op == "upsert" && bears(e.payload)) ids.insert(e.item_id);
      }
      if (!ids.empty()) {
        fail("said nothing stored",
             fmt::format("{} said \"Nothing was stored.\", yet desktop {} stored what it sent",
                         step.describe(), step.device),
             {ids.begin(), ids.end()});
      }
    }
  }

  // Every device holds the same live items, with the same texts and bytes, as the relay lists
  // them and as the phone fetches them.
  void check_same_items(const std::array<std::map<std::string, Held>, DEVICES>& held,
                        const std::map<std::string, Held>& phone) {
    std::set<std::string> ids;
    for (const auto& h : held) {
      for (const auto& [id, x] : h) ids.insert(id);
    }
    std::map<std::string, const Json*> relay_live;
    for (const auto& item : relay_items_) {
      if (!is_tombstone(item)) relay_live[item["id"].get<std::string>()] = &item;
    }
    const auto shown = [](const Held& h) {
      return h.type == "text" ? fmt::format("the note \"{}\"", one_line(h.content.substr(0, 60)))
                              : fmt::format("bytes of SHA-256 {}", h.content.substr(0, 16));
    };
    for (const auto& id : ids) {
      // A note whose file was removed by hand cannot be shared any more, nor compared.
      if (lost_notes_.contains(id)) continue;
      std::array<const Held*, DEVICES> on{};
      for (int d = 0; d < DEVICES; ++d) {
        auto it = held[static_cast<size_t>(d)].find(id);
        if (it != held[static_cast<size_t>(d)].end()) on[static_cast<size_t>(d)] = &it->second;
      }
      if (!(on[0] && on[1] && on[2])) {
        fail("diverged",
             fmt::format("held by some desktops only (desktop 0: {}, 1: {}, 2: {})", !!on[0],
                         !!on[1], !!on[2]),
             {id});
        continue;
      }
      for (int d = 1; d < DEVICES; ++d) {
        const Held& h = *on[static_cast<size_t>(d)];
        if (h.type != on[0]->type || h.content != on[0]->content) {
          fail("diverged",
               fmt::format("desktop 0 holds {}, desktop {} {}", shown(*on[0]), d, shown(h)), {id});
        }
      }
      auto listed = relay_live.find(id);
      if (listed == relay_live.end()) {
        fail("diverged", "held by every desktop, while the relay lists it deleted or not at all",
             {id});
        continue;
      }
      const Json& record = *listed->second;
      const bool same =
          on[0]->type == "text"
              ? record["text_content"].is_string() && record["text_content"] == on[0]->content
              : record["sha256"].is_string() && iequals(record["sha256"], on[0]->content);
      if (!same) {
        fail("diverged",
             fmt::format("the desktops hold {}; the relay's record does not say so", shown(*on[0])),
             {id});
      }
      auto fetched = phone.find(id);
      if (fetched != phone.end() && fetched->second.content != on[0]->content) {
        fail("diverged",
             fmt::format("the desktops hold {}, the phone fetched {}", shown(*on[0]),
                         shown(fetched->second)),
             {id});
      }
    }
    for (const auto& [id, record] : relay_live) {
      if (!ids.contains(id) && !lost_notes_.contains(id)) {
        fail("diverged", "live on the relay, held by no desktop", {id});
      }
    }
  }

  // A dashboard deletion whose entry its desktop's log did not show once the dashboard had
  // ended (seen now and then after Ctrl+C while it publishes): an entry of that item in that
  // log, at no other deletion's own time, is the desktop's own.
  void adopt_late_dashboard_deletions(const std::array<StoreSnapshot, DEVICES>& stores) {
    for (const OwnDeletion& late : unseen_dashboard_deletions_) {
      const std::string& me = desktops_[static_cast<size_t>(late.device)].device_id;
      std::vector<util::UtcTime> elsewhere;  // deletions of the item made on other devices
      for (const auto& t : tombstones_) {
        if (t.item_id == late.id && t.device_id != me && instant(t.updated_at)) {
          elsewhere.push_back(*instant(t.updated_at));
        }
      }
      for (const auto& own : own_deletions_) {
        if (own.id == late.id && own.device != late.device && instant(own.logged_at)) {
          elsewhere.push_back(*instant(own.logged_at));
        }
      }
      for (const auto& e : stores[static_cast<size_t>(late.device)].log) {
        const auto at = instant(e.updated_at);
        if (e.op != "delete" || e.item_id != late.id || !at) continue;
        if (std::ranges::find(elsewhere, *at) != elsewhere.end()) continue;
        OwnDeletion own = late;
        own.logged_at = e.updated_at;
        own_deletions_.push_back(std::move(own));
      }
    }
  }

  // When each deletion happened by its own device's word: the phone's tombstones and the
  // dashboards' own entries, never a desktop's entry for a deletion it pulled.
  std::map<std::string, std::vector<util::UtcTime>> origin_deletions() const {
    std::map<std::string, std::vector<util::UtcTime>> out;
    // The phone's as the relay received them: a push cut off before it arrived deleted nothing.
    for (const auto& t : tombstones_) {
      if (phone_ && t.pushed_by == phone_->device_id()) {
        if (auto at = instant(t.updated_at)) out[t.item_id].push_back(*at);
      }
    }
    for (const auto& own : own_deletions_) {
      if (auto t = instant(own.logged_at)) out[own.id].push_back(*t);
    }
    return out;
  }

  // An item deleted anywhere may be live only through a version newer than every deletion of
  // it, and never again in the very version a deletion removed.
  void check_deletions(const std::array<StoreSnapshot, DEVICES>& stores,
                       const std::array<std::map<std::string, Held>, DEVICES>& held) {
    std::map<std::string, util::UtcTime> live_version;
    const auto note_live = [&](const std::string& id, const std::string& at) {
      auto t = instant(at);
      if (!t) return;
      auto [it, fresh] = live_version.emplace(id, *t);
      if (!fresh && it->second < *t) it->second = *t;
    };
    for (const auto& h : held) {
      for (const auto& [id, x] : h) note_live(id, x.version);
    }
    for (const auto& item : relay_items_) {
      if (!is_tombstone(item)) note_live(item["id"], item["updated_at"]);
    }
    for (const auto& [id, times] : origin_deletions()) {
      auto live = live_version.find(id);
      if (live == live_version.end()) continue;
      for (const auto& t : times) {
        if (!(t < live->second)) {
          fail("undone deletion",
               fmt::format("deleted at {}, and live again at {}, which is no newer",
                           util::format_rfc3339_z(t), util::format_rfc3339_z(live->second)),
               {id});
        }
      }
    }
    // The very version a deletion removed is not held at the end, unless a later version of the
    // item is live (it was sent again after the deletion; a pull keeps the version it holds), or
    // the phone stamped the deletion before that version: its clock is behind the one that made
    // the version (the desktops keep to the relay's), and no stamp tells its deletion from one of
    // an older version, which the version outranks. A desktop stamps a deletion no earlier than
    // the version it removes.
    for (const Step& step : schedule_.steps) {
      const Outcome& o = outcome(step);
      if (!o.done || o.deleted.empty()) continue;
      const auto removed = instant(o.deleted_version);
      if (const auto at = instant(o.deleted_at);
          step.device < 0 && removed && at && *at < *removed) {
        continue;
      }
      if (auto live = live_version.find(o.deleted);
          removed && live != live_version.end() && *removed < live->second) {
        continue;
      }
      for (int d = 0; d < DEVICES; ++d) {
        auto it = held[static_cast<size_t>(d)].find(o.deleted);
        if (it == held[static_cast<size_t>(d)].end() || !removed) continue;
        if (auto version = instant(it->second.version); version && *version == *removed) {
          fail("undone deletion",
               fmt::format("{} deleted the version of {}, and desktop {} holds that very "
                           "version at the end",
                           step.describe(), o.deleted_version, d),
               {o.deleted});
        }
      }
    }
    // Every item a step said it stored is still there, or was deleted by someone.
    std::set<std::string> live;
    for (const auto& store : stores) {
      for (const auto& r : store.rows) live.insert(r.id);
    }
    const auto origins = origin_deletions();
    std::set<std::string> deleted_somewhere;
    for (const auto& item : relay_items_) {
      if (is_tombstone(item)) deleted_somewhere.insert(item["id"]);
    }
    for (const auto& store : stores) {
      for (const auto& e : store.log) {
        if (e.op == "delete") deleted_somewhere.insert(e.item_id);
      }
    }
    for (const auto& id : stored_) {
      if (!live.contains(id) && !origins.contains(id) && !deleted_somewhere.contains(id)) {
        fail("lost", "stored by a step that succeeded, then gone with no deletion anywhere", {id});
      }
    }
  }

  // Each desktop logs a deletion it pulled at the tombstone's own time (or at the version it
  // removed, when that is later), and one it made no earlier than the version it removed.
  void check_deletion_times(const std::array<StoreSnapshot, DEVICES>& stores) {
    const auto origins = origin_deletions();
    std::map<std::string, std::vector<util::UtcTime>> versions;
    const auto note_version = [&](const std::string& id, const std::string& at) {
      if (auto t = instant(at)) versions[id].push_back(*t);
    };
    for (const auto& [id, at] : phone_records_) note_version(id, at);
    for (const auto& item : relay_items_) {
      if (!is_tombstone(item)) note_version(item["id"], item["updated_at"]);
    }
    for (const auto& store : stores) {
      for (const auto& r : store.rows) note_version(r.id, r.updated_at);
      for (const auto& e : store.log) {
        if (e.op != "upsert") continue;
        const json payload = json::parse(e.payload, nullptr, false);
        if (payload.is_object() && payload["updated_at"].is_string()) {
          note_version(e.item_id, payload["updated_at"]);
        }
      }
    }
    const auto among = [](const std::vector<util::UtcTime>* list, util::UtcTime t) {
      return list && std::find(list->begin(), list->end(), t) != list->end();
    };
    for (int d = 0; d < DEVICES; ++d) {
      for (const auto& e : stores[static_cast<size_t>(d)].log) {
        if (e.op != "delete") continue;
        const auto at = instant(e.updated_at);
        if (!at) {
          fail("deletion time",
               fmt::format("desktop {} logged a deletion at \"{}\", no time", d, e.updated_at),
               {e.item_id});
          continue;
        }
        const auto own = std::find_if(own_deletions_.begin(), own_deletions_.end(), [&](auto& o) {
          return o.device == d && o.id == e.item_id && o.logged_at == e.updated_at;
        });
        if (own != own_deletions_.end()) {
          const auto removed = instant(own->version_removed);
          if (removed && *at < *removed) {
            fail("deletion time",
                 fmt::format("desktop {} deleted it in its dashboard and logged that at {}, "
                             "earlier than the version {} it removed",
                             d, e.updated_at, own->version_removed),
                 {e.item_id});
          }
          continue;
        }
        auto o = origins.find(e.item_id);
        auto v = versions.find(e.item_id);
        if (!among(o == origins.end() ? nullptr : &o->second, *at) &&
            !among(v == versions.end() ? nullptr : &v->second, *at)) {
          std::vector<std::string> known;
          if (o != origins.end()) {
            for (const auto& t : o->second) known.push_back(util::format_rfc3339_z(t));
          }
          fail("deletion time",
               fmt::format("desktop {} logged a pulled deletion at {}, which is neither a "
                           "tombstone's own time ({}) nor a version of the item",
                           d, e.updated_at,
                           known.empty() ? "none" : fmt::format("{}", fmt::join(known, ", "))),
               {e.item_id});
        }
      }
    }
  }

  // How far a step's stamps may be from true time: a desktop whose clock is off stamps by it
  // within the tolerance, and by the relay's clock past it, which an answer's Date gives to
  // the second.
  std::chrono::milliseconds stamp_slack(const Step& step) const {
    if (step.device < 0 || schedule_.clocks.desktops[static_cast<size_t>(step.device)].count() == 0)
      return std::chrono::milliseconds(0);
    return storage::RELAY_CLOCK_TOLERANCE;
  }

  // Of two actions on one item, the later in time decides, where they did not overlap and the
  // device of the later one could know of the earlier: with true relay and phone clocks, the
  // desktops' own clocks whatever they say.
  void check_order(const std::array<std::map<std::string, Held>, DEVICES>& held) {
    if (schedule_.clocks.relay.count() != 0) return;
    struct Action {
      const Step* step;
      bool live;      // made or published it; else deleted it
      bool decisive;  // ended as it meant to
    };
    std::map<std::string, std::vector<Action>> actions;
    for (const Step& step : schedule_.steps) {
      const Outcome& o = outcome(step);
      if (!o.ran || step.kind == StepKind::Pull || relay_step(step.kind)) continue;
      for (const auto& id : o.made) actions[id].push_back({&step, true, true});
      if (o.done && !o.deleted.empty()) actions[o.deleted].push_back({&step, false, true});
      for (const auto& id : o.ids) {
        if (!o.made.contains(id) && id != o.deleted) actions[id].push_back({&step, true, false});
      }
    }
    // A send cut short names no item, yet may have sent one again: the row of a file of the
    // same content, which it reuses.
    std::map<std::string, std::set<std::string>> files_by_content;
    for (const auto& h : held) {
      for (const auto& [id, item] : h) {
        if (item.type != "text") files_by_content[item.content].insert(id);
      }
    }
    for (const Step& step : schedule_.steps) {
      const Outcome& o = outcome(step);
      if (!o.ran || step.kind != StepKind::Send || o.done) continue;
      for (const FileSpec& f : step.files) {
        const std::string digest =
            util::sha256_hex(content_bytes(schedule_.contents[static_cast<size_t>(f.content)]));
        const auto same = files_by_content.find(digest);
        if (same == files_by_content.end()) continue;
        for (const auto& id : same->second) {
          if (!o.ids.contains(id)) actions[id].push_back({&step, true, false});
        }
      }
    }
    // The send before pairing made its items before any step.
    for (const auto& [id, list] : actions) {
      if (lost_notes_.contains(id)) continue;
      const Action* last = nullptr;
      for (const auto& a : list) {
        if (a.decisive && (!last || outcome(*a.step).started_ms > outcome(*last->step).started_ms))
          last = &a;
      }
      if (!last) continue;
      const Outcome& lo = outcome(*last->step);
      bool apart = true;
      bool phone = last->step->device < 0;
      for (const auto& a : list) {
        if (&a == last) continue;
        const auto slack = stamp_slack(*a.step) + stamp_slack(*last->step);
        if (outcome(*a.step).ended_ms + slack.count() >= lo.started_ms) apart = false;
        if (a.step->device < 0) phone = true;
      }
      if (!apart || list.size() < 2) continue;
      if (phone && schedule_.clocks.phone.count() != 0) continue;
      bool live = false;
      for (const auto& h : held) live = live || h.contains(id);
      if (live != last->live) {
        fail("order",
             fmt::format("{} came after every other action on it ended, yet the item is {} at "
                         "the end",
                         last->step->describe(), live ? "live" : "gone"),
             {id});
      }
    }
  }

  void check_store(int d, const StoreSnapshot& store) {
    const fs::path root = desktops_[static_cast<size_t>(d)].sb.data_dir();
    const std::string who = fmt::format("desktop {}", d);
    std::set<std::string> referenced;
    for (const auto& r : store.rows) {
      referenced.insert(r.content_ref);
      const fs::path path = root / r.content_ref;
      std::error_code ec;
      const auto size = fs::file_size(path, ec);
      if (ec) {
        if (!lost_notes_.contains(r.id)) {
          fail("store", fmt::format("{}: the row's content {} is missing", who, r.content_ref),
               {r.id});
        }
        continue;
      }
      if (r.size_bytes && *r.size_bytes >= 0 && static_cast<uint64_t>(*r.size_bytes) != size) {
        fail("store",
             fmt::format("{}: {} holds {} bytes, the row says {}", who, r.content_ref, size,
                         *r.size_bytes),
             {r.id});
      }
      if (r.type == "text") continue;
      const std::string name = path.filename().string();
      const std::string digest = util::sha256_hex(read_file(path));
      if (!r.content_ref.starts_with("blobs/") || name.substr(0, 64) != digest) {
        fail("store", fmt::format("{}: the blob {} does not hash to its name", who, r.content_ref),
             {r.id});
      } else if (!r.sha256.empty() && !iequals(r.sha256, digest)) {
        fail("store", fmt::format("{}: the row's digest {} is not its blob's", who, r.sha256),
             {r.id});
      }
    }
    for (const char* folder : {"blobs", "notes"}) {
      for (const auto& name : names_in(root / folder)) {
        if (!referenced.contains(fmt::format("{}/{}", folder, name))) {
          fail("orphan", fmt::format("{}: {}/{} belongs to no row ({})", who, folder, name,
                                     written_when(d, root / folder / name)));
        }
      }
    }
    const auto left = names_in(root / "staging");
    if (!left.empty()) {
      fail("orphan",
           fmt::format("{}: staging still holds {} after a start", who, fmt::join(left, ", ")));
    }
    // Once deleted here, an item comes back only with a record newer than the deletion; and a
    // deletion removes only a version no newer than it.
    std::map<std::string, util::UtcTime> deleted_at;
    std::map<std::string, util::UtcTime> held_version;
    for (const auto& e : store.log) {
      const auto at = instant(e.updated_at);
      if (e.op == "delete") {
        if (!at) continue;
        deleted_at[e.item_id] = *at;
        if (auto held = held_version.find(e.item_id);
            held != held_version.end() && *at < held->second) {
          fail("older deletion",
               fmt::format("{}: a deletion of {} removed the newer version of {} it held", who,
                           e.updated_at, util::format_rfc3339_z(held->second)),
               {e.item_id});
        }
        held_version.erase(e.item_id);
        continue;
      }
      const json payload = json::parse(e.payload, nullptr, false);
      const auto record = payload.is_object() && payload["updated_at"].is_string()
                              ? instant(payload["updated_at"].get<std::string>())
                              : std::nullopt;
      if (record) held_version[e.item_id] = *record;
      auto deleted = deleted_at.find(e.item_id);
      if (deleted == deleted_at.end()) continue;
      if (record && !(deleted->second < *record)) {
        fail("undone deletion",
             fmt::format("{}: deleted at {}, then stored again from an older record of {}", who,
                         util::format_rfc3339_z(deleted->second),
                         payload["updated_at"].get<std::string>()),
             {e.item_id});
      }
    }
    // A row's last log entry says it is there; a removed item's says it went.
    std::map<std::string, std::string> last_op;
    for (const auto& e : store.log) last_op[e.item_id] = e.op;
    std::set<std::string> rows;
    for (const auto& r : store.rows) {
      rows.insert(r.id);
      if (last_op[r.id] != "upsert") {
        fail("store",
             fmt::format("{}: a row whose last sync-log entry is {}", who,
                         last_op[r.id].empty() ? "missing" : last_op[r.id]),
             {r.id});
      }
    }
    for (const auto& [id, op] : last_op) {
      if (op == "upsert" && !rows.contains(id)) {
        fail("store", fmt::format("{}: no row, though its last sync-log entry is an upsert", who),
             {id});
      }
    }
  }

  std::string device_name(const std::string& device_id) const {
    for (int d = 0; d < DEVICES; ++d) {
      if (desktops_[static_cast<size_t>(d)].device_id == device_id)
        return fmt::format("desktop {}", d);
    }
    return phone_ && phone_->device_id() == device_id ? "the phone" : device_id;
  }

  // The steps that touched an id: those that named it, and those whose tag is in its texts.
  std::vector<std::string> steps_touching(const std::string& id) const {
    std::set<int> steps;
    for (size_t i = 0; i < outcomes_.size(); ++i) {
      if (outcomes_[i].ids.contains(id) || outcomes_[i].deleted == id) {
        steps.insert(static_cast<int>(i));
      }
    }
    std::string texts;
    for (const auto& store : stores_) {
      for (const auto& r : store.rows) {
        if (r.id == id) texts += r.name + " " + r.text_preview + " ";
      }
      for (const auto& e : store.log) {
        if (e.item_id == id) texts += e.payload + " ";
      }
    }
    for (const auto& item : relay_items_) {
      if (item["id"] == id) texts += item.dump() + " ";
    }
    static const std::regex tag("s(\\d{3})");
    for (auto it = std::sregex_iterator(texts.begin(), texts.end(), tag);
         it != std::sregex_iterator(); ++it) {
      steps.insert(std::stoi((*it)[1]));
    }
    std::vector<std::string> out;
    for (int i : steps) {
      if (i == 0) {
        out.push_back("step 0 (send before pairing): " + outcomes_[0].note);
      } else if (const Step* s = step_of(i)) {
        const Outcome& o = outcome(*s);
        out.push_back(
            fmt::format("{}-{} ms {}: {}", o.started_ms, o.ended_ms, s->describe(), o.note));
      }
    }
    return out;
  }

  // " (its name)" as a store or the relay holds it, or nothing.
  std::string name_of(const std::string& id) const {
    for (const auto& store : stores_) {
      for (const auto& r : store.rows) {
        if (r.id == id && !r.name.empty()) return " (" + r.name + ")";
      }
    }
    for (const auto& item : relay_items_) {
      if (item["id"] == id && item["name"].is_string()) {
        return " (" + item["name"].get<std::string>() + ")";
      }
    }
    return {};
  }

  std::string history_of(const std::string& id) const {
    std::string out;
    for (int d = 0; d < DEVICES; ++d) {
      for (const auto& e : stores_[static_cast<size_t>(d)].log) {
        if (e.item_id == id)
          out += fmt::format("      desktop {} log: {} at {}\n", d, e.op, e.updated_at);
      }
    }
    for (const auto& [pid, at] : phone_records_) {
      if (pid == id) out += fmt::format("      phone record at {}\n", at);
    }
    for (const auto& [pid, at] : phone_deletions_) {
      if (pid == id) out += fmt::format("      phone tombstone at {}\n", at);
    }
    for (const auto& t : tombstones_) {
      if (t.item_id == id) {
        out += fmt::format("      a push of {} carried a tombstone of {} at {}\n",
                           device_name(t.pushed_by), device_name(t.device_id), t.updated_at);
      }
    }
    for (const auto& item : relay_items_) {
      if (item["id"] == id) {
        out += fmt::format("      relay holds {} at {}\n",
                           is_tombstone(item) ? "a tombstone" : "a record",
                           item["updated_at"].get<std::string>());
      }
    }
    if (routes_asked()) {
      for (const auto& r : relay_.requests()) {
        if (r.path.ends_with("/relay/push") && r.body.find(id) != std::string::npos) {
          const json body = json::parse(r.body, nullptr, false);
          if (!body.is_object()) continue;
          for (const auto& item : body.value("items", json::array())) {
            if (item.value("id", "") != id) continue;
            out += fmt::format("      a push of {} lists {} at {}: {}\n",
                               device_name(body.value("deviceId", "")),
                               item.value("deleted", false) ? "a tombstone" : "a record",
                               item.value("updated_at", ""), r.status);
          }
          continue;
        }
        if (r.query("itemId") != id) continue;
        out += fmt::format("      {} {} from {} at {} chunk {} of {}: {}\n", r.method, r.path,
                           device_name(r.query("deviceId").value_or("")),
                           r.query("updated_at").value_or("-"), r.query("chunkIndex").value_or("-"),
                           r.query("totalChunks").value_or("-"), r.status);
      }
    }
    return out;
  }

  // FERRYLO_CONVERGENCE_ROUTES=1 names each blob request of an item a failure involves.
  static bool routes_asked() {
    const char* routes = std::getenv("FERRYLO_CONVERGENCE_ROUTES");
    return routes && std::string_view(routes) == "1";
  }

  // Every step with when it ran (ms from the start of the schedule) and what became of it.
  std::string transcript() const {
    std::string out = fmt::format("    step 0 (send before pairing): {}\n",
                                  outcomes_[0].ran ? outcomes_[0].note : "none");
    for (const Step& s : schedule_.steps) {
      const Outcome& o = outcome(s);
      out += fmt::format("    {}-{} ms {}: {}{}\n", o.started_ms, o.ended_ms, s.describe(), o.note,
                         o.ids.empty() ? "" : fmt::format(" [{}]", fmt::join(o.ids, " ")));
    }
    return out + fmt::format("    settling began at {} ms\n", settle_started_ms_);
  }

 public:
  std::string report() {
    tombstones_ = relay_.pushed_tombstones(token_);
    // A replay is kept whatever its end: it is run to be read.
    const char* replay = std::getenv("FERRYLO_CONVERGENCE_SEED");
    if (failures_.empty() && replay && *replay) {
      if (const std::string kept = keep_run(); !kept.empty()) {
        std::cout << "  the run is kept in " << kept << std::endl;
      }
    }
    if (failures_.empty() && !std::getenv("FERRYLO_CONVERGENCE_VERBOSE")) return {};
    std::string out = failures_.empty()
                          ? fmt::format("convergence seed {} on {} held every check\n",
                                        schedule_.seed, behaviour_.name)
                          : fmt::format(
                                "convergence seed {} on {} failed {} check(s); replay with "
                                "FERRYLO_CONVERGENCE_SEED={} FERRYLO_CONVERGENCE_RELAY={}\n",
                                schedule_.seed, behaviour_.name, failures_.size(), schedule_.seed,
                                behaviour_.name);
    out += "  clocks: " + schedule_.clocks.describe() + "\n";
    std::set<std::string> involved;
    for (const auto& f : failures_) {
      out += fmt::format("  - [{}] {}", f.kind, f.what);
      if (!f.ids.empty()) out += fmt::format(" [{}]", fmt::join(f.ids, " "));
      out += "\n";
      involved.insert(f.ids.begin(), f.ids.end());
    }
    for (const auto& id : involved) {
      out += fmt::format("  item {}{}:\n", id, name_of(id)) + history_of(id);
      for (const auto& s : steps_touching(id)) out += "      " + s + "\n";
    }
    out += "  the schedule:\n" + transcript();
    if (failures_.empty()) {
      std::cout << out;
      return {};
    }
    if (const std::string kept = keep_run(); !kept.empty()) {
      out += "  the run is kept in " + kept + " (relay-trail.txt: every request and step)\n";
    }
    return out;
  }

 private:
  struct OwnDeletion {
    int device;
    std::string id;
    std::string logged_at;
    std::string version_removed;
    int step;
  };
  struct PullMiss {
    int step;
    std::string error;
    std::vector<std::string> ids;
  };

  Schedule schedule_;
  const Behaviour& behaviour_;
  bool tmux_;
  Sandbox scratch_;
  test_relay::LoopbackRelay relay_;
  std::array<Desktop, DEVICES> desktops_;
  std::optional<ScriptedPhone> phone_;
  std::string token_;

  std::mutex files_mu_;
  // The steps that ended and those that stalled where they were aimed, for the steps that wait
  // for them.
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  std::set<int> ended_;
  std::set<int> stalled_;
  mutable std::mutex mu_;          // guards what the step threads add below
  std::vector<Outcome> outcomes_;  // by step index; 0 is the send before pairing
  std::vector<Failure> failures_;
  PhaseTable phases_;
  std::map<std::string, std::string> unfetchable_;                    // id, when first seen
  std::vector<std::pair<std::string, std::string>> phone_records_;    // id, updated_at
  std::vector<std::pair<std::string, std::string>> phone_deletions_;  // id, updated_at
  std::set<std::string> phone_resent_;                                // ids the phone sent again
  std::set<int> running_steps_;  // the command steps running now
  std::set<int> straddlers_;     // those that were running at a restart
  std::set<int> beside_own_;     // those that ran beside another step of their desktop
  std::map<int, Clock::time_point> step_ended_at_;
  std::vector<OwnDeletion> own_deletions_;
  std::vector<OwnDeletion> unseen_dashboard_deletions_;  // logged_at not known
  std::vector<PullMiss> pull_misses_;
  std::set<std::string> lost_notes_;         // notes whose file a step removed by hand
  std::atomic<int> fault_steps_started_{0};  // twice for each relay fault or lost note switched on
  std::set<std::string> markers_;
  std::set<std::string> stored_;  // ids that a command said it stored, or the phone published

  Clock::time_point schedule_started_;
  std::chrono::system_clock::time_point schedule_started_wall_;
  int64_t settle_started_ms_ = 0;
  std::map<int, std::uint64_t> fault_handles_;  // by the step that switched the fault on
  std::array<StoreSnapshot, DEVICES> stores_;   // as read by the checks
  std::vector<Json> relay_items_;
  std::vector<test_relay::PushedTombstone> tombstones_;
};

// ---- Seeds, shrinking and the cases of CI -------------------------------------------------

std::optional<std::uint64_t> seed_from_environment() {
  const char* text = std::getenv("FERRYLO_CONVERGENCE_SEED");
  if (!text || !*text) return std::nullopt;
  return std::stoull(text);
}

struct SeedRun {
  std::string report;
  std::set<std::string> kinds;  // of the checks that failed
  PhaseTable phases;
};

SeedRun run_once(const Schedule& schedule, const Behaviour& behaviour) {
  ConvergenceRun run(schedule, behaviour);
  SeedRun out;
  out.report = run.run();
  for (const auto& f : run.failures()) out.kinds.insert(f.kind);
  out.phases = run.phases();
  return out;
}

std::string steps_text(const std::set<int>& steps) {
  return fmt::format("{}", fmt::join(steps, ","));
}

// Removes steps while the run still fails one of the same checks, in halves, then quarters,
// and so on (delta debugging), within `budget` runs. The runs are not exactly repeatable (the
// processes race), so a smaller schedule that passes once is simply not taken.
std::set<int> shrink(const Schedule& schedule, const Behaviour& behaviour,
                     const std::set<std::string>& kinds, int budget) {
  std::set<int> steps;
  for (const Step& s : schedule.steps) steps.insert(s.index);
  size_t parts = 2;
  while (budget > 0 && steps.size() > 1) {
    const std::vector<int> list(steps.begin(), steps.end());
    const size_t chunk = (list.size() + parts - 1) / parts;
    bool smaller = false;
    for (size_t start = 0; start < list.size() && budget > 0; start += chunk) {
      std::set<int> candidate = steps;
      for (size_t i = start; i < std::min(list.size(), start + chunk); ++i) {
        candidate.erase(list[i]);
      }
      --budget;
      const SeedRun r = run_once(keep_steps(schedule, candidate), behaviour);
      const bool same = std::any_of(r.kinds.begin(), r.kinds.end(),
                                    [&](const std::string& k) { return kinds.contains(k); });
      if (same) {
        steps = std::move(candidate);
        parts = std::max<size_t>(parts - 1, 2);
        smaller = true;
        break;
      }
    }
    if (!smaller) {
      if (chunk <= 1) break;
      parts = std::min(parts * 2, steps.size());
    }
  }
  return steps;
}

int shrink_budget() {
  const char* text = std::getenv("FERRYLO_CONVERGENCE_SHRINK_RUNS");
  return text && *text ? std::stoi(text) : 12;
}

std::mutex print_mu;

// False when the seed failed its checks.
bool run_seed(std::uint64_t seed, const Behaviour& behaviour, bool expect = true) {
  Schedule schedule = make_schedule(seed);
  if (const char* only = std::getenv("FERRYLO_CONVERGENCE_STEPS"); only && *only) {
    schedule = keep_steps(schedule, parse_steps(only));
  }
  {
    std::lock_guard lock(print_mu);
    std::cout << fmt::format("convergence seed {} on {} ({})", seed, behaviour.name,
                             schedule.clocks.describe())
              << std::endl;
  }
  const auto started = Clock::now();
  SeedRun r = run_once(schedule, behaviour);
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  std::string shrunk;
  if (!r.report.empty() && shrink_budget() > 0 && schedule.steps.size() > 1) {
    const auto kept = shrink(schedule, behaviour, r.kinds, shrink_budget());
    if (kept.size() < schedule.steps.size()) {
      shrunk = fmt::format(
          "  shrunk to {} of {} steps, which still fail: replay with FERRYLO_CONVERGENCE_SEED={} "
          "FERRYLO_CONVERGENCE_RELAY={} FERRYLO_CONVERGENCE_STEPS={}\n",
          kept.size(), schedule.steps.size(), seed, behaviour.name, steps_text(kept));
      for (const Step& s : keep_steps(schedule, kept).steps) shrunk += "    " + s.describe() + "\n";
    }
  }
  {
    std::lock_guard lock(print_mu);
    std::cout << fmt::format("convergence seed {} on {}: {} in {} s; the signals' phases:\n{}",
                             seed, behaviour.name, r.report.empty() ? "converged" : "FAILED", took,
                             phase_table_text(r.phases))
              << shrunk << std::flush;
  }
  if (expect) {
    EXPECT_TRUE(r.report.empty()) << r.report << shrunk;
  }
  return r.report.empty();
}

// The cases CI runs: at least one seed per relay behaviour.
struct Case {
  const char* behaviour;
  std::uint64_t seed;
};

// Chosen so that together they fail for each fault of sync put back on its own.
constexpr Case CI_CASES[] = {
    {"newest-wins-per-version", 93},
    {"newest-wins-per-version", 259},
    {"newest-wins-per-version", 13},
    {"last-wins-per-version", 135},
    {"last-wins-per-version", 296},
    {"newest-wins-per-item", 281},
    {"newest-wins-per-item", 228},
    {"last-wins-per-item", 194},
    {"last-wins-per-item", 35},
    // A relay that restarts empty or forgets blobs: what the devices know of it must heal.
    {"newest-wins-per-version", 1},
    // The same with every blob forgotten at once, on a relay that keeps one upload per item.
    {"newest-wins-per-item", 2},
    // A stale live record pushed after the phone's deletion must not hide it.
    {"last-wins-per-version", 3},
    // A desktop hours fast must not make an item the phone cannot delete.
    {"newest-wins-per-version", 20},
    // A deletion hours behind the version it removes; an item the phone sent again stays.
    {"last-wins-per-version", 21},
    // Ctrl+C while a bundle is staged says what stays; clocks apart; lost blobs.
    {"newest-wins-per-version", 33},
    // Two processes of one desktop sending one item's lost bytes again take turns.
    {"newest-wins-per-item", 334081268727},
    // A desktop seconds fast stamps by the relay's clock: the phone's later deletion wins.
    {"newest-wins-per-version", 869211729760},
    // A file sent again whose bytes the relay holds whole uploads nothing: an upload under its
    // new time would make a relay that keeps one upload per item drop them.
    {"newest-wins-per-item", 806980991561},
    // A pull stalled in its download stores nothing of an item another pull of its desktop has
    // since stored and a third has deleted.
    {"last-wins-per-item", 3000},
    // A desktop that holds a file again after it logged its deletion lists no older tombstone
    // beside it, though a stalled push has landed a stale record over it.
    {"last-wins-per-item", 3027},
    // A file sent again cut short in its upload after a restart is finished by the next push,
    // though another desktop has sent the older version whole meanwhile.
    {"newest-wins-per-version", 3008},
    {"last-wins-per-version", 3052},
    // Two sends of one file again at once, after the relay lost its bytes, upload them one at a
    // time.
    {"newest-wins-per-item", 8005},
    // A stale deletion that lands over a file sent again removes the newer version nowhere.
    {"last-wins-per-version", 8013},
    // Desktops seconds fast stamp by the relay's clock: a later deletion wins.
    {"newest-wins-per-item", 524993747604},
    {"last-wins-per-version", 313348519052},
};

class Convergence : public ::testing::TestWithParam<Case> {};

TEST_P(Convergence, ThreeDesktopsAndAPhoneAgreeAfterARandomSchedule) {
  const Case& c = GetParam();
  if (auto seed = seed_from_environment()) {
    // A replay runs once, on the behaviour asked for or on this case's.
    const char* relay = std::getenv("FERRYLO_CONVERGENCE_RELAY");
    const Behaviour* b = behaviour_named(relay && *relay ? relay : c.behaviour);
    ASSERT_TRUE(b) << "no relay behaviour " << relay;
    if (c.seed != CI_CASES[0].seed || std::string_view(c.behaviour) != CI_CASES[0].behaviour)
      GTEST_SKIP() << "FERRYLO_CONVERGENCE_SEED replays one seed";
    run_seed(*seed, *b);
    return;
  }
  run_seed(c.seed, *behaviour_named(c.behaviour));
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = fmt::format("{}_{}", info.param.behaviour, info.param.seed);
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Convergence, ::testing::ValuesIn(CI_CASES), case_name);

// Every relay behaviour has a case that CI runs.
TEST(ConvergenceCases, CoverEveryRelayBehaviour) {
  for (const Behaviour& b : BEHAVIOURS) {
    EXPECT_TRUE(std::any_of(std::begin(CI_CASES), std::end(CI_CASES), [&](const Case& c) {
      return std::string_view(c.behaviour) == b.name;
    })) << b.name;
  }
  for (const Case& c : CI_CASES) EXPECT_TRUE(behaviour_named(c.behaviour)) << c.behaviour;
}

// A seed fixes its schedule, whatever runs it; and the schedules of CI's seeds hold every kind
// of step, both signals and every phase between them.
TEST(ConvergenceSchedule, IsTheSeedsOwnAndHoldsEveryKindOfStep) {
  const auto described = [](std::uint64_t seed) {
    std::string out;
    const Schedule s = make_schedule(seed);
    for (const Step& step : s.steps) out += step.describe() + "\n";
    return out + s.clocks.describe();
  };
  EXPECT_EQ(described(7), described(7));
  EXPECT_NE(described(7), described(8));
  std::set<StepKind> kinds;
  std::set<std::pair<Interrupt, Phase>> aims;
  std::set<Episode> episodes;
  for (const Case& c : CI_CASES) {
    for (const Episode e : make_schedule(c.seed).episodes) episodes.insert(e);
    for (const Step& step : make_schedule(c.seed).steps) {
      kinds.insert(step.kind);
      if (step.interrupt != Interrupt::None) aims.insert({step.interrupt, step.phase});
    }
  }
  EXPECT_EQ(kinds.size(), static_cast<size_t>(StepKind::LoseNote) + 1);
  std::set<Phase> phases;
  for (const auto& [signal, phase] : aims) phases.insert(phase);
  EXPECT_EQ(phases.size(), ALL_PHASES.size());
  EXPECT_EQ(episodes.size(), static_cast<size_t>(Episode::StaleDeletionPastAReSend));

  // Keeping some steps keeps them as they were, and a fault's end only with its start.
  const Schedule whole = make_schedule(7);
  const Schedule part = keep_steps(whole, {1, 2, 3});
  ASSERT_EQ(part.steps.size(), 3u);
  EXPECT_EQ(part.steps[2].describe(), whole.steps[2].describe());
  EXPECT_EQ(parse_steps("3,1,12"), (std::set<int>{1, 3, 12}));
}

// The long run: fresh seeds for FERRYLO_CONVERGENCE_MINUTES, each on the relay behaviours in
// turn, FERRYLO_CONVERGENCE_JOBS (3 unless set) at a time.
TEST(ConvergenceLongRun, FreshSeedsForAWhile) {
  const char* minutes = std::getenv("FERRYLO_CONVERGENCE_MINUTES");
  if (!minutes || !*minutes) GTEST_SKIP() << "set FERRYLO_CONVERGENCE_MINUTES for the long run";
  const char* jobs_text = std::getenv("FERRYLO_CONVERGENCE_JOBS");
  const int jobs = jobs_text && *jobs_text ? std::max(1, std::stoi(jobs_text)) : 3;
  const char* only = std::getenv("FERRYLO_CONVERGENCE_RELAY");
  const auto until = Clock::now() + std::chrono::minutes(std::stoll(minutes));
  std::mutex mu;
  std::random_device rd;
  size_t turn = 0;
  std::map<std::string, std::pair<int, std::vector<std::uint64_t>>> results;  // runs, failed
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; ++j) {
    workers.emplace_back([&] {
      while (Clock::now() < until) {
        std::uint64_t seed;
        const Behaviour* b;
        {
          std::lock_guard lock(mu);
          seed = (std::uint64_t(rd()) << 32 | rd()) % 1000000000000ull;
          b = only && *only ? behaviour_named(only) : &BEHAVIOURS[turn++ % std::size(BEHAVIOURS)];
        }
        if (!b) return;
        const bool ok = run_seed(seed, *b);
        std::lock_guard lock(mu);
        auto& [runs, failed] = results[b->name];
        ++runs;
        if (!ok) failed.push_back(seed);
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const auto& [name, r] : results) {
    std::cout << fmt::format("convergence long run on {}: {} seeds, {} failed{}{}", name, r.first,
                             r.second.size(), r.second.empty() ? "" : ": ",
                             fmt::join(r.second, ", "))
              << std::endl;
  }
}

}  // namespace
}  // namespace ferrylo::e2e::convergence
