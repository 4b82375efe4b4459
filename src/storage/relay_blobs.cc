/*
 * Keeps two SQLite tables with one row per item and session: relay_blobs for bytes a relay
 * confirmed holding, relay_uploads_begun for uploads started and not yet seen whole. The functions
 * given a Connection run one statement under its lock, so two calls in a row are not one atomic
 * step. forget_relay_blobs instead works under a guard its caller already holds. Times are stored
 * as formatted text, and both matching and ordering compare that text.
 */
#include "storage/relay_blobs.h"

#include "storage/sqlite.h"
#include "util/sha256.h"

namespace ferrylo::storage {

namespace {

// A statement whose ?1, ?2 and ?3 are a session, an item and a time.
Result<sql::Statement> keyed_statement(Connection::Guard& guard, const char* text,
                                       std::string_view session, std::string_view item_id,
                                       util::UtcTime at) {
  // Callers declare their guard before the statement, so the statement is destroyed first, while
  // the connection is still locked.
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(guard.get(), text));
  stmt.bind_text(1, session);
  stmt.bind_text(2, item_id);
  stmt.bind_text(3, util::format_rfc3339_offset(at));
  return stmt;
}

}  // namespace

// The separator keeps different pairs apart: "ab" with "c" and "a" with "bc" would both join to
// "abc" without it. Any change to the joined form gives new keys, under which the rows already
// stored are no longer found.
std::string relay_session_key(std::string_view pairing_token, std::string_view api_base) {
  std::string joined;
  joined.reserve(pairing_token.size() + api_base.size() + 1);
  joined.append(pairing_token);
  joined.push_back('\n');  // in neither a token nor a URL
  joined.append(api_base);
  return util::sha256_hex(joined);
}

Status record_relay_blob_held(Connection& db, std::string_view session, std::string_view item_id,
                              util::UtcTime updated_at, util::UtcTime verified_at) {
  // The upsert needs a unique index over item_id and session. A later confirmation replaces both
  // times, so only the last confirmed record is remembered.
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt,
             sql::Statement::prepare(
                 guard.get(),
                 "INSERT INTO relay_blobs (session, item_id, updated_at, verified_at) "
                 "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(item_id, session) DO UPDATE SET "
                 "updated_at = excluded.updated_at, verified_at = excluded.verified_at"));
  stmt.bind_text(1, session);
  stmt.bind_text(2, item_id);
  stmt.bind_text(3, util::format_rfc3339_offset(updated_at));
  stmt.bind_text(4, util::format_rfc3339_offset(verified_at));
  return stmt.run();
}

Status record_relay_upload_done(Connection& db, std::string_view session, std::string_view item_id,
                                util::UtcTime updated_at) {
  // Matching updated_at protects a newer upload: if 10:00 was begun and then 11:00, finishing
  // 10:00 deletes nothing and the 11:00 row stays.
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt, keyed_statement(guard,
                                        "DELETE FROM relay_uploads_begun WHERE session = ?1 AND "
                                        "item_id = ?2 AND updated_at = ?3",
                                        session, item_id, updated_at));
  return stmt.run();
}

Status record_relay_upload_begun(Connection& db, std::string_view session, std::string_view item_id,
                                 util::UtcTime updated_at) {
  // Beginning another record of the same item overwrites the time, after which relay_upload_begun
  // answers false for the earlier record.
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt,
             keyed_statement(guard,
                             "INSERT INTO relay_uploads_begun (session, item_id, updated_at) "
                             "VALUES (?1, ?2, ?3) ON CONFLICT(item_id, session) DO UPDATE SET "
                             "updated_at = excluded.updated_at",
                             session, item_id, updated_at));
  return stmt.run();
}

Result<bool> relay_upload_begun(Connection& db, std::string_view session, std::string_view item_id,
                                util::UtcTime updated_at) {
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt, keyed_statement(guard,
                                        "SELECT 1 FROM relay_uploads_begun WHERE session = ?1 "
                                        "AND item_id = ?2 AND updated_at = ?3",
                                        session, item_id, updated_at));
  // A row means yes and no row means no; a failed query comes back as an error, not as false.
  return stmt.step();
}

