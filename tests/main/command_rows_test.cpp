#include "backend/local_state.h"
#include "commands/command_table.h"
#include "main/live_fixture.h"
#include "main/local_home_wiring.h"
#include "main/startup.h"
#include "platform/app_url.h"

#include <filesystem>
#include <map>
#include <string>

namespace {

using Json = nlohmann::json;

// A record each record-taking row accepts, by command.
std::map<std::string, Json, std::less<>> const sample_records = {
    { "local_server_install", Json::object() },
    { "model_settings_save", { { "defaultId", "" }, { "services", Json::array() } } },
    { "model_settings_list_models",
        { { "id", "" }, { "baseUrl", "http://127.0.0.1:1/v1" }, { "apiKey", "" }, { "clearKey", false } } },
    { "gray_update_enroll", { { "code", "ABCDEFGHJKMNPQRSTVWX" }, { "name", "书房的电脑" } } },
};

commands::Arguments declared_arguments(commands::CommandDefinition const& row, bool with_optionals)
{
    using commands::ArgKind;
    commands::Arguments args(row.name);
    for (auto const& spec : row.args) {
        switch (spec.kind) {
        case ArgKind::Text:
            args.add(spec.key, std::string("x"));
            break;
        case ArgKind::Flag:
            args.add(spec.key, false);
            break;
        case ArgKind::OptionalText:
            args.add(spec.key, with_optionals ? commands::Arguments::Value(std::string("x")) : std::monostate {});
            break;
        case ArgKind::OptionalFlag:
            args.add(spec.key, with_optionals ? commands::Arguments::Value(true) : std::monostate {});
            break;
        case ArgKind::OptionalCount:
            args.add(spec.key, with_optionals ? commands::Arguments::Value(std::uint64_t { 1 }) : std::monostate {});
            break;
        case ArgKind::Record: {
            auto const sample = sample_records.find(row.name);
            EXPECT_NE(sample, sample_records.end()) << "no sample record for " << row.name;
            Json record = sample == sample_records.end() ? Json::object() : sample->second;
            if (spec.record_reader) {
                auto checked = spec.record_reader(record);
                EXPECT_FALSE(checked.is_error()) << row.name << ": " << checked.error().detail;
            }
            args.add(spec.key, std::move(record));
            break;
        }
        }
    }
    return args;
}

}

// Every row's real body, handed exactly the arguments its row declares (optional ones given and
// left out), reads no other key and none as another kind: such a read stops the program, naming
// the key, which fails this test. The blocking parts are not run; they take their values from
// the arguments before they are handed over.
TEST(CommandRows, EveryBodyReadsOnlyTheArgumentsItsRowDeclares)
{
    LiveApp live;
    // Nothing is set up, so no row starts or restarts the local home; a timed hold never ends.
    std::filesystem::remove(live.home.config_dir() / backend::local_state_file_name);
    app::local_home_services(live.app).clock.after = [](std::chrono::milliseconds, std::function<void()>) {};
    auto const table = commands::build_command_table(app::make_command_bodies(live.app), platform::is_app_local_url);
    ASSERT_FALSE(table.empty());
    commands::CallingWindow const window { "prefs", platform::app_page_url("shell/index.html") };
    for (auto const& row : table) {
        for (bool with_optionals : { false, true }) {
            SCOPED_TRACE(row.name + (with_optionals ? ", optional arguments given" : ""));
            auto const args = declared_arguments(row, with_optionals);
            commands::CommandInput const input { window, args };
            if (row.is_async())
                (void)row.async_prepare(input);
            else
                (void)row.sync_body(input);
            live.platform.pump();
        }
    }
}
