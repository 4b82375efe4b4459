#include "e2e/convergence_schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>

namespace ferrylo::e2e::convergence {
namespace {

constexpr int STEPS = 40;

constexpr const char* PUSH_BINARY = "/v1/relay/blob/push-binary";
constexpr const char* CHUNK_BINARY = "/v1/relay/blob/chunk-binary";
constexpr const char* CHUNK = "/v1/relay/blob/chunk";
constexpr const char* PUSH = "/v1/relay/push";
constexpr const char* PULL = "/v1/relay/pull";
constexpr const char* STATUS = "/v1/relay/blob/status";
constexpr const char* REGISTER = "/v1/pair/register";

const char* kind_name(StepKind kind) {
  switch (kind) {
    case StepKind::Send:
      return "send";
    case StepKind::SendText:
      return "send-text";
    case StepKind::SendBundle:
      return "send-bundle";
    case StepKind::Pull:
      return "pull";
    case StepKind::DashboardDelete:
      return "dashboard delete";
    case StepKind::PhoneNote:
      return "phone note";
    case StepKind::PhoneImage:
      return "phone image";
    case StepKind::PhoneFile:
      return "phone file";
    case StepKind::PhoneResend:
      return "phone sends again";
    case StepKind::PhoneTombstone:
      return "phone deletes";
    case StepKind::FaultOn:
      return "relay fault on";
    case StepKind::DelayOn:
      return "relay delay on";
    case StepKind::FaultOff:
      return "relay fault off";
    case StepKind::FaultsOff:
      return "relay faults and delays off";
    case StepKind::ForgetBlob:
      return "relay forgets a blob";
    case StepKind::ForgetBlobs:
      return "relay forgets every blob";
    case StepKind::Restart:
      return "relay restarts empty";
    case StepKind::CutBodies:
      return "relay cuts download bytes short";
    case StepKind::WrongDigests:
      return "relay changes a byte of downloads";
    case StepKind::LoseNote:
      return "a note file is removed by hand";
  }
  return "?";
}

std::string offset_text(std::chrono::seconds offset) {
  const auto s = offset.count();
  const auto a = s < 0 ? -s : s;
  const char sign = s < 0 ? '-' : '+';
  if (a >= 3600 && a % 60 == 0) return fmt::format("{}{}h{:02}m", sign, a / 3600, a % 3600 / 60);
  if (a >= 60) return fmt::format("{}{}m{:02}s", sign, a / 60, a % 60);
  return fmt::format("{}{}s", sign, a);
}

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Sizes spread evenly over their orders of magnitude, as files are.
  std::size_t size_between(std::size_t lo, std::size_t hi) {
    const double v = std::exp(
        std::uniform_real_distribution<double>(std::log(double(lo)), std::log(double(hi)))(rng_));
    return static_cast<std::size_t>(v);
  }
  std::uint64_t raw() { return rng_(); }
  template <class T>
  const T& one_of(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  std::mt19937_64 rng_;
};

std::string words(Draw& d, std::size_t count) {
  static const std::vector<std::string> pool = {"relay",  "phone", "draft",   "budget", "plan",
                                                "call",   "later", "invoice", "photo",  "notes",
                                                "Zürich", "naïve", "ok",      "ferry",  "sync"};
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += d.chance(0.1) ? "\n" : " ";
    out += d.one_of(pool);
  }
  return out;
}

struct Builder {
  Schedule& s;
  Draw& d;
  // The files each desktop has sent so far, by name.
  std::map<int, std::vector<FileSpec>> sent;
  // Steps whose fault or delay stands until a later step ends it.
  std::vector<int> standing;
  int last_device = -1;

  int new_content(std::size_t size) {
    s.contents.push_back({d.raw(), size});
    return static_cast<int>(s.contents.size()) - 1;
  }

  std::size_t small_size() { return d.chance(0.03) ? 0 : d.size_between(64, 200 * 1024); }
  std::size_t large_size() { return d.size_between(1 << 20, 3 << 20); }

  std::string extension() {
    static const std::vector<std::string> exts = {"bin", "txt", "pdf", "png", "png", "csv"};
    return d.one_of(exts);
  }

  FileSpec new_file(const Step& step, int n, bool large) {
    return {fmt::format("{}-{}.{}", step.tag(), n, extension()),
            new_content(large ? large_size() : small_size())};
  }

