/*
 * Checks is_app_local_url and app_page_url. Only the app scheme with the host exactly localhost,
 * optionally with a numeric port, counts as an app page. about:blank counts only as an exact
 * match. Case changes, user info, lookalike hosts, other schemes and development-server addresses
 * are all refused.
 */
#include "platform/app_url.h"

#include <gtest/gtest.h>

TEST(AppUrl, TellsOwnPagesFromEverythingElse)
{
    struct Case {
        std::string_view url;
        bool expected;
    };
    Case const cases[] = {
        { "parvel-app://localhost/starting.html", true },
        { "parvel-app://localhost/shell/index.html?lang=zh#top", true },
        { "parvel-app://localhost", true },
        { "parvel-app://localhost:8080/x", true },
        { "about:blank", true },
        { "about:blank#x", false },
        { "about:blankx", false },
        { "parvel-app://example.com/starting.html", false },
        { "parvel-app://localhost.evil.com/", false },
        { "parvel-app://user@localhost/", false },
        { "parvel-app://LOCALHOST/", false },
        { "PARVEL-APP://localhost/", false },
        { "parvel-app://localhost:80x/", false },
        { "http://tauri.localhost/index.html", false },
        { "https://tauri.localhost/index.html", false },
        { "http://127.0.0.1:1420/", false },
        { "parvel://localhost/", false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(platform::is_app_local_url(c.url), c.expected);
    }
}

TEST(AppUrl, BuildsPageAddresses)
{
    // A leading slash in the page path is not doubled, and every built address must pass
    // is_app_local_url again.
    EXPECT_EQ(platform::app_page_url("starting.html"), "parvel-app://localhost/starting.html");
    EXPECT_EQ(platform::app_page_url("/shell/index.html"), "parvel-app://localhost/shell/index.html");
    EXPECT_TRUE(platform::is_app_local_url(platform::app_page_url("versions.html?x=1")));
}
