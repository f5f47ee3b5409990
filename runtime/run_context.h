#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace runtime {

using Json = nlohmann::json;

// Everything a mode needs to know about how it was started, plus the two files that sit beside
// the program: the control file that steers it and the transcript it appends to.
struct RunContext {
    std::string program; // argv[0] as given
    std::vector<std::string> args; // the arguments after the program (and after `-m src.runtime_entry`)
    bool development_form = false; // started as `<interpreter> -m src.runtime_entry ...`
    std::string mode; // "server", "computer-connector", ..., or "tailscale"
    std::filesystem::path side_dir; // where the control file and the transcript live
    int parent_at_start = 0; // the parent's process identifier when the program began
};

inline constexpr char const* control_file_name = "runtime-control.json";
inline constexpr char const* transcript_file_name = "runtime-transcript.jsonl";

RunContext make_context(int argc, char** argv);

// The control section of this context's mode, read afresh from disk on every call; an empty object
// when there is no control file. A read that does not give a JSON object (a file caught half
// written) keeps the control of the last good read; with none before it, the file is a mistake
// of the test that wrote it: the program says so on standard error and ends with status 70.
Json control_section(RunContext const&);
bool has_control_file(RunContext const&);

// Appends one JSON line to the transcript, but only while a control file exists, so that an
// everyday run of the application does not grow a file without bound. Adds `pid` and `mode`.
void record(RunContext const&, Json event);
void record_violation(RunContext const&, std::string const& what);

// Compact text of a value; strings that are not valid UTF-8 are repaired rather than refused.
std::string dump_compact(Json const&);

}