  // A file for a desktop to send: mostly new, some with the content of one it sent before
  // (the same item again), some sent before by name, a few with another desktop's content.
  FileSpec file_for(const Step& step, int n) {
    const auto& mine = sent[step.device];
    const int roll = static_cast<int>(d.below(100));
    if (roll < 12 && !mine.empty()) return d.one_of(mine);
    if (roll < 24 && !mine.empty()) {
      const FileSpec& earlier = d.one_of(mine);
      return {fmt::format("{}-{}.{}", step.tag(), n, file_extension(earlier.name)),
              earlier.content};
    }
    if (roll < 32) {
      const auto& other =
          sent[static_cast<int>((step.device + 1 + d.below(DEVICES - 1)) % DEVICES)];
      if (!other.empty()) {
        const FileSpec& theirs = d.one_of(other);
        return {fmt::format("{}-{}.{}", step.tag(), n, file_extension(theirs.name)),
                theirs.content};
      }
    }
    return new_file(step, n, roll >= 90);
  }

  // Aimed at one of the phases the command goes through; the test waits for it to get there.
  void interruptible(Step& step) {
    if (!d.chance(0.3)) return;
    step.interrupt = d.chance(0.5) ? Interrupt::CtrlC : Interrupt::Kill;
    static const std::vector<Phase> sending = {Phase::Copy,     Phase::Hash,     Phase::Upload,
                                               Phase::LockWait, Phase::RowWrite, Phase::Place,
                                               Phase::Push,     Phase::Upload};
    static const std::vector<Phase> noting = {Phase::LockWait, Phase::RowWrite, Phase::Place,
                                              Phase::Push};
    static const std::vector<Phase> pulling = {Phase::Download, Phase::LockWait, Phase::RowWrite,
                                               Phase::Place, Phase::Download};
    step.phase = d.one_of(step.kind == StepKind::Pull       ? pulling
                          : step.kind == StepKind::SendText ? noting
                                                            : sending);
  }

  Fault fault() {
    struct Choice {
      const char* method;
      const char* path;
      Fault::Kind kind;
      int most_uses;
    };
    static const std::vector<Choice> choices = {
        {"POST", PUSH_BINARY, Fault::Unavailable, 4},
        {"POST", PUSH_BINARY, Fault::ServerError, 2},
        {"POST", PUSH_BINARY, Fault::Drop, 2},
        {"GET", CHUNK_BINARY, Fault::Unavailable, 4},
        {"GET", CHUNK_BINARY, Fault::Drop, 2},
        {"GET", CHUNK_BINARY, Fault::ShortBody, 2},
        {"GET", CHUNK, Fault::Unavailable, 1},
        {"GET", CHUNK, Fault::ShortBody, 2},
        {"POST", PUSH, Fault::Unavailable, 1},
        {"POST", PUSH, Fault::Drop, 1},
        {"GET", PULL, Fault::Drop, 1},
        {"GET", STATUS, Fault::ServerError, 1},
        {"POST", REGISTER, Fault::Unavailable, 1},
    };
    const Choice& c = d.one_of(choices);
    Fault f;
    f.method = c.method;
    f.path = c.path;
    f.kind = c.kind;
    // Some stand for a while, failing every matching request, as a relay that is down would.
    f.uses = d.chance(0.3) ? 0 : static_cast<int>(d.between(1, c.most_uses));
    f.retry_after = d.chance(0.8);
    return f;
  }

  Fault delay() {
    static const std::vector<std::pair<const char*, const char*>> routes = {
        {"POST", PUSH_BINARY}, {"POST", PUSH_BINARY}, {"GET", CHUNK_BINARY},
        {"POST", PUSH},        {"GET", PULL},         {"POST", REGISTER},
    };
    const auto& [method, path] = d.one_of(routes);
    Fault f;
    f.method = method;
    f.path = path;
    f.delay = std::chrono::milliseconds(d.between(100, 800));
    return f;
  }

