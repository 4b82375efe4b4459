#include "tui/refresh.h"

#include "cli/status.h"
#include "storage/storage.h"
#include "storage/sync_log.h"
#include "tui/bundle_preview.h"

namespace ferrylo::tui {

Status refresh(TuiApp& app, const relay::CliContext& ctx) {
  TRY_ASSIGN(cli::StatusSnapshot status, cli::load_status_snapshot(ctx));
  TRY_ASSIGN(auto activity, storage::list_recent_sync_log(*ctx.storage->db, RECENT_ACTIVITY_LIMIT));

  app.snapshot = TuiSnapshot{.status = std::move(status), .recent_activity = std::move(activity)};
  app.last_refresh = local_now();
  clamp_selections(app);
  load_bundle_preview(app, ctx);
  set_status(app, "Live session refreshed.", StatusTone::Success);
  return {};
}

}  // namespace ferrylo::tui
