/*
 * Checks the model settings file. render_model_env writes a comment line with the stored profiles
 * as JSON, followed by quoted KEY="value" entries. parse_model_settings reads that text back, or a
 * legacy file without the JSON line, and takes process variables through an injected lookup.
 * write_model_config_atomic writes through a temporary file whose name starts with ".model-" and
 * leaves mode 0600, and model_env_path chooses which file to load. Each test feeds in text or
 * scratch files and compares profiles, kept entries or the user-facing error text.
 */
#include "model_settings/model_env_file.h"

#include "model_settings/texts.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <map>

using namespace model_settings;

namespace {

namespace fs = std::filesystem;

// A process environment of the test's own, so the machine's variables never leak in.
support::EnvironmentLookup environment_with(std::map<std::string, std::string> variables)
{
    // The map is moved into the lambda, so the lookup stays valid after environment_with returns.
    return [variables = std::move(variables)](std::string const& name) -> std::optional<std::string> {
        if (auto found = variables.find(name); found != variables.end())
            return found->second;
        return std::nullopt;
    };
}

// Only HOME is set, so a $HOME or ${HOME} inside a value would show up changed if the parser ever
// substituted variables.
support::EnvironmentLookup const no_environment = environment_with({ { "HOME", "/home/someone" } });

// Lists leftover names with a prefix, here the temporary ".model-" files the atomic writer must
// not leave behind.
std::vector<std::string> names_starting_with(fs::path const& dir, std::string_view prefix)
{
    std::vector<std::string> names;
    for (auto const& item : fs::directory_iterator(dir)) {
        if (item.path().filename().string().starts_with(prefix))
            names.push_back(item.path().filename().string());
    }
    return names;
}

}

