/*
 * Checks the application context that build_app_context produces. It covers identity and version
 * text, the production test on the identifier and the file scopes derived from it, the content
 * security policy, the updater plugin's settings and the package's icons. The policy test parses
 * the policy string into directives before comparing them. The updater test decodes the public key
 * twice with a local base64 decoder to reach the key bytes. Each test builds its own context, with
 * default options except where an identifier is passed in.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

using namespace config;

namespace {

// Decodes standard base64 by hand. Each character adds six bits to the accumulator; once eight or
// more bits are pending, the oldest eight leave as one byte. After two characters, 12 bits are
// pending, so one byte leaves and count drops to 4; four characters give three bytes. A '=' ends
// the loop, and any bits left over after the last whole byte are dropped. A character outside the
// alphabet fails the test through EXPECT_NE.
std::string decode_base64(std::string_view text)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=')
            break;
        auto value = alphabet.find(c);
        EXPECT_NE(value, std::string_view::npos) << c;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Shifting by count brings the eight oldest pending bits to the bottom, and the mask
            // drops everything older, so bits shifted out of the 32-bit accumulator do not matter.
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

}

TEST(AppContext, CarriesIdentityAndPackageDescription)
{
    auto context = build_app_context();
    EXPECT_EQ(context.identifier(), AppContextOptions::built_in_identifier());
    EXPECT_EQ(context.product_name(), "Parvel");
    EXPECT_EQ(context.main_binary_name(), "parvel");
    EXPECT_EQ(context.package_name(), "parvel-desktop-dev");
    EXPECT_EQ(context.description(), "Parvel standalone desktop development channel");
    // The version shown and the version compared are one: the build's own, a plain release.
    EXPECT_EQ(context.version_text(), PARVEL_EXPECTED_VERSION);
    EXPECT_EQ(support::semver::to_string(context.version()), context.version_text());
    // The pattern admits exactly three numeric parts without leading zeros, so any pre-release or
    // build suffix fails. The next check then rebuilds the text from the parsed fields.
    EXPECT_TRUE(
        std::regex_match(context.version_text(), std::regex("(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)")))
        << context.version_text();
    auto const& version = context.version();
    EXPECT_EQ(context.version_text(),
        std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch));
}

TEST(AppContext, ProductionIsTheExactIdentifier)
{
    struct Case {
        std::string identifier;
        bool production;
    };
    // Production is an exact, case-sensitive match on one identifier. A suffix, different letter
    // case, a trailing space or a missing letter each count as not production.
    Case const cases[] = {
        { "com.lumaq.parvel", true },
        { "com.lumaq.parvel.dev", false },
        { "COM.lumaq.parvel", false },
        { "com.lumaq.parvel ", false },
        { "com.lumaq.parve", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.identifier);
        auto context = build_app_context({ .identifier = c.identifier });
        EXPECT_EQ(context.identifier(), c.identifier);
        EXPECT_EQ(context.is_production(), c.production);
        // Whatever the identifier, the scope is the three base directories, each followed by the
        // identifier and desktop-home, in the order CONFIG, DATA, LOCALDATA.
        EXPECT_EQ(context.local_file_scope(),
            (std::vector<std::string> {
                "$CONFIG/" + c.identifier + "/desktop-home",
                "$DATA/" + c.identifier + "/desktop-home",
                "$LOCALDATA/" + c.identifier + "/desktop-home",
            }));
    }
}

TEST(AppContext, ContentSecurityPolicyRunsOnlyThePagesOwnScripts)
{
    // Each directive once, by name, with its sources.
    std::map<std::string, std::set<std::string>> directives;
    std::string const policy(build_app_context().content_security_policy());
    std::istringstream parts(policy);
    // The policy is split on ';' and then on whitespace: the first word is the directive name and
    // the rest are its sources. An empty segment, as between two ';' in a row, fails the ASSERT.
    for (std::string part; std::getline(parts, part, ';');) {
        std::istringstream words(part);
        std::string name;
        ASSERT_TRUE(words >> name) << "an empty directive in " << policy;
        std::set<std::string> sources;
        for (std::string source; words >> source;)
            sources.insert(source);
        // emplace leaves .second false when the name is already present, which flags a repeated
        // directive.
        EXPECT_TRUE(directives.emplace(name, sources).second) << name << " twice";
    }

    struct Case {
        std::string directive;
        std::set<std::string> sources;
    };
    Case const exact[] = {
        { "script-src", { "'self'" } },
        { "object-src", { "'none'" } },
        { "frame-src", { "'none'" } },
        { "base-uri", { "'self'" } },
        { "form-action", { "'none'" } },
    };
    for (auto const& c : exact) {
        SCOPED_TRACE(c.directive);
        // operator[] inserts an empty set for a missing directive, so a directive the policy lacks
        // fails this comparison instead of throwing.
        EXPECT_EQ(directives[c.directive], c.sources);
    }
    // What is not named falls back to the application's own origin and its bridge.
    EXPECT_TRUE(directives["default-src"].contains("'self'"));
    // No directive may allow every source or string evaluation, including directives that the
    // table above does not name.
    for (auto const& [name, sources] : directives) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(sources.contains("*"));
        EXPECT_FALSE(sources.contains("'unsafe-eval'"));
    }
    // The desktop client checks a home before adding it: on this computer or over https.
    for (auto const* source : { "http://127.0.0.1:*", "http://localhost:*", "https:" })
        EXPECT_TRUE(directives["connect-src"].contains(source)) << source;
}

TEST(AppContext, UpdaterPluginNamesEndpointsKeyAndSignedVersion)
{
    auto context = build_app_context();
    // plugin answers nullptr for an unknown name. The updater's object must hold exactly three
    // members, so any added setting fails here.
    EXPECT_EQ(context.plugin("nothing"), nullptr);
    auto const* updater = context.plugin("updater");
    ASSERT_NE(updater, nullptr);
    ASSERT_TRUE(updater->is_object());
    EXPECT_EQ(updater->size(), 3u);
    EXPECT_EQ(updater->at("requireSignedVersion"), true);

    auto const& endpoints = updater->at("endpoints");
    ASSERT_EQ(endpoints.size(), 2u);
    auto primary = endpoints[0].get<std::string>();
    auto releases = endpoints[1].get<std::string>();
    EXPECT_TRUE(primary.starts_with("https://")) << primary;
    EXPECT_TRUE(primary.ends_with("/parvel/desktop/latest.json")) << primary;
    EXPECT_TRUE(releases.starts_with("https://")) << releases;
    EXPECT_TRUE(releases.ends_with("/releases/latest/download/latest.json")) << releases;

    // One line of 152 base64 characters holding a minisign public-key file.
    auto pubkey = updater->at("pubkey").get<std::string>();
    // 152 characters decode to at most 114 bytes: a comment line, then a second base64 line that
    // holds the key itself.
    EXPECT_EQ(pubkey.size(), 152u);
    auto file = decode_base64(pubkey);
    ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
    auto line_end = file.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    // The key line is everything after the first newline and must end with its own newline, which
    // is removed before the second decode.
    auto key_line = file.substr(line_end + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    key_line.pop_back();
    auto key = decode_base64(key_line);
    ASSERT_EQ(key.size(), 42u); // algorithm "Ed", 8-byte key id, 32-byte Ed25519 key
    EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppContext, PackageIconsAndDefaultWindowIcon)
{
    auto context = build_app_context();
    auto icon = context.default_window_icon();
    // The package's icons are distinct image files, the first of the window icon's own size.
    std::set<std::string_view> seen;
    for (auto name : context.icon_files()) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(seen.insert(name).second);
        EXPECT_TRUE(name.ends_with(".png") || name.ends_with(".icns") || name.ends_with(".ico"));
    }
    ASSERT_FALSE(context.icon_files().empty());
    // The first file's name is derived from the window icon's size, so a 32 by 32 icon requires
    // "32x32.png" to come first.
    EXPECT_EQ(context.icon_files().front(), std::to_string(icon.width) + "x" + std::to_string(icon.height) + ".png");

    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // 32 × 32 pixels × 4 RGBA bytes make 4096. alpha_at reads the fourth byte of pixel (x, y) in
    // row-major order; for example, (16, 16) sits at (16·32+16)·4+3 = 2115.
    auto alpha_at = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
    EXPECT_EQ(alpha_at(0, 0), 0); // rounded corner
    EXPECT_EQ(alpha_at(16, 16), 0xFF);
}
