#pragma once

#include "backend/local_choice.h"
#include "commands/command_table.h"
#include "local_home/services.h"

#include <cstddef>
#include <optional>
#include <string>

namespace local_home {

inline constexpr std::size_t owner_name_max_characters = 80;
inline constexpr std::size_t owner_email_max_characters = 254;

// An owner field as the installation keeps it: trimmed, without control characters and cut
// to `max_characters` characters (not bytes); none when nothing is left.
std::optional<std::string> clean_choice_text(std::optional<std::string> const& text, std::size_t max_characters);

// Succeeds only while the phase is "running"; else "这个安装包里没有本机服务".
Result<void> require_running_phase(Services&);

// Sets up the local home of this computer and starts it, reporting each step by
// `local-server://step`: the data and home folders with the first-run marker, the owner key,
// the record, the start through the connect flow (which opens the live window) and, when
// asked, the publication on the tailnet. A cancel request is honoured before and after the
// start. Blocks for the whole start: runs on the blocking pool.
Result<void> install_local_home(Services&, backend::LocalChoice const& choice);

// The body of local_server_install. `services` outlives the table.
void add_install_command(commands::CommandBodies&, Services& services);

}
