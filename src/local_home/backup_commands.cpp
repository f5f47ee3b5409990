/*
 * Registers the four backup, restore and diagnostics command bodies, each capturing the services
 * by reference. Backup and restore return BlockingWork to run off the main thread; the others
 * answer at once.
 */
#include "local_home/backup_commands.h"

#include "local_home/diagnostics.h"
#include "local_home/local_backup.h"
#include "local_home/local_restore.h"

namespace local_home {

using commands::BlockingWork;
using commands::CommandBodies;
using commands::CommandInput;

using Json = nlohmann::json;

void add_backup_commands(CommandBodies& bodies, Services& services)
{
    auto& s = services;
    // Archiving takes as long as the home is large, so it runs on the pool; the page waits for
    // its one answer meanwhile.
    bodies.async["local_server_backup"] = [&s](CommandInput const&) -> Result<BlockingWork> {
        // The archive's result becomes the JSON answer; a failure goes back through TRY as the
        // command's error.
        return BlockingWork([&s]() -> Result<Json> { return Json(TRY(back_up_local_home(s))); });
    };
    bodies.sync["local_server_backups_set"] = [&s](CommandInput const& in) -> Result<Json> {
        TRY(set_backup_settings(s, in.args.flag("nightly"), in.args.optional_text("copyTo")));
        return Json(nullptr);
    };
    bodies.sync["local_server_diagnostics"]
        = [&s](CommandInput const&) -> Result<Json> { return Json(TRY(diagnostics_report(s))); };
    bodies.async["local_server_restore"] = [&s](CommandInput const& in) -> Result<BlockingWork> {
        // The file and the window label are copied into the work, which runs after the command's
        // input is gone.
        return BlockingWork([&s, file = in.args.text("file"), window = in.window.label]() -> Result<Json> {
            TRY(restore_from_backup(s, file, window));
            return Json(nullptr);
        });
    };
}

}
