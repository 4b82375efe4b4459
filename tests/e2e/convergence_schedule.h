#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The seeded schedule of the convergence test: what each step does, fixed by the seed alone
// before anything runs. Choices that depend on what is stored when a step runs (which item to
// delete, which phone item to send again) are drawn here as numbers and resolved then.
namespace ferrylo::e2e::convergence {

constexpr int DEVICES = 3;

enum class StepKind {
  Send,             // a desktop sends files
  SendText,         // a desktop sends a note
  SendBundle,       // a desktop sends a conversation bundle
  Pull,             // a desktop pulls
  DashboardDelete,  // a desktop deletes an item through its dashboard
  PhoneNote,        // the phone publishes a note
  PhoneImage,       // the phone publishes an image, inline or in chunks
  PhoneFile,        // the phone publishes a file in chunks
  PhoneResend,      // the phone publishes one of its items again, newer
  PhoneTombstone,   // the phone deletes an item of the session
  FaultOn,          // the relay fails some requests of a route, or all until switched off
  DelayOn,          // the relay holds every answer of a route back until switched off
  FaultOff,         // the fault or delay that step `ends` switched on ends
  FaultsOff,        // the relay's faults and delays all end
  ForgetBlob,       // the relay loses the blob of one item, keeping its record, without a word
  ForgetBlobs,      // the relay loses every blob, keeping the records
  Restart,          // the relay restarts empty on the same address
  CutBodies,        // the next download answers come with their bytes cut short
  WrongDigests,     // the next download answers come with a byte changed
  LoseNote,         // a note file of a desktop is removed outside the program
};

enum class Interrupt { None, CtrlC, Kill };

// Where in a command a signal is aimed; the test waits for the command to get there.
enum class Phase { Copy, Hash, Upload, LockWait, RowWrite, Push, Download, Place };
const char* phase_name(Phase phase);
inline constexpr std::array ALL_PHASES = {Phase::Copy,     Phase::Hash,     Phase::Upload,
                                          Phase::LockWait, Phase::RowWrite, Phase::Push,
                                          Phase::Download, Phase::Place};

// A file's bytes: drawn from `seed`, `size` long.
struct Content {
  std::uint64_t seed = 0;
  std::size_t size = 0;
};

struct FileSpec {
  std::string name;  // in the device's folder of files; the same name is the same file
  int content = 0;   // index into Schedule::contents
};

struct Fault {
  std::string method;
  std::string path;
  enum Kind { Unavailable, ServerError, Drop, ShortBody } kind = Unavailable;
  int uses = 1;                        // 0: every matching request until a FaultOff step
  bool retry_after = true;             // a 503 says Retry-After: 0
  std::chrono::milliseconds delay{0};  // DelayOn
};

struct Step {
  int index = 0;
  StepKind kind = StepKind::Pull;
  int device = -1;                    // the desktop, for desktop steps
  bool after_all = false;             // starts only once every earlier step has ended
  std::vector<FileSpec> files;        // Send; the bundle's --file
  std::vector<FileSpec> attachments;  // the bundle's --attachment
  std::string text;                   // SendText, PhoneNote; the bundle's transcript
  int content = -1;                   // PhoneImage, PhoneFile
  bool inline_bytes = false;          // PhoneImage
  Interrupt interrupt = Interrupt::None;
  Phase phase = Phase::Copy;  // where the interrupt is aimed
  std::uint32_t pick = 0;     // DashboardDelete, PhoneResend, PhoneTombstone, ForgetBlob, LoseNote
  int answers = 1;            // CutBodies, WrongDigests
  bool ctrl_c_while_publishing = false;  // DashboardDelete
  Fault fault;                           // FaultOn, DelayOn
  int ends = 0;                          // FaultOff: the step whose fault or delay ends
  // The steps of an episode (see make_schedule) go in their order: each starts only once these
  // have ended, or are held where they stall.
  std::vector<int> waits_for;
  // With no interrupt: the command stalls at `phase`, as on a slow link, until these steps end.
  std::vector<int> stall_until;
  // PhoneTombstone: deletes what that step was fetching when it stalled, or else what it made.
  int target_of = 0;

  // The text that names this step in the items it makes ("s007"), so that an item found in a
  // store can be traced to the step that made it even when that step was killed.
  std::string tag() const;
  std::string describe() const;
};

// How far each clock is from the true time.
struct Clocks {
  std::array<std::chrono::seconds, DEVICES> desktops{};
  std::chrono::seconds phone{0};
  std::chrono::seconds relay{0};
  bool all_true() const;
  std::string describe() const;
};

// A race told as the few steps that make it (see make_schedule).
enum class Episode {
  None,
  StalledPullBesideADeletion,  // a pull stalls in its download while its item is deleted
  ReSendCutShortAfterARestart,  // a desktop that holds the older version pushes first
  StalePushPastAReSend,         // a push stalls before its post while the item is deleted and
                                // sent again
  TwoReSendsAtOnce,             // after the relay lost the bytes, two sends of one file again
  StaleDeletionPastAReSend,     // a push that carries a deletion stalls while the file is sent
                                // again
};

struct Schedule {
  std::uint64_t seed = 0;
  std::vector<Episode> episodes;
  Clocks clocks;
  bool send_before_pairing = false;  // desktop 0 sends a file while it is alone
  FileSpec early_file;
  std::vector<Content> contents;
  std::vector<Step> steps;
};

Schedule make_schedule(std::uint64_t seed);
// The schedule with only the steps of these indexes (a fault's end goes with its start), to
// replay a failure with fewer steps.
Schedule keep_steps(const Schedule& schedule, const std::set<int>& indexes);
// "3,7,12" as a set of step indexes; none for an empty text.
std::set<int> parse_steps(const std::string& text);

std::string content_bytes(const Content& content);
std::string file_extension(const std::string& name);
std::string mime_of(const std::string& name);

}  // namespace ferrylo::e2e::convergence
