/*
 * Grabs Ctrl+Alt+V on the X11 root window over a private xcb connection and emits pressed() once
 * for each real press. registerKey connects and finds the screen's root; grab() then resolves the
 * V keycodes and the Alt and Num Lock modifier bits, and grabs every keycode under every set from
 * modifierSets(). A socket notifier drives readEvents from then on. unregisterAll and the
 * destructor call ungrab before closeConnection, because closeConnection clears m_keycodes and
 * ungrab needs them. A non-null m_connection is what isRegistered reports.
 */
#include "platform/linux/xcb_global_hot_key.h"

#include "core/log.h"

#include <QMetaObject>
#include <QPointer>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>

namespace kivo {
namespace {

void logLine(const QString &text)
{
    Log::line(QStringLiteral("GlobalHotKey: ") + text);
}

bool isWaylandSession()
{
    const QString type = qEnvironmentVariable("XDG_SESSION_TYPE");
    if (type == QLatin1String("wayland"))
        return true;
    // A set XDG_SESSION_TYPE decides; when it names neither type, a set WAYLAND_DISPLAY counts as
    // Wayland.
    return type != QLatin1String("x11") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

std::vector<uint8_t> keycodesOf(xcb_key_symbols_t *symbols, xcb_keysym_t keysym)
{
    std::vector<uint8_t> codes;
    // The keycode list ends at XCB_NO_SYMBOL and must be freed by the caller.
    if (xcb_keycode_t *list = xcb_key_symbols_get_keycode(symbols, keysym)) {
        for (xcb_keycode_t *k = list; *k != XCB_NO_SYMBOL; ++k)
            codes.push_back(*k);
        std::free(list);
    }
    return codes;
}

// The modifier bit (Mod1..Mod5) that carries one of `keysyms`, or 0.
uint16_t modifierOf(xcb_connection_t *c, xcb_key_symbols_t *symbols, std::initializer_list<xcb_keysym_t> keysyms)
{
    std::vector<uint8_t> wanted;
    for (xcb_keysym_t s : keysyms) {
        const auto codes = keycodesOf(symbols, s);
        wanted.insert(wanted.end(), codes.begin(), codes.end());
    }
    xcb_get_modifier_mapping_reply_t *reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (!reply)
        return 0;
    uint16_t mask = 0;
    const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(reply);
    const int perModifier = reply->keycodes_per_modifier;
    // The reply holds 8 rows of keycodes_per_modifier entries each, with Mod1..Mod5 at rows 3..7.
    // The first row holding a wanted keycode gives the bit; for example, Alt_L in row 3 gives
    // 1<<3, which is Mod1. Zero entries are empty slots.
    for (int mod = 3; mod < 8 && !mask; ++mod) { // Shift, Lock and Control are fixed
        for (int i = 0; i < perModifier; ++i) {
            const uint8_t code = codes[mod * perModifier + i];
            if (code && std::find(wanted.begin(), wanted.end(), code) != wanted.end()) {
                mask = uint16_t(1u << mod);
                break;
            }
        }
    }
    std::free(reply);
    return mask;
}

constexpr uint16_t kAllModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2
                                   | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

} // namespace

XcbGlobalHotKey::XcbGlobalHotKey(QObject *parent) : GlobalHotKey(parent) {}

XcbGlobalHotKey::~XcbGlobalHotKey()
{
    unregisterAll();
}

bool XcbGlobalHotKey::registerKey()
{
    // When a connection already exists, nothing is grabbed again.
    if (m_connection)
        return true;
    if (isWaylandSession()) {
        logLine(QStringLiteral("Ctrl+Alt+V is not available in a Wayland session"));
        return false;
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        logLine(QStringLiteral("Ctrl+Alt+V is not available without an X11 display"));
        return false;
    }
    int screenNumber = 0;
    // A null name means the display in DISPLAY; screenNumber receives that display's default
    // screen.
    m_connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(m_connection)) {
        logLine(QStringLiteral("Ctrl+Alt+V is not available: cannot connect to the X11 display"));
        closeConnection();
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    // Walks the roots list up to that screen; running out means the server has no such screen.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        logLine(QStringLiteral("Ctrl+Alt+V is not available: no X11 screen"));
        closeConnection();
        return false;
    }
    m_root = screens.data->root;
    if (!grab()) {
        closeConnection();
        return false;
    }
    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &XcbGlobalHotKey::readEvents);
    // The grab checks were round trips: events may already wait in xcb's queue, where
    // the notifier does not see them.
    QMetaObject::invokeMethod(this, &XcbGlobalHotKey::readEvents, Qt::QueuedConnection);
    return true;
}

void XcbGlobalHotKey::unregisterAll()
{
    if (!m_connection)
        return;
    ungrab();
    closeConnection();
}

