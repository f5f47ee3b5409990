/*
 * Tests how update packages are judged by their minisign signatures. verify_package is checked
 * against signatures made by the real minisign tool, signed_version against the trusted comment's
 * fields, and the decoders against public key and signature files of the wrong shape. The first
 * test signs one package in several ways with make_key and sign, and checks each against the
 * release key, the expected version and the file name. It then has minisign itself verify the same
 * file.
 */
#include "stable_update/https_server.h"
#include "stable_update/minisign_format.h"
#include "stable_update/package_verification.h"
#include "stable_update/update_fixtures.h"
#include "stable_update/updater_settings.h"

#include <gtest/gtest.h>

using namespace stable_update;
using namespace update_fixtures;

namespace {

// Replaces line `index` (0-based) of a base64-encoded signature file.
std::string with_line(std::string const& signature_base64, std::size_t index, std::string const& line)
{
    // Splits the decoded file at each '\n' and joins it back with a newline after every line. The
    // result is encoded again so it can be passed where a base64 signature is expected, with one
    // line changed and nothing re-signed.
    auto file = decode_base64(signature_base64).value();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < file.size()) {
        auto end = file.find('\n', start);
        lines.push_back(file.substr(start, end - start));
        start = end + 1;
    }
    lines.at(index) = line;
    std::string out;
    for (auto const& l : lines)
        out += l + "\n";
    return base64(out);
}

}

