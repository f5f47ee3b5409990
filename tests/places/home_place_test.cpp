/*
 * Exercises create_home_place and setup_resumable on a data folder that support::app_dirs resolves
 * below a scratch HOME. create_home_place makes the data folder, then the home folder inside it,
 * and for a fresh place writes a setup marker. An existing home is left alone, each failing step
 * reports its own user text, and a failed marker removes the home just made. setup_resumable reads
 * the marker as JSON. From the mode, name and step fields, and from where the file lies, its size
 * and whether it is a link, it decides if setup can continue.
 */
#include "places/home_place.h"

#include "places/texts.h"
#include "support/app_dirs.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace places;
namespace fs = std::filesystem;

namespace {

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(fs::path const& path, std::string_view bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A data folder resolved the way the application does, below a scratch HOME.
struct PlaceFixture : ::testing::Test {
    ScratchDir scratch;
    // value() expects app_dirs to succeed for the scratch home. home_folder derives the home from
    // that data folder, so both paths live inside the scratch directory.
    fs::path data_dir = support::app_dirs("com.lumaq.parvel.dev", { .home = scratch.path().string() }).value().data_dir;
    fs::path home = home_folder(data_dir);
};

}

using CreateHomePlace = PlaceFixture;

TEST_F(CreateHomePlace, FreshPlaceGetsCompactSortedMarker)
{
    struct Case {
        std::string_view name;
        std::optional<std::string> owner;
        std::string_view expected;
    };
    // The marker is compact JSON with its keys sorted, so ownerDisplayName precedes step. A
    // missing owner drops the key rather than writing null.
    Case const cases[] = {
        { "with a display name", "张三", R"({"ownerDisplayName":"张三","step":"purpose"})" },
        { "without a display name", std::nullopt, R"({"step":"purpose"})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no data folder; otherwise the second case would meet the
        // existing-home rule and get no marker.
        fs::remove_all(data_dir);
        ASSERT_FALSE(create_home_place(data_dir, FreshPlace::Yes, c.owner).is_error());
        auto marker = home / setup_marker_path;
        EXPECT_EQ(read_file(marker), c.expected);
        struct stat info { };
        ASSERT_EQ(::stat(marker.c_str(), &info), 0);
        // The marker must be readable and writable by its owner only.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // A fresh marker stands at the purpose step, which setup_resumable does not count as
        // resumable.
        EXPECT_FALSE(setup_resumable(home));
    }
}

TEST_F(CreateHomePlace, NewPlaceWithoutFreshFlagHasNoMarker)
{
    ASSERT_FALSE(create_home_place(data_dir, FreshPlace::No).is_error());
    EXPECT_TRUE(fs::is_directory(home));
    // Without the fresh flag the home is created empty, with neither a marker nor a .parvel
    // folder.
    EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(CreateHomePlace, ExistingHomeIsLeftUntouched)
{
    for (auto fresh : { FreshPlace::No, FreshPlace::Yes }) {
        SCOPED_TRACE(fresh == FreshPlace::Yes ? "fresh" : "not fresh");
        fs::remove_all(data_dir);
        write_file(home / "notes.txt", "mine");
        // An owner name is passed with the fresh flag, so a marker would be written if the
        // existing-home rule were skipped, and the .parvel check would then catch it.
        ASSERT_FALSE(create_home_place(data_dir, fresh, "名字").is_error());
        EXPECT_EQ(read_file(home / "notes.txt"), "mine");
        EXPECT_FALSE(fs::exists(home / ".parvel"));
    }
}

TEST_F(CreateHomePlace, ReportsStepThatFailed)
{
    // A file where the data folder or the home folder should be.
    struct Case {
        std::string_view name;
        fs::path blocker;
        std::string_view expected;
    };
    Case const cases[] = {
        { "data folder is a file", data_dir, texts::data_dir_not_created },
        { "home folder is a file", home, texts::home_folder_not_created },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir);
        // A regular file sits where a folder must be created, so that step fails. The file's
        // content must survive unchanged.
        write_file(c.blocker, "x");
        auto result = create_home_place(data_dir, FreshPlace::Yes);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().user_text, c.expected);
        EXPECT_EQ(read_file(c.blocker), "x");
    }
}

TEST_F(CreateHomePlace, FailedMarkerLeavesNoHomeBehind)
{
    // Invalid UTF-8 cannot be written as JSON, so the marker fails after the home was made.
    auto result = create_home_place(data_dir, FreshPlace::Yes, std::string("bad\xff"));
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().user_text, texts::setup_marker_not_written);
    // The data folder from the first step remains; only the home folder is removed again.
    EXPECT_TRUE(fs::is_directory(data_dir));
    EXPECT_FALSE(fs::exists(home));

