#include "platform/download_name.h"

#include <gtest/gtest.h>

TEST(DownloadName, KeepsOnlyASafeBaseName)
{
    struct Case {
        std::string_view proposed, expected;
    };
    Case const cases[] = {
        { "report.pdf", "report.pdf" },
        { "../../etc/passwd", "passwd" },
        { "C:\\Users\\x\\evil.exe", "evil.exe" },
        { "..", "download" },
        { "", "download" },
        { "dir/", "download" },
        { ".bashrc", "bashrc" },
        { "  name with spaces.txt  ", "name with spaces.txt" },
        { "bad\nname\x01.txt", "badname.txt" },
        { "报告.zip", "报告.zip" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.proposed);
        EXPECT_EQ(platform::sanitize_download_name(c.proposed), c.expected);
    }
}

TEST(DownloadName, CutsLongNamesOnACharacterBoundary)
{
    std::string proposed;
    for (int i = 0; i < 100; ++i)
        proposed += "报";
    auto name = platform::sanitize_download_name(proposed);
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.size() % 3, 0u);
}
