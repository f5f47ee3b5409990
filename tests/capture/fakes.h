/*
 * Test doubles for the capture services. Each class records in public fields what the code under
 * test asked of it, and answers from fields the test sets. The during_grab, during_query and
 * after_write hooks let a test change state at the exact moment a call happens. The reset()
 * methods on the screen and focus doubles restore their fields between table cases. PrintTo lets
 * GoogleTest print an Outcome in failure messages.
 */
#pragma once

#include "capture/outcome.h"
#include "capture/output.h"
#include "capture/services.h"

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace capture {

// GoogleTest finds PrintTo by argument-dependent lookup, which is why it sits in namespace capture
// next to Outcome.
inline void PrintTo(Outcome const& outcome, std::ostream* stream)
{
    if (outcome.is_end())
        *stream << "end with status " << outcome.status();
    else
        *stream << "go on";
}

}

namespace capture::test_support {

class FakeScreen final : public Screen {
public:
    // Keyed by id, so displays() lists monitors in ascending id order.
    std::map<DisplayId, DisplayInfo> monitors;
    bool events_allowed = true;
    bool click_works = true;
    std::vector<std::pair<int, int>> clicks;
    std::vector<Rect> grabs;
    RgbImage picture = RgbImage::filled(4, 4, 10, 20, 30);
    bool grab_fails = false;
    std::function<void()> during_grab; // runs inside grab(), as if time passed meanwhile

    void reset()
    {
        monitors.clear();
        events_allowed = true;
        click_works = true;
        clicks.clear();
        grabs.clear();
        grab_fails = false;
        // picture is left as it is.
        during_grab = nullptr;
    }

    std::vector<DisplayInfo> displays() override
    {
        std::vector<DisplayInfo> list;
        for (auto const& [id, info] : monitors)
            list.push_back(info);
        return list;
    }
    std::optional<DisplayInfo> display(DisplayId id) override
    {
        auto found = monitors.find(id);
        if (found == monitors.end())
            return std::nullopt;
        return found->second;
    }
    bool may_post_events() override { return events_allowed; }
    std::optional<ImageView> grab(Rect const& rect) override
    {
        // The rect is recorded before the hook runs and before the failure check, so failed grabs
        // still show up in `grabs`.
        grabs.push_back(rect);
        if (during_grab)
            during_grab();
        if (grab_fails)
            return std::nullopt;
        return picture.view();
    }
    bool click(int x, int y) override
    {
        // A refused click is not recorded in `clicks`.
        if (!click_works)
            return false;
        clicks.emplace_back(x, y);
        return true;
    }
};

class FakeFocus final : public FocusProbe {
public:
    std::optional<FocusedText> focused;
    bool set_works = true;
    std::vector<std::pair<std::string, std::string>> typed; // element id, text
    int queries = 0;
    std::function<void()> during_query;

    void reset()
    {
        focused.reset();
        set_works = true;
        typed.clear();
        queries = 0;
        during_query = nullptr;
    }

    std::optional<FocusedText> focused_text() override
    {
        // Counted before the hook, so a query whose hook changes `focused` still counts once.
        ++queries;
        if (during_query)
            during_query();
        return focused;
    }
    bool set_selected_text(std::string const& id, std::string_view text) override
    {
        // A refusal leaves `typed` unchanged.
        if (!set_works)
            return false;
        typed.emplace_back(id, std::string(text));
        return true;
    }
};

class FakeSecureInput final : public SecureInputProbe {
public:
    bool enabled = false;
    bool is_secure_input_enabled() override { return enabled; }
};

class FakeClock final : public Clock {
public:
    double now = 1000;
    double uptime() override { return now; }
};

class MemoryOutput final : public Output {
public:
    std::string bytes;
    bool broken = false;
    std::function<void()> after_write;
    bool write_all(std::string_view more) override
    {
        if (broken)
            return false;
        bytes.append(more);
        // The hook runs after the append, so it sees the bytes including this write.
        if (after_write)
            after_write();
        return true;
    }
};

}
