// The address rules of the model settings window, imported on their own into a real WebKitGTK
// view on the test command's virtual screen: no page of the application runs, so the cases
// reach the rules directly. The view shows a file of the embedded table that runs no script, to
// give the module its own origin and the application's page policy.
#include "platform/app_url.h"
#include "platform/gtk/gtk_platform.h"
#include "shell_client/driven_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char const* label = "rules";
std::string const import_rules = "const rules = await import('/model-address.js');\n";

struct ModelAddress : testing::Test {
    std::unique_ptr<platform::GtkPlatform> app;

    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no display: run under xvfb-run";
        app = shell_client_test::page_test_platform("com.lumaq.parvel.modeladdresstest");
    }

    // Runs `drive` on a thread of its own once the rules can be imported; the loop ends when it
    // returns (or after the limit, which fails the test).
    void run(std::function<void(shell_client_test::PageDriver&)> const& drive)
    {
        // The view's first document is an empty one: the import waits for the file's own.
        shell_client_test::drive_window(*app,
            shell_client_test::page_test_window(
                label, platform::app_page_url("desktop-channel.json"), "rules", { 400, 300 }),
            "location.pathname === '/desktop-channel.json' && document.readyState === 'complete'", PARVEL_ARTIFACT_DIR,
            drive, 100s);
    }

    // Answers `expression` (over `rules` and `input`) for each case's input, in order.
    static Json each(shell_client_test::PageDriver& page, Json const& cases, std::string const& expression)
    {
        return page.value(
            label, import_rules + "return " + cases.dump() + ".map(([name, input]) => " + expression + ");");
    }

    static void expect_answers(Json const& cases, Json const& answers)
    {
        ASSERT_TRUE(answers.is_array());
        ASSERT_EQ(answers.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i][0].get<std::string>());
            EXPECT_EQ(answers[i], cases[i][2]);
        }
    }
};

}

TEST_F(ModelAddress, KeyOriginTakesOnlyPlainHttpAddresses)
{
    // [name, address, the origin its key belongs to]
    Json const cases = Json::array({
        { "https with a path", "https://api.example.com/v1", "https://api.example.com" },
        { "spaces, case and the default port", "  HTTPS://API.Example.com:443/v1  ", "https://api.example.com" },
        { "loopback with a port", "http://127.0.0.1:11434/v1", "http://127.0.0.1:11434" },
        { "an escaped space in the path", "https://example.com/a%20b", "https://example.com" },
        { "another scheme", "ftp://example.com/v1", nullptr },
        { "no scheme", "api.example.com/v1", nullptr },
        { "no host", "https:///v1", nullptr },
        { "account and password", "https://user:secret@example.com/v1", nullptr },
        { "an empty port", "https://example.com:/v1", nullptr },
        { "a port too large", "https://example.com:70000/v1", nullptr },
        { "an escape in the host", "https://ex%61mple.com/v1", nullptr },
        { "a broken escape", "https://example.com/a%zz", nullptr },
        { "a query", "https://example.com/v1?key=1", nullptr },
        { "a fragment", "https://example.com/v1#top", nullptr },
        { "a space inside", "https://example.com/a b", nullptr },
        { "a control character", "https://example.com/a\tb", nullptr },
        { "a backslash", "https://example.com\\v1", nullptr },
        { "not a text", 42, nullptr },
    });
    run([&](auto& page) { expect_answers(cases, each(page, cases, "rules.keyOrigin(input)")); });
}

TEST_F(ModelAddress, OnlyLoopbackServicesMayGoWithoutAKey)
{
    Json const cases = Json::array({
        { "127.0.0.1 with a port and path", "http://127.0.0.1:11434/v1", true },
        { "localhost without a port", "http://localhost/v1", true },
        { "https on localhost", "https://LOCALHOST:8443", true },
        { "another loopback address", "http://127.0.0.2:1234/v1", false },
        { "a host that starts with localhost", "http://localhost.example.com/v1", false },
        { "port 0", "http://localhost:0/v1", false },
        { "an escape in the path", "http://localhost:1234/v1%20x", false },
        { "a remote service", "https://api.example.com/v1", false },
        { "an address with an account", "http://user@127.0.0.1:1234/v1", false },
    });
    run([&](auto& page) { expect_answers(cases, each(page, cases, "rules.keylessLocal(input)")); });
}