std::vector<uint16_t> XcbGlobalHotKey::modifierSets() const
{
    // The grab matches modifiers exactly: grab once for each state of Caps Lock and Num Lock.
    std::vector<uint16_t> sets;
    // With Alt on Mod1 and Num Lock on Mod2, this gives four sets: Ctrl|Mod1, Ctrl|Mod1|Mod2, and
    // the same two with Lock.
    for (uint16_t lock : {uint16_t(0), uint16_t(XCB_MOD_MASK_LOCK)}) {
        sets.push_back(m_modifiers | lock);
        if (m_numLock)
            sets.push_back(m_modifiers | lock | m_numLock);
    }
    return sets;
}

bool XcbGlobalHotKey::grab()
{
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(m_connection);
    if (!symbols) {
        logLine(QStringLiteral("Ctrl+Alt+V is not available: no keyboard mapping"));
        return false;
    }
    m_keycodes = keycodesOf(symbols, XK_v);
    const uint16_t alt = modifierOf(m_connection, symbols, {XK_Alt_L, XK_Alt_R});
    // Ctrl plus whichever ModN carries Alt; when no Alt key is mapped, Mod1 is assumed.
    m_modifiers = uint16_t(XCB_MOD_MASK_CONTROL | (alt ? alt : uint16_t(XCB_MOD_MASK_1)));
    m_numLock = modifierOf(m_connection, symbols, {XK_Num_Lock});
    xcb_key_symbols_free(symbols);
    if (m_keycodes.empty()) {
        logLine(QStringLiteral("Ctrl+Alt+V is not available: the keyboard has no V key"));
        return false;
    }

    // Every grab is sent before the first check waits for a reply. Any error, such as another
    // client already holding the same combination, counts as taken and undoes all the grabs.
    std::vector<xcb_void_cookie_t> cookies;
    for (uint8_t code : m_keycodes) {
        for (uint16_t mods : modifierSets())
            cookies.push_back(xcb_grab_key_checked(m_connection, 1, m_root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool taken = false;
    for (xcb_void_cookie_t cookie : cookies) {
        if (xcb_generic_error_t *error = xcb_request_check(m_connection, cookie)) {
            taken = true;
            std::free(error);
        }
    }
    if (taken) {
        logLine(QStringLiteral("Ctrl+Alt+V is taken by another program"));
        ungrab();
        return false;
    }
    return true;
}

void XcbGlobalHotKey::ungrab()
{
    // Uses the same keycodes and modifier sets that grab() used, so it must run while m_keycodes
    // is still filled.
    for (uint8_t code : m_keycodes) {
        for (uint16_t mods : modifierSets())
            xcb_ungrab_key(m_connection, code, m_root, mods);
    }
    // A round trip: the server has let go before this returns, so a new grab (ours or
    // another program's) cannot overtake it.
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

void XcbGlobalHotKey::readEvents()
{
    if (!m_connection)
        return;
    int presses = 0;
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
        // The top bit only marks events sent with SendEvent; masking it handles those like real
        // ones.
        const uint8_t type = event->response_type & 0x7f;
        const auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
        if (type == XCB_KEY_RELEASE) {
            // The release is remembered so that the press auto-repeat sends next can be
            // recognised.
            m_lastRelease = {key->detail, key->time};
        } else if (type == XCB_KEY_PRESS) {
            // Auto-repeat sends a release and a press with the same time stamp: that is no new press.
            const bool repeat = m_lastRelease.keycode == key->detail && m_lastRelease.time == key->time;
            // Lock and Num Lock are dropped so that a press matches whichever of the grabbed lock
            // states is active. Any other extra modifier, such as Shift, makes held differ from
            // m_modifiers, and the press is not counted.
            const uint16_t held = key->state & kAllModifiers & ~(XCB_MOD_MASK_LOCK | m_numLock);
            if (!repeat && held == m_modifiers && std::find(m_keycodes.begin(), m_keycodes.end(), key->detail) != m_keycodes.end())
                ++presses;
        }
        std::free(event);
    }
    // After a lost connection, isRegistered turns false and no further events are read.
    if (xcb_connection_has_error(m_connection)) {
        logLine(QStringLiteral("the X11 connection was lost; Ctrl+Alt+V no longer works"));
        closeConnection();
    }
    // Last: a receiver may give the key up or delete this object.
    const QPointer<XcbGlobalHotKey> self(this);
    // A batch of several presses emits as many signals; the loop stops as soon as a receiver has
    // deleted this object.
    for (int i = 0; i < presses && self; ++i)
        Q_EMIT pressed();
}

void XcbGlobalHotKey::closeConnection()
{
    // The notifier goes before the disconnect, so it never watches a descriptor that is already
    // closed.
    m_notifier.reset();
    if (m_connection)
        xcb_disconnect(m_connection);
    m_connection = nullptr;
    m_keycodes.clear();
}

} // namespace kivo
