/*
 * Handles one folder settings request read from standard input: it lists, grants or revokes folder
 * grants for one binding and answers from the reply script. Grants live in a JSON file in
 * context.side_dir, keyed by the binding key. GrantStore loads that file under an exclusive flock
 * held for its whole lifetime and writes changes back through a temporary file and a rename.
 * handle() validates the binding and the exact member count of each operation before calling grant
 * or revoke.
 */
#include "runtime/ids.h"
#include "runtime/lines.h"
#include "runtime/modes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace runtime {

namespace fs = std::filesystem;

namespace {

constexpr char const* grants_file_name = "runtime-folder-grants.json";

// The grants of all registrations, keyed by the five binding values, kept beside the program.
class GrantStore {
public:
    explicit GrantStore(fs::path directory)
        : m_path(directory / grants_file_name)
    {
        // Folder runs of several tests may overlap; the lock keeps each read-change-write whole.
        m_lock = open((m_path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // If the lock file cannot be opened, the store proceeds without the lock.
        if (m_lock >= 0)
            flock(m_lock, LOCK_EX);
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Parsing without exceptions; a missing or malformed file yields a non-object, which is
        // replaced by an empty object.
        m_grants = Json::parse(text.str(), nullptr, false);
        if (!m_grants.is_object())
            m_grants = Json::object();
    }
    ~GrantStore()
    {
        // Closing the descriptor releases the flock, so the lock covers the whole request handled
        // with this store.
        if (m_lock >= 0)
            close(m_lock);
    }
    GrantStore(GrantStore const&) = delete;
    GrantStore& operator=(GrantStore const&) = delete;

    Json& folders(std::string const& binding_key)
    {
        // Creates the binding's entry on first use and replaces any non-array value, so callers
        // always get an array.
        Json& list = m_grants[binding_key];
        if (!list.is_array())
            list = Json::array();
        return list;
    }

    bool save()
    {
        fs::path temporary = m_path;
        temporary += "." + random_hex(4);
        {
            std::ofstream out(temporary, std::ios::binary);
            out << dump_compact(m_grants);
            if (!out.flush())
                return false;
        }
        std::error_code error;
        // The rename replaces the file in one step, so another reader sees either the old or the
        // new contents.
        fs::rename(temporary, m_path, error);
        return !error;
    }

private:
    fs::path m_path;
    int m_lock = -1;
    Json m_grants;
};

Json failure(std::string const& text)
{
    return { { "error", text }, { "ok", false } };
}

std::optional<std::string> binding_key(Json const& request)
{
    auto binding = request.find("binding");
    // The binding must have exactly five members, each a string passing is_lower_hex with length
    // 32.
    if (binding == request.end() || !binding->is_object() || binding->size() != 5)
        return std::nullopt;
    std::string key;
    for (char const* name :
        { "home_instance_id", "connector_id", "paired_principal_id", "credential_epoch", "trust_epoch" }) {
        auto value = binding->find(name);
        if (value == binding->end() || !value->is_string() || !is_lower_hex(value->get<std::string>(), 32))
            return std::nullopt;
        // Values are joined with ':' in the fixed order above, so the key is 5 × 32 + 4 = 164
        // characters long.
        key += (key.empty() ? "" : ":") + value->get<std::string>();
    }
    return key;
}

// The folder must still be the directory the user picked: same device and inode, not a link.
bool identity_matches(std::string const& directory, Json const& identity)
{
    struct stat info { };
    if (!identity.is_array() || identity.size() != 2 || !identity[0].is_string() || !identity[1].is_string())
        return false;
    if (lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    std::string device = identity[0].get<std::string>();
    // The stored device may be the raw st_dev or st_dev taken as a signed 32-bit value: st_dev
    // 0x80000001 also matches 18446744071562067969.
    bool device_matches = device == std::to_string(static_cast<uint64_t>(info.st_dev))
        || device == std::to_string(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(info.st_dev))));
    return device_matches && identity[1].get<std::string>() == std::to_string(static_cast<uint64_t>(info.st_ino));
}

Json list_reply(Json const& folders)
{
    return { { "folders", folders }, { "ok", true } };
}

Json grant(GrantStore& store, std::string const& key, Json const& request)
{
    auto directory = request.value("directory", "");
    auto alias = request.value("alias", "");
    bool read = request.value("read", false);
    bool write = request.value("write", false);
    // The directory must be absolute, the alias non-empty, and at least one of read and write set.
    if (directory.empty() || directory.front() != '/' || alias.empty() || (!read && !write))
        return failure("文件夹授权请求无效");
    if (!identity_matches(directory, request.value("directory_identity", Json())))
        return failure("所选文件夹已变化，请重新选择");
    Json& folders = store.folders(key);
    Json* existing = nullptr;
    // Entries are matched by directory, and the last match wins. Regranting an existing directory
    // keeps its folder_id and overwrites alias and rights.
    for (auto& folder : folders)
        if (folder.value("directory", "") == directory)
            existing = &folder;
    if (!existing) {
        folders.push_back({ { "folder_id", random_hex(16) }, { "directory", directory } });
        existing = &folders.back();
    }
    (*existing)["alias"] = alias;
    (*existing)["read"] = read;
    (*existing)["write"] = write;
    if (!store.save())
        return failure("无法保存本机文件夹设置");
    return list_reply(folders);
}

Json revoke(GrantStore& store, std::string const& key, Json const& request)
{
    auto folder_id = request.value("folder_id", "");
    Json& folders = store.folders(key);
    for (size_t i = 0; i < folders.size(); ++i) {
        if (folders[i].value("folder_id", "") != folder_id)
            continue;
        // Only the first entry with the given id is removed, and the file is saved at once.
        folders.erase(i);
        if (!store.save())
            return failure("无法保存本机文件夹设置");
        return list_reply(folders);
    }
    return failure("这个文件夹授权已不存在");
}

Json handle(RunContext const& context, Json const& request)
{
    auto key = binding_key(request);
    if (!request.is_object() || !key)
        return failure("文件夹设置请求无效");
    GrantStore store(context.side_dir);
    auto operation = request.value("operation", "");
    // The counts include operation and binding: list has 2 members, grant adds directory, alias,
    // read, write and directory_identity for 7, and revoke adds folder_id for 3.
    if (operation == "list" && request.size() == 2)
        return list_reply(store.folders(*key));
    if (operation == "grant" && request.size() == 7)
        return grant(store, *key, request);
    if (operation == "revoke" && request.size() == 3)
        return revoke(store, *key, request);
    record_violation(context, "folder settings request of an unknown shape");
    return failure("文件夹设置请求无效");
}

}

int run_folder_settings(RunContext const& context)
{
    StdinReader input(context);
    auto line = input.read_line();
    auto script = ReplyScript::from(control_section(context));
    // A missing or unparsable line becomes null, which handle rejects as not an object.
    Json request = line ? parse_checked_line(context, *line, "folder settings request").value_or(Json()) : Json();
    answer(script, handle(context, request));
    finish(context, input, script);
}

}
