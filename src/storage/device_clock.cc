#include "storage/device_clock.h"

#include <fmt/format.h>

#include <cstdlib>

#include "storage/sqlite.h"

namespace ferrylo::storage {
namespace {

constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr int64_t NANOS_PER_MILLI = 1'000'000;

struct ClockRow {
  std::optional<util::UtcTime> high_water;  // the latest time seen from the relay or a peer
  // The latest stamp of this device's own, by its local clock: moved by the relay's offset as
  // it is now, so that a stamp made before the device learned its clock was off (a send before
  // pairing) does not carry every later stamp that far off.
  std::optional<util::UtcTime> own_local;
  int64_t relay_offset_ms = 0;
};

Result<ClockRow> read_clock(Connection::Guard& db) {
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(db.get(),
                                                "SELECT high_water, own_local, relay_offset_ms "
                                                "FROM device_clock WHERE id = 1"));
  ClockRow row;
  TRY_ASSIGN(const bool found, stmt.step());
  if (!found) return row;
  if (stmt.column_type(0) != SQLITE_NULL) {
    TRY_ASSIGN(row.high_water, sql::datetime_column(stmt, 0));
  }
  if (stmt.column_type(1) != SQLITE_NULL) {
    TRY_ASSIGN(row.own_local, sql::datetime_column(stmt, 1));
  }
  row.relay_offset_ms = stmt.column_int64(2);
  return row;
}

util::UtcTime now_by(const ClockRow& row) {
  return add_nanos(util::utc_now(), row.relay_offset_ms * NANOS_PER_MILLI);
}

// What the next stamp must come after: the latest time seen and this device's latest stamp.
std::optional<util::UtcTime> mark(const ClockRow& row) {
  std::optional<util::UtcTime> m = row.high_water;
  if (row.own_local) {
    const util::UtcTime own = add_nanos(*row.own_local, row.relay_offset_ms * NANOS_PER_MILLI);
    if (!m || *m < own) m = own;
  }
  return m;
}

// The device's now, raised to after the mark.
util::UtcTime after_mark(const ClockRow& row) {
  util::UtcTime t = now_by(row);
  if (const auto m = mark(row); m && !(t > *m)) {
    t = add_nanos(*m, std::chrono::nanoseconds(STAMP_STEP).count());
  }
  return t;
}

// Raises a mark to `t`; a later one stays. Text order is time order in the one stored form.
Status raise(Connection::Guard& db, std::string_view column, util::UtcTime t) {
  TRY_ASSIGN(auto stmt,
             sql::Statement::prepare(
                 db.get(), fmt::format("INSERT INTO device_clock (id, {0}) VALUES (1, ?1) "
                                       "ON CONFLICT(id) DO UPDATE SET {0} = excluded.{0} "
                                       "WHERE {0} IS NULL OR {0} < excluded.{0}",
                                       column)));
  stmt.bind_text(1, util::format_rfc3339_offset(t));
  return stmt.run();
}

}  // namespace

util::UtcTime add_nanos(util::UtcTime t, int64_t delta) {
  int64_t nanos = static_cast<int64_t>(t.nanos) + delta % NANOS_PER_SECOND;
  int64_t seconds = t.seconds + delta / NANOS_PER_SECOND;
  if (nanos < 0) {
    nanos += NANOS_PER_SECOND;
    seconds -= 1;
  } else if (nanos >= NANOS_PER_SECOND) {
    nanos -= NANOS_PER_SECOND;
    seconds += 1;
  }
  return {seconds, static_cast<uint32_t>(nanos)};
}

Result<util::UtcTime> device_now(Connection& db) {
  auto guard = db.lock();
  TRY_ASSIGN(const ClockRow row, read_clock(guard));
  return now_by(row);
}

