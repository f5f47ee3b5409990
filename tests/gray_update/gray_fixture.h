#pragma once

#include "connector/credentials.h"
#include "connector/memory_secret_store.h"
#include "gray_update/gray_credentials.h"
#include "gray_update/gray_environment.h"
#include "gray_update/machine_identity.h"
#include "gray_update/rollout_fixture.h"
#include "support/identifiers.h"

#include <nlohmann/json.hpp>

#include <map>

// The canary channel of a production installation in a temporary configuration folder, with an
// in-memory keychain (or the real Secret Service) and a stand-in rollout service that keeps a
// table of tokens and machine keys and verifies every claim.
class GrayFixture : public RolloutFixture {
protected:
    GrayFixture(std::shared_ptr<connector::SecretStore> store = std::make_shared<MemorySecretStore>())
        : keychain(std::move(store))
    {
        service.set_script(service_script());
    }

    StandInRollout::Script service_script()
    {
        return [this](StandInRollout::Request const& request) { return serve(request); };
    }

    // The configuration folder is folder/config, the same one marker() uses, so secrets stored
    // here are the ones the code under test finds.
    gray_update::GrayEnvironment environment(bool production = true) const
    {
        auto dir = folder.path() / "config";
        return {
            .production = production,
            .version = "0.3.20",
            .config_dir = [dir]() -> Result<std::filesystem::path> { return dir; },
            .keychain = keychain,
            .rollout = options(),
            .updater_section = updater_section,
        };
    }

    std::filesystem::path marker(std::string_view name) const
    {
        return gray_update::gray_secret_path(folder.path() / "config", name).release_value();
    }

    void store(std::string_view name, std::string const& secret)
    {
        ASSERT_FALSE(gray_update::store_gray_secret(*keychain, marker(name), secret).is_error());
    }

    std::optional<std::string> stored(std::string_view name)
    {
        auto value = gray_update::read_gray_secret(*keychain, marker(name));
        // A read error becomes the text "<unreadable>", so one comparison tells it apart from an
        // absent secret.
        return value.is_error() ? std::optional<std::string>("<unreadable>") : value.release_value();
    }

    // A seed whose machine code the service may be told about.
    std::string store_seed()
    {
        // 32 bytes of 9, stored as 64 lower-case hex characters. The returned code is what a test
        // puts in machines.
        std::array<std::uint8_t, 32> seed {};
        seed.fill(9);
        store(gray_update::machine_seed_secret, support::hex_lower(seed));
        return gray_update::machine_code(gray_update::MachineKey::from_seed(seed).release_value());
    }

    std::vector<std::string> paths()
    {
        std::vector<std::string> paths;
        // Drops the 20-character "/api/desktop-rollout" prefix.
        for (auto const& request : service.requests())
            paths.push_back(request.path.substr(std::string("/api/desktop-rollout").size()));
        return paths;
    }

    // The statuses of the reports the service received, in order.
    std::vector<std::string> reports()
    {
        std::vector<std::string> statuses;
        for (auto const& request : service.requests()) {
            // A report body without a status gives an empty string.
            if (request.path.ends_with("/report"))
                statuses.push_back(nlohmann::json::parse(request.body).value("status", ""));
        }
        return statuses;
    }

    // The service's table.
    std::string enrollment_token = std::string(40, 'E');
    std::map<std::string, std::string> valid_tokens; // token -> what /check answers (status, or "manifest")
    std::map<std::string, std::string> machines; // machine code -> "grant", "deny" or "silent"
    std::string granted_token = std::string(44, 'G');
    nlohmann::json manifest_document;
    int report_status = 204;
    int leave_status = 204;
    int enroll_status = 201;
    int package_status = 200;
    std::string package_bytes;

    nlohmann::json updater_section
        = { { "endpoints", { "https://updates.example.net/latest.json" } }, { "pubkey", "cHVia2V5" } };
    std::shared_ptr<connector::SecretStore> keychain;

private:
    StandInRollout::Reply serve(StandInRollout::Request const& request)
    {
        using R = StandInRollout;
        auto bearer = request.header("authorization");
        // Takes what follows "Bearer " (7 characters). Any other header gives an empty token,
        // which finds no table entry unless a test adds one.
        auto token = bearer.starts_with("Bearer ") ? bearer.substr(7) : std::string();
        auto path = request.path.substr(std::string("/api/desktop-rollout").size());
        // An unknown token gets 401. "manifest" gets 200 with manifest_document as JSON. Any other
        // table value is sent back as the rollout status header of a 204.
        if (path == "/check") {
            auto known = valid_tokens.find(token);
            if (known == valid_tokens.end())
                return { R::http(401) };
            if (known->second == "manifest")
                return { R::http(200, { "Content-Type: application/json" }, manifest_document.dump()) };
            return { R::http(204, { "x-parvel-rollout-status: " + known->second }) };
        }
        if (path == "/machines/claim") {
            // Only claims whose signature verifies reach the table. A machine missing from it
            // answers like "silent": a 204 without the denial header.
            auto code = StandInRollout::verified_claim(request.body);
            if (!code)
                return { R::http(400) };
            auto verdict = machines.find(*code);
            if (verdict == machines.end() || verdict->second == "silent")
                return { R::http(204) };
            if (verdict->second == "deny")
                return { R::http(204, { "x-parvel-machine-claim: verified-denial" }) };
            return { R::http(200, {}, R"({"token":")" + granted_token + R"("})") };
        }
        if (path == "/report")
            return { R::http(report_status) };
        if (path == "/leave")
            return { R::http(leave_status) };
        // Downloads need GET and a token in valid_tokens, whatever that token's /check answer is.
        if (path.starts_with("/download/") && request.method == "GET") {
            if (!valid_tokens.contains(token))
                return { R::http(401) };
            return { R::http(package_status, { "Content-Type: application/octet-stream" }, package_bytes) };
        }
        // Enrollment ignores the body and always hands out enrollment_token with enroll_status.
        if (path == "/enroll")
            return { R::http(enroll_status, {}, R"({"token":")" + enrollment_token + R"("})") };
        return { R::http(404) };
    }
};