    // Since no home is left behind, a retry without the bad name counts as a fresh place and
    // writes the usual marker.
    ASSERT_FALSE(create_home_place(data_dir, FreshPlace::Yes).is_error());
    EXPECT_EQ(read_file(home / setup_marker_path), R"({"step":"purpose"})");
}

using SetupResumable = PlaceFixture;

TEST_F(SetupResumable, ReadsStepModeAndName)
{
    struct Case {
        std::string_view name, marker;
        bool expected;
    };
    // Team mode needs a name that is not blank: spaces and U+3000 alone count as blank. Team mode
    // accepts the model and invite steps. Personal mode accepts presets and, below, about, but not
    // invite. Mode matching is case-sensitive, and anything other than an object with a string
    // step gives false.
    Case const cases[] = {
        { "team with a name at model", R"({"mode":"team","name":"研发组","step":"model"})", true },
        { "team at invite", R"({"mode":"team","name":"x","step":"invite"})", true },
        { "team with a blank name", R"({"mode":"team","name":" \u3000 ","step":"model"})", false },
        { "team without a name", R"({"mode":"team","step":"model"})", false },
        { "team at an unknown step", R"({"mode":"team","name":"x","step":"purpose"})", false },
        { "personal at presets", R"({"mode":"personal","step":"presets"})", true },
        { "personal at invite", R"({"mode":"personal","step":"invite"})", false },
        { "capitalised mode", R"({"mode":"Personal","step":"model"})", false },
        { "fresh marker", R"({"step":"purpose"})", false },
        { "step not a string", R"({"mode":"personal","step":1})", false },
        { "not an object", R"(["personal","model"])", false },
        { "not JSON", "mode=personal", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same file at the new marker location.
        write_file(home / setup_marker_path, c.marker);
        EXPECT_EQ(setup_resumable(home), c.expected);
    }
}

TEST_F(SetupResumable, ChoosesLocationAndRefusesLinksAndLargeFiles)
{
    std::string const personal = R"({"mode":"personal","step":"about"})";
    // Spaces after the JSON give the file an exact byte size while it stays valid JSON; size must
    // be at least personal.size().
    auto padded = [&](std::size_t size) { return personal + std::string(size - personal.size(), ' '); };

    // Missing everywhere.
    fs::create_directories(home);
    EXPECT_FALSE(setup_resumable(home));

    // Only the older location.
    write_file(home / legacy_setup_marker_path, personal);
    EXPECT_TRUE(setup_resumable(home));

    // A link at the new location hides the older one.
    write_file(scratch / "elsewhere.json", personal);
    fs::create_directories(home / ".parvel");
    // The link points at a valid resumable marker, yet it is refused. It also does not fall back
    // to the legacy marker, which is still present.
    fs::create_symlink(scratch / "elsewhere.json", home / setup_marker_path);
    EXPECT_FALSE(setup_resumable(home));
    fs::remove(home / setup_marker_path);

    // Size limit at the new location.
    write_file(home / setup_marker_path, padded(8192));
    EXPECT_TRUE(setup_resumable(home));
    write_file(home / setup_marker_path, padded(8193));
    EXPECT_FALSE(setup_resumable(home));

    // A folder is not a marker.
    fs::remove(home / setup_marker_path);
    // A folder at the new marker path is refused as well, and the legacy file still present does
    // not take over.
    fs::create_directory(home / setup_marker_path);
    EXPECT_FALSE(setup_resumable(home));
}
