#pragma once

#include "connector/secret_store.h"
#include "gray_update/rollout_api.h"
#include "support/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The machine identity: an Ed25519 key pair made from a 32-byte seed kept as a canary secret. Its
// public key, written in hexadecimal after the system's prefix, is the machine code that an
// administrator sees; claims signed with it ask the rollout service for a machine token.
namespace gray_update {

// The first line of every signed claim; the rollout service knows it too.
inline constexpr std::string_view claim_context_line = "parvel desktop-rollout machine claim v1.0";
static_assert(claim_context_line.size() == 41);

class MachineKey {
public:
    // Fails only when the signing library cannot start.
    static Result<MachineKey> from_seed(std::span<std::uint8_t const, 32> seed);
    ~MachineKey();
    MachineKey(MachineKey const&) = delete;
    MachineKey& operator=(MachineKey const&) = delete;
    MachineKey(MachineKey&&) noexcept;
    MachineKey& operator=(MachineKey&&) = delete;

    std::array<std::uint8_t, 32> const& public_key() const { return m_public; }
    std::array<std::uint8_t, 64> sign(std::string_view message) const;

private:
    MachineKey() = default;
    std::array<std::uint8_t, 32> m_public {};
    std::array<std::uint8_t, 64> m_secret {};
};

// The machine code: the prefix of this system and the public key in lower-case hexadecimal.
std::string machine_code(MachineKey const&);

// The five lines that a claim signs: context, machine code, version, issued_at, nonce.
std::string claim_message(
    std::string_view machine_code, std::string_view version, std::uint64_t issued_at, std::string_view nonce_hex);

MachineClaim sign_machine_claim(
    MachineKey const&, std::string_view version, std::uint64_t issued_at, std::span<std::uint8_t const, 16> nonce);

// The stored seed as a key, or none when no seed is stored. The seed must be 64 lower-case
// hexadecimal characters.
Result<std::optional<MachineKey>> read_machine_seed(connector::SecretStore&, std::filesystem::path const& seed_marker,
    connector::KeychainPrompt prompt = connector::KeychainPrompt::Never);

// The machine code, making and storing a seed the first time; under the machine lock. A machine
// token without its seed is never answered with a new seed.
Result<std::string> load_or_create_machine_key(connector::SecretStore&, std::filesystem::path const& config_dir,
    connector::KeychainPrompt prompt = connector::KeychainPrompt::Never);

// Signs a fresh claim (random nonce, the clock's seconds) and sends it. Failures: the credential
// text for the nonce, else the eligibility failure text.
Result<ClaimOutcome> claim_machine(MachineKey const&, RolloutClient const&);

}
