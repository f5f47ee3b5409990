/*
 * Tests the model settings commands: input is checked, saved to a model.env file in a scratch
 * folder, read back, and turned into views for the page. The Commands fixture wires the settings
 * hooks to that folder and records each restart and closed window, so a test can tell whether a
 * save reached the file, the home or the window. The service and input helpers build the page's
 * JSON, and stored_key and load_model_settings read the result from disk. Each case writes its own
 * starting file first, so the cases do not depend on each other.
 */
#include "model_settings/settings_commands.h"

#include "model_settings/local_home_rule.h"
#include "model_settings/model_commands.h"
#include "model_settings/model_env_file.h"
#include "model_settings/service_rules.h"
#include "model_settings/texts.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

using namespace model_settings;
using Json = nlohmann::json;

namespace {

namespace fs = std::filesystem;

// The commands on folders of the test's own, counting restarts and closed windows.
struct Commands {
    Commands()
    {
        // Config and data folders both sit under the scratch folder, so the saved file lands at
        // the path file() returns.
        hooks.app_dirs = [this]() -> Result<support::AppDirs> {
            return support::AppDirs { dir / "config", dir / "data" };
        };
        // Restarts are only counted, so a test can assert how many saves asked for one.
        hooks.restart_local_home = [this] { ++restarts; };
        hooks.close_window = [this](std::string const& label) { closed.push_back(label); };
        // The environment hook answers nothing for every name, so variables of the test process
        // cannot change any outcome.
        hooks.environment = [](std::string const&) -> std::optional<std::string> { return std::nullopt; };
    }

    fs::path file() const { return dir / "data" / "model.env"; }

    // The input check runs before the save, as the application does, so rejected input returns its
    // error without reaching model_settings_save or the file.
    Result<Json> save(Json input)
    {
        if (auto checked = check_model_input(input); checked.is_error())
            return checked.release_error();
        // The label passed here is the one close_window receives, which is why the restart test
        // expects "model-settings" in closed.
        return model_settings_save(hooks, input, "model-settings");
    }

    Json get()
    {
        // A failed read marks the test as failed but still returns an empty Json, so the caller's
        // own checks keep running.
        auto got = model_settings_get(hooks);
        EXPECT_FALSE(got.is_error()) << got.error().detail;
        return got.is_error() ? Json() : got.value();
    }

    ScratchDir dir;
    SettingsHooks hooks;
    // Number of times restart_local_home was called.
    int restarts = 0;
    // Window labels passed to close_window, one per call, in order.
    std::vector<std::string> closed;
};

// Builds one service in the page's shape; each pair is an id and a model name. Without a
// credential the service is tied to no stored profile, and clearKey is false.
Json service(std::string base_url, std::string key, std::vector<std::pair<std::string, std::string>> models,
    Json credential = nullptr, bool clear_key = false)
{
    Json listed = Json::array();
    for (auto const& [id, model] : models)
        listed.push_back({ { "id", id }, { "model", model } });
    return { { "baseUrl", base_url }, { "apiKey", key }, { "clearKey", clear_key },
        { "credentialProfileId", credential }, { "models", listed } };
}

Json input(Json services, std::string default_id)
{
    return { { "services", services }, { "defaultId", default_id } };
}

std::string stored_key(Commands& c, std::string const& id)
{
    auto settings = load_model_settings(c.file());
    EXPECT_FALSE(settings.is_error());
    for (auto const& profile : settings.value().profiles) {
        if (profile.id == id)
            return profile.api_key;
    }
    return "<none>";
}

}