// Signatures made by the real minisign tool, judged as the updater judges a release.
TEST(PackageVerification, AcceptsOnlyWhatTheKeySignedForThisVersion)
{
    TempFolder folder;
    auto key = make_key(folder.path(), "release");
    // A second key whose signatures must be refused even over the right package and comment.
    auto other = make_key(folder.path(), "other");
    ASSERT_FALSE(key.public_base64.empty()) << "minisign -G failed";
    std::string const package = make_package(good_tree("parvel-0.3.21", "0.3.21"));
    write_file(folder.path() / "package.tar.gz", package);
    auto const file = folder.path() / "package.tar.gz";

    // Trusted comment fields are tab-separated name:value pairs; this one carries the timestamp,
    // the platform's file name and the version.
    auto const prehashed
        = sign(key, file, "timestamp:1700000000\tfile:" + package_file_name("0.3.21") + "\tversion:0.3.21");
    // The extra true argument makes a signature that the check below expects to decode as
    // SignatureAlgorithm::Legacy.
    auto const legacy = sign(key, file, "version:0.3.21", true);
    auto const by_other = sign(other, file, "version:0.3.21");
    auto const no_version = sign(key, file, "timestamp:1700000000\tfile:" + package_file_name("0.3.21"));
    // Each of the following comments breaks one rule: the version repeated, a different version,
    // one not in X.Y.Z form, a file name for another platform, or the file field repeated.
    auto const two_versions = sign(key, file, "version:0.3.21\tversion:0.3.21");
    auto const other_version = sign(key, file, "version:0.3.22");
    auto const loose_version = sign(key, file, "version:v0.3.21");
    auto const other_platform = sign(key, file, "file:parvel-desktop-0.3.21-linux-sparc.tar.gz\tversion:0.3.21");
    auto const two_files = sign(key, file,
        "file:" + package_file_name("0.3.21") + "\tfile:" + package_file_name("0.3.21") + "\tversion:0.3.21");
    ASSERT_FALSE(prehashed.empty());
    // The algorithm bytes minisign wrote: "ED" prehashed by default, "Ed" with -l.
    EXPECT_EQ(
        decode_minisign_signature(decode_base64(prehashed).value()).value().algorithm, SignatureAlgorithm::Prehashed);
    EXPECT_EQ(decode_minisign_signature(decode_base64(legacy).value()).value().algorithm, SignatureAlgorithm::Legacy);

    std::string flipped = package;
    // Flips the lowest bit of the middle byte, so the package's content no longer matches what was
    // signed.
    flipped[flipped.size() / 2] ^= 0x01;

    struct Case {
        char const* name;
        std::string signature;
        std::string package;
        bool accepted;
    };
    Case const cases[] = {
        { "prehashed ED", prehashed, package, true },
        { "legacy Ed", legacy, package, true },
        { "a flipped package byte", prehashed, flipped, false },
        { "a flipped byte, legacy", legacy, flipped, false },
        { "an edited trusted comment", with_line(prehashed, 2, "trusted comment: version:0.3.21\tfile:other"), package,
            false },
        { "a version slipped into the comment", with_line(no_version, 2, "trusted comment: version:0.3.21"), package,
            false },
        { "another key", by_other, package, false },
        { "no version field", no_version, package, false },
        { "two version fields", two_versions, package, false },
        { "another version", other_version, package, false },
        { "a version that is not X.Y.Z", loose_version, package, false },
        { "signed as another platform's package", other_platform, package, false },
        { "two file fields", two_files, package, false },
        { "not base64", "%%%", package, false },
        { "the public key as signature", key.public_base64, package, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // require_signed_version makes a signature without a matching version field fail, as the
        // "no version field" case shows.
        auto verified = verify_package(key.public_base64, c.signature, c.package,
            { .version = "0.3.21", .file_name = package_file_name("0.3.21"), .require_signed_version = true });
        EXPECT_EQ(!verified.is_error(), c.accepted) << (verified.is_error() ? verified.error().detail : "");
    }

    // The same file check passes with minisign itself, so the fixtures are what the tool makes.
    std::string output;
    // minisign -V reads the public key file and the signature at the package's path plus
    // ".minisig".
    EXPECT_TRUE(test_https::run(
        { "minisign", "-V", "-p", key.public_file.string(), "-m", file.string(), "-x", file.string() + ".minisig" },
        &output))
        << output;
}

TEST(PackageVerification, ReadsTheSignedVersionField)
{
    struct Case {
        char const* comment;
        char const* version; // null: refused
    };
    // Only a whole "version" field of three dot-separated numbers is taken; multi-digit parts such
    // as 10 are fine. A space does not split fields, so "1.2.3 version:1.2.4" is one bad value. A
    // repeated field is refused even when both copies agree.
    Case const cases[] = {
        { "version:1.2.3", "1.2.3" },
        { "timestamp:1\tversion:0.3.21\tfile:x", "0.3.21" },
        { "hashed\tversion:10.0.0", "10.0.0" },
        { "version:1.2", nullptr },
        { "version:1.2.3-rc.1", nullptr },
        { "version:", nullptr },
        { "xversion:1.2.3", nullptr },
        { "version:1.2.3 version:1.2.4", nullptr },
        { "version:1.2.3\tversion:1.2.3", nullptr },
        { "", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.comment);
        auto found = signed_version(c.comment);
        if (c.version)
            EXPECT_EQ(found.value(), c.version);
        else
            EXPECT_TRUE(found.is_error());
    }
}

// The files' shape is checked line by line before any signature is looked at.
TEST(PackageVerification, DecoderRefusesMalformedFiles)
{
    // Minisign's decoded layouts: a public key is 2 algorithm bytes, an 8-byte key id and a
    // 32-byte key, 42 bytes in all; a signature is 2 + 8 + 64 = 74 bytes; the global signature is
    // 64 bytes.
    std::string const key_line = base64(std::string("Ed") + std::string(8, 'k') + std::string(32, 'p'));
    std::string const sig_line = base64(std::string("ED") + std::string(8, 'k') + std::string(64, 's'));
    std::string const global = base64(std::string(64, 'g'));
    // Well-formed files decode, so every refusal below comes from the one change in its case.
    EXPECT_FALSE(decode_minisign_public_key("untrusted comment: x\n" + key_line + "\n").is_error());
    EXPECT_FALSE(
        decode_minisign_signature("untrusted comment: x\n" + sig_line + "\ntrusted comment: version:1.0.0\n" + global)
            .is_error());

    struct Case {
        char const* name;
        std::string file;
    };
    // "unknown algorithm" has the right 74-byte length, while "short signature" at 2 + 71 = 73
    // bytes and "short global signature" at 63 bytes are each one byte short.
    Case const signatures[] = {
        { "three lines", "untrusted comment: x\n" + sig_line + "\ntrusted comment: v\n" },
        { "five lines", "untrusted comment: x\n" + sig_line + "\ntrusted comment: v\n" + global + "\nmore\n" },
        { "no untrusted prefix", "comment: x\n" + sig_line + "\ntrusted comment: v\n" + global + "\n" },
        { "no trusted prefix", "untrusted comment: x\n" + sig_line + "\ncomment: v\n" + global + "\n" },
        { "carriage returns", "untrusted comment: x\r\n" + sig_line + "\r\ntrusted comment: v\r\n" + global + "\r\n" },
        { "unknown algorithm",
            "untrusted comment: x\n" + base64(std::string("XX") + std::string(72, 'a')) + "\ntrusted comment: v\n"
                + global + "\n" },
        { "short signature",
            "untrusted comment: x\n" + base64(std::string("ED") + std::string(71, 'a')) + "\ntrusted comment: v\n"
                + global + "\n" },
        { "short global signature",
            "untrusted comment: x\n" + sig_line + "\ntrusted comment: v\n" + base64(std::string(63, 'g')) + "\n" },
        { "base64 with a blank", "untrusted comment: x\n " + sig_line + "\ntrusted comment: v\n" + global + "\n" },
        { "a byte outside base64 for a digit",
            "untrusted comment: x\n" + sig_line + "\ntrusted comment: v\n\xff" + global.substr(1) + "\n" },
        { "empty", "" },
    };
    for (auto const& c : signatures) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(decode_minisign_signature(c.file).is_error());
    }
    // A signature line is 74 bytes, not 42, and the next file has no comment line, so both are
    // refused as public keys.
    EXPECT_TRUE(decode_minisign_public_key("untrusted comment: x\n" + sig_line + "\n").is_error());
    EXPECT_TRUE(decode_minisign_public_key(key_line + "\n").is_error());
    EXPECT_TRUE(decode_base64("\xff\xff\xff\xff").is_error());
    EXPECT_TRUE(decode_base64("QQ\x80=").is_error());
    // 42 bytes, the right length for a key, but with the "ED" algorithm bytes instead of "Ed".
    EXPECT_TRUE(
        decode_minisign_public_key("untrusted comment: x\n" + base64(std::string("ED") + std::string(40, 'k')) + "\n")
            .is_error());
}