TEST(ModelEnvFile, RoundTripKeepsEveryValueAsWritten)
{
    struct Case {
        std::string_view name;
        Profile default_profile;
        std::vector<Profile> additional;
    };
    // The values are chosen to break naive quoting: backslashes, quotes, dollar signs, multi-line
    // headers, a tab, a carriage return, non-ASCII text, empty keys and an empty header string.
    Case const cases[] = {
        { "backslash, quote and dollar, no substitution",
            { "main", "http://127.0.0.1:1234/v1", "model \"q\" \\ $HOME ${HOME}", "k\\e\"y$HOME", std::nullopt }, {} },
        { "multi-line custom headers and an empty key",
            { "a", "https://api.example.com/v1", "m1", "", std::string("X-One: 1\nX-Two: \"2\"\n") },
            { { "b", "https://api.example.com/v1", "m2", "", std::string("X-One: 1\nX-Two: \"2\"\n") },
                { "c-2", "http://localhost:11434/v1", "llama", "", std::nullopt } } },
        { "non-ASCII text and a stray carriage return",
            { "zh", "https://模型.example/v1", "深度 模型", "key\twith tab", std::string("A: b\r") },
            { { "x_1", "https://other.example/v1", "m", "k2 ", std::string("") } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Rendering with no extra entries and parsing again must give the default profile first,
        // then the additional ones in their original order.
        auto text = render_model_env(c.default_profile, c.additional, {});
        auto read = parse_model_settings(text, no_environment);
        ASSERT_FALSE(read.is_error()) << read.error().detail << "\n" << text;
        std::vector<Profile> expected { c.default_profile };
        expected.insert(expected.end(), c.additional.begin(), c.additional.end());
        EXPECT_EQ(read.value().profiles, expected) << text;
    }
}

TEST(ModelEnvFile, WritesTheExactText)
{
    Profile main { "main", "http://127.0.0.1:11434/v1", "llama", "", std::nullopt };
    Profile other { "o", "https://api.example.com/v1", "gpt", "s$k", std::string("H: 1") };
    std::map<std::string, std::string> entries { { "OPENAI_MODEL", "old" }, { "PARVEL_MODEL", "old" },
        { "PARVEL_MODEL_EXTRA", "stays" }, { "OPENAI_CUSTOM_HEADERS", "dropped" }, { "LLM_MODEL_CHEAP", "c" } };
    // In the expected text, the JSON line holds default_id and only the additional profiles. The
    // default profile is written as DEFAULT_MODEL, OPENAI_API_BASE and OPENAI_API_KEY. The old
    // OPENAI_MODEL, PARVEL_MODEL and OPENAI_CUSTOM_HEADERS entries are gone, LLM_MODEL_CHEAP and
    // PARVEL_MODEL_EXTRA stay, and all entries appear in name order.
    EXPECT_EQ(render_model_env(main, std::vector { other }, entries),
        "# Parvel model profiles: {\"version\":1,\"default_id\":\"main\",\"additional\":[{\"id\":\"o\","
        "\"base_url\":\"https://api.example.com/v1\",\"model\":\"gpt\",\"api_key\":\"s$k\",\"custom_headers\":\"H: "
        "1\"}]}\n"
        "DEFAULT_MODEL=\"llama\"\n"
        "LLM_MODEL_CHEAP=\"c\"\n"
        "OPENAI_API_BASE=\"http://127.0.0.1:11434/v1\"\n"
        "OPENAI_API_KEY=\"\"\n"
        "PARVEL_MODEL_EXTRA=\"stays\"\n");
}

TEST(ModelEnvFile, ReadsLegacyFiles)
{
    struct Case {
        std::string_view name;
        std::string text;
        std::map<std::string, std::string> environment;
        std::optional<Profile> expected;
    };
    // A legacy file gives one profile with id "existing", or none when nothing usable is set. When
    // a key is present, the base URL comes from the process OPENAI_API_BASE, trimmed, or else from
    // the public default; without a key neither is used. Blank model names are passed over, so in
    // the fifth case an empty DEFAULT_MODEL and OPENAI_MODEL leave PARVEL_MODEL's "p".
    Case const cases[] = {
        { "nothing", "", {}, std::nullopt },
        { "only unrecognised entries", "HOME_DIR=x\n# comment\n", {}, std::nullopt },
        { "only a key: the public base URL", "OPENAI_API_KEY=sk-1\n", {},
            Profile { "existing", "https://api.openai.com/v1", "", "sk-1", std::nullopt } },
        { "a key and the process base URL", "OPENAI_API_KEY=sk-1\n", { { "OPENAI_API_BASE", " http://10.0.0.2/v1 " } },
            Profile { "existing", "http://10.0.0.2/v1", "", "sk-1", std::nullopt } },
        { "no key: neither the process base URL nor the default", "OPENAI_MODEL=gpt-x\n",
            { { "OPENAI_API_BASE", "http://10.0.0.2/v1" } }, Profile { "existing", "", "gpt-x", "", std::nullopt } },
        { "first non-blank model name wins",
            "OPENAI_API_KEY=k\nOPENAI_API_BASE=http://h/v1\nDEFAULT_MODEL=\" \"\nOPENAI_MODEL=\nPARVEL_MODEL=p\n", {},
            Profile { "existing", "http://h/v1", "p", "k", std::nullopt } },
        { "custom headers carried",
            "OPENAI_API_KEY=k\nOPENAI_API_BASE=http://h/v1\nDEFAULT_MODEL=m\nOPENAI_CUSTOM_HEADERS=\"A: 1\"\n", {},
            Profile { "existing", "http://h/v1", "m", "k", std::string("A: 1") } },
        { "all blank", "OPENAI_API_KEY=\" \"\nDEFAULT_MODEL=\n", {}, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_model_settings(c.text, environment_with(c.environment));
        ASSERT_FALSE(read.is_error()) << read.error().detail;
        if (c.expected) {
            ASSERT_EQ(read.value().profiles.size(), 1u);
            EXPECT_EQ(read.value().profiles.front(), *c.expected);
        } else {
            EXPECT_TRUE(read.value().profiles.empty());
        }
    }
}

TEST(ModelEnvFile, DamagedStoredListsFailWithOneMessage)
{
    // Builds one stored-profiles line from the shared prefix constant, ended by a line feed.
    auto const line = [](std::string json) { return std::string(stored_profiles_prefix) + json + "\n"; };
    std::string const defaults = "OPENAI_API_BASE=\"http://h/v1\"\nDEFAULT_MODEL=\"m\"\nOPENAI_API_KEY=\"\"\n";
    std::string const good = R"({"version":1,"default_id":"a","additional":[]})";
    struct Case {
        std::string_view name;
        std::string text;
    };
    // Each damaged case maps to the same user text: bad JSON, a wrong or text version, missing
    // fields, a wrong field type, a second stored line, missing default entries, a duplicate id,
    // or an id with a dot.
    Case const cases[] = {
        { "not JSON", line("{version:1}") + defaults },
        { "version 2", line(R"({"version":2,"default_id":"a","additional":[]})") + defaults },
        { "version as text", line(R"({"version":"1","default_id":"a","additional":[]})") + defaults },
        { "no additional", line(R"({"version":1,"default_id":"a"})") + defaults },
        { "profile without api_key",
            line(R"({"version":1,"default_id":"a","additional":[{"id":"b","base_url":"","model":""}]})") + defaults },
        { "custom_headers a number",
            line(
                R"({"version":1,"default_id":"a","additional":[{"id":"b","base_url":"","model":"","api_key":"","custom_headers":1}]})")
                + defaults },
        { "a second stored line", line(good) + defaults + line(good) },
        { "DEFAULT_MODEL missing", line(good) + "OPENAI_API_BASE=\"x\"\nOPENAI_API_KEY=\"\"\n" },
        { "no entries at all", line(good) },
        { "duplicate ids",
            line(R"({"version":1,"default_id":"a","additional":[{"id":"a","base_url":"","model":"","api_key":""}]})")
                + defaults },
        { "an id with a dot", line(R"({"version":1,"default_id":"a.b","additional":[]})") + defaults },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_model_settings(c.text, no_environment);
        ASSERT_TRUE(read.is_error());
        EXPECT_EQ(read.error().user_text, texts::stored_list_broken);
    }

    // An empty DEFAULT_MODEL and a CRLF stored line are accepted.
    auto crlf = std::string(stored_profiles_prefix) + good
        + "\r\nOPENAI_API_BASE=\"http://h/v1\"\r\nDEFAULT_MODEL=\"\"\r\nOPENAI_API_KEY=\"\"\r\n";
    // The stored line and every entry end in CRLF here, and DEFAULT_MODEL is empty. The result is
    // the default profile "a" with an empty model.
    auto read = parse_model_settings(crlf, no_environment);
    ASSERT_FALSE(read.is_error()) << read.error().detail;
    EXPECT_EQ(read.value().profiles, (std::vector<Profile> { { "a", "http://h/v1", "", "", std::nullopt } }));

    // More than 20 profiles.
    std::string many = R"({"version":1,"default_id":"p0","additional":[)";
    // Default p0 plus p1 to p20 makes 21 profiles, one more than the 20 that are allowed.
    for (int i = 1; i <= 20; ++i)
        many += std::string(i > 1 ? "," : "") + R"({"id":"p)" + std::to_string(i)
            + R"(","base_url":"","model":"","api_key":""})";
    many += "]}";
    auto too_many = parse_model_settings(line(many) + defaults, no_environment);
    ASSERT_TRUE(too_many.is_error());
    EXPECT_EQ(too_many.error().user_text, texts::stored_list_broken);
}

