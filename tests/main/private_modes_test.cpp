// What the application makes in its folders is the owner's alone, whatever the umask: the
// folders hold the owner key, the model keys, the home and its backups.
#include "connector/registration_store.h"
#include "connector/task_browser.h"
#include "local_home/lifecycle_app_fixture.h"
#include "main/model_settings_window.h"
#include "model_settings/settings_commands.h"
#include "reach/reach_change.h"
#include "support/app_dirs.h"

#include <sys/stat.h>

#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

class Umask {
public:
    explicit Umask(mode_t mask)
        : m_previous(::umask(mask))
    {
    }
    ~Umask() { ::umask(m_previous); }
    Umask(Umask const&) = delete;
    Umask& operator=(Umask const&) = delete;

private:
    mode_t m_previous;
};

// Whether `relative` (to the data folder) lies inside a home folder but is not one of the few
// entries the application itself makes there: what the home's own runtime writes is its own.
bool is_the_homes_own(fs::path const& relative)
{
    std::vector<std::string> parts;
    for (auto const& part : relative)
        parts.push_back(part.string());
    auto home = std::find(parts.begin(), parts.end(), "home");
    if (home == parts.end() || home - parts.begin() > 1)
        return false;
    std::vector<std::string> inside(home + 1, parts.end());
    return !(inside.empty() || inside == std::vector<std::string> { ".parvel" }
        || inside == std::vector<std::string> { ".parvel", "desktop-setup.json" });
}

// Every folder and file under `root` with its permission bits, links not followed.
std::vector<std::pair<fs::path, unsigned>> modes_under(fs::path const& root)
{
    std::vector<std::pair<fs::path, unsigned>> found;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        struct stat info { };
        EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
        found.emplace_back(fs::relative(entry.path(), root), info.st_mode);
    }
    return found;
}

}

TEST(PrivateModes, EverythingTheApplicationMakesInAFreshProfileIsPrivate)
{
    LifecycleApp live;
    auto const config = live.home.config_dir();
    auto const data = live.home.data_dir();
    fs::remove_all(config);
    fs::remove_all(data);
    Umask usual(022);
    ASSERT_FALSE(support::make_app_dirs_private({ config, data }).is_error());

    // Running again, with no start under way or still to come.
    auto settled = [&] {
        return live.pump_until([&] { return live.platform.workers().running(local_home::connect_worker_name) == 0; },
                   std::chrono::seconds(60))
            && live.wait_for_phase("running");
    };

    // The local home installed, which also pairs this computer with it.
    EXPECT_TRUE(live.ok("welcome", "local_server_install",
                        { { "choice", { { "name", "测试者" }, { "email", nullptr }, { "reach", false } } } })
                    .is_null());
    ASSERT_TRUE(settled());
    auto const connections = connector::connections_dir("com.lumaq.parvel.dev", config).value();
    EXPECT_TRUE(live.pump_until([&] { return fs::exists(connections / "registrations.json"); }));

    EXPECT_TRUE(live.ok("prefs", "local_server_backup").is_string());
    ASSERT_TRUE(settled());

    Json const models = { { "services",
                              Json::array({ { { "baseUrl", "http://127.0.0.1:9/v1" }, { "apiKey", "" },
                                  { "clearKey", false }, { "credentialProfileId", nullptr },
                                  { "models", Json::array({ { { "id", "m1" }, { "model", "model-1" } } }) } } }) },
        { "defaultId", "m1" } };
    ASSERT_FALSE(model_settings::check_model_input(models).is_error());
    auto saved = live.off_main([&] {
        return model_settings::model_settings_save(app::model_settings_hooks(live.app), models, "model-settings");
    });
    EXPECT_FALSE(saved.is_error()) << saved.error().detail;
    ASSERT_TRUE(settled());

    EXPECT_FALSE(reach::save_public_url(data, "https://parvel.tail0000.ts.net").is_error());
    EXPECT_FALSE(
        connector::write_task_browser_marker(connector::task_browser_marker_path(connections), true).is_error());

    auto erased = live.ok("prefs", "local_server_erase");
    ASSERT_TRUE(erased.is_string());

    std::vector<std::string> seen;
    for (auto const& root : { config, data }) {
        for (auto const& [relative, mode] : modes_under(root)) {
            if (root == data && is_the_homes_own(relative))
                continue;
            seen.push_back((root == config ? "config/" : "data/") + relative.string());
            SCOPED_TRACE(seen.back());
            if (S_ISDIR(mode))
                EXPECT_EQ(mode & 07777, 0700u);
            else if (S_ISREG(mode))
                EXPECT_EQ(mode & 07777, 0600u);
            else
                ADD_FAILURE() << "neither a folder nor a file";
        }
    }
    // The walk saw what the steps above made.
    for (auto const* made : { "config/local-server.json", "config/servers.json", "config/computer-connections",
             "config/computer-connections/registrations.json", "data/backend.log", "data/model.env", "data/public-url",
             "data/backups" }) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), made), seen.end()) << made;
    }
    auto const erased_folder = "data/" + fs::path(erased.get<std::string>()).filename().string();
    for (auto const& made : { erased_folder, erased_folder + "/home", erased_folder + "/home/.parvel",
             erased_folder + "/home/.parvel/desktop-setup.json", erased_folder + "/owner-key",
             erased_folder + "/backend.port" }) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), made), seen.end()) << made;
    }
}
