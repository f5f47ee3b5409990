// The application on the real GTK platform, on the test command's virtual screen, with the
// stand-in runtime as its local home: the menu opens the model settings window, its page
// fetches the models of a loopback service, a default is chosen and saved, and the running
// home is started anew on the new file.
#include "backend/backend_state.h"
#include "backend/scripted_server.h"
#include "main/gtk_app.h"
#include "support/test_files.h"

#include "main/model_settings_window.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace test_gtk;

std::vector<Json> server_starts(StandInHome const& home)
{
    std::vector<Json> starts;
    for (auto const& start : home.events("start")) {
        auto const& argv = start["argv"];
        if (std::find(argv.begin(), argv.end(), Json("server")) != argv.end() || start.value("mode", "") == "server")
            starts.push_back(start);
    }
    return starts;
}

// Drives the page like a user would, once per document: the custom service at `base_url`,
// its model list fetched, the second model ticked (the only ticked one becomes the default),
// then saved.
std::string drive_script(std::string const& base_url, std::string const& report_url)
{
    return R"JS((async () => {
  if (window.__driven) return;
  window.__driven = true;
  const $ = (id) => document.getElementById(id);
  const until = async (check) => {
    for (let i = 0; i < 400; i++) {
      if (check()) return;
      await new Promise((done) => setTimeout(done, 50));
    }
    throw new Error("the page did not get there");
  };
  await until(() => $("form") && !$("form").hidden);
  document.querySelector('[data-preset="custom"]').click();
  const address = $("base-url");
  address.value = )JS"
        + Json(base_url).dump() + R"JS(;
  address.dispatchEvent(new Event("input"));
  $("fetch-models").click();
  await until(() => document.querySelectorAll("#model-list input").length === 2);
  document.querySelectorAll("#model-list input")[1].click();
  await until(() => $("default-model").value !== "");
  // The primary action stays in view at the window's size, and no saved key is offered for clearing.
  const box = $("save").getBoundingClientRect();
  if (box.top < 0 || box.bottom > window.innerHeight) throw new Error("the save button is out of view");
  if ($("clear-key-row").getClientRects().length !== 0) throw new Error("clearing a saved key is offered, but none is saved");
  $("save").click();
  await until(() => $("status").textContent !== "正在保存模型配置…" && $("status").textContent !== "");
  fetch()JS"
        + Json(report_url).dump() + R"JS( + "?" + encodeURIComponent($("status").textContent), { mode: "no-cors" });
})().catch((error) => fetch()JS"
        + Json(report_url).dump()
        + R"JS( + "?" + encodeURIComponent(String(error) + " / " + document.getElementById("status").textContent + " / " + document.getElementById("list-status").textContent), { mode: "no-cors" }));)JS";
}

// Presses a key in the window titled `title`: the key's events go through GDK's queue as the
// window's keyboard would deliver them, wherever the X focus is on the shared screen. False when
// there is no such window. Main thread.
bool press_key(std::string const& title, guint keyval)
{
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && g_strcmp0(gtk_window_get_title(window), title.c_str()) == 0)
            found = window;
    }
    g_list_free(windows);
    if (!found)
        return false;
    auto* surface = gtk_widget_get_window(GTK_WIDGET(found));
    auto* display = gdk_window_get_display(surface);
    auto* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) || count == 0)
        return false;
    for (auto type : { GDK_KEY_PRESS, GDK_KEY_RELEASE }) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(surface));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
        gdk_event_set_device(event, keyboard);
        gdk_event_put(event);
        gdk_event_free(event);
    }
    g_free(keys);
    return true;
}

}

// Clearing a saved key is offered only for a service that has one (and reaches it without a
// key), and the window closes with Esc as a dialog does.
TEST(ModelSettingsApp, ClearKeyOnlyForASavedKeyAndEscCloses)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    GtkApp app({
        .application_id = "com.lumaq.parvel.modelsettingskeytest",
        .context = { .identifier = "com.lumaq.parvel.dev" },
    });
    // A local service saved with a key.
    write_file(app.home.data_dir() / "model.env",
        "OPENAI_API_BASE=http://127.0.0.1:11434/v1\nOPENAI_API_KEY=sk-local\nOPENAI_MODEL=llama3\n");
    auto has_window
        = [&](std::string const& label) { return app.on_main([&] { return app.platform->has_window(label); }); };
    auto const clear_key_shown = "document.getElementById('clear-key-row').getClientRects().length > 0";

    EXPECT_EQ(app.run([&] {
        ASSERT_FALSE(app::open_model_settings_window(*app.handle).is_error());
        ASSERT_TRUE(app.page_ready("model-settings"));
        auto shown = app.eval_until("model-settings", R"JS((async () => {
  const form = document.getElementById("form");
  return form && !form.hidden && document.getElementById("base-url").value !== "";
})())JS",
            [](Json const& outcome) { return outcome["value"] == true; });
        ASSERT_TRUE(shown) << "the stored service did not show";
        EXPECT_EQ(app.eval("model-settings", clear_key_shown).value_or(Json())["value"], true)
            << "the saved key of a local service cannot be cleared";

        // A new service on a local preset has no saved key to clear.
        auto added = app.eval("model-settings", R"JS((async () => {
  document.getElementById("add-service").click();
  await new Promise((done) => setTimeout(done, 100));
  document.querySelector('[data-preset="ollama"]').click();
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  return document.getElementById("base-url").value;
})())JS");
        ASSERT_TRUE(added.has_value());
        EXPECT_EQ((*added)["value"], "http://127.0.0.1:11434/v1") << *added;
        EXPECT_EQ(app.eval("model-settings", clear_key_shown).value_or(Json())["value"], false)
            << "clearing a saved key is offered for a service without one";

        // Esc goes to the page first: a page that takes it keeps its window; left alone, Esc closes
        // the window as it closes a dialog.
        auto taken = app.eval("model-settings", R"JS((async () => {
  window.__escapes = 0;
  window.__keep = (event) => { if (event.key === "Escape") { window.__escapes++; event.preventDefault(); } };
  addEventListener("keydown", window.__keep);
  return true;
})())JS");
        ASSERT_TRUE(taken.has_value());
        ASSERT_TRUE(app.on_main([] { return press_key("配置模型", GDK_KEY_Escape); }));
        auto escapes = app.eval_until(
            "model-settings", "window.__escapes", [](Json const& outcome) { return outcome["value"] == 1; }, 10s);
        EXPECT_TRUE(escapes.has_value()) << "the page did not see Esc";
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(has_window("model-settings")) << "Esc closed the window although the page took it";
        app.eval("model-settings", "(removeEventListener('keydown', window.__keep), true)");
        ASSERT_TRUE(app.on_main([] { return press_key("配置模型", GDK_KEY_Escape); }));
        EXPECT_TRUE(wait_until([&] { return !has_window("model-settings"); }, 10s)) << "Esc left the window open";
    }),
        0);
}

