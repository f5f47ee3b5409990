/*
 * Checks the pure validation rules without any network: release version syntax, accepted download
 * addresses, manifest shape and token form. The tables build their inputs from the fixture's
 * release_url and release_path helpers and from the build's rollout host, platform name and
 * package suffix, so the cases follow whatever those constants are. A manifest is first judged by
 * check_release_manifest, and only then does manifest_release read its fields.
 */
#include "gray_update/rollout_fixture.h"
#include "gray_update/rollout_rules.h"

using namespace gray_update;
using Json = nlohmann::json;

TEST(RolloutRules, ReleaseVersions)
{
    // A version has exactly three dot-separated decimal parts with no leading zeros, and each part
    // must fit in 64 bits. 18446744073709551615 is the largest unsigned 64-bit value and passes,
    // while 18446744073709551616 fails, as do spaces, signs, suffixes and empty parts.
    for (auto version : { "1.2.3", "0.0.0", "0.3.21", "18446744073709551615.0.1" })
        EXPECT_TRUE(is_release_version(version)) << version;
    for (auto version : { "1.02.3", "1.2", "1.2.3.4", "1.2.3-beta", "+1.2.3", "", "1..3", "18446744073709551616.0.0",
             " 1.2.3", "1.2.x" })
        EXPECT_FALSE(is_release_version(version)) << version;
}

TEST(RolloutRules, DownloadAddresses)
{
    std::string const host(rollout_host());
    std::string const suffix(package_suffix());
    std::string const base = "https://" + host;
    std::string const good_path = release_path("0.3.21");
    struct Case {
        char const* name;
        std::string url;
        bool accepted;
    };
    // Only https to the rollout host passes, with no port or port 443, and the host may be in any
    // letter case. The path must be the download prefix, a release id without a dot (15 characters
    // is too short, 256 is allowed, 257 is not) and the 0.3.21 file name with the build's suffix.
    // A query, even an empty one, a fragment, user info or a trailing slash fails.
    Case const cases[] = {
        { "as issued", base + good_path, true },
        { "explicit default port", base + ":443" + good_path, true },
        { "host in capitals",
            "https://" +
                [&] {
                    // Upper-cases the host byte by byte to show that the host comparison ignores
                    // letter case.
                    auto h = host;
                    for (auto& c : h)
                        c = static_cast<char>(std::toupper(c));
                    return h;
                }()
                + good_path,
            true },
        { "file name of another version", base + release_path("0.3.20"), false },
        { "query", base + good_path + "?a=1", false },
        { "empty query", base + good_path + "?", false },
        { "fragment", base + good_path + "#x", false },
        { "port 8443", base + ":8443" + good_path, false },
        { "15-character release id", base + release_path("0.3.21", std::string(15, 'r')), false },
        { "256-character release id", base + release_path("0.3.21", std::string(256, 'r')), true },
        { "257-character release id", base + release_path("0.3.21", std::string(257, 'r')), false },
        { "release id with a dot", base + release_path("0.3.21", "release.0123456789"), false },
        { "trailing slash", base + good_path + "/", false },
        { "plain http", "http://" + host + good_path, false },
        { "another host", "https://downloads.example.org" + good_path, false },
        { "user", "https://u@" + host + good_path, false },
        { "user and password", "https://u:p@" + host + good_path, false },
        { "extra segment", base + "/api/desktop-rollout/download/x/release-0123456789/Parvel_0.3.21_" + suffix, false },
        { "other suffix", base + "/api/desktop-rollout/download/release-0123456789/Parvel_0.3.21_aarch64.app.tar.gz",
            false },
        { "not an address", "Parvel_0.3.21_" + suffix, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_release_url(c.url, host, "0.3.21", suffix), c.accepted);
    }
}

TEST(RolloutRules, Manifests)
{
    std::string const host(rollout_host());
    std::string const platform(platform_name());
    auto good = [&] {
        return Json { { "version", "0.3.21" }, { "notes", "" }, { "pub_date", "2026-12-01T00:00:00Z" },
            { "platforms", { { platform, { { "url", release_url("0.3.21") }, { "signature", "c2ln" } } } } } };
    };
    struct Case {
        char const* name;
        std::function<void(Json&)> change;
        bool accepted;
    };
    // A manifest must be an object with a valid string version and a platforms object holding this
    // build's platform and no other. That entry needs a url for the same version and a signature
    // that is non-empty text, and any top-level url or signature key, even null, is refused.
    Case const cases[] = {
        { "as issued", [](Json&) {}, true },
        { "second platform", [](Json& m) { m["platforms"]["darwin-aarch64"] = m["platforms"].begin().value(); },
            false },
        { "only another platform",
            [&](Json& m) {
                m["platforms"] = { { "darwin-aarch64", m["platforms"][platform] } };
            },
            false },
        { "top-level url", [](Json& m) { m["url"] = "https://x"; }, false },
        { "top-level signature null", [](Json& m) { m["signature"] = nullptr; }, false },
        { "version with leading zero", [](Json& m) { m["version"] = "0.03.21"; }, false },
        { "version a number", [](Json& m) { m["version"] = 3; }, false },
        { "url for another version", [&](Json& m) { m["platforms"][platform]["url"] = release_url("0.3.20"); }, false },
        { "empty signature", [&](Json& m) { m["platforms"][platform]["signature"] = ""; }, false },
        { "signature not text", [&](Json& m) { m["platforms"][platform]["signature"] = 1; }, false },
        { "url missing", [&](Json& m) { m["platforms"][platform].erase("url"); }, false },
        { "platforms an array", [](Json& m) { m["platforms"] = Json::array(); }, false },
        { "not an object", [](Json& m) { m = Json::array(); }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto manifest = good();
        c.change(manifest);
        EXPECT_EQ(!check_release_manifest(manifest, host).is_error(), c.accepted);
    }
    // manifest_release is applied only to the accepted manifest and pulls out its version, url and
    // signature.
    auto release = manifest_release(good());
    EXPECT_EQ(release.version, "0.3.21");
    EXPECT_EQ(release.url, release_url("0.3.21"));
    EXPECT_EQ(release.signature, "c2ln");
}

TEST(RolloutRules, Tokens)
{
    // Tokens are 32 to 256 characters long and made of letters, digits, underscore and hyphen; a
    // trailing dot or space makes them invalid.
    EXPECT_TRUE(is_valid_rollout_token(std::string(32, 'a')));
    EXPECT_TRUE(is_valid_rollout_token(std::string(256, '-')));
    EXPECT_TRUE(is_valid_rollout_token("abcdefghijklmnopqrstuvwxyzABCDEF_0123456789"));
    EXPECT_FALSE(is_valid_rollout_token(std::string(31, 'a')));
    EXPECT_FALSE(is_valid_rollout_token(std::string(257, 'a')));
    EXPECT_FALSE(is_valid_rollout_token(std::string(40, 'a') + "."));
    EXPECT_FALSE(is_valid_rollout_token(std::string(40, 'a') + " "));
}
