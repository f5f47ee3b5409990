/*
 * Registers the bodies of the computer commands. Sync bodies answer at once. Each async body reads
 * its arguments from the command input straight away and returns BlockingWork that captures copies
 * of them along with the shared ComputerCommands. That work therefore never refers back to the
 * input. The dialogs and the window opener are verified before any body is registered.
 */
#include "connector/computer_commands.h"

#include "connector/computers_list.h"
#include "connector/folder_settings.h"
#include "connector/pairing.h"
#include "connector/removal.h"
#include "connector/sharing.h"
#include "connector/task_browser.h"
#include "support/required_hooks.h"

namespace connector {

namespace {

using Json = nlohmann::json;
using commands::BlockingWork;
using commands::CommandInput;

// Commands that return no value answer JSON null on success and pass the error through otherwise.
Result<Json> null_or_error(Result<void> const& outcome)
{
    if (outcome.is_error())
        return outcome.error();
    return Json(nullptr);
}

}

void verify_computer_commands(ComputerCommands const& commands)
{
    // A std::function counts as set when it holds a target.
    auto set = [](auto const& hook) { return static_cast<bool>(hook); };
    // A hook left out of this list is not checked at start-up.
    support::verify_required_hooks("computers",
        {
            { "ui.ask_confirmation", set(commands.ui.ask_confirmation) },
            { "ui.choose_folder", set(commands.ui.choose_folder) },
            { "ui.current_window", set(commands.ui.current_window) },
            { "ui.is_app_local_url", set(commands.ui.is_app_local_url) },
            { "open_computers_window", set(commands.open_computers_window) },
        });
}

void add_computer_commands(commands::CommandBodies& bodies, std::shared_ptr<ComputerCommands const> commands)
{
    // A null pointer stops the program before any hook is read.
    VERIFY(commands != nullptr);
    verify_computer_commands(*commands);
    // Each body captures its own copy of the shared pointer, which keeps the commands alive as
    // long as the table holds the body.
    auto const c = std::move(commands);
    bodies.sync["computers_open"] = [c](CommandInput const&) { return null_or_error(c->open_computers_window()); };
    // TRY makes an error the command's answer; a successful value is wrapped as a JSON boolean
    // value.
    bodies.sync["task_browser_enabled"]
        = [c](CommandInput const&) -> Result<Json> { return Json(TRY(task_browser_enabled(c->app))); };

    bodies.async["computers_get"] = [c](CommandInput const&) -> Result<BlockingWork> {
        return BlockingWork([c] { return list_computers(c->app); });
    };
    bodies.async["computer_remove"] = [c](CommandInput const& in) -> Result<BlockingWork> {
        // The identifier is read from args on the calling thread and captured by value into the
        // work.
        return BlockingWork(
            [c, id = in.args.text("registrationId")] { return null_or_error(remove_computer(c->app, c->ui, id)); });
    };
    bodies.async["computer_pair_preview"] = [c](CommandInput const& in) -> Result<BlockingWork> {
        return BlockingWork([c, origin = in.args.text("origin")]() -> Result<Json> {
            // A failed preview passes through TRY; a successful one is serialized for the page.
            return serialize_pair_preview(TRY(preview_pairing(c->app, origin)));
        });
    };
    bodies.async["computer_pair_confirm"] = [c](CommandInput const& in) -> Result<BlockingWork> {
        return BlockingWork(
            [c, preview = in.args.text("previewId"), code = in.args.text("code"), name = in.args.text("name")] {
                return null_or_error(confirm_pairing(c->app, c->ui, preview, code, name));
            });
    };
    bodies.async["computer_folder_settings"] = [c](CommandInput const& in) -> Result<BlockingWork> {
        // Only registrationId and operation are read as required. folderId, read and write stay
        // unset when the page leaves them out.
        FolderRequest request {
            .registration_id = in.args.text("registrationId"),
            .operation = in.args.text("operation"),
            .folder_id = in.args.optional_text("folderId"),
            .read = in.args.optional_flag("read"),
            .write = in.args.optional_flag("write"),
        };
        return BlockingWork([c, request] { return change_folder_settings(c->app, c->ui, request); });
    };
    bodies.async["task_browser_set"] = [c](CommandInput const& in) -> Result<BlockingWork> {
        // The calling window's label travels with the flag into the work.
        return BlockingWork([c, enabled = in.args.flag("enabled"), label = in.window.label] {
            return null_or_error(set_task_browser(c->app, c->ui, enabled, label));
        });
    };
    bodies.async["computer_desktop_share"] = [c](CommandInput const& in) -> Result<BlockingWork> {
        // allowControl is false when absent.
        auto request = desktop_share_request(in.args.text("registrationId"), in.args.flag("share"),
            in.args.optional_flag("allowControl").value_or(false));
        return BlockingWork([c, request, label = in.window.label] {
            return null_or_error(change_share(c->app, c->ui, request, label));
        });
    };
    bodies.async["computer_browser_share"] = [c](CommandInput const& in) -> Result<BlockingWork> {
        // browser_share_request runs before any work is queued, so its error becomes the command's
        // answer at once. allowControl and allowLogin are false when absent.
        auto request = TRY(browser_share_request(in.args.text("registrationId"), in.args.flag("share"),
            in.args.optional_text("taskCode"), in.args.optional_flag("allowControl").value_or(false),
            in.args.optional_flag("allowLogin").value_or(false)));
        return BlockingWork([c, request, label = in.window.label] {
            return null_or_error(change_share(c->app, c->ui, request, label));
        });
    };
}

}
