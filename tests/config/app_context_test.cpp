#include "config/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace config;

namespace {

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
    EXPECT_EQ(context.version_text(), "0.3.20");
    EXPECT_EQ(support::semver::to_string(context.version()), "0.3.20");
    EXPECT_EQ(context.version().major, 0u);
    EXPECT_EQ(context.version().minor, 3u);
    EXPECT_EQ(context.version().patch, 20u);
}

TEST(AppContext, ProductionIsTheExactIdentifier)
{
    struct Case {
        std::string identifier;
        bool production;
    };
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
        EXPECT_EQ(context.local_file_scope(), (std::vector<std::string> {
            "$CONFIG/" + c.identifier + "/desktop-home",
            "$DATA/" + c.identifier + "/desktop-home",
            "$LOCALDATA/" + c.identifier + "/desktop-home",
        }));
    }
}

TEST(AppContext, ContentSecurityPolicyIsExact)
{
    auto policy = build_app_context().content_security_policy();
    EXPECT_EQ(policy.size(), 313u);
    EXPECT_TRUE(policy.starts_with("default-src 'self' ipc: http://ipc.localhost; script-src 'self'; "));
    EXPECT_NE(policy.find("connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:* https:;"), std::string_view::npos);
    EXPECT_TRUE(policy.ends_with("frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'"));
}

TEST(AppContext, UpdaterPluginNamesEndpointsKeyAndSignedVersion)
{
    auto context = build_app_context();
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
    EXPECT_EQ(pubkey.size(), 152u);
    auto file = decode_base64(pubkey);
    ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
    auto line_end = file.find('\n');
    ASSERT_NE(line_end, std::string::npos);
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
    std::vector<std::string_view> icons(context.icon_files().begin(), context.icon_files().end());
    EXPECT_EQ(icons, (std::vector<std::string_view> { "32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico" }));

    auto icon = context.default_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    auto alpha_at = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
    EXPECT_EQ(alpha_at(0, 0), 0); // rounded corner
    EXPECT_EQ(alpha_at(16, 16), 0xFF);
}