TEST(ModelSettingsApp, MenuWindowFetchesSavesAndRestartsTheHome)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    GtkApp app({
        .application_id = "com.lumaq.parvel.modelsettingstest",
        .context = { .identifier = "com.lumaq.parvel.dev" },
        .persistent_web_data = true,
        .settings =
            [](app::LiveSettings& settings) {
                settings.start_limits.readiness = 20s;
                settings.start_limits.poll_interval = 30ms;
            },
    });
    auto& home = app.home;
    write_file(home.config_dir() / "local-server.json", R"({"installed": true, "run": true})");
    fs::create_directories(home.data_dir() / "home");
    std::string const list = R"({"data":[{"id":"model-a"},{"id":"model-b"}]})";
    auto models = ScriptedServer::replying("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(list.size()) + "\r\nConnection: close\r\n\r\n" + list);
    auto const base_url = "http://127.0.0.1:" + std::to_string(models.port()) + "/v1";
    // The page reports here what its status line says when it did not close.
    auto report = ScriptedServer::replying("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    auto const report_url = "http://127.0.0.1:" + std::to_string(report.port()) + "/report";

    auto const model_env = home.data_dir() / "model.env";
    struct Outcome {
        bool first_home = false;
        bool menu_activated = false;
        bool window_opened = false;
        bool saved = false;
        bool restarted = false;
        bool worker_done = false;
        bool window_closed = false;
    } outcome;
    auto has_window
        = [&](std::string const& label) { return app.on_main([&] { return app.platform->has_window(label); }); };

    EXPECT_EQ(app.run([&] {
        outcome.first_home = wait_until([&] { return server_starts(home).size() == 1; });
        // The menu item's own action, as a click on it would activate it.
        outcome.menu_activated = wait_until(
            [&] {
                return app.on_main([] {
                    auto* group = G_ACTION_GROUP(g_application_get_default());
                    if (!group || !g_action_group_has_action(group, "menu"))
                        return false;
                    g_action_group_activate_action(group, "menu", g_variant_new_string("models"));
                    return true;
                });
            },
            30s);
        outcome.window_opened = wait_until([&] { return has_window("model-settings"); }, 30s);
        // Evaluated until the page has saved: a script sent before the page was there is lost.
        outcome.saved = wait_until([&] {
            app.on_main([&] {
                return app.platform->evaluate_script("model-settings", drive_script(base_url, report_url)).is_error();
            });
            return read_file(model_env).find("DEFAULT_MODEL=\"model-b\"") != std::string::npos;
        });
        outcome.restarted = wait_until([&] { return server_starts(home).size() == 2; });
        outcome.worker_done = wait_until([&] { return app.settled_on("running") && app.home_port().has_value(); });
        outcome.window_closed = wait_until([&] { return !has_window("model-settings"); }, 30s);
    }),
        0);

    EXPECT_TRUE(outcome.first_home) << "the home was not started";
    EXPECT_TRUE(outcome.menu_activated);
    EXPECT_TRUE(outcome.window_opened) << "the menu did not open the window";
    EXPECT_TRUE(outcome.saved) << read_file(model_env) << "\n" << report.request();
    EXPECT_TRUE(outcome.restarted) << "the home was not started anew";
    EXPECT_TRUE(outcome.worker_done);
    EXPECT_TRUE(outcome.window_closed) << "the saving window stayed open";

    // The service was asked without a key, on the models path under its base URL.
    auto request = models.request();
    EXPECT_TRUE(request.starts_with("GET /v1/models HTTP/1.1\r\n")) << request;
    EXPECT_EQ(request.find("Authorization"), std::string::npos);

    // The file holds the choice, privately; the new home was handed it.
    auto const text = read_file(model_env);
    EXPECT_NE(text.find("OPENAI_API_BASE=\"" + base_url + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("OPENAI_API_KEY=\"\""), std::string::npos) << text;
    EXPECT_EQ(fs::status(model_env).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto starts = server_starts(home);
    if (starts.size() == 2) {
        auto const& env = starts[1]["env"];
        EXPECT_EQ(env.value("PARVEL_DESKTOP_MODEL_SETTINGS_FILE", ""), model_env.string());
        EXPECT_EQ(env.value("DEFAULT_MODEL", ""), "model-b");
        EXPECT_EQ(env.value("OPENAI_API_BASE", ""), base_url);
        EXPECT_FALSE(starts[0]["env"].contains("DEFAULT_MODEL"));
    }
    EXPECT_TRUE(home.violations().empty());
}