TEST(ModelEnvFile, RecognisedEntriesSurviveASave)
{
    // The note, UNRELATED and the two legacy model-name entries must be dropped. The other
    // recognised entries must come back, requoted.
    std::string const text = "# a note that goes\n"
                             "OPENAI_ORG=\"org-1\"\n"
                             "PARVEL_LLM_TIMEOUT=30\n"
                             "PARVEL_MODEL_FAST=fast\n"
                             "LLM_MODEL_POWERFUL=big\n"
                             "UNRELATED=dropped\n"
                             "OPENAI_MODEL=legacy\n"
                             "PARVEL_MODEL=legacy\n"
                             "OPENAI_API_KEY=k\n";
    auto read = parse_model_settings(text, no_environment);
    ASSERT_FALSE(read.is_error());
    auto const& settings = read.value();
    auto rendered = render_model_env({ "n", "http://h/v1", "m", "k", std::nullopt }, {}, settings.entries);
    EXPECT_EQ(rendered.find("note"), std::string::npos);
    EXPECT_EQ(rendered.find("UNRELATED"), std::string::npos);
    EXPECT_EQ(rendered.find("OPENAI_MODEL="), std::string::npos);
    // The leading line feed keeps this from matching PARVEL_MODEL_FAST=, which must stay.
    EXPECT_EQ(rendered.find("\nPARVEL_MODEL="), std::string::npos);
    // Unquoted input values are written back quoted; for example, PARVEL_LLM_TIMEOUT=30 becomes
    // PARVEL_LLM_TIMEOUT="30".
    for (auto const* kept : { "OPENAI_ORG=\"org-1\"\n", "PARVEL_LLM_TIMEOUT=\"30\"\n", "PARVEL_MODEL_FAST=\"fast\"\n",
             "LLM_MODEL_POWERFUL=\"big\"\n" })
        EXPECT_NE(rendered.find(kept), std::string::npos) << kept;
    auto again = parse_model_settings(rendered, no_environment);
    ASSERT_FALSE(again.is_error());
    EXPECT_EQ(again.value().entries.at("OPENAI_ORG"), "org-1");
}

