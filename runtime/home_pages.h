#pragma once

#include <string>

namespace runtime::pages {

// The stand-in home's one organisation, agent and sessions, so that its pages can offer the
// native links that the live window intercepts and the look-ups can answer for them.
inline constexpr char const* organisation_id = "0b6a6f1e-3c2d-4e5f-8a9b-1c2d3e4f5a6b";
inline constexpr char const* codex_agent_id = "5f0e7d6c-4b3a-4291-8f7e-6d5c4b3a2910";
inline constexpr char const* codex_thread_id = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
inline constexpr char const* opencode_session_id = "c0ffee00-1234-4abc-9def-0123456789ab";
inline constexpr char const* opencode_native_id = "ses_standinhome01";
inline constexpr char const* download_id = "0123456789abcdef0123456789abcdef";

std::string login();
std::string onboarding();
std::string owner();
std::string desktop_handover();
std::string authorize(std::string const& request_id);
std::string home(std::string const& owner_name, bool setup_open);
std::string about();
std::string codex_sessions();
std::string handover_used();
std::string not_found();

}
