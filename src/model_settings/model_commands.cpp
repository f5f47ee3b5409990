/*
 * Puts the model settings commands into the command table. The hooks are verified once, then each
 * body keeps a pointer to them; list-models reads its input when the command arrives and hands
 * reading the settings and fetching to blocking work.
 */
#include "model_settings/model_commands.h"

#include "model_settings/model_env_file.h"
#include "model_settings/texts.h"
#include "support/required_hooks.h"

namespace model_settings {

using Json = nlohmann::json;

Result<Json> list_models(SettingsHooks const& hooks, ListModelsInput const& input)
{
    auto dirs = hooks.app_dirs();
    // A failing app_dirs hook becomes a Failed error with the settings-unreachable text and the
    // hook's detail; later failures pass through TRY unchanged.
    if (dirs.is_error())
        return Error::make(ErrorCode::Failed, std::string(texts::settings_unreachable), dirs.error().detail);
    // When model_env_path finds no file, loading parses empty text instead of failing.
    auto settings
        = TRY(load_model_settings(model_env_path(dirs.value().config_dir, dirs.value().data_dir), hooks.environment));
    auto request = TRY(validate_model_base_url(input, settings.profiles));
    auto ids = TRY(fetch_model_list(request, hooks.fetch_limits));
    return Json { { "models", ids } };
}

void verify_settings_hooks(SettingsHooks const& hooks)
{
    // A hook counts as set when it converts to true.
    auto set = [](auto const& hook) { return static_cast<bool>(hook); };
    support::verify_required_hooks("model settings",
        {
            { "app_dirs", set(hooks.app_dirs) },
            { "restart_local_home", set(hooks.restart_local_home) },
            { "close_window", set(hooks.close_window) },
            { "environment", set(hooks.environment) },
        });
}

void add_model_settings_commands(commands::CommandBodies& bodies, SettingsHooks const& hooks)
{
    verify_settings_hooks(hooks);
    // Bodies hold a raw pointer, not a copy, which is why the hooks must outlive the table.
    auto const* h = &hooks;
    bodies.sync["model_settings_get"] = [h](commands::CommandInput const&) { return model_settings_get(*h); };
    bodies.sync["model_settings_save"] = [h](commands::CommandInput const& in) {
        return model_settings_save(*h, in.args.record("input"), in.window.label);
    };
    // Registers the input check under the same command name as the body.
    bodies.record_readers["model_settings_save"] = check_model_input;
    bodies.async["model_settings_list_models"]
        = [h](commands::CommandInput const& in) -> Result<commands::BlockingWork> {
        auto input = read_list_models_input(in.args.record("input"));
        // The parsed input and the pointer are copied into the work, so it owns nothing shared
        // with the command call.
        return commands::BlockingWork([h, input] { return list_models(*h, input); });
    };
    bodies.record_readers["model_settings_list_models"] = check_list_models_input;
}

}
