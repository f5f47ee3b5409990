#include "config/assets/page_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PageDigest, HashSourcesAreBase64OfSha256)
{
    struct Case {
        std::string_view name, script, expected;
    };
    Case const cases[] = {
        { "empty", "", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='" },
        { "abc", "abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='" },
        { "inline alert", "alert('Hello, world.');", "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config::sha256_source(c.script), c.expected);
    }
}

TEST(PageDigest, FindsInlineScriptsOnly)
{
    struct Case {
        std::string_view name, html;
        std::vector<std::string_view> expected;
    };
    Case const cases[] = {
        { "no script", "<!doctype html><p>正在打开你的工作区…</p>", {} },
        { "module script by src", R"(<script type="module" src="./computers.js"></script>)", {} },
        { "src without quotes", "<script src=main.js></script>", {} },
        { "src in capitals", "<SCRIPT SRC='a.js'></SCRIPT>", {} },
        { "inline", "<head><script>let a = 1;</script></head>", { "let a = 1;" } },
        { "inline with attributes", R"(<script type="module" data-x=">">go()</script>)", { "go()" } },
        { "closing tag in capitals", "<Script>x()</SCRIPT >", { "x()" } },
        { "a data-src attribute is not src", R"(<script data-src="a.js">y()</script>)", { "y()" } },
        { "two, in page order", "<script>a</script><p></p><script>\nb\n</script>", { "a", "\nb\n" } },
        { "commented out", "<!-- <script>gone()</script> --><script>kept()</script>", { "kept()" } },
        { "scripted is not script", "<scripted>no</scripted>", {} },
        { "unclosed runs to the end", "<script>tail", { "tail" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config::inline_scripts(c.html), c.expected);
    }
}

}
