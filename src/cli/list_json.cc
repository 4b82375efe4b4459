#include "cli/list_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "console/print.h"
#include "util/fd.h"
#include "util/time.h"
#include "util/utf8.h"

namespace ferrylo::cli {
namespace {

using util::JsonWriter;

// Pieces of a note are read and written at most this large.
constexpr size_t NOTE_PIECE = 1u << 20;
// The line is handed to standard output whenever this much is waiting.
constexpr size_t FLUSH_AT = 64u << 10;

// A text that is not UTF-8 (which no stored text should be) is written as the generic writer
// writes it, so the two forms stay the same bytes.
void string(JsonWriter& w, std::string& out, std::string_view s) {
  if (util::is_valid_utf8(s)) {
    w.string(s);
  } else {
    w.raw_value_follows();
    out += util::dump_compact(util::JsonValue(std::string(s)));
  }
}

void optional_string(JsonWriter& w, std::string& out, const std::optional<std::string>& s) {
  if (s) {
    string(w, out, *s);
  } else {
    w.null();
  }
}

void date_time(JsonWriter& w, const util::UtcTime& t) {
  w.string(util::format_rfc3339_z(t));
}

void optional_date_time(JsonWriter& w, const std::optional<util::UtcTime>& t) {
  if (t) {
    date_time(w, *t);
  } else {
    w.null();
  }
}

// The value forms of the payloads: their keys in ascending order.
void source_context(JsonWriter& w, std::string& out, const model::SourceContextPayload& v) {
  w.begin_object();
  w.key("captured_at");
  date_time(w, v.captured_at);
  w.key("source_app");
  optional_string(w, out, v.source_app);
  w.key("source_device_id");
  string(w, out, v.source_device_id);
  w.key("source_kind").string(model::as_str(v.source_kind));
  w.key("source_title");
  optional_string(w, out, v.source_title);
  w.key("source_url");
  optional_string(w, out, v.source_url);
  w.end_object();
}

void semantic_context(JsonWriter& w, std::string& out, const model::SemanticContextPayload& v) {
  w.begin_object();
  w.key("extracted_text_preview");
  optional_string(w, out, v.extracted_text_preview);
  w.key("primary_label");
  string(w, out, v.primary_label);
  w.key("summary");
  optional_string(w, out, v.summary);
  w.key("tags").begin_array();
  for (const auto& tag : v.tags) string(w, out, tag);
  w.end_array();
  w.end_object();
}

void suggested_actions(JsonWriter& w, std::string& out,
                       const std::vector<model::SuggestedActionPayload>& v) {
  w.begin_array();
  for (const auto& a : v) {
    w.begin_object();
    w.key("enabled").boolean(a.enabled);
    w.key("id").string(model::as_str(a.id));
    w.key("label");
    string(w, out, a.label);
    w.key("priority").integer(a.priority);
    w.end_object();
  }
  w.end_array();
}

void trust_context(JsonWriter& w, const model::TrustContextPayload& v) {
  w.begin_object();
  w.key("expires_at");
  optional_date_time(w, v.expires_at);
  w.key("local_first").boolean(v.local_first);
  w.key("provenance").string(model::as_str(v.provenance));
  w.key("revoked_at");
  optional_date_time(w, v.revoked_at);
  w.end_object();
}

// A note file, opened once: checked whole, then copied. Reading it twice keeps what is held to
// one piece; the descriptor keeps the file even if it is replaced in between.
class NoteFile {
 public:
  static std::optional<NoteFile> open_checked(const std::filesystem::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    // Most notes are a few words: a piece as large as the note (and a byte, which tells at once
    // that it ends there), never a megabyte for each.
    const auto size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    NoteFile note(std::move(fd), static_cast<size_t>(std::min<uint64_t>(size + 1, NOTE_PIECE)));
    if (!note.is_utf8()) return std::nullopt;
    return note;
  }

  // Appends the note's text, escaped. One that took more than a piece is read again, and `out`
  // handed to standard output piece by piece.
  Status copy_escaped(std::string& out) {
    if (pieces_ <= 1 && !regrown_) {
      // The note is still in the buffer, checked.
      util::append_json_string_content(out, std::string_view(buffer_.get(), held_));
      return {};
    }
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return util::fail_errno(errno);
    std::string carry;
    TRY_STATUS(each_piece([&](std::string_view piece) -> Status {
      std::string text = carry + std::string(piece);
      const size_t whole = complete_prefix(text);
      carry = text.substr(whole);
      text.resize(whole);
      // Changed since it was checked: still valid JSON text.
      if (!util::is_valid_utf8(text)) text = util::utf8_lossy(text);
      util::append_json_string_content(out, text);
      TRY_STATUS(console::write_stdout(out));
      out.clear();
      return {};
    }));
    if (!carry.empty()) util::append_json_string_content(out, util::utf8_lossy(carry));
    return {};
  }

