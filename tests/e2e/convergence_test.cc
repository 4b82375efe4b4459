// Three desktops and a scripted phone on one loopback relay, driven through a seeded random
// schedule of sends, notes, bundles, pulls, deletions, kills and relay faults, several steps at
// once; then left to settle, and checked: what every device holds must agree, no deletion may
// be undone by an older record, every record must be fetchable, and every store must be whole.
//
//   FERRYLO_CONVERGENCE_SEED=<n>       replays one seed
//   FERRYLO_CONVERGENCE_VERBOSE=1      prints every step and what became of it
//   FERRYLO_CONVERGENCE_MINUTES=<m>    runs fresh seeds for m minutes (ConvergenceLongRun),
//   FERRYLO_CONVERGENCE_JOBS=<j>       j at a time (3)
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "e2e/convergence_schedule.h"
#include "e2e/harness.h"
#include "e2e/scripted_phone.h"
#include "e2e/signalled_command.h"
#include "e2e/store_snapshot.h"
#include "e2e/tmux_pane.h"
#include "relay/loopback_relay.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/time.h"

namespace ferrylo::e2e::convergence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int PARALLEL_STEPS = 4;
constexpr int MOST_ROUNDS = 8;
// Generous: a command under the sanitizers on a loaded machine, behind relay delays and
// retries, still ends long before this; one that does not is stuck.
constexpr auto COMMAND_LIMIT = 300s;
constexpr auto SCREEN_LIMIT = 120s;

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

// ---- One run of one seed ------------------------------------------------------------------

// The request log would keep every uploaded byte for the whole run.
test_relay::RelayOptions quiet_relay() {
  test_relay::RelayOptions options;
  options.log_requests = false;
  return options;
}

struct Desktop {
  Sandbox sb;
  std::string device_id;
};

// What a step did, for the report.
struct Outcome {
  bool ran = false;
  bool said_nothing_stored = false;
  int64_t started_ms = 0;  // from the start of the schedule
  int64_t ended_ms = 0;
  std::string note;
  std::set<std::string> ids;  // ids it made, fetched, deleted or failed on
};

struct Failure {
  std::string what;
  std::vector<std::string> ids;
};

class ConvergenceRun {
 public:
  explicit ConvergenceRun(std::uint64_t seed)
      : schedule_(make_schedule(seed)),
        tmux_(tmux_available()),
        relay_(quiet_relay()),
        outcomes_(schedule_.steps.size() + 1) {
    for (auto& d : desktops_) d.sb.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    fs::create_directories(logs());
  }

  // Empty when every check held, else what broke, with the seed to replay it.
  std::string run() {
    if (!pair()) return report();
    run_schedule();
    settle();
    check();
    return report();
  }

 private:
  fs::path logs() const { return scratch_.home() / "logs"; }

  void fail(std::string what, std::vector<std::string> ids = {}) {
    std::lock_guard lock(mu_);
    failures_.push_back({std::move(what), std::move(ids)});
  }

  Outcome& outcome(const Step& step) { return outcomes_[static_cast<size_t>(step.index)]; }

  // Every command's run must end as it may: a failure of its own, or the signal it was sent;
  // never a crash, a sanitizer's report or a hang.
  void judge(const std::string& what, const CommandResult& r) {
    if (r.hung) {
      fail(fmt::format("{} did not end within {} s", what, COMMAND_LIMIT.count()));
      return;
    }
    const bool allowed = r.status == 0 || r.status == 1 ||
                         (r.signal_sent == SIGINT && r.status == 130) ||
                         (r.signal_sent == SIGKILL && r.status == 128 + SIGKILL);
    if (!allowed) {
      fail(fmt::format("{} ended with status {}{}: {}", what, r.status,
                       r.signal_sent ? fmt::format(" after signal {}", r.signal_sent) : "", r.err));
    }
    for (const char* mark : {"Sanitizer", "runtime error:"}) {
      if (r.err.find(mark) != std::string::npos) {
        fail(fmt::format("{} reported a sanitizer finding:\n{}", what, r.err));
        break;
      }
    }
  }

