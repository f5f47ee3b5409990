#pragma once

#include "capture/services.h"
#include "capture/x11/connection.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <string>
#include <vector>

namespace capture::x11 {

// Displays are the active RandR monitors; screenshots come from the root window (through
// shared memory when the server offers it) and clicks go through XTEST.
class X11Screen final : public Screen {
public:
    explicit X11Screen(Connection& connection);
    ~X11Screen() override;
    X11Screen(X11Screen const&) = delete;
    X11Screen& operator=(X11Screen const&) = delete;

    std::vector<DisplayInfo> displays() override;
    std::optional<DisplayInfo> display(DisplayId id) override;
    bool may_post_events() override { return m_has_xtest; }
    std::optional<ImageView> grab(Rect const& rect) override;
    std::optional<ImageView> warm_up(Rect const& rect) override;
    bool click(int x, int y) override;

    // The monitor's name as RandR reports it ("DP-1"), for the picker.
    std::string name_of(DisplayId id);

private:
    XImage* grab_shared(int x, int y, int width, int height);
    bool make_shared_image(int width, int height);
    void release_shared();
    void release_image();

    Connection& m_connection;
    bool m_has_xtest = false;
    bool m_shm_usable = false;
    XShmSegmentInfo m_shm {};
    XImage* m_shared_image = nullptr; // kept between grabs of the same size
    XImage* m_plain_image = nullptr; // from XGetImage, freed at the next grab
    std::vector<std::uint8_t> m_converted; // pixels in formats the scaler cannot read directly
};

}
