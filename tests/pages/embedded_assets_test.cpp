#include "config/embedded_assets.h"

#include "config/app_config.h"
#include "config/assets/page_digest.h"
#include "config/assets/page_policy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path const pages_dir = fs::path(PARVEL_SOURCE_DIR) / "pages";

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// What the build embeds: every file under pages/ but its CMakeLists.txt and dot files, by key.
std::map<std::string, fs::path> page_files_on_disk()
{
    std::map<std::string, fs::path> files;
    for (auto const& item : fs::recursive_directory_iterator(pages_dir)) {
        auto const relative = fs::relative(item.path(), pages_dir).generic_string();
        bool hidden = relative.starts_with('.') || relative.find("/.") != std::string::npos;
        if (!item.is_regular_file() || hidden || relative == "CMakeLists.txt")
            continue;
        files.emplace("/" + relative, item.path());
    }
    files.emplace("/desktop-channel.json", fs::path(PARVEL_CHANNEL_DESCRIPTOR));
    return files;
}

std::string const base_policy { config::content_security_policy };

std::string expected_policy(
    std::vector<std::string> const& script_sources, std::vector<std::string> const& style_sources = {})
{
    std::string scripts = "script-src 'self'";
    for (auto const& source : script_sources)
        scripts += " " + source;
    std::string styles = "style-src 'self' 'unsafe-inline'";
    for (auto const& source : style_sources)
        styles += " " + source;
    auto policy = base_policy;
    policy.replace(policy.find("script-src 'self'"), std::string("script-src 'self'").size(), scripts);
    policy.replace(policy.find("style-src 'self' 'unsafe-inline'"),
        std::string("style-src 'self' 'unsafe-inline'").size(), styles);
    return policy;
}

std::vector<std::string> table_script_hashes()
{
    auto const hashes = config::embedded_script_hashes();
    return { hashes.begin(), hashes.end() };
}