Result<util::UtcTime> stamp_change(Connection::Guard& db, std::optional<util::UtcTime> at_least,
                                   std::optional<util::UtcTime> planned) {
  TRY_ASSIGN(const ClockRow row, read_clock(db));
  // A planned time equal to the mark is one that other changes of the same plan (the files of
  // one send) took before.
  util::UtcTime t;
  const auto m = mark(row);
  if (planned && (!m || *planned >= *m) && (!at_least || *planned >= *at_least)) {
    t = *planned;
  } else {
    t = after_mark(row);
    if (at_least && t < *at_least) t = *at_least;
  }
  TRY_STATUS(raise(db, "own_local", add_nanos(t, -row.relay_offset_ms * NANOS_PER_MILLI)));
  return t;
}

Result<util::UtcTime> stamp_change(Connection& db, std::optional<util::UtcTime> at_least,
                                   std::optional<util::UtcTime> planned) {
  auto guard = db.lock();
  return stamp_change(guard, at_least, planned);
}

Result<util::UtcTime> next_stamp(Connection& db) {
  auto guard = db.lock();
  TRY_ASSIGN(const ClockRow row, read_clock(guard));
  return after_mark(row);
}

Status observe_time(Connection& db, util::UtcTime seen) {
  auto guard = db.lock();
  TRY_ASSIGN(const ClockRow row, read_clock(guard));
  const util::UtcTime limit =
      add_nanos(now_by(row), std::chrono::nanoseconds(MOST_AHEAD_SEEN).count());
  if (seen > limit || (row.high_water && !(seen > *row.high_water))) return {};
  return raise(guard, "high_water", seen);
}

Result<bool> is_own_version(Connection& db, std::string_view own_device,
                            std::string_view record_device, std::string_view item_id,
                            util::UtcTime updated_at, bool deleted) {
  if (record_device != own_device) return false;
  auto guard = db.lock();
  TRY_ASSIGN(
      auto stmt,
      sql::Statement::prepare(
          guard.get(), deleted ? "SELECT 1 FROM sync_log WHERE item_id = ?1 AND op = 'delete' AND "
                                 "updated_at >= ?2 LIMIT 1"
                               : "SELECT 1 FROM items WHERE id = ?1 AND updated_at >= ?2"));
  stmt.bind_text(1, item_id);
  stmt.bind_text(2, util::format_rfc3339_offset(updated_at));
  return stmt.step();
}

Status LatestSeen::offer(std::string_view record_device, std::string_view item_id,
                         util::UtcTime updated_at, bool deleted) {
  if (latest_ && !(updated_at > *latest_)) return {};
  TRY_ASSIGN(const bool own,
             is_own_version(db_, own_device_, record_device, item_id, updated_at, deleted));
  if (!own) latest_ = updated_at;
  return {};
}

Status LatestSeen::observe() const {
  return latest_ ? observe_time(db_, *latest_) : Status{};
}

Status observe_relay_clock(Connection& db, util::UtcTime relay_date, util::UtcTime received) {
  // The Date has whole seconds: taken as the start of the second it names, a stamp by it is
  // never ahead of the relay's clock (it lags by up to a second), so a change a peer makes just
  // after one of this device's by the relay's time still outranks it.
  const int64_t measured = relay_date.unix_millis() - received.unix_millis();
  const int64_t offset = std::llabs(measured) < RELAY_CLOCK_TOLERANCE.count() ? 0 : measured;
  auto guard = db.lock();
  TRY_ASSIGN(const ClockRow row, read_clock(guard));
  // The Date's whole seconds make each answer's offset differ a little; only a real change of
  // either clock is written.
  if (std::llabs(offset - row.relay_offset_ms) < 1000 &&
      (offset == 0) == (row.relay_offset_ms == 0)) {
    return {};
  }
  TRY_ASSIGN(auto stmt,
             sql::Statement::prepare(
                 guard.get(),
                 "INSERT INTO device_clock (id, relay_offset_ms) VALUES (1, ?1) "
                 "ON CONFLICT(id) DO UPDATE SET relay_offset_ms = excluded.relay_offset_ms"));
  stmt.bind_int64(1, offset);
  return stmt.run();
}

}  // namespace ferrylo::storage