  Step next(int index) {
    Step step;
    step.index = index;
    // Often the desktop of the step before, so that processes share a data folder.
    step.device =
        last_device >= 0 && d.chance(0.4) ? last_device : static_cast<int>(d.below(DEVICES));
    step.after_all = d.chance(0.08);
    if (!standing.empty() && d.chance(0.3)) {
      step.kind = StepKind::FaultOff;
      step.device = -1;
      const auto which = standing.begin() + static_cast<std::ptrdiff_t>(d.below(standing.size()));
      step.ends = *which;
      standing.erase(which);
      return step;
    }
    const int roll = static_cast<int>(d.below(114));
    if (roll < 22) {
      step.kind = StepKind::Send;
      const int n = d.chance(0.7) ? 1 : static_cast<int>(d.between(2, 3));
      for (int i = 0; i < n; ++i) step.files.push_back(file_for(step, i + 1));
      for (const auto& f : step.files) {
        auto& mine = sent[step.device];
        if (std::none_of(mine.begin(), mine.end(),
                         [&](const FileSpec& m) { return m.name == f.name; }))
          mine.push_back(f);
      }
      interruptible(step);
    } else if (roll < 36) {
      step.kind = StepKind::SendText;
      step.text = fmt::format("note {} ", step.tag()) +
                  words(d, d.chance(0.1) ? d.between(2000, 4000) : d.between(3, 60));
      interruptible(step);
    } else if (roll < 44) {
      step.kind = StepKind::SendBundle;
      step.text = fmt::format("# Chat {}\n\n", step.tag()) + words(d, d.between(20, 400)) + "\n";
      const int files = static_cast<int>(d.below(3));
      for (int i = 0; i < files; ++i) step.files.push_back(new_file(step, i + 1, d.chance(0.15)));
      if (d.chance(0.5)) step.attachments.push_back(new_file(step, files + 1, false));
      interruptible(step);
    } else if (roll < 62) {
      step.kind = StepKind::Pull;
      interruptible(step);
    } else if (roll < 68) {
      step.kind = StepKind::DashboardDelete;
      step.pick = static_cast<std::uint32_t>(d.raw());
      step.ctrl_c_while_publishing = d.chance(0.25);
    } else if (roll < 72) {
      step.kind = StepKind::PhoneNote;
      step.text = fmt::format("phone note {} ", step.tag()) + words(d, d.between(3, 40));
    } else if (roll < 76) {
      step.kind = StepKind::PhoneImage;
      step.inline_bytes = d.chance(0.6);
      step.content = new_content(step.inline_bytes ? d.size_between(200, 100 * 1024)
                                                   : d.size_between(150 * 1024, 600 * 1024));
    } else if (roll < 80) {
      step.kind = StepKind::PhoneFile;
      step.content = new_content(d.size_between(10 * 1024, 800 * 1024));
    } else if (roll < 83) {
      step.kind = StepKind::PhoneResend;
      step.pick = static_cast<std::uint32_t>(d.raw());
    } else if (roll < 89) {
      step.kind = StepKind::PhoneTombstone;
      step.pick = static_cast<std::uint32_t>(d.raw());
    } else if (roll < 95) {
      step.kind = StepKind::FaultOn;
      step.fault = fault();
      if (step.fault.uses == 0) standing.push_back(index);
    } else if (roll < 98) {
      step.kind = StepKind::DelayOn;
      step.fault = delay();
      standing.push_back(index);
    } else if (roll < 99) {
      step.kind = StepKind::FaultsOff;
      standing.clear();
    } else if (roll < 102) {
      step.kind = StepKind::ForgetBlob;
      step.pick = static_cast<std::uint32_t>(d.raw());
    } else if (roll < 103) {
      step.kind = StepKind::ForgetBlobs;
    } else if (roll < 105) {
      step.kind = StepKind::Restart;
    } else if (roll < 108) {
      step.kind = StepKind::CutBodies;
      step.answers = static_cast<int>(d.between(1, 3));
    } else if (roll < 112) {
      step.kind = StepKind::WrongDigests;
      step.answers = static_cast<int>(d.between(1, 3));
    } else {
      step.kind = StepKind::LoseNote;
      step.pick = static_cast<std::uint32_t>(d.raw());
    }
    if (step.kind >= StepKind::PhoneNote && step.kind != StepKind::LoseNote) {
      // The phone's and the relay's steps belong to no desktop.
      step.device = -1;
    } else {
      last_device = step.device;
    }
    return step;
  }
};

// The salts of the episodes' streams (below): each gives no episode to the seeds CI ran before
// there was one, so that what each of those seeds catches stays as measured.
constexpr std::uint64_t SALT_ONE = 0x657069736f65c9ull;
constexpr std::uint64_t SALT_TWO = 0x6174306e63f0ull;

// Each episode's steps are numbered after every step before them.
int next_index(const Schedule& s) {
  int last = 0;
  for (const Step& step : s.steps) last = std::max(last, step.index);
  return last + 1;
}

struct EpisodeSteps {
  Schedule& s;
  Draw& d;
  std::vector<Step> steps;
  const int first = next_index(s);