bool is_lower_hex(std::string_view text, std::size_t length)
{
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// The values of every nonce attribute of a page, in page order.
std::vector<std::string> nonce_values(std::string_view html)
{
    std::vector<std::string> values;
    std::string_view const attribute = "nonce=\"";
    for (auto at = html.find(attribute); at != std::string_view::npos; at = html.find(attribute, at)) {
        at += attribute.size();
        auto end = html.find('"', at);
        values.emplace_back(html.substr(at, end - at));
    }
    return values;
}

bool is_nonce(std::string_view text)
{
    // 16 random bytes in base64.
    return text.size() == 24 && text.ends_with("==") && std::all_of(text.begin(), text.end() - 2, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
}

TEST(EmbeddedAssets, EveryEntryIsItsFileByteForByte)
{
    auto const files = page_files_on_disk();
    auto const assets = config::embedded_assets();

    std::set<std::string> table_keys;
    for (auto const& entry : assets)
        table_keys.emplace(entry.key);
    std::set<std::string> disk_keys;
    for (auto const& [key, path] : files)
        disk_keys.insert(key);
    EXPECT_EQ(table_keys, disk_keys);
    EXPECT_EQ(table_keys.size(), assets.size()) << "a key is in the table twice";

    for (auto const& entry : assets) {
        SCOPED_TRACE(entry.key);
        auto const file = files.find(std::string(entry.key));
        ASSERT_NE(file, files.end());
        auto const expected = read_file(file->second);
        EXPECT_EQ(entry.size, expected.size());
        EXPECT_TRUE(config::decompress_asset(entry) == expected) << "decompressed bytes differ from " << file->second;
        EXPECT_EQ(config::find_embedded_asset(entry.key), &entry);
    }
}

TEST(EmbeddedAssets, FindsKeysExactly)
{
    for (std::string_view key : { "/STARTING.HTML", "starting.html", "/starting.html/", "/starting.htm", "/", "" }) {
        SCOPED_TRACE(key);
        EXPECT_EQ(config::find_embedded_asset(key), nullptr);
    }
    ASSERT_NE(config::find_embedded_asset("/starting.html"), nullptr);
}

TEST(EmbeddedAssets, ResolvesRequestPathsByTheServingRules)
{
    struct Case {
        std::string_view request;
        std::optional<std::string_view> key;
    };
    Case const cases[] = {
        { "/starting.html", "/starting.html" },
        { "starting.html", "/starting.html" },
        { "/starting", "/starting.html" },
        { "/starting/", "/starting.html" },
        { "/starting.css", "/starting.css" },
        { "/shell", "/shell/index.html" },
        { "/shell/", "/shell/index.html" },
        { "shell/index.html", "/shell/index.html" },
        { "/shell/index.html?lang=zh-Hans", "/shell/index.html" },
        { "/shell/index.html?next=/starting.html#top", "/shell/index.html" },
        { "/shell/index.html#/settings", "/shell/index.html" },
        { "/shell?x=1", "/shell/index.html" },
        { "/starting.html?", "/starting.html" },
        { "/start%69ng.html", "/starting.html" },
        { "/%73hell/", "/shell/index.html" },
        { "/NOTICE", "/NOTICE" },
        { "/desktop-channel.json", "/desktop-channel.json" },
        { "/", std::nullopt },
        { "", std::nullopt },
        { "?lang=zh-Hans", std::nullopt },
        { "index.html?lang=zh-Hans", std::nullopt },
        { "/index.html", std::nullopt },
        { "character-lab.html", std::nullopt },
        { "/Starting.html", std::nullopt },
        { "/notice", std::nullopt },
        { "/starting.html%3Fx", std::nullopt },
        { "/%2e%2e/starting.html", std::nullopt },
        { "/shell/../starting.html", std::nullopt },
        { "/starting%", std::nullopt },
        { "/?/starting.html", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto const* entry = config::resolve_embedded_asset(c.request);
        auto const response = config::serve_embedded_asset(c.request);
        if (!c.key) {
            EXPECT_EQ(entry, nullptr);
            EXPECT_FALSE(response.has_value());
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->key, *c.key);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->key, *c.key);
        EXPECT_EQ(response->body, config::decompress_asset(*entry));
    }
}

TEST(EmbeddedAssets, MediaTypesByExtension)
{
    struct Case {
        std::string_view key, media_type;
    };
    Case const cases[] = {
        { "/starting.html", "text/html" },
        { "/shell/index.html", "text/html" },
        { "/starting.css", "text/css" },
        { "/computers.js", "text/javascript" },
        { "/desktop-channel.json", "application/json" },
        { "/shell/favicon.svg", "image/svg+xml" },
        { "/shell/parvel/character-family.png", "image/png" },
        { "/shell/assets/onest-latin-wght-normal-Dun_Rd-l.woff2", "font/woff2" },
        { "/NOTICE", "text/plain" },
        { "/shell.v2/LICENSE", "text/plain" },
        { "/shell/.hidden", "text/plain" },
        { "/archive.tar.zst", "application/octet-stream" },
        { "/page.HTML", "application/octet-stream" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(config::media_type_for(c.key), c.media_type);
    }
    for (auto const& entry : config::embedded_assets()) {
        SCOPED_TRACE(entry.key);
        auto const response = config::serve_embedded_asset(entry.key);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->media_type, config::media_type_for(entry.key));
    }
}

TEST(EmbeddedAssets, OnlyHtmlAnswersCarryThePolicyWithTheScriptHashes)
{
    ASSERT_EQ(base_policy.size(), 313u);
    std::size_t html_pages = 0;
    for (auto const& entry : config::embedded_assets()) {
        SCOPED_TRACE(entry.key);
        auto const response = config::serve_embedded_asset(entry.key);
        ASSERT_TRUE(response.has_value());
        if (!entry.key.ends_with(".html")) {
            EXPECT_TRUE(response->headers.empty());
            continue;
        }
        ++html_pages;
        auto sources = table_script_hashes();
        sources.insert(sources.end(), entry.inline_script_hashes.begin(), entry.inline_script_hashes.end());
        ASSERT_EQ(response->headers.size(), 1u);
        EXPECT_EQ(response->headers[0].first, "Content-Security-Policy");
        EXPECT_EQ(response->headers[0].second, expected_policy(sources));
    }
    EXPECT_GE(html_pages, 2u);
}

TEST(EmbeddedAssets, ScriptHashesMatchTheScriptsOnDisk)
{
    std::vector<std::string> expected;
    for (auto const& [key, path] : page_files_on_disk()) {
        if (key.ends_with(".js"))
            expected.push_back(config::sha256_source(read_file(path)));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(table_script_hashes(), expected);

    for (auto const& entry : config::embedded_assets()) {
        SCOPED_TRACE(entry.key);
        std::vector<std::string> inline_hashes;
        if (entry.key.ends_with(".html")) {
            for (auto script : config::inline_scripts(config::decompress_asset(entry)))
                inline_hashes.push_back(config::sha256_source(script));
        }
        EXPECT_EQ(std::vector<std::string>(entry.inline_script_hashes.begin(), entry.inline_script_hashes.end()),
            inline_hashes);
    }
}

TEST(EmbeddedAssets, NoncePlaceholdersGetFreshNoncesThePolicyAdmits)
{
    std::string_view const inline_hashes[] = { "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='" };
    config::AssetEntry const page {
        .key = "/cover.html", .compressed = {}, .size = 0, .inline_script_hashes = inline_hashes
    };
    std::string const body = R"(<style nonce="__PARVEL_STYLE_NONCE__"></style><script nonce="__PARVEL_SCRIPT_NONCE__">)"
                             R"(</script><style nonce="__PARVEL_STYLE_NONCE__"></style>)";

    std::set<std::string> seen;
    for (int answer = 0; answer < 2; ++answer) {
        config::AssetResponse response { .key = "/cover.html", .body = body, .media_type = "text/html", .headers = {} };
        config::apply_page_policy(page, response);
        auto const nonces = nonce_values(response.body);
        ASSERT_EQ(nonces.size(), 3u) << response.body;
        auto const style_nonce = nonces[0];
        auto const script_nonce = nonces[1];
        EXPECT_TRUE(is_nonce(style_nonce)) << style_nonce;
        EXPECT_TRUE(is_nonce(script_nonce)) << script_nonce;
        EXPECT_EQ(nonces[2], style_nonce) << "one nonce for every style of the answer";
        EXPECT_EQ(response.body,
            "<style nonce=\"" + style_nonce + "\"></style><script nonce=\"" + script_nonce
                + "\"></script><style nonce=\"" + style_nonce + "\"></style>");
        EXPECT_NE(style_nonce, script_nonce);
        EXPECT_TRUE(seen.insert(style_nonce).second) << "a nonce was used twice";
        EXPECT_TRUE(seen.insert(script_nonce).second) << "a nonce was used twice";

        auto scripts = table_script_hashes();
        scripts.emplace_back(inline_hashes[0]);
        scripts.push_back("'nonce-" + script_nonce + "'");
        ASSERT_EQ(response.headers.size(), 1u);
        EXPECT_EQ(response.headers[0].second, expected_policy(scripts, { "'nonce-" + style_nonce + "'" }));
    }
}

TEST(EmbeddedAssets, OwnPagesSayWhatTheyShould)
{
    auto const starting = config::serve_embedded_asset("/starting");
    ASSERT_TRUE(starting.has_value());
    for (std::string_view text : { R"(<html lang="zh-Hans">)", "<title>Parvel</title>", R"(<main role="status">)",
             "<h1>Parvel</h1>", "<p>正在打开你的工作区…</p>", R"(href="starting.css")" }) {
        SCOPED_TRACE(text);
        EXPECT_NE(starting->body.find(text), std::string::npos);
    }
    // It follows the home's status through its own module, never an inline script.
    auto const script = starting->body.find("<script");
    ASSERT_NE(script, std::string::npos);
    EXPECT_EQ(starting->body.substr(script, starting->body.find("</script>", script) - script),
        R"(<script type="module" src="starting.js">)");
    EXPECT_EQ(starting->body.find("<script", script + 1), std::string::npos);
    EXPECT_TRUE(config::serve_embedded_asset("/starting.js").has_value());

    auto const notice = config::serve_embedded_asset("/NOTICE");
    ASSERT_TRUE(notice.has_value());
    EXPECT_TRUE(notice->body.starts_with("Parvel desktop"));

    auto const descriptor_answer = config::serve_embedded_asset("/desktop-channel.json");
    ASSERT_TRUE(descriptor_answer.has_value());
    auto const descriptor = nlohmann::ordered_json::parse(descriptor_answer->body);
    std::vector<std::string> keys;
    for (auto const& item : descriptor.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "channel", "version", "productName", "identifier", "commit", "data", "updates", "stable" }));
    EXPECT_EQ(descriptor["channel"], "stable");
    EXPECT_EQ(descriptor["version"], PARVEL_EXPECTED_VERSION);
    EXPECT_EQ(descriptor["productName"], "Parvel");
    EXPECT_EQ(descriptor["identifier"], PARVEL_EXPECTED_IDENTIFIER);
    EXPECT_TRUE(is_lower_hex(descriptor["commit"].get<std::string>(), 40));
    EXPECT_EQ(descriptor["data"], "bundled Python backend with local persistent data");
    EXPECT_EQ(descriptor["updates"], "signed-native");
    EXPECT_EQ(descriptor["stable"]["version"], PARVEL_EXPECTED_VERSION);
    EXPECT_TRUE(descriptor["stable"]["url"].get<std::string>().starts_with("https://"));
    EXPECT_TRUE(descriptor["stable"]["url"].get<std::string>().ends_with("/releases/latest"));
}

}