  CommandResult command(int device, const std::vector<std::string>& args, const std::string& stem,
                        Interrupt interrupt = Interrupt::None,
                        std::chrono::milliseconds after = 0ms) {
    const int signal = interrupt == Interrupt::CtrlC  ? SIGINT
                       : interrupt == Interrupt::Kill ? SIGKILL
                                                      : 0;
    return run_signalled(desktops_[static_cast<size_t>(device)].sb, args, logs(), stem, signal,
                         after, COMMAND_LIMIT);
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
      fail("desktop 0 could not pair: " + first.err);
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
      outcomes_[0].note = fmt::format("desktop 0 sent {} alone (status {})",
                                      schedule_.early_file.name, sent.status);
    }
    for (int d = 1; d < DEVICES; ++d) {
      const auto joined = command(d, {"pair", token_, "--json"}, fmt::format("pair-{}", d));
      const json j = first_json_line(joined.out);
      if (joined.status != 0 || !j.is_object()) {
        fail(fmt::format("desktop {} could not join: {}", d, joined.err));
        return false;
      }
      desktops_[static_cast<size_t>(d)].device_id = j["device_id"];
    }
    phone_.emplace(relay_.port(), token_);
    if (auto failed = phone_->register_device(); !failed.empty()) {
      fail("the phone could not register: " + failed);
      return false;
    }
    return true;
  }

  // A published record whose bytes no download could get is a fault whenever it is seen.
  void look_for_unfetchable(const std::string& when) {
    for (const auto& id : relay_.unfetchable_items(token_)) {
      std::lock_guard lock(mu_);
      unfetchable_.emplace(id, when);
    }
  }

  void run_schedule() {
    std::mutex run_mu;
    std::condition_variable ended;
    int running = 0;
    std::vector<std::thread> threads;
    schedule_started_ = Clock::now();
    schedule_started_wall_ = std::chrono::system_clock::now();
    for (const Step& step : schedule_.steps) {
      {
        std::unique_lock lock(run_mu);
        ended.wait(lock, [&] { return step.after_all ? running == 0 : running < PARALLEL_STEPS; });
      }
      look_for_unfetchable(fmt::format("before step {}", step.index));
      outcome(step).ran = true;
      outcome(step).started_ms = since_start();
      if (step.kind == StepKind::FaultOn || step.kind == StepKind::DelayOn ||
          step.kind == StepKind::FaultOff || step.kind == StepKind::FaultsOff) {
        switch_relay(step);
        continue;
      }
      {
        std::lock_guard lock(run_mu);
        ++running;
      }
      threads.emplace_back([&, &step = step] {
        execute(step);
        outcome(step).ended_ms = since_start();
        std::lock_guard lock(run_mu);
        --running;
        ended.notify_all();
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
      const Outcome& o = outcomes_[static_cast<size_t>(step.index)];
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
    using test_relay::FaultRule;
    const Fault& f = step.fault;
    // A standing rule takes every matching request until its step is switched off.
    const size_t uses = f.uses == 0 ? std::numeric_limits<size_t>::max() : size_t(f.uses);
    if (step.kind == StepKind::FaultsOff) {
      relay_.clear_faults();
    } else if (step.kind == StepKind::FaultOff) {
      const Step& on = schedule_.steps[static_cast<size_t>(step.ends - 1)];
      if (on.kind == StepKind::DelayOn) {
        relay_.set_route_delay(on.fault.method, on.fault.path, 0ms);
      } else if (auto handle = fault_handles_.find(step.ends); handle != fault_handles_.end()) {
        relay_.remove_fault(handle->second);
      }
    } else if (step.kind == StepKind::DelayOn) {
      relay_.set_route_delay(f.method, f.path, f.delay);
    } else if (f.kind == Fault::Drop) {
      fault_handles_[step.index] = relay_.add_fault(FaultRule::drop(f.method, f.path).times(uses));
    } else {
      test_relay::HeaderList headers;
      if (f.retry_after) headers.emplace_back("Retry-After", "0");
      const int status = f.kind == Fault::Unavailable ? 503 : 500;
      fault_handles_[step.index] = relay_.add_fault(
          FaultRule::respond(f.method, f.path, status,
                             R"({"error":"the loopback relay was told to fail"})", headers)
              .times(uses));
    }
    outcome(step).note = "switched";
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
    const auto r = command(step.device, args, "step-" + std::to_string(step.index), step.interrupt,
                           step.interrupt_after);
    judge(step.describe(), r);
    Outcome& o = outcome(step);
    o.note = fmt::format("status {}{}", r.status, r.signal_sent ? " (signalled)" : "");
    if (!r.err.empty()) o.note += ": " + one_line(r.err);
    // Faults make pulls fail as the relay was told to; a record the relay cannot serve is
    // another thing.
    if (step.kind == StepKind::Pull) {
      for (const char* mark : {"no blob for item", "is incomplete", "mismatch"}) {
        if (r.err.find(mark) != std::string::npos) {
          fail(fmt::format("{} could not fetch a published record: {}", step.describe(),
                           one_line(r.err)),
               failed_ids(first_json_line(r.out)));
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
      for (const auto& item : j.value("items", json::array())) stored_.insert(item["id"]);
      if (j.contains("item") && j["item"].is_object()) stored_.insert(j["item"]["id"]);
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

  std::vector<StoreRow> live_rows(int device) {
    return read_store(desktops_[static_cast<size_t>(device)].sb.data_dir() / "ferrylo.sqlite3")
        .rows;
  }

  void dashboard_delete(const Step& step) {
    Outcome& o = outcome(step);
    // The schedule stays the seed's own; only the step is left out.
    if (!tmux_) {
      o.note = "left out: tmux is not installed";
      return;
    }
    auto rows = live_rows(step.device);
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
    TmuxPane pane(sb, relay_.base_url(), 110, 32,
                  std::string(FERRYLO_CLI_BINARY) + " tui; echo \"tui-exit=$?\"");
    if (!pane.started()) {
      fail(what + ": tmux did not start");
      return;
    }
    const auto shown_with = [&](const std::string& text) {
      return pane.wait_for([&](const std::string& s) { return has(s, text); }, SCREEN_LIMIT);
    };
    const auto shows = [&](const std::string& text) { return has(shown_with(text), text); };
    if (!shows("Live session refreshed.")) {
      fail(what + ": the dashboard did not come up:\n" + pane.screen());
      return;
    }
    pane.keys("2");
    pane.keys("Tab");
    pane.keys("/");
    pane.type(target.id);
    pane.keys("Enter");
    if (!shows("Stream filter applied")) {
      fail(what + ": the filter was not applied:\n" + pane.screen());
      return;
    }
    pane.keys("d");
    const std::string asked =
        pane.wait_for([](const std::string& s) { return has(s, "Confirm delete"); }, 20s);
    if (!has(asked, "Confirm delete")) {
      // A pull of another process may have taken it away meanwhile.
      const auto now = live_rows(step.device);
      const bool still =
          std::any_of(now.begin(), now.end(), [&](const StoreRow& r) { return r.id == target.id; });
      if (still) fail(what + ": the dashboard did not ask to confirm:\n" + asked);
      o.note = "the item was gone before the dashboard could delete it";
      pane.keys("q");
      return;
    }
    pane.keys("y");
    if (step.ctrl_c_while_publishing) {
      pane.keys("C-c");
    } else {
      const std::string done = pane.wait_for(
          [](const std::string& s) { return has(s, "Deleted ") || has(s, "Could not delete"); },
          SCREEN_LIMIT);
      o.note = has(done, "Deleted ") ? "deleted" : "could not delete";
      if (!has(done, "Deleted ") && !has(done, "Could not delete")) {
        fail(what + ": the dashboard never said how the delete went:\n" + done);
      }
      pane.keys("q");
    }
    const std::string exit = shown_with("tui-exit=");
    if (!has(exit, "tui-exit=0") && !has(exit, "tui-exit=130")) {
      fail(what + ": the dashboard did not end well:\n" + exit);
    }
    if (step.ctrl_c_while_publishing) o.note = "deleted, Ctrl+C while publishing";
  }

  void phone_step(const Step& step) {
    Outcome& o = outcome(step);
    look_for_unfetchable(fmt::format("when the phone ran step {}", step.index));
    const std::string now = phone_now();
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
    }
    const std::string failed = phone_->publish(item);
    o.note = failed.empty() ? "published" : "not published: " + failed;
    if (failed.empty()) {
      std::lock_guard lock(mu_);
      stored_.insert(id);
    }
  }

  void phone_tombstone(const Step& step) {
    Outcome& o = outcome(step);
    std::vector<Json> items;
    if (auto failed = phone_->pull(items); !failed.empty()) {
      o.note = "could not pull: " + failed;
      return;
    }
    std::erase_if(items, [](const Json& i) { return i.value("deleted", Json()) == Json(true); });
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
    const std::string id = items[step.pick % items.size()]["id"];
    o.ids.insert(id);
    const std::string now = phone_now();
    const std::string failed = phone_->push_tombstone(id, now);
    if (failed.empty()) {
      std::lock_guard lock(mu_);
      phone_deletions_.emplace_back(id, now);
    }
    o.note = failed.empty() ? "deleted " + id : "not deleted: " + failed;
  }

  // No faults now: each desktop in turn pulls and pushes (a note is a push), round after round,
  // until a round brings nothing but the other desktops' notes of the round before. A command
  // that fails there is named once, with the rounds it failed in.
  void settle() {
    relay_.clear_faults();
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
    for (int round = 1;; ++round) {
      bool quiet = true;
      for (int d = 0; d < DEVICES; ++d) {
        const auto pulled =
            command(d, {"pull", "--json"}, fmt::format("settle-{}-pull-{}", round, d));
        judge(fmt::format("the pull of desktop {} in settling round {}", d, round), pulled);
        const json j = first_json_line(pulled.out);
        if (pulled.status != 0) {
          failed_in(fmt::format("the pull of desktop {}", d), round, pulled, failed_ids(j));
        }
        if (!j.is_object()) {
          quiet = false;
        } else {
          for (const auto& item : j.value("imported_items", json::array())) {
            if (!markers_.contains(item["id"])) quiet = false;
          }
          if (!j.value("deleted_items", json::array()).empty()) quiet = false;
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
          quiet = false;
        }
      }
      if (quiet && round >= 2) break;
      if (round == MOST_ROUNDS) {
        fail(fmt::format("the devices did not settle in {} rounds", MOST_ROUNDS));
        break;
      }
    }
    for (const auto& [what, f] : failed) {
      fail(fmt::format("{} failed in settling round(s) {}; the first time with {}", what,
                       fmt::join(f.rounds, ", "), f.error),
           f.ids);
    }
    for (int d = 0; d < DEVICES; ++d) {
      const auto last = command(d, {"pull", "--json"}, fmt::format("last-pull-{}", d));
      judge(fmt::format("the last pull of desktop {}", d), last);
      if (last.status != 0) {
        fail(fmt::format("the last pull of desktop {} ended with status {}: {}", d, last.status,
                         one_line(last.err)),
             failed_ids(first_json_line(last.out)));
      }
      // One more start, which sweeps what killed runs left behind.
      const auto listed = command(d, {"list", "--json"}, fmt::format("last-list-{}", d));
      judge(fmt::format("the last list of desktop {}", d), listed);
    }
    look_for_unfetchable("after settling");
  }

  static std::vector<std::string> failed_ids(const json& j) {
    std::vector<std::string> ids;
    if (j.is_object() && j.contains("failed_items")) {
      for (const auto& f : j["failed_items"]) ids.push_back(f.value("id", ""));
    }
    return ids;
  }

  void check() {
    std::array<StoreSnapshot, DEVICES> stores;
    for (int d = 0; d < DEVICES; ++d) {
      stores[static_cast<size_t>(d)] =
          read_store(desktops_[static_cast<size_t>(d)].sb.data_dir() / "ferrylo.sqlite3");
      if (!stores[static_cast<size_t>(d)].error.empty()) {
        fail(fmt::format("desktop {}: {}", d, stores[static_cast<size_t>(d)].error));
      }
    }
    relay_items_ = relay_.items(token_);
    for (int d = 0; d < DEVICES; ++d)
      stores_[static_cast<size_t>(d)] = stores[static_cast<size_t>(d)];

    std::map<std::tuple<std::string, std::string, std::string>, int> unbacked;
    for (const auto& r : relay_.unbacked_pushes(token_)) {
      ++unbacked[{r.device_id, r.item_id, r.updated_at}];
    }
    for (const auto& [key, times] : unbacked) {
      const auto& [device, id, at] = key;
      fail(fmt::format("{} pushed the record of {} before the relay held its bytes ({} push(es))",
                       device_name(device), at, times),
           {id});
    }
    for (const auto& [id, when] : unfetchable_) {
      fail(fmt::format("the relay listed a record whose bytes no download could fetch ({})", when),
           {id});
    }
    check_said_nothing_stored(stores);
    check_same_items(stores);
    check_deletions(stores);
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
        fail(fmt::format("{} said \"Nothing was stored.\", yet desktop {} stored what it sent",
                         step.describe(), step.device),
             {ids.begin(), ids.end()});
      }
    }
  }

  void check_same_items(const std::array<StoreSnapshot, DEVICES>& stores) {
    std::map<std::string, std::array<bool, DEVICES>> held;
    for (int d = 0; d < DEVICES; ++d) {
      for (const auto& r : stores[static_cast<size_t>(d)].rows)
        held[r.id][static_cast<size_t>(d)] = true;
    }
    std::set<std::string> relay_live;
    for (const auto& item : relay_items_) {
      if (item.value("deleted", Json()) != Json(true))
        relay_live.insert(item["id"].get<std::string>());
    }
    for (const auto& [id, on] : held) {
      if (!(on[0] && on[1] && on[2])) {
        fail(fmt::format("held by some desktops only (desktop 0: {}, 1: {}, 2: {})", on[0], on[1],
                         on[2]),
             {id});
      } else if (!relay_live.contains(id)) {
        fail("held by every desktop, while the relay lists it deleted or not at all", {id});
      }
    }
    for (const auto& id : relay_live) {
      if (!held.contains(id)) fail("live on the relay, held by no desktop", {id});
    }
  }

  // An item deleted anywhere may be live only through a record newer than every deletion.
  void check_deletions(const std::array<StoreSnapshot, DEVICES>& stores) {
    std::map<std::string, util::UtcTime> newest_record, newest_deletion;
    const auto note = [](std::map<std::string, util::UtcTime>& m, const std::string& id,
                         const std::string& at) {
      auto t = instant(at);
      if (!t) return;
      auto [it, fresh] = m.emplace(id, *t);
      if (!fresh && it->second < *t) it->second = *t;
    };
    for (const auto& [id, at] : phone_records_) note(newest_record, id, at);
    for (const auto& [id, at] : phone_deletions_) note(newest_deletion, id, at);
    for (const auto& store : stores) {
      for (const auto& r : store.rows) note(newest_record, r.id, r.updated_at);
      for (const auto& e : store.log) {
        if (e.op == "delete") {
          note(newest_deletion, e.item_id, e.updated_at);
        } else {
          const json payload = json::parse(e.payload, nullptr, false);
          if (payload.is_object() && payload.contains("updated_at") &&
              payload["updated_at"].is_string()) {
            note(newest_record, e.item_id, payload["updated_at"]);
          }
        }
      }
    }
    for (const auto& item : relay_items_) {
      if (item.value("deleted", Json()) != Json(true))
        note(newest_record, item["id"], item["updated_at"]);
    }
    std::set<std::string> live;
    for (const auto& store : stores) {
      for (const auto& r : store.rows) live.insert(r.id);
    }
    for (const auto& id : stored_) {
      if (!live.contains(id) && !newest_deletion.contains(id)) {
        fail("stored by a step that succeeded, then gone with no deletion anywhere", {id});
      }
    }
    for (const auto& id : live) {
      auto deleted = newest_deletion.find(id);
      if (deleted == newest_deletion.end()) continue;
      auto record = newest_record.find(id);
      if (record == newest_record.end() || !(deleted->second < record->second)) {
        fail("deleted, and live again with no record newer than the deletion", {id});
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
        fail(fmt::format("{}: the row's content {} is missing", who, r.content_ref), {r.id});
        continue;
      }
      if (r.size_bytes && *r.size_bytes >= 0 && static_cast<uint64_t>(*r.size_bytes) != size) {
        fail(fmt::format("{}: {} holds {} bytes, the row says {}", who, r.content_ref, size,
                         *r.size_bytes),
             {r.id});
      }
      if (r.type == "text") continue;
      const std::string name = path.filename().string();
      const std::string digest = util::sha256_hex(read_file(path));
      if (!r.content_ref.starts_with("blobs/") || name.substr(0, 64) != digest) {
        fail(fmt::format("{}: the blob {} does not hash to its name", who, r.content_ref), {r.id});
      } else if (!r.sha256.empty() && !iequals(r.sha256, digest)) {
        fail(fmt::format("{}: the row's digest {} is not its blob's", who, r.sha256), {r.id});
      }
    }
    for (const char* folder : {"blobs", "notes"}) {
      for (const auto& name : names_in(root / folder)) {
        if (!referenced.contains(fmt::format("{}/{}", folder, name))) {
          fail(fmt::format("{}: {}/{} belongs to no row ({})", who, folder, name,
                           written_when(d, root / folder / name)));
        }
      }
    }
    const auto left = names_in(root / "staging");
    if (!left.empty()) {
      fail(fmt::format("{}: staging still holds {} after a start", who, fmt::join(left, ", ")));
    }
    // Once deleted here, an item comes back only with a record newer than the deletion.
    std::map<std::string, util::UtcTime> deleted_at;
    for (const auto& e : store.log) {
      const auto at = instant(e.updated_at);
      if (e.op == "delete") {
        if (at) deleted_at[e.item_id] = *at;
        continue;
      }
      auto deleted = deleted_at.find(e.item_id);
      if (deleted == deleted_at.end()) continue;
      const json payload = json::parse(e.payload, nullptr, false);
      const auto record = payload.is_object() && payload["updated_at"].is_string()
                              ? instant(payload["updated_at"].get<std::string>())
                              : std::nullopt;
      if (record && !(deleted->second < *record)) {
        fail(fmt::format("{}: deleted at {}, then stored again from an older record of {}", who,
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
        fail(fmt::format("{}: a row whose last sync-log entry is {}", who,
                         last_op[r.id].empty() ? "missing" : last_op[r.id]),
             {r.id});
      }
    }
    for (const auto& [id, op] : last_op) {
      if (op == "upsert" && !rows.contains(id)) {
        fail(fmt::format("{}: no row, though its last sync-log entry is an upsert", who), {id});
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
      if (outcomes_[i].ids.contains(id)) steps.insert(static_cast<int>(i));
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
      } else if (static_cast<size_t>(i) <= schedule_.steps.size()) {
        const Step& s = schedule_.steps[static_cast<size_t>(i - 1)];
        out.push_back(s.describe() + ": " + outcomes_[static_cast<size_t>(i)].note);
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
    for (const auto& item : relay_items_) {
      if (item["id"] == id) {
        out += fmt::format("      relay holds {} at {}\n",
                           item.value("deleted", Json()) == Json(true) ? "a tombstone" : "a record",
                           item["updated_at"].get<std::string>());
      }
    }
    return out;
  }

  // Every step with when it ran (ms from the start of the schedule) and what became of it.
  std::string transcript() const {
    std::string out = fmt::format("    step 0 (send before pairing): {}\n",
                                  outcomes_[0].ran ? outcomes_[0].note : "none");
    for (const Step& s : schedule_.steps) {
      const Outcome& o = outcomes_[static_cast<size_t>(s.index)];
      out += fmt::format("    {}-{} ms {}: {}{}\n", o.started_ms, o.ended_ms, s.describe(), o.note,
                         o.ids.empty() ? "" : fmt::format(" [{}]", fmt::join(o.ids, " ")));
    }
    return out;
  }

 public:
  std::string report() const {
    if (failures_.empty() && !std::getenv("FERRYLO_CONVERGENCE_VERBOSE")) return {};
    std::string out = failures_.empty()
                          ? fmt::format("convergence seed {} held every check\n", schedule_.seed)
                          : fmt::format(
                                "convergence seed {} failed {} check(s); replay with "
                                "FERRYLO_CONVERGENCE_SEED={}\n",
                                schedule_.seed, failures_.size(), schedule_.seed);
    std::set<std::string> involved;
    for (const auto& f : failures_) {
      out += "  - " + f.what;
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
    return out;
  }

  Schedule schedule_;
  bool tmux_;
  Sandbox scratch_;
  test_relay::LoopbackRelay relay_;
  std::array<Desktop, DEVICES> desktops_;
  std::optional<ScriptedPhone> phone_;
  std::string token_;

  std::mutex files_mu_;
  std::mutex mu_;                  // guards what the step threads add below
  std::vector<Outcome> outcomes_;  // by step index; 0 is the send before pairing
  std::vector<Failure> failures_;
  std::map<std::string, std::string> unfetchable_;                    // id, when first seen
  std::vector<std::pair<std::string, std::string>> phone_records_;    // id, updated_at
  std::vector<std::pair<std::string, std::string>> phone_deletions_;  // id, updated_at
  std::set<std::string> markers_;
  std::set<std::string> stored_;  // ids that a command said it stored, or the phone published

  Clock::time_point schedule_started_;
  std::chrono::system_clock::time_point schedule_started_wall_;
  std::map<int, std::uint64_t> fault_handles_;  // by the step that switched the fault on
  std::array<StoreSnapshot, DEVICES> stores_;   // as read by the checks
  std::vector<Json> relay_items_;
};

std::optional<std::uint64_t> seed_from_environment() {
  const char* text = std::getenv("FERRYLO_CONVERGENCE_SEED");
  if (!text || !*text) return std::nullopt;
  return std::stoull(text);
}

// False when the seed failed its checks.
bool run_seed(std::uint64_t seed) {
  std::cout << "convergence seed " << seed << std::endl;
  const auto started = Clock::now();
  const std::string report = ConvergenceRun(seed).run();
  std::cout << fmt::format(
                   "convergence seed {}: {} in {} s", seed, report.empty() ? "converged" : "FAILED",
                   std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count())
            << std::endl;
  EXPECT_TRUE(report.empty()) << report;
  return report.empty();
}

// A few fixed seeds by default, so that a failure in CI replays as it came.
constexpr std::uint64_t DEFAULT_SEEDS[] = {20250101, 7, 424242};

class Convergence : public ::testing::TestWithParam<size_t> {};

TEST_P(Convergence, ThreeDesktopsAndAPhoneAgreeAfterARandomSchedule) {
  if (auto seed = seed_from_environment()) {
    if (GetParam() != 0) GTEST_SKIP() << "FERRYLO_CONVERGENCE_SEED replays one seed";
    run_seed(*seed);
    return;
  }
  run_seed(DEFAULT_SEEDS[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::Range<size_t>(0, std::size(DEFAULT_SEEDS)));

// A seed fixes its schedule, whatever runs it; and the schedules of a few seeds hold every kind
// of step between them.
TEST(ConvergenceSchedule, IsTheSeedsOwnAndHoldsEveryKindOfStep) {
  const auto described = [](std::uint64_t seed) {
    std::string out;
    for (const Step& step : make_schedule(seed).steps) out += step.describe() + "\n";
    return out;
  };
  EXPECT_EQ(described(7), described(7));
  EXPECT_NE(described(7), described(8));
  std::set<StepKind> kinds;
  std::set<Interrupt> interrupts;
  for (const std::uint64_t seed : DEFAULT_SEEDS) {
    for (const Step& step : make_schedule(seed).steps) {
      kinds.insert(step.kind);
      interrupts.insert(step.interrupt);
    }
  }
  EXPECT_EQ(kinds.size(), static_cast<size_t>(StepKind::FaultsOff) + 1);
  EXPECT_EQ(interrupts.size(), 3u);
}

// The long run: fresh seeds for FERRYLO_CONVERGENCE_MINUTES, FERRYLO_CONVERGENCE_JOBS (3 unless
// set) at a time.
TEST(ConvergenceLongRun, FreshSeedsForAWhile) {
  const char* minutes = std::getenv("FERRYLO_CONVERGENCE_MINUTES");
  if (!minutes || !*minutes) GTEST_SKIP() << "set FERRYLO_CONVERGENCE_MINUTES for the long run";
  const char* jobs_text = std::getenv("FERRYLO_CONVERGENCE_JOBS");
  const int jobs = jobs_text && *jobs_text ? std::max(1, std::stoi(jobs_text)) : 3;
  const auto until = Clock::now() + std::chrono::minutes(std::stoll(minutes));
  std::mutex mu;
  std::random_device rd;
  std::vector<std::uint64_t> passed, failed;
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; ++j) {
    workers.emplace_back([&] {
      while (Clock::now() < until) {
        std::uint64_t seed;
        {
          std::lock_guard lock(mu);
          seed = (std::uint64_t(rd()) << 32 | rd()) % 1000000000000ull;
        }
        const bool ok = run_seed(seed);
        std::lock_guard lock(mu);
        (ok ? passed : failed).push_back(seed);
      }
    });
  }
  for (auto& w : workers) w.join();
  std::cout << fmt::format("convergence long run: {} seeds, {} failed{}{}",
                           passed.size() + failed.size(), failed.size(), failed.empty() ? "" : ": ",
                           fmt::join(failed, ", "))
            << std::endl;
}

}  // namespace
}  // namespace ferrylo::e2e::convergence