TEST(ModelSettingsCommands, EmptyKeyOnlyForLoopbackAddresses)
{
    struct Case {
        std::string_view url;
        bool accepted;
    };
    Case const cases[] = {
        { "http://127.0.0.1:11434/v1", true },
        { "http://127.0.0.1:1234/v1", true },
        { "http://127.0.0.1:8000/v1", true },
        { "http://LOCALHOST:8080/v1", true },
        { "https://localhost/v1", true },
        { "http://127.0.0.1", true },
        { "http://127.0.0.1:011434/v1", false },
        { "http://[::1]:11434/v1", false },
        { "http://127.0.0.2:11434/v1", false },
        { "https://api.example.com/v1", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh fixture per case, so a file written by an accepted case cannot hide the missing
        // file that a refused case expects.
        Commands commands;
        auto saved
            = commands.save(input(Json::array({ service(std::string(c.url), "", { { "m1", "model" } }) }), "m1"));
        if (c.accepted) {
            ASSERT_FALSE(saved.is_error()) << saved.error().user_text;
            EXPECT_EQ(stored_key(commands, "m1"), "");
        } else {
            ASSERT_TRUE(saved.is_error());
            EXPECT_EQ(saved.error().user_text, texts::key_required);
            // A refused save writes no file when none existed.
            EXPECT_FALSE(fs::exists(commands.file()));
        }
    }
}

TEST(ModelSettingsCommands, SavedKeysAreReusedForTheSameOriginOnly)
{
    Commands c;
    // A stored profile s1 at an https origin, with key sk-saved and the header line "H: 1".
    Profile stored { "s1", "https://api.example.com/v1", "m", "sk-saved", std::string("H: 1") };
    write_file(c.file(), render_model_env(stored, {}, {}));

    struct Case {
        std::string_view name;
        std::string url;
        std::string key;
        bool clear_key;
        std::optional<std::string> expected_key; // none: the key message
        std::optional<std::string> expected_headers;
    };
    // A service that names s1 and leaves its key empty takes the saved key and headers only when
    // the scheme, host and port match; the path may differ. A typed key is kept byte for byte. A
    // cleared key on a remote service leaves none, so the key message is given. A new key on a new
    // origin takes no headers.
    Case const cases[] = {
        { "same origin, other path", "https://api.example.com/v2/", "", false, "sk-saved", "H: 1" },
        { "entered key with blanks is kept as is", "https://api.example.com/v1", "  sk-new ", false, "  sk-new ",
            "H: 1" },
        { "other host", "https://api2.example.com/v1", "", false, std::nullopt, std::nullopt },
        { "other port", "https://api.example.com:8443/v1", "", false, std::nullopt, std::nullopt },
        { "http instead of https", "http://api.example.com/v1", "", false, std::nullopt, std::nullopt },
        { "cleared key on a remote service", "https://api.example.com/v1", "sk-typed", true, std::nullopt,
            std::nullopt },
        { "new origin with a new key takes no headers", "https://api2.example.com/v1", "k2", false, "k2",
            std::nullopt },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        // Rewritten before each case, so an earlier accepted save cannot change what the next case
        // starts from.
        write_file(c.file(), render_model_env(stored, {}, {}));
        auto before = read_file(c.file());
        auto saved = c.save(
            input(Json::array({ service(item.url, item.key, { { "n1", "m" } }, "s1", item.clear_key) }), "n1"));
        if (!item.expected_key) {
            ASSERT_TRUE(saved.is_error());
            EXPECT_EQ(saved.error().user_text, texts::key_required);
            // A refused save leaves the file byte for byte as it was.
            EXPECT_EQ(read_file(c.file()), before);
            continue;
        }
        ASSERT_FALSE(saved.is_error()) << saved.error().user_text;
        auto settings = load_model_settings(c.file()).value();
        EXPECT_EQ(settings.profiles.front().api_key, *item.expected_key);
        EXPECT_EQ(settings.profiles.front().custom_headers, item.expected_headers);
    }

    // A credential id that is no longer stored.
    write_file(c.file(), render_model_env(stored, {}, {}));
    // A credential id that is missing from the file is refused with its own message, not the key
    // message.
    auto gone
        = c.save(input(Json::array({ service("https://api.example.com/v1", "", { { "n1", "m" } }, "gone") }), "n1"));
    ASSERT_TRUE(gone.is_error());
    EXPECT_EQ(gone.error().user_text, texts::saved_service_changed);
}

TEST(ModelSettingsCommands, InvalidInputLeavesTheFileUntouched)
{
    // models(n) gives ids m0 to m(n-1), all with the same model name.
    auto models = [](int count) {
        std::vector<std::pair<std::string, std::string>> list;
        for (int i = 0; i < count; ++i)
            list.emplace_back("m" + std::to_string(i), "model");
        return list;
    };
    std::string const local = "http://127.0.0.1:11434/v1";
    struct Case {
        std::string_view name;
        Json input;
        std::string_view expected;
    };
    Case const cases[] = {
        { "empty services", input(Json::array(), "m1"), texts::choose_default },
        { "services and profiles",
            { { "services", Json::array() }, { "profiles", Json::array() }, { "defaultId", "m1" } },
            texts::model_list_invalid },
        { "neither list", { { "defaultId", "m1" } }, texts::model_list_invalid },
        { "21 models",
            input(Json::array({ service(local, "", models(11)),
                      service("http://localhost:1/v1", "",
                          { { "x1", "a" }, { "x2", "b" }, { "x3", "c" }, { "x4", "d" }, { "x5", "e" }, { "x6", "f" },
                              { "x7", "g" }, { "x8", "h" }, { "x9", "i" }, { "x10", "j" } }) }),
                "m0"),
            texts::model_list_invalid },
        { "65-character id",
            input(Json::array({ service(local, "", { { std::string(65, 'a'), "m" } }) }), std::string(65, 'a')),
            texts::model_list_invalid },
        { "id with a dot", input(Json::array({ service(local, "", { { "a.b", "m" } }) }), "a.b"),
            texts::model_list_invalid },
        { "repeated id", input(Json::array({ service(local, "", { { "a", "m" }, { "a", "n" } }) }), "a"),
            texts::model_list_invalid },
        { "default not among the ids", input(Json::array({ service(local, "", { { "a", "m" } }) }), "b"),
            texts::choose_default },
        { "line feed in the key", input(Json::array({ service(local, "k\nx", { { "a", "m" } }) }), "a"),
            texts::entry_invalid },
        { "2049-byte address",
            input(
                Json::array({ service("http://127.0.0.1/" + std::string(2049 - 17, 'p'), "", { { "a", "m" } }) }), "a"),
            texts::entry_invalid },
        { "service without models",
            input(Json::array({ service(local, "", {}), service(local, "", { { "a", "m" } }) }), "a"),
            texts::service_without_models },
        { "host and path without a colon",
            input(Json::array({ service("example.com/v1", "k", { { "a", "m" } }) }), "a"), texts::address_incomplete },
        { "host and port without a scheme",
            input(Json::array({ service("example.com:8080", "k", { { "a", "m" } }) }), "a"),
            texts::address_not_plain_http },
        { "empty query", input(Json::array({ service("https://example.com/v1?", "k", { { "a", "m" } }) }), "a"),
            texts::address_not_plain_http },
        { "user name", input(Json::array({ service("https://user@example.com/v1", "k", { { "a", "m" } }) }), "a"),
            texts::address_not_plain_http },
        { "ftp", input(Json::array({ service("ftp://example.com/v1", "k", { { "a", "m" } }) }), "a"),
            texts::address_not_plain_http },
        { "blank model name", input(Json::array({ service(local, "", { { "a", "  " } }) }), "a"),
            texts::entry_invalid },
        { "257-byte model name", input(Json::array({ service(local, "", { { "a", std::string(257, 'n') } }) }), "a"),
            texts::entry_invalid },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Commands commands;
        // Each case starts from a stored file, so an unchanged text, no restart and no closed
        // window together show that nothing was applied.
        Profile stored { "old", "http://127.0.0.1:1/v1", "m", "", std::nullopt };
        write_file(commands.file(), render_model_env(stored, {}, {}));
        auto const before = read_file(commands.file());
        auto saved = commands.save(c.input);
        ASSERT_TRUE(saved.is_error());
        EXPECT_EQ(saved.error().user_text, c.expected);
        EXPECT_EQ(read_file(commands.file()), before);
        EXPECT_EQ(commands.restarts, 0);
        EXPECT_TRUE(commands.closed.empty());
    }

    // 20 models are accepted.
    Commands commands;
    // Each model becomes its own profile, so 20 models read back as 20 profiles.
    auto twenty = commands.save(input(Json::array({ service(local, "", models(20)) }), "m19"));
    ASSERT_FALSE(twenty.is_error()) << twenty.error().user_text;
    EXPECT_EQ(load_model_settings(commands.file()).value().profiles.size(), 20u);
}

TEST(ModelSettingsCommands, OnlyChangedSettingsRestartTheHome)
{
    Commands c;
    auto services = Json::array(
        { service("http://127.0.0.1:11434/v1", "", { { "a", "llama" }, { "b", "qwen" }, { "c", "phi" } }) });

    // The first save after a development env_file writes model.env and restarts.
    auto development = c.dir / "dev.env";
    // A development env file named in backend.json holds the same three models. The first save
    // still writes model.env and restarts, because model.env did not exist yet.
    write_file(development,
        render_model_env({ "a", "http://127.0.0.1:11434/v1", "llama", "", std::nullopt },
            std::vector<Profile> { { "b", "http://127.0.0.1:11434/v1", "qwen", "", std::nullopt },
                { "c", "http://127.0.0.1:11434/v1", "phi", "", std::nullopt } },
            {}));
    write_file(c.dir / "config" / "backend.json", R"({"env_file": ")" + development.string() + R"("})");
    ASSERT_FALSE(c.save(input(services, "a")).is_error());
    EXPECT_EQ(c.restarts, 1);
    EXPECT_TRUE(fs::exists(c.file()));

    auto const saved_text = read_file(c.file());
    // Saving identical settings again leaves the text unchanged and asks for no restart.
    ASSERT_FALSE(c.save(input(services, "a")).is_error());
    EXPECT_EQ(c.restarts, 1) << "identical settings";
    EXPECT_EQ(read_file(c.file()), saved_text);

    auto reordered = Json::array(
        { service("http://127.0.0.1:11434/v1", "", { { "c", "phi" }, { "a", "llama" }, { "b", "qwen" } }) });
    // The additional models in another order still ask for no restart.
    ASSERT_FALSE(c.save(input(reordered, "a")).is_error());
    EXPECT_EQ(c.restarts, 1) << "reordered additional models";

    ASSERT_FALSE(c.save(input(services, "b")).is_error());
    EXPECT_EQ(c.restarts, 2) << "a new default";
    // Four saves succeeded and each one closed the window, including the two that did not restart.
    EXPECT_EQ(c.closed, std::vector<std::string>(4, "model-settings"));

    // The older form saves one service per profile.
    Json profiles = { { "profiles",
                          Json::array({ { { "id", "b" }, { "baseUrl", "http://127.0.0.1:11434/v1" },
                              { "model", "qwen" }, { "apiKey", "" }, { "clearKey", false } } }) },
        { "defaultId", "b" } };
    // The older input form lists profiles instead of services; here one profile gives one stored
    // profile.
    ASSERT_FALSE(c.save(profiles).is_error());
    EXPECT_EQ(load_model_settings(c.file()).value().profiles.size(), 1u);
}

TEST(ModelSettingsCommands, RestartOnlyForAHomeInUse)
{
    struct Case {
        std::string_view name;
        bool running;
        backend::LocalState state;
        bool expected;
    };
    auto state = [](bool installed, bool run) {
        backend::LocalState made;
        made.installed = installed;
        made.run = run;
        return made;
    };
    auto const to_run = state(true, true);
    backend::LocalState held = to_run;
    held.held = true;
    backend::LocalState hold_over = held;
    hold_over.held_until = 1000;
    // The third argument, 2000, is the time now. A running home of its own restarts whatever the
    // stored state says. A hold blocks a restart, but a hold that ended at 1000 no longer does. A
    // home that is not installed or not meant to run is left alone.
    Case const cases[] = {
        { "own home running", true, {}, true },
        { "installed and meant to run", false, to_run, true },
        { "held", false, held, false },
        { "hold over", false, hold_over, true },
        { "not installed", false, state(false, true), false },
        { "not meant to run", false, state(true, false), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(local_home_wants_restart(c.running, c.state, 2000), c.expected);
    }
}

TEST(ModelSettingsCommands, ViewsHideKeysAndGroupServices)
{
    Commands c;
    // With no file there are no profiles and the default is null, not an empty string.
    EXPECT_EQ(c.get(), (Json { { "profiles", Json::array() }, { "defaultId", nullptr } }));

    // A file with only the plain variables reads as one profile with the id "existing", and the
    // key text does not appear in the view.
    write_file(c.file(), "OPENAI_API_KEY=sk\nOPENAI_MODEL=gpt\n");
    auto legacy = c.get();
    EXPECT_EQ(legacy["defaultId"], "existing");
    EXPECT_EQ(legacy["profiles"][0]["serviceId"], "existing");
    EXPECT_EQ(legacy.dump().find("sk"), std::string::npos);

    // z, b and bb share an address, a key and no headers, so they share the service id b. Profile
    // a has headers and blank has another address, so each stands alone.
    std::vector<Profile> profiles {
        { "z", "http://h/v1", "m1", "k", std::nullopt },
        { "b", "http://h/v1", "m2", "k", std::nullopt },
        { "a", "http://h/v1", "m3", "k", std::string("H: 1") },
        { "bb", "http://h/v1", "m4", "k", std::nullopt },
        { "blank", "http://other/v1", "m5", "  ", std::nullopt },
    };
    auto views = build_profile_views(profiles);
    std::vector<std::string> service_ids;
    for (auto const& view : views)
        service_ids.push_back(view["serviceId"]);
    EXPECT_EQ(service_ids, (std::vector<std::string> { "b", "b", "a", "b", "blank" }));
    // A key of blanks counts as no key.
    EXPECT_EQ(views[4]["hasKey"], false);
    EXPECT_EQ(views[0]["hasKey"], true);
    EXPECT_FALSE(views[0].contains("apiKey"));

    // A broken file answers its message.
    write_file(c.file(), std::string(stored_profiles_prefix) + "{\"version\":2}\n");
    auto broken = model_settings_get(c.hooks);
    ASSERT_TRUE(broken.is_error());
    EXPECT_EQ(broken.error().user_text, texts::stored_list_broken);
}

// Every hook is part of the application's wiring: building the commands without one stops the
// program at start-up, naming it.
TEST(ModelSettingsCommandsDeathTest, StartUpStopsNamingTheHookThatIsNotSet)
{
    // The threadsafe style runs the death check in a freshly started copy of the test binary, so
    // other threads of this process do not carry into the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Commands c;
    commands::CommandBodies all_set;
    // With every hook set, registration succeeds and adds model_settings_save as a sync command.
    add_model_settings_commands(all_set, c.hooks);
    EXPECT_TRUE(all_set.sync.contains("model_settings_save"));
    struct Case {
        char const* name;
        void (*unset)(SettingsHooks&);
    };
    Case const cases[] = {
        { "app_dirs", [](SettingsHooks& h) { h.app_dirs = nullptr; } },
        { "restart_local_home", [](SettingsHooks& h) { h.restart_local_home = nullptr; } },
        { "close_window", [](SettingsHooks& h) { h.close_window = nullptr; } },
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.name);
        // Each case clears one hook on a copy, so c.hooks stays complete for the next case.
        auto hooks = c.hooks;
        one.unset(hooks);
        commands::CommandBodies bodies;
        EXPECT_DEATH(add_model_settings_commands(bodies, hooks),
            std::string("the model settings hook ") + one.name + " is not set");
    }
}