  size_t add(StepKind kind, int device) {
    Step step;
    step.index = first + static_cast<int>(steps.size());
    step.kind = kind;
    step.device = device;
    if (!steps.empty()) step.waits_for = {steps.back().index};
    steps.push_back(std::move(step));
    return steps.size() - 1;
  }
  // Among the random steps, in their order.
  void insert() {
    const auto at = static_cast<std::ptrdiff_t>(d.below(s.steps.size() + 1));
    s.steps.insert(s.steps.begin() + at, steps.begin(), steps.end());
  }
};

// Races between devices that random steps seldom line up, each told as the few steps that make
// it. A schedule holds one now and then, among its random steps, drawn from a stream of its own so
// that a seed's random steps are the same with or without it.
void add_episode(Schedule& s, std::uint64_t seed) {
  Draw d(seed ^ SALT_ONE);
  if (!d.chance(0.3)) return;
  Builder b{s, d, {}, {}, -1};
  EpisodeSteps e{s, d, {}};
  std::vector<Step>& episode = e.steps;
  const auto add = [&](StepKind kind, int device) { return e.add(kind, device); };
  const auto note = [&](int device) {
    const size_t at = add(StepKind::SendText, device);
    episode[at].text = fmt::format("note {} ", episode[at].tag()) + words(d, d.between(3, 20));
    return at;
  };
  const auto indexes = [&](size_t from, size_t to) {
    std::vector<int> out;
    for (size_t i = from; i <= to; ++i) out.push_back(episode[i].index);
    return out;
  };
  const int one = static_cast<int>(d.below(DEVICES));
  const int other = static_cast<int>((one + 1 + d.below(DEVICES - 1)) % DEVICES);
  const int third = DEVICES - one - other;
  const auto kind = static_cast<Episode>(1 + d.below(3));
  s.episodes.push_back(kind);
  switch (kind) {
    case Episode::StalledPullBesideADeletion: {
      // A pull stalls in its download while another pull of its desktop stores that item, the
      // phone deletes it, and a third pull applies the deletion.
      const size_t sent = add(StepKind::Send, other);
      episode[sent].files = {b.new_file(episode[sent], 1, d.chance(0.3))};
      const size_t slow = add(StepKind::Pull, one);
      episode[slow].phase = Phase::Download;
      add(StepKind::Pull, one);
      const size_t deletes = add(StepKind::PhoneTombstone, -1);
      episode[deletes].target_of = episode[slow].index;
      episode[deletes].pick = static_cast<std::uint32_t>(d.raw());
      const size_t last = add(StepKind::Pull, one);
      episode[slow].stall_until = indexes(slow + 1, last);
      break;
    }
    case Episode::ReSendCutShortAfterARestart: {
      // A file sent again after the relay restarted is cut short in its upload; a desktop that
      // pulled the older version pushes first, then the sender.
      const size_t sent = add(StepKind::Send, one);
      episode[sent].files = {b.new_file(episode[sent], 1, true)};
      add(StepKind::Pull, other);
      add(StepKind::Restart, -1);
      add(StepKind::Pull, other);
      const size_t again = add(StepKind::Send, one);
      episode[again].files = episode[sent].files;
      episode[again].interrupt = Interrupt::CtrlC;
      episode[again].phase = Phase::Upload;
      note(other);
      note(one);
      break;
    }
    case Episode::None:
    case Episode::TwoReSendsAtOnce:
    case Episode::StaleDeletionPastAReSend:
      return;
    case Episode::StalePushPastAReSend: {
      // A push stalls before its post while the phone deletes an item, a desktop pulls the
      // deletion, the file is sent again and pulled there; the stalled push then lands a stale
      // record of it (a relay that keeps the last record takes it over the newer one), and the
      // desktop that holds the file again pushes.
      const size_t sent = add(StepKind::Send, third);
      episode[sent].files = {b.new_file(episode[sent], 1, false)};
      add(StepKind::Pull, one);
      add(StepKind::Pull, other);
      const size_t slow = note(one);
      episode[slow].phase = Phase::Push;
      const size_t deletes = add(StepKind::PhoneTombstone, -1);
      episode[deletes].target_of = episode[sent].index;
      episode[deletes].pick = static_cast<std::uint32_t>(d.raw());
      add(StepKind::Pull, other);
      const size_t again = add(StepKind::Send, third);
      episode[again].files = episode[sent].files;
      const size_t pulled = add(StepKind::Pull, other);
      episode[slow].stall_until = indexes(deletes, pulled);
      note(other);
      break;
    }
  }
  e.insert();
}

// A second episode, from a stream of its own.
void add_second_episode(Schedule& s, std::uint64_t seed) {
  Draw d(seed ^ SALT_TWO);
  if (!d.chance(0.25)) return;
  Builder b{s, d, {}, {}, -1};
  EpisodeSteps e{s, d, {}};
  const int one = static_cast<int>(d.below(DEVICES));
  const int other = static_cast<int>((one + 1 + d.below(DEVICES - 1)) % DEVICES);
  const int third = DEVICES - one - other;
  const auto kind = d.chance(0.5) ? Episode::TwoReSendsAtOnce : Episode::StaleDeletionPastAReSend;
  if (kind == Episode::TwoReSendsAtOnce) {
    // After the relay lost a file's bytes, two sends of it again at once on its desktop: one
    // content goes up once at a time.
    const size_t sent = e.add(StepKind::Send, one);
    e.steps[sent].files = {b.new_file(e.steps[sent], 1, true)};
    const size_t forget = e.add(StepKind::ForgetBlobs, -1);
    const size_t first = e.add(StepKind::Send, one);
    e.steps[first].files = e.steps[sent].files;
    const size_t second = e.add(StepKind::Send, one);
    e.steps[second].files = e.steps[sent].files;
    e.steps[second].waits_for = {e.steps[forget].index};
    const size_t pulled = e.add(StepKind::Pull, other);
    e.steps[pulled].waits_for = {e.steps[first].index, e.steps[second].index};
  } else {
    // Two desktops pull the phone's deletion of a file; the push of one, which carries the
    // deletion, stalls before its post while the file is sent again and the other pulls it;
    // the stale deletion then lands over the newer record on a relay that keeps the last, and
    // the other pulls it: it keeps the version it holds.
    const size_t sent = e.add(StepKind::Send, third);
    e.steps[sent].files = {b.new_file(e.steps[sent], 1, false)};
    e.add(StepKind::Pull, one);
    e.add(StepKind::Pull, other);
    const size_t deletes = e.add(StepKind::PhoneTombstone, -1);
    e.steps[deletes].target_of = e.steps[sent].index;
    e.steps[deletes].pick = static_cast<std::uint32_t>(d.raw());
    e.add(StepKind::Pull, one);
    e.add(StepKind::Pull, other);
    const size_t slow = e.add(StepKind::SendText, one);
    e.steps[slow].text = fmt::format("note {} ", e.steps[slow].tag()) + words(d, 5);
    e.steps[slow].phase = Phase::Push;
    const size_t again = e.add(StepKind::Send, third);
    e.steps[again].files = e.steps[sent].files;
    const size_t pulled = e.add(StepKind::Pull, other);
    std::vector<int> until;
    for (size_t i = again; i <= pulled; ++i) until.push_back(e.steps[i].index);
    e.steps[slow].stall_until = until;
    e.add(StepKind::Pull, other);
  }
  s.episodes.push_back(kind);
  e.insert();
}

}  // namespace

