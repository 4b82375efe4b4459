/*
 * Keeps the device's pairing record, a row with its id, token and display name. Loading reads the
 * row, inserts one if there is none and reads again, all under one lock on the connection.
 * Rotating and saving both end in the same UPDATE, which touches only the token and inserts
 * nothing, so the record must be created first: on an empty table they succeed without storing the
 * token.
 */
#include "storage/pairing.h"

#include <fmt/format.h>

#include <optional>

#include "util/random.h"

namespace ferrylo::storage {
namespace {

// Works on the caller's guard, so load_or_create_pairing can read before and after its insert
// without giving up the lock.
Result<std::optional<PairingRecord>> select_pairing(Connection::Guard& db) {
  TRY_ASSIGN(auto stmt,
             sql::Statement::prepare(
                 db.get(), "SELECT device_id, pairing_token, display_name FROM pairing LIMIT 1"));
  TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<PairingRecord>();
  PairingRecord record;
  TRY_ASSIGN(record.device_id, sql::required_text(stmt, 0));
  TRY_ASSIGN(record.pairing_token, sql::required_text(stmt, 1));
  TRY_ASSIGN(record.display_name, sql::required_text(stmt, 2));
  return std::optional<PairingRecord>(std::move(record));
}

// Each draw is one of the 62 letters and digits, upper-cased afterwards, so a letter comes out
// twice as often as a single digit.
std::string token_group() {
  static constexpr std::string_view ALPHANUMERIC =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string group;
  for (int i = 0; i < 4; ++i) {
    char c = ALPHANUMERIC[util::secure_random_below(ALPHANUMERIC.size())];
    // Moves a lower-case letter by its distance from 'a': 'k' is 10 places on, and so is 'K' from
    // 'A'.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    group += c;
  }
  return group;
}

}  // namespace

std::string new_pairing_token() {
  const std::string a = token_group();
  const std::string b = token_group();
  const std::string c = token_group();
  return fmt::format("HX-{}-{}-{}", a, b, c);
}

Result<PairingRecord> load_or_create_pairing(Connection& db) {
  auto guard = db.lock();
  TRY_ASSIGN(auto existing, select_pairing(guard));
  if (existing) return std::move(*existing);

  const std::string device_id = util::new_uuid_v4();
  const std::string token = new_pairing_token();
  // The first eight characters are the uuid's first group, so an id starting "3f2a91c7-" gives
  // "Ferrylo 3f2a91c7".
  const std::string display_name = fmt::format("Ferrylo {}", device_id.substr(0, 8));
  // One statement that inserts only into an empty table: two processes creating the record at
  // once still end with one row, and both read back the same device id.
  TRY_ASSIGN(auto insert,
             sql::Statement::prepare(guard.get(),
                                     "INSERT INTO pairing (device_id, pairing_token, display_name) "
                                     "SELECT ?1, ?2, ?3 WHERE NOT EXISTS (SELECT 1 FROM pairing)"));
  insert.bind_text(1, device_id);
  insert.bind_text(2, token);
  insert.bind_text(3, display_name);
  TRY_STATUS(insert.run());

  // The values made above may not be the stored ones: if another process inserted first, this
  // insert added nothing, and its row is the one to return.
  TRY_ASSIGN(auto stored, select_pairing(guard));
  if (!stored) return std::unexpected(StorageError::db("pairing row missing after insert"));
  return std::move(*stored);
}

Result<std::string> rotate_pairing_token(Connection& db) {
  std::string token = new_pairing_token();
  // The token is handed out only once it is stored; if the update fails, the caller gets the error
  // and never sees the new token.
  TRY_STATUS(update_pairing_token(db, token));
  return token;
}

Status save_pairing_token(Connection& db, std::string token) {
  return update_pairing_token(db, token);
}

Status update_pairing_token(Connection& db, std::string_view token) {
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt,
             sql::Statement::prepare(guard.get(), "UPDATE pairing SET pairing_token = ?1"));
  stmt.bind_text(1, token);
  return stmt.run();
}

}  // namespace ferrylo::storage
