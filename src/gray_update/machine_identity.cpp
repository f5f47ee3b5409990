/*
 * Turns a 32-byte seed into an Ed25519 key pair with libsodium, and uses that pair for the machine
 * code and for signed claims. load_or_create_machine_key holds the machine lock while it reads the
 * stored seed, or draws, stores and derives a new one. claim_machine signs a five-line message and
 * posts it to the rollout service. Seeds, their hexadecimal text and the secret key are wiped with
 * sodium_memzero once they are no longer needed.
 */
#include "gray_update/machine_identity.h"

#include "gray_update/gray_credentials.h"
#include "gray_update/machine_lock.h"
#include "gray_update/texts.h"
#include "gray_update/wire_constants.h"
#include "support/identifiers.h"

#include <sodium.h>

#include <chrono>

namespace gray_update {

namespace {

Error identity_error(std::string detail)
{
    return Error::make(ErrorCode::Failed, std::string(texts::credentials_unusable), std::move(detail));
}

// Accepts exactly 64 lower-case hexadecimal characters, two per byte, high nibble first. For
// example, "a3" gives 10 first, then 10 << 4 | 3 = 163. Upper case or any other character gives
// none.
std::optional<std::array<std::uint8_t, 32>> decode_seed(std::string_view text)
{
    if (text.size() != 64)
        return std::nullopt;
    std::array<std::uint8_t, 32> seed {};
    for (std::size_t i = 0; i < 64; ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        seed[i / 2] = static_cast<std::uint8_t>(seed[i / 2] << 4 | digit);
    }
    return seed;
}

}

Result<MachineKey> MachineKey::from_seed(std::span<std::uint8_t const, 32> seed)
{
    // sodium_init may be called repeatedly; only a negative answer means the library could not
    // start.
    if (sodium_init() < 0)
        return identity_error("sodium_init");
    MachineKey key;
    if (crypto_sign_seed_keypair(key.m_public.data(), key.m_secret.data(), seed.data()) != 0)
        return identity_error("crypto_sign_seed_keypair");
    return key;
}

// The arrays are copied and the source's secret key is zeroed, so only one object holds that key.
// Move assignment is deleted.
MachineKey::MachineKey(MachineKey&& other) noexcept
    : m_public(other.m_public)
    , m_secret(other.m_secret)
{
    sodium_memzero(other.m_secret.data(), other.m_secret.size());
}

MachineKey::~MachineKey()
{
    sodium_memzero(m_secret.data(), m_secret.size());
}

std::array<std::uint8_t, 64> MachineKey::sign(std::string_view message) const
{
    std::array<std::uint8_t, 64> signature {};
    // Produces a detached signature over the raw message bytes. The length output is not asked
    // for, since an Ed25519 signature is always 64 bytes.
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<unsigned char const*>(message.data()),
        message.size(), m_secret.data());
    return signature;
}

std::string machine_code(MachineKey const& key)
{
    return std::string(machine_code_prefix) + support::hex_lower(key.public_key());
}

std::string claim_message(
    std::string_view code, std::string_view version, std::uint64_t issued_at, std::string_view nonce_hex)
{
    // Lines are joined by "\n" with no trailing newline. For example, version "1.2.0", issued_at
    // 42 and nonce hex "ab…" give the context line, the code, "1.2.0", "42" and "ab…".
    std::string message(claim_context_line);
    for (auto line : { code, version })
        message.append("\n").append(line);
    message.append("\n").append(std::to_string(issued_at));
    message.append("\n").append(nonce_hex);
    return message;
}

MachineClaim sign_machine_claim(
    MachineKey const& key, std::string_view version, std::uint64_t issued_at, std::span<std::uint8_t const, 16> nonce)
{
    auto code = machine_code(key);
    auto nonce_hex = support::hex_lower(nonce);
    auto signature = key.sign(claim_message(code, version, issued_at, nonce_hex));
    return { std::move(code), std::string(version), issued_at, std::move(nonce_hex), support::hex_lower(signature) };
}

Result<std::optional<MachineKey>> read_machine_seed(
    connector::SecretStore& keychain, std::filesystem::path const& seed_marker, connector::KeychainPrompt prompt)
{
    auto stored = TRY(read_gray_secret(keychain, seed_marker, prompt));
    if (!stored)
        return std::optional<MachineKey> {};
    auto seed = decode_seed(*stored);
    // The hexadecimal text is wiped as soon as it is decoded, before a bad seed is even reported.
    sodium_memzero(stored->data(), stored->size());
    if (!seed)
        return identity_error("stored seed is not 64 lower-case hexadecimal characters");
    auto key = MachineKey::from_seed(*seed);
    sodium_memzero(seed->data(), seed->size());
    if (key.is_error())
        return key.release_error();
    return std::optional<MachineKey>(key.release_value());
}

Result<std::string> load_or_create_machine_key(
    connector::SecretStore& keychain, std::filesystem::path const& config_dir, connector::KeychainPrompt prompt)
{
    auto seed_marker = TRY(gray_secret_path(config_dir, machine_seed_secret));
    auto token_marker = TRY(gray_secret_path(config_dir, machine_token_secret));
    // The lock lives until return, so two callers cannot both find no seed and each store a
    // different one.
    auto lock = TRY(lock_machine_dir(seed_marker));
    if (auto stored = TRY(read_machine_seed(keychain, seed_marker, prompt)))
        return machine_code(*stored);
    // A token marker with no seed marker fails, rather than drawing a new seed beside the existing
    // token.
    if (TRY(gray_marker_exists(token_marker)))
        return identity_error("a machine token without its seed");
    std::array<std::uint8_t, 32> seed {};
    if (auto drawn = support::fill_random(seed); drawn.is_error())
        return identity_error("no randomness for the seed");
    auto key = MachineKey::from_seed(seed);
    // The raw seed is wiped right after the key and the text are made. The text is wiped on every
    // later path, including a failed store.
    auto seed_hex = support::hex_lower(seed);
    sodium_memzero(seed.data(), seed.size());
    if (key.is_error()) {
        sodium_memzero(seed_hex.data(), seed_hex.size());
        return key.release_error();
    }
    auto stored = store_gray_secret(keychain, seed_marker, seed_hex, prompt);
    sodium_memzero(seed_hex.data(), seed_hex.size());
    TRY(stored);
    return machine_code(key.value());
}

Result<ClaimOutcome> claim_machine(MachineKey const& key, RolloutClient const& client)
{
    std::array<std::uint8_t, 16> nonce {};
    if (auto drawn = support::fill_random(nonce); drawn.is_error())
        return identity_error("no randomness for the nonce");
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch cannot become an unsigned seconds count, so it fails with the
    // eligibility text.
    if (since_epoch.count() < 0)
        return Error::make(ErrorCode::Failed, std::string(texts::eligibility_failed), "clock before the epoch");
    // Sub-second parts are dropped: 1.9 seconds after the epoch gives issued_at 1.
    auto issued_at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    return post_machine_claim(client, sign_machine_claim(key, client.app_version(), issued_at, nonce));
}

}