std::string Step::tag() const {
  return fmt::format("s{:03}", index);
}

std::string Step::describe() const {
  std::string out = fmt::format("step {} ({})", index, kind_name(kind));
  if (device >= 0) out += fmt::format(" on desktop {}", device);
  if (after_all) out += ", after all before it";
  for (const auto& f : files) out += fmt::format(", file {}", f.name);
  for (const auto& f : attachments) out += fmt::format(", attachment {}", f.name);
  if (kind == StepKind::FaultOn) {
    static const char* kinds[] = {"503", "500", "dropped connection", "body cut off"};
    out += fault.uses == 0 ? fmt::format(": {} {} {} until switched off", kinds[fault.kind],
                                         fault.method, fault.path)
                           : fmt::format(": {} {} {} for {} request(s)", kinds[fault.kind],
                                         fault.method, fault.path, fault.uses);
  } else if (kind == StepKind::DelayOn) {
    out += fmt::format(": {} {} held {} ms", fault.method, fault.path, fault.delay.count());
  } else if (kind == StepKind::FaultOff) {
    out += fmt::format(": the one of step {}", ends);
  }
  if (kind == StepKind::PhoneImage) out += inline_bytes ? ", inline" : ", in chunks";
  if (kind == StepKind::CutBodies || kind == StepKind::WrongDigests) {
    out += fmt::format(": {} answer(s)", answers);
  }
  if (ctrl_c_while_publishing) out += ", Ctrl+C while it publishes";
  if (!waits_for.empty()) out += fmt::format(", after step {}", fmt::join(waits_for, ","));
  if (!stall_until.empty()) {
    out += fmt::format(", stalls at {} until steps {} end", phase_name(phase),
                       fmt::join(stall_until, ","));
  }
  if (target_of != 0) out += fmt::format(", deleting what step {} fetched or made", target_of);
  if (interrupt != Interrupt::None) {
    out += fmt::format(", {} at {}", interrupt == Interrupt::CtrlC ? "SIGINT" : "SIGKILL",
                       phase_name(phase));
  }
  return out;
}

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::Copy:
      return "copy";
    case Phase::Hash:
      return "hash";
    case Phase::Upload:
      return "upload";
    case Phase::LockWait:
      return "lock wait";
    case Phase::RowWrite:
      return "row write";
    case Phase::Push:
      return "push";
    case Phase::Download:
      return "download";
    case Phase::Place:
      return "place";
  }
  return "?";
}

