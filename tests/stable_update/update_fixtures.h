#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// What the updater's tests make for themselves: minisign keys and signatures from the real
// minisign tool, gzip tar packages with any entry (libarchive's writer), and a byte-exact
// picture of a folder tree.
namespace update_fixtures {

std::string base64(std::string_view bytes);
std::string read_file(std::filesystem::path const&);
void write_file(std::filesystem::path const&, std::string_view bytes, mode_t mode = 0644);

// A fresh folder under the system's temporary folder, removed when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

struct TestKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string public_base64; // the whole public key file, as the configuration holds it
};

// `minisign -G -W` in `folder`, files named after `name`.
TestKey make_key(std::filesystem::path const& folder, std::string const& name);

// `minisign -S` (with `legacy`, -l) of `file` with the trusted comment; the base64 of the whole
// signature file, as a manifest holds it. Empty when minisign failed.
std::string sign(
    TestKey const&, std::filesystem::path const& file, std::string const& trusted_comment, bool legacy = false);

enum class Kind { File, Directory, Symlink, Hardlink, CharDevice };
struct Entry {
    std::string path;
    Kind kind = Kind::File;
    std::string data {}; // File: content; Symlink/Hardlink: target
    unsigned mode = 0644;
};
std::string make_package(std::vector<Entry> const&);

// Runs the release tool `tool` on `staged` for version 0.3.21 as a machine whose `uname -m`
// answers `machine` would; answers the package it made in `folder`/out, with its signature
// file beside it, or an empty path when the tool failed.
std::filesystem::path make_with_release_tool(std::filesystem::path const& tool, std::filesystem::path const& folder,
    std::filesystem::path const& staged, TestKey const& key, std::string const& machine);

// The staged-looking root every install test starts from.
std::vector<Entry> good_tree(std::string const& top, std::string const& marker);

// Every path under `root` with its type, mode, size, content or link target.
std::string tree_picture(std::filesystem::path const& root);

// Whether every folder beside the root is free of an installation's lock.
bool no_installation_runs(std::filesystem::path const& root);

}