 private:
  NoteFile(util::UniqueFd fd, size_t piece)
      : fd_(std::move(fd)), buffer_(std::make_unique_for_overwrite<char[]>(piece)), piece_(piece) {}

  template <class F>
  Status each_piece(F&& f) {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer_.get(), piece_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::fail_errno(errno);
      if (n == 0) return {};
      TRY_STATUS(f(std::string_view(buffer_.get(), static_cast<size_t>(n))));
      // A file that grew since it was opened is read in pieces that grow with it.
      if (static_cast<size_t>(n) == piece_ && piece_ < NOTE_PIECE) {
        piece_ = std::min(piece_ * 2, NOTE_PIECE);
        buffer_ = std::make_unique_for_overwrite<char[]>(piece_);
        regrown_ = true;
      }
    }
  }

  // The longest prefix that does not end inside a multi-byte sequence.
  static size_t complete_prefix(std::string_view s) {
    size_t back = 0;
    while (back < 3 && back < s.size() &&
           (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) {
      ++back;
    }
    if (back == s.size()) return s.size();
    const auto lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
    const size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return len > back + 1 ? s.size() - 1 - back : s.size();
  }

  bool is_utf8() {
    std::string carry;
    bool valid = true;
    const auto read = each_piece([&](std::string_view piece) -> Status {
      ++pieces_;
      held_ = piece.size();
      std::string joined;
      std::string_view text = piece;
      if (!carry.empty()) text = joined = carry + std::string(piece);
      const size_t whole = complete_prefix(text);
      valid = util::is_valid_utf8(text.substr(0, whole));
      carry.assign(text.substr(whole));
      if (!valid) return util::fail_message("not UTF-8");
      return {};
    });
    return read && valid && carry.empty();
  }

  util::UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;
  size_t piece_;
  // What the check read: how many pieces, the bytes of the last one, and whether the buffer was
  // replaced since.
  size_t pieces_ = 0;
  size_t held_ = 0;
  bool regrown_ = false;
};

}  // namespace

void write_item_view_json(JsonWriter& w, const storage::ItemView& view,
                          const std::function<Status(JsonWriter&)>& text_content) {
  // Only the optional text-content writer can fail, and it reports through its own caller.
  std::string& out = w.text();
  w.begin_object();
  w.key("content_ref");
  string(w, out, view.content_ref);
  w.key("created_at");
  date_time(w, view.created_at);
  w.key("device_id");
  string(w, out, view.device_id);
  w.key("id");
  string(w, out, view.id);
  w.key("intent_state").string(model::as_str(view.intent_state));
  w.key("mime_type");
  optional_string(w, out, view.mime_type);
  w.key("name");
  optional_string(w, out, view.name);
  w.key("semantic_context");
  if (view.semantic_context) {
    semantic_context(w, out, *view.semantic_context);
  } else {
    w.null();
  }
  w.key("sha256");
  optional_string(w, out, view.sha256);
  w.key("size_bytes").integer_or_null(view.size_bytes);
  w.key("source_context");
  if (view.source_context) {
    source_context(w, out, *view.source_context);
  } else {
    w.null();
  }
  w.key("storage_path");
  optional_string(w, out, view.storage_path);
  w.key("suggested_actions");
  suggested_actions(w, out, view.suggested_actions);
  w.key("text_content");
  if (text_content) {
    (void)text_content(w);
  } else {
    optional_string(w, out, view.text_content);
  }
  w.key("text_preview");
  optional_string(w, out, view.text_preview);
  w.key("trust_context");
  if (view.trust_context) {
    trust_context(w, *view.trust_context);
  } else {
    w.null();
  }
  w.key("type").string(model::as_str(view.type));
  w.key("updated_at");
  date_time(w, view.updated_at);
  w.end_object();
}

Status print_item_list_json(const storage::Storage& storage, std::vector<model::StoredItem> rows) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("items").begin_array();
  for (auto& row : rows) {
    std::optional<NoteFile> note;
    if (row.item_type == model::ItemType::Text) {
      if (const auto path = storage::content_path(storage, row.content_ref)) {
        note = NoteFile::open_checked(*path);
      }
    }
    const storage::ItemView view =
        storage::to_item_view(storage, std::move(row), storage::NoteText::Leave);
    Status copied;
    write_item_view_json(w, view, [&](JsonWriter& writer) -> Status {
      if (!note) {
        writer.null();
        return {};
      }
      writer.raw_value_follows();
      out += '"';
      copied = note->copy_escaped(out);
      out += '"';
      return copied;
    });
    TRY_STATUS(copied);
    if (out.size() >= FLUSH_AT) {
      TRY_STATUS(console::write_stdout(out));
      out.clear();
    }
  }
  w.end_array();
  w.key("ok").boolean(true);
  w.end_object();
  out += '\n';
  return console::write_stdout(out);
}

}  // namespace ferrylo::cli