Result<std::optional<KnownRelayBlob>> relay_blob_known(Connection& db, std::string_view session,
                                                       std::string_view item_id) {
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(guard.get(),
                                                "SELECT verified_at, updated_at FROM relay_blobs "
                                                "WHERE session = ?1 AND item_id = ?2"));
  stmt.bind_text(1, session);
  stmt.bind_text(2, item_id);
  TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<KnownRelayBlob>();
  KnownRelayBlob known;
  // With a NULL time the field keeps its initial value, so the blob still counts as known but
  // looks very old.
  if (stmt.column_type(0) != SQLITE_NULL) {
    TRY_ASSIGN(known.verified_at, sql::datetime_column(stmt, 0));
  }
  TRY_ASSIGN(known.updated_at, sql::datetime_column(stmt, 1));
  return known;
}

Result<std::optional<util::UtcTime>> relay_blob_verified_at(Connection& db,
                                                            std::string_view session,
                                                            std::string_view item_id) {
  TRY_ASSIGN(const auto known, relay_blob_known(db, session, item_id));
  if (!known) return std::optional<util::UtcTime>();
  return std::optional<util::UtcTime>(known->verified_at);
}

Result<std::vector<std::string>> relay_blobs_confirmed_longest_ago(Connection& db,
                                                                   std::string_view session,
                                                                   size_t limit) {
  // The join drops rows whose item is gone before LIMIT counts. With times NULL, 09:00 and 10:00,
  // a limit of 2 gives the NULL row and then 09:00; equal times are ordered by item id.
  auto guard = db.lock();
  // Text order is time order in the one stored form; a blob recorded without a time comes first.
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(
                            guard.get(),
                            "SELECT b.item_id FROM relay_blobs b JOIN items i ON i.id = b.item_id "
                            "WHERE b.session = ?1 ORDER BY b.verified_at, b.item_id LIMIT ?2"));
  stmt.bind_text(1, session);
  // Zero gives an empty list. A size beyond the int64_t range would turn negative, which SQLite
  // reads as no limit.
  stmt.bind_int64(2, static_cast<int64_t>(limit));
  std::vector<std::string> ids;
  for (;;) {
    // An error partway returns the error alone, and the ids gathered so far are dropped.
    TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    ids.emplace_back(stmt.column_text(0));
  }
  return ids;
}

Status confirm_relay_blob(Connection& db, std::string_view session, std::string_view item_id,
                          util::UtcTime verified_at) {
  // A plain UPDATE, so a blob forgotten meanwhile is not brought back. Here ?3 is the confirmation
  // time, and the row's updated_at stays as it was.
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt, keyed_statement(guard,
                                        "UPDATE relay_blobs SET verified_at = ?3 "
                                        "WHERE session = ?1 AND item_id = ?2",
                                        session, item_id, verified_at));
  return stmt.run();
}

Status forget_session_relay_blobs(Connection& db, std::string_view session) {
  // Rows in relay_uploads_begun stay, so an unfinished upload is still known as begun.
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt,
             sql::Statement::prepare(guard.get(), "DELETE FROM relay_blobs WHERE session = ?1"));
  stmt.bind_text(1, session);
  return stmt.run();
}

Status forget_relay_blob(Connection& db, std::string_view session, std::string_view item_id) {
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt,
             sql::Statement::prepare(
                 guard.get(), "DELETE FROM relay_blobs WHERE session = ?1 AND item_id = ?2"));
  stmt.bind_text(1, session);
  stmt.bind_text(2, item_id);
  return stmt.run();
}

Status forget_relay_blobs(Connection::Guard& db, std::string_view item_id) {
  // If the second delete fails, the first has already run, so the caller has to roll back to keep
  // the two tables in step.
  for (const char* sql : {"DELETE FROM relay_blobs WHERE item_id = ?1",
                          "DELETE FROM relay_uploads_begun WHERE item_id = ?1"}) {
    TRY_ASSIGN(auto stmt, sql::Statement::prepare(db.get(), sql));
    stmt.bind_text(1, item_id);
    TRY_STATUS(stmt.run());
  }
  return {};
}

}  // namespace ferrylo::storage