bool Clocks::all_true() const {
  return phone.count() == 0 && relay.count() == 0 &&
         std::all_of(desktops.begin(), desktops.end(), [](auto o) { return o.count() == 0; });
}

std::string Clocks::describe() const {
  std::string out;
  for (int d = 0; d < DEVICES; ++d) {
    out += fmt::format("desktop {} {}, ", d, offset_text(desktops[static_cast<size_t>(d)]));
  }
  return out + fmt::format("phone {}, relay {}", offset_text(phone), offset_text(relay));
}

// Most clocks are true; the others are seconds, minutes or hours off, either way (below a day,
// which the staging sweep's age counts in).
std::chrono::seconds clock_offset(Draw& d, double true_chance) {
  if (d.chance(true_chance)) return std::chrono::seconds(0);
  const int sign = d.chance(0.5) ? 1 : -1;
  switch (d.below(3)) {
    case 0:
      return std::chrono::seconds(sign * static_cast<int64_t>(d.between(1, 9)));
    case 1:
      return std::chrono::seconds(sign * static_cast<int64_t>(d.between(60, 3599)));
    default:
      return std::chrono::seconds(sign * 60 * static_cast<int64_t>(d.between(60, 3 * 60)));
  }
}

Schedule make_schedule(std::uint64_t seed) {
  Schedule s;
  s.seed = seed;
  Draw d(seed);
  // Drawn apart from the steps, so that a seed's steps are the same whatever its clocks.
  Draw clocks(seed ^ 0x636c6f636b73ull);
  for (auto& offset : s.clocks.desktops) offset = clock_offset(clocks, 0.4);
  s.clocks.phone = clock_offset(clocks, 0.75);
  s.clocks.relay = clock_offset(clocks, 0.8);
  Builder b{s, d, {}, {}, -1};
  s.send_before_pairing = d.chance(0.5);
  if (s.send_before_pairing) {
    s.early_file = {"early.bin", b.new_content(d.size_between(1000, 300 * 1024))};
    b.sent[0].push_back(s.early_file);
  }
  for (int i = 1; i <= STEPS; ++i) s.steps.push_back(b.next(i));
  add_episode(s, seed);
  add_second_episode(s, seed);
  return s;
}

Schedule keep_steps(const Schedule& schedule, const std::set<int>& indexes) {
  Schedule kept = schedule;
  kept.steps.clear();
  for (const Step& step : schedule.steps) {
    if (!indexes.contains(step.index)) continue;
    if (step.kind == StepKind::FaultOff && !indexes.contains(step.ends)) continue;
    kept.steps.push_back(step);
  }
  return kept;
}

std::set<int> parse_steps(const std::string& text) {
  std::set<int> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at) out.insert(std::stoi(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

std::string content_bytes(const Content& content) {
  std::mt19937_64 rng(content.seed);
  std::string bytes(content.size, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < bytes.size(); ++k) {
      bytes[i + k] = static_cast<char>(v >> (8 * k));
    }
  }
  return bytes;
}

std::string file_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string mime_of(const std::string& name) {
  const std::string ext = file_extension(name);
  if (ext == "png") return "image/png";
  if (ext == "txt") return "text/plain";
  if (ext == "pdf") return "application/pdf";
  if (ext == "csv") return "text/csv";
  return "application/octet-stream";
}

}  // namespace ferrylo::e2e::convergence
