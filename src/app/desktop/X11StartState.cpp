#include "app/desktop/X11StartState.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velmaro {
namespace {

// WM_HINTS as ICCCM lays it out: nine 32-bit fields, flags first.
constexpr size_t kHintFields = 9;
constexpr uint32_t kStateHint = 1u << 1;
constexpr size_t kInitialState = 2;
constexpr uint32_t kNormalState = 1;

}  // namespace

void MarkStartNormal(QWidget* widget) {
    // Other platforms may answer the X11 interface too (offscreen does, with
    // no connection): only the xcb platform's windows are X windows.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || widget == nullptr || widget->windowHandle() == nullptr) return;
    xcb_connection_t* connection = x11->connection();
    if (connection == nullptr) return;
    const auto window = static_cast<xcb_window_t>(widget->winId());
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, window, XCB_ATOM_WM_HINTS,
                                                XCB_ATOM_WM_HINTS, 0, kHintFields),
                               nullptr);
    // Other fields (input, group leader) stay as Qt wrote them.
    std::array<uint32_t, kHintFields> hints{};
    if (reply != nullptr) {
        if (reply->format == 32) {
            const auto length = static_cast<size_t>(xcb_get_property_value_length(reply));
            std::memcpy(hints.data(), xcb_get_property_value(reply),
                        std::min(length, sizeof hints));
        }
        std::free(reply);
    }
    hints[0] |= kStateHint;
    hints[kInitialState] = kNormalState;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS,
                        XCB_ATOM_WM_HINTS, 32, kHintFields, hints.data());
    xcb_flush(connection);
}

}  // namespace velmaro
