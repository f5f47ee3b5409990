#include "backend/local_state.h"
#include "backend/server_list.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace backend;
namespace fs = std::filesystem;

namespace {

// Each writer thread owns one slot of one record and counts it up by one per update, so an update
// that a later save undid shows as a slot below what was reported saved.
constexpr int slots_per_record = 4;
constexpr auto writer_time_limit = std::chrono::seconds(60);

std::uint64_t local_slot(LocalState const& state, int slot)
{
    auto number = [](std::optional<std::string> const& text) { return text ? std::stoull(*text) : 0; };
    switch (slot) {
    case 0:
        return state.held_until.value_or(0);
    case 1:
        return number(state.public_url);
    case 2:
        return number(state.owner_name);
    default:
        return number(state.copy_to);
    }
}

void set_local_slot(LocalState& state, int slot, std::uint64_t value)
{
    switch (slot) {
    case 0:
        state.held_until = value;
        break;
    case 1:
        state.public_url = std::to_string(value);
        break;
    case 2:
        state.owner_name = std::to_string(value);
        break;
    default:
        state.copy_to = std::to_string(value);
    }
}

std::string slot_prefix(int slot)
{
    return "https://w" + std::to_string(slot) + "-";
}

// The slot's counter and how many entries carry it (exactly one once it was saved).
std::pair<std::uint64_t, int> list_slot(ServerList const& list, int slot)
{
    auto const prefix = slot_prefix(slot);
    std::pair<std::uint64_t, int> found { 0, 0 };
    for (auto const& server : list.servers) {
        if (server.starts_with(prefix)) {
            found.first = std::stoull(server.substr(prefix.size()));
            ++found.second;
        }
    }
    return found;
}

void bump_list_slot(ServerList& list, int slot)
{
    auto const next = list_slot(list, slot).first + 1;
    auto const prefix = slot_prefix(slot);
    std::erase_if(list.servers, [&](std::string const& server) { return server.starts_with(prefix); });
    (void)add_server_address(list, prefix + std::to_string(next) + ".example");
}

// One line per update that returned success, written after it returned: "<record> <slot> <value>".
// A line of a pipe write this short arrives whole or not at all.
void report(int fd, char record, int slot, std::uint64_t value)
{
    auto const line = std::string(1, record) + " " + std::to_string(slot) + " " + std::to_string(value) + "\n";
    (void)!::write(fd, line.data(), line.size());
}

// The body of a writer process: threads update both records through their update helpers until
// the parent kills the process (or the time limit passes).
[[noreturn]] void run_writers(fs::path const& config_dir, fs::path const& data_dir, int report_fd)
{
    auto const deadline = std::chrono::steady_clock::now() + writer_time_limit;
    std::vector<std::thread> writers;
    for (int slot = 0; slot < slots_per_record; ++slot) {
        writers.emplace_back([=] {
            while (std::chrono::steady_clock::now() < deadline) {
                auto updated = update_local_state(config_dir, data_dir, [slot](LocalState& state) -> Result<Change> {
                    set_local_slot(state, slot, local_slot(state, slot) + 1);
                    return Change::Save;
                });
                if (!updated.is_error())
                    report(report_fd, 'L', slot, local_slot(updated.value(), slot));
            }
        });
        writers.emplace_back([=] {
            while (std::chrono::steady_clock::now() < deadline) {
                auto updated = update_server_list(config_dir, [slot](ServerList& list) -> Result<Change> {
                    bump_list_slot(list, slot);
                    return Change::Save;
                });
                if (!updated.is_error())
                    report(report_fd, 'S', slot, list_slot(updated.value(), slot).first);
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    ::_exit(0);
}

enum class ReadUntil {
    Deadline,
    FirstLine, // or the deadline
    End, // the writer is gone
};

// Adds what the writer reported to `into`.
void read_reports(int fd, std::string& into, ReadUntil until, std::chrono::steady_clock::time_point deadline = {})
{
    char buffer[4096];
    for (;;) {
        if (until == ReadUntil::FirstLine && into.find('\n') != std::string::npos)
            return;
        int wait_ms = -1;
        if (until != ReadUntil::End) {
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            wait_ms = static_cast<int>(left.count());
        }
        pollfd ready { fd, POLLIN, 0 };
        if (::poll(&ready, 1, wait_ms) <= 0)
            continue;
        auto got = ::read(fd, buffer, sizeof buffer);
        if (got == 0)
            return;
        if (got > 0)
            into.append(buffer, static_cast<std::size_t>(got));
    }
}

struct Reported {
    std::array<std::uint64_t, slots_per_record> local {};
    std::array<std::uint64_t, slots_per_record> list {};
    std::size_t updates = 0;
};

// Takes every whole line; a line cut short by the kill was never reported.
void take_reports(std::string const& text, Reported& reported)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (lines.eof())
            break;
        char record = 0;
        int slot = 0;
        std::uint64_t value = 0;
        std::istringstream fields(line);
        ASSERT_TRUE(fields >> record >> slot >> value) << line;
        ASSERT_TRUE(slot >= 0 && slot < slots_per_record) << line;
        auto& highest = record == 'L' ? reported.local[slot] : reported.list[slot];
        highest = std::max(highest, value);
        ++reported.updates;
    }
}

}

TEST(RecordsUnderKill, EveryFileParsesAndNoReportedUpdateIsLost)
{
    ScratchDir dirs;
    auto const config_dir = dirs / "config";
    auto const data_dir = dirs / "data";
    // Fields nobody changes: a record that fell back to its defaults would lose them.
    LocalState start;
    start.installed = true;
    start.run = true;
    start.url = "http://127.0.0.1:4096";
    ASSERT_FALSE(save_local_state(config_dir, start).is_error());

    auto const seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> kill_after_ms(0, 40);

    Reported reported;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        auto const pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipe_fds[0]);
            run_writers(config_dir, data_dir, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        std::string reports;
        // The kill comes at a random point after the writer's first save, so every round races
        // saves however slowly the writer starts.
        read_reports(
            pipe_fds[0], reports, ReadUntil::FirstLine, std::chrono::steady_clock::now() + std::chrono::seconds(20));
        auto const kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_after_ms(random));
        read_reports(pipe_fds[0], reports, ReadUntil::Deadline, kill_at);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended before it was killed";
        read_reports(pipe_fds[0], reports, ReadUntil::End);
        ::close(pipe_fds[0]);
        take_reports(reports, reported);

        auto const local_text = read_record_file(config_dir / std::string(local_state_file_name));
        ASSERT_TRUE(local_text);
        auto const local = parse_local_state(*local_text);
        ASSERT_TRUE(local) << *local_text;
        EXPECT_TRUE(local->installed && local->run);
        EXPECT_EQ(local->url, start.url);

        for (int slot = 0; slot < slots_per_record; ++slot)
            EXPECT_GE(local_slot(*local, slot), reported.local[slot]) << "local slot " << slot;

        // The list's file appears with its first save.
        auto const list_text = read_record_file(config_dir / std::string(server_list_file_name));
        ServerList list;
        if (list_text) {
            auto const parsed = parse_server_list(*list_text);
            ASSERT_TRUE(parsed) << *list_text;
            list = *parsed;
        }
        for (int slot = 0; slot < slots_per_record; ++slot) {
            auto const [value, entries] = list_slot(list, slot);
            EXPECT_GE(value, reported.list[slot]) << "list slot " << slot;
            EXPECT_LE(entries, 1) << "list slot " << slot;
        }

        // A writer killed between creating its temporary file and the rename leaves that file;
        // nothing else may appear beside the records.
        for (auto const& entry : fs::directory_iterator(config_dir)) {
            auto const name = entry.path().filename().string();
            bool const record = name == local_state_file_name || name == server_list_file_name;
            bool const temporary = name.starts_with(".") && name.ends_with(".tmp");
            EXPECT_TRUE(record || temporary) << name;
        }
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
    // Every round raced real saves.
    EXPECT_GE(reported.updates, 16u);
}