TEST_F(ModelAddress, AddressesNameTheirPresetAndLabel)
{
    // [name, address, [preset id, label]]
    Json const cases = Json::array({
        { "a preset", "https://api.openai.com/v1", { "openai", "OpenAI" } },
        { "a preset with one trailing slash", " https://api.deepseek.com/v1/ ", { "deepseek", "DeepSeek" } },
        { "a local preset", "http://127.0.0.1:11434/v1", { "ollama", "Ollama" } },
        { "another path of a preset's host", "https://api.openai.com/v2", { "custom", "api.openai.com" } },
        { "a custom service keeps its port", "https://models.example.com:8443/v1",
            { "custom", "models.example.com:8443" } },
        { "not an address", "models", { "custom", "自定义服务" } },
        { "no address yet", "", { "custom", "" } },
    });
    run([&](auto& page) {
        expect_answers(
            cases, each(page, cases, "[rules.matchingPreset(input).id, rules.serviceLabel({ baseUrl: input })]"));
        auto presets = page.value(label, import_rules + R"JS(
return rules.presets.every((preset) => rules.presetById(preset.id) === preset
  && rules.matchingPreset(preset.baseUrl) === preset && rules.keyOrigin(preset.baseUrl) !== null
  && rules.keylessLocal(preset.baseUrl) === (preset.group === "local"))
  && rules.presetById("custom") === rules.customPreset && rules.presetById("nothing") === undefined;)JS");
        EXPECT_EQ(presets, true) << "every preset is found by its id and address, and only local ones go without a key";
    });
}

TEST_F(ModelAddress, ASavedKeyStaysWithTheOriginItWasSavedFor)
{
    // [name, service, [credential the save may reuse, whether the saved key can be kept]]
    Json const saved = { { "credentialId", "s1" }, { "storedOrigin", "https://a.example.com" }, { "hasKey", true } };
    auto with = [&](Json fields) {
        Json service = saved;
        service.update(fields);
        return service;
    };
    Json const cases = Json::array({
        { "the same address", with({ { "baseUrl", "https://a.example.com/v1" } }), { "s1", true } },
        { "another path, the same origin", with({ { "baseUrl", "https://a.example.com/v2/" } }), { "s1", true } },
        { "another host", with({ { "baseUrl", "https://b.example.com/v1" } }), { nullptr, false } },
        { "http instead of https", with({ { "baseUrl", "http://a.example.com/v1" } }), { nullptr, false } },
        { "an address that is no origin", with({ { "baseUrl", "https://a.example.com/v1?x" } }), { nullptr, false } },
        { "saved without a key", with({ { "baseUrl", "https://a.example.com/v1" }, { "hasKey", false } }),
            { "s1", false } },
        { "a new service", with({ { "baseUrl", "https://a.example.com/v1" }, { "credentialId", nullptr } }),
            { nullptr, false } },
        { "saved at no origin", with({ { "baseUrl", "https://a.example.com/v1" }, { "storedOrigin", nullptr } }),
            { nullptr, false } },
    });
    run([&](auto& page) {
        expect_answers(cases, each(page, cases, "[rules.credentialProfileId(input), rules.canKeepKey(input)]"));
    });
}

TEST_F(ModelAddress, ATypedKeyNeverFollowsTheAddressToAnotherOrigin)
{
    // [name, [address before, address typed], [key kept, clear kept, list kept, droppedKey, originChanged]]
    Json const cases = Json::array({
        { "another path", { "https://a.example.com/v1", "https://a.example.com/v2" },
            { true, true, false, false, false } },
        { "only spaces around", { "https://a.example.com/v1", " https://a.example.com/v1 " },
            { true, true, true, false, false } },
        { "another host", { "https://a.example.com/v1", "https://b.example.com/v1" },
            { false, false, false, true, true } },
        { "another port", { "http://127.0.0.1:1234/v1", "http://127.0.0.1:1235/v1" },
            { false, false, false, true, true } },
        { "to no address", { "https://a.example.com/v1", "https://a.exa mple.com" },
            { false, false, false, true, true } },
        { "between texts that are no address", { "a.example.com", "a.example.com/v1" },
            { false, false, false, true, false } },
    });
    run([&](auto& page) {
        expect_answers(cases, each(page, cases, R"JS((() => {
  const lookup = { state: "ready", ids: ["m"] };
  const service = { baseUrl: input[0], apiKey: "typed", clearKey: true, lookup };
  const { droppedKey, originChanged } = rules.changeAddress(service, input[1]);
  if (service.baseUrl !== input[1]) throw new Error("the address was not taken as typed");
  return [service.apiKey === "typed", service.clearKey, service.lookup === lookup, droppedKey, originChanged];
})())JS"));
    });
}