TEST(ModelEnvFile, WritesA0600FileAndLeavesNoTemporaryFile)
{
    ScratchDir dir;
    auto const target = dir / "data" / "deeper" / "model.env";
    // With the umask at 0, the 0600 mode can only come from the writer itself. The writer must
    // also create the missing data/deeper folders. The old mask is restored right after.
    auto const old_mask = ::umask(0);
    auto written = write_model_config_atomic(target, "A=\"1\"\n");
    ::umask(old_mask);
    ASSERT_FALSE(written.is_error()) << written.error().detail;
    EXPECT_EQ(read_file(target), "A=\"1\"\n");
    struct stat info { };
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(names_starting_with(target.parent_path(), ".model-").empty());

    // Replacing keeps the mode, also when the old file had a wider one.
    ::chmod(target.c_str(), 0644);
    // The old file was widened to 0644 just before, and the replacement must still end at 0600.
    ASSERT_FALSE(write_model_config_atomic(target, "B=\"2\"\n").is_error());
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(target), "B=\"2\"\n");
}

TEST(ModelEnvFile, AFailingWriteLeavesTheOldFileAsItWas)
{
    ScratchDir dir;
    auto const target = dir / "model.env";
    std::string const old_text = "# Parvel model profiles: {}\nOPENAI_API_KEY=\"old\"\n";
    write_file(target, old_text);

    // The sync hook fails with EIO, like a failed fsync. The write must report file_not_saved,
    // keep the old text and remove its temporary file.
    ModelWriteOptions failing_sync { .sync_file = [](int) {
        errno = EIO;
        return -1;
    } };
    auto written = write_model_config_atomic(target, "NEW=\"x\"\n", failing_sync);
    ASSERT_TRUE(written.is_error());
    EXPECT_EQ(written.error().user_text, texts::file_not_saved);
    EXPECT_EQ(read_file(target), old_text);
    EXPECT_TRUE(names_starting_with(dir.path(), ".model-").empty());

    // A path without a parent, and a parent that cannot be made.
    auto no_parent = write_model_config_atomic("model.env", "x");
    // A bare relative name has no parent folder to write into, so it gives config_dir_invalid.
    ASSERT_TRUE(no_parent.is_error());
    EXPECT_EQ(no_parent.error().user_text, texts::config_dir_invalid);
    // A regular file where a parent folder is needed makes folder creation fail, which gives
    // config_dir_not_created.
    write_file(dir / "file", "");
    auto blocked = write_model_config_atomic(dir / "file" / "sub" / "model.env", "x");
    ASSERT_TRUE(blocked.is_error());
    EXPECT_EQ(blocked.error().user_text, texts::config_dir_not_created);
}

TEST(ModelEnvFile, FindsTheFileToRead)
{
    ScratchDir dir;
    auto const config = dir / "config";
    auto const data = dir / "data";
    fs::create_directories(config);
    fs::create_directories(data);
    // With neither a backend.json nor a data/model.env, there is no file to read.
    EXPECT_EQ(model_env_path(config, data), std::nullopt);

    auto const development = dir / "dev.env";
    write_file(development, "OPENAI_API_KEY=k\n");
    // An env_file given as a relative path in backend.json is ignored; only the absolute form
    // below is used.
    write_file(config / "backend.json", R"({"env_file": "dev.env", "python": "/p", "source": "/s"})");
    EXPECT_EQ(model_env_path(config, data), std::nullopt) << "a relative env_file is not used";
    write_file(
        config / "backend.json", R"({"env_file": ")" + development.string() + R"(", "python": "/p", "source": "/s"})");
    EXPECT_EQ(model_env_path(config, data), development);

    // A folder named model.env in the data folder is skipped in favour of env_file. Once it is a
    // regular file, even an empty one, it wins over env_file.
    fs::create_directories(data / "model.env");
    EXPECT_EQ(model_env_path(config, data), development) << "a folder named model.env is not used";
    fs::remove(data / "model.env");
    write_file(data / "model.env", "");
    EXPECT_EQ(model_env_path(config, data), data / "model.env");

    // A file that is not UTF-8 cannot be read.
    write_file(data / "model.env", "OPENAI_API_KEY=\xff\n");
    // The byte 0xFF never occurs in UTF-8, so loading fails with file_unreadable instead of
    // returning mangled text.
    auto read = load_model_settings(data / "model.env", no_environment);
    ASSERT_TRUE(read.is_error());
    EXPECT_EQ(read.error().user_text, texts::file_unreadable);
}
