#include "platform/input_injection.h"

#include "platform/key_scan_codes.h"
#include "platform/x11_key_symbols.h"
#include "platform/x11_text_keys.h"
#include "platform/xcb_support.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdlib>
#include <vector>

namespace krv {
namespace {

constexpr std::uint32_t kUnicodeKeySymbolBase = 0x01000000;
constexpr xcb_keysym_t kNoSymbol = 0;

// X buttons of the wheel: up, down, left, right.
constexpr std::uint8_t kWheelUp = 4;
constexpr std::uint8_t kWheelDown = 5;
constexpr std::uint8_t kWheelLeft = 6;
constexpr std::uint8_t kWheelRight = 7;

using xcb::Reply;

bool isHighSurrogate(std::uint16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(std::uint16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Latin-1 characters have key symbols equal to their code; every other character has the
// Unicode key symbol.
xcb_keysym_t characterKeySymbol(std::uint32_t codePoint)
{
    bool const latin1 = (codePoint >= 0x20 && codePoint <= 0x7E) || (codePoint >= 0xA0 && codePoint <= 0xFF);
    return latin1 ? codePoint : kUnicodeKeySymbolBase + codePoint;
}

class X11InputInjection final : public InputInjection {
public:
    static std::unique_ptr<InputInjection> open(QString* error);
    ~X11InputInjection() override;

    unsigned sendInput(std::span<PlatformInput const> inputs) override;
    std::uint32_t mapVirtualKey(std::uint32_t virtualKey) override { return virtualKeyToScanCode(virtualKey); }
    bool keyDown(int virtualKey) override;
    bool monitorAtOrigin(MonitorInfo& out) override;

private:
    explicit X11InputInjection(xcb_connection_t* connection) : connection_(connection) {}

    bool readKeyboardMapping();
    std::uint8_t keycodeForScan(std::uint32_t scanCode) const;
    // Queues the requests of one input; false when the input cannot be expressed.
    bool queueMouse(PlatformInput const& input, std::vector<xcb_void_cookie_t>& cookies);
    bool queueKey(PlatformInput const& input, std::vector<xcb_void_cookie_t>& cookies);
    bool queueCharacter(PlatformInput const& input, std::vector<xcb_void_cookie_t>& cookies);
    void queueButton(std::uint8_t button, bool press, std::vector<xcb_void_cookie_t>& cookies);
    void queueWheel(std::int32_t& remainder, std::int32_t data, std::uint8_t positive, std::uint8_t negative,
                    std::vector<xcb_void_cookie_t>& cookies);
    xcb_void_cookie_t fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
    xcb_void_cookie_t mapKeycode(std::uint8_t keycode, xcb_keysym_t symbol);
    void holdWithoutRepeat(std::uint8_t keycode, std::vector<xcb_void_cookie_t>& cookies);
    void restoreRepeat(std::uint8_t keycode, std::vector<xcb_void_cookie_t>& cookies);

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    std::uint8_t minKeycode_ = 0;
    std::uint8_t keysymsPerKeycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
    // Keycode of each scan code (prefix bit at 256), 0 when the server has no such key.
    std::array<std::uint8_t, 512> keycodeByScan_{};
    // Keycodes whose repeat this connection switched off while it holds them.
    std::array<bool, 256> noRepeat_{};
    QRect monitor_;
    std::int32_t verticalRemainder_ = 0;
    std::int32_t horizontalRemainder_ = 0;
    // Empty keycodes of physical keys that were given their key's symbol; emptied again at the end.
    std::vector<std::uint8_t> borrowedKeycodes_;
    // Keycodes of the physical keys of the scan codes: never taken for typing characters.
    std::bitset<256> physicalKeycodes_;
    // Typing characters: the claimed spare keycodes, the keycode held down for the current
    // character and a high surrogate awaiting its low half.
    X11TextKeys textKeys_;
    std::uint8_t textKeyDown_ = 0;
    std::uint16_t pendingHighSurrogate_ = 0;
};

std::unique_ptr<InputInjection> X11InputInjection::open(QString* error)
{
    auto fail = [error](char const* reason) -> std::unique_ptr<InputInjection> {
        if (error)
            *error = QString::fromLatin1(reason);
        return nullptr;
    };
    int screenNumber = 0;
    xcb_connection_t* connection = xcb::connect(nullptr, &screenNumber);
    std::unique_ptr<X11InputInjection> injection(new X11InputInjection(connection));
    if (xcb_connection_has_error(connection))
        return fail("cannot connect to the X server");
    xcb_query_extension_reply_t const* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    if (!xtest || !xtest->present)
        return fail("the X server has no XTEST extension");
    xcb_query_extension_reply_t const* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    if (!randr || !randr->present)
        return fail("the X server has no RANDR extension");
    xcb_screen_t const* screen = xcb::screenNumbered(connection, screenNumber);
    if (screen == nullptr)
        return fail("the X server has no such screen");
    injection->root_ = screen->root;
    if (!injection->readKeyboardMapping())
        return fail("cannot read the X keyboard mapping");
    // Without XKB the injector still moves, clicks and presses keys; only characters are refused.
    injection->textKeys_.claim(connection, injection->root_, injection->physicalKeycodes_);
    return injection;
}

X11InputInjection::~X11InputInjection()
{
    if (textKeyDown_)
        fake(XCB_KEY_RELEASE, textKeyDown_);
    textKeys_.release();
    for (std::uint8_t keycode : borrowedKeycodes_)
        mapKeycode(keycode, kNoSymbol);
    std::vector<xcb_void_cookie_t> cookies;
    for (std::size_t keycode = 0; keycode < noRepeat_.size(); ++keycode)
        restoreRepeat(static_cast<std::uint8_t>(keycode), cookies);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    xcb_disconnect(connection_);
}

bool X11InputInjection::readKeyboardMapping()
{
    xcb_setup_t const* setup = xcb_get_setup(connection_);
    minKeycode_ = setup->min_keycode;
    std::uint8_t const count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, minKeycode_, count), nullptr));
    if (!reply || reply->keysyms_per_keycode == 0)
        return false;
    keysymsPerKeycode_ = reply->keysyms_per_keycode;
    xcb_keysym_t const* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
    keysyms_.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(reply.get()));

    std::size_t const keycodes = keysyms_.size() / keysymsPerKeycode_;
    auto column0 = [&](std::size_t index) { return keysyms_[index * keysymsPerKeycode_]; };
    auto empty = [&](std::size_t index) {
        for (std::size_t column = 0; column < keysymsPerKeycode_; ++column) {
            if (keysyms_[index * keysymsPerKeycode_ + column] != kNoSymbol)
                return false;
        }
        return true;
    };
    for (std::uint32_t entry = 0; entry < keycodeByScan_.size(); ++entry) {
        std::uint32_t const scan = (entry & 0x100 ? kScanPrefixExtended << 8 : 0) | (entry & 0xFF);
        xcb_keysym_t const symbol = scanCodeKeySymbol(scan);
        for (std::size_t index = 0; symbol != kNoSymbol && index < keycodes; ++index) {
            if (column0(index) == symbol) {
                keycodeByScan_[entry] = static_cast<std::uint8_t>(minKeycode_ + index);
                break;
            }
        }
        // A key whose symbol the layout does not have is still the physical key of its scan
        // code; where the server leaves that keycode empty, it gets the key's symbol.
        std::uint32_t const physical = symbol != kNoSymbol ? scanCodeEvdevKeycode(scan) : 0;
        if (physical != 0 && physical < physicalKeycodes_.size())
            physicalKeycodes_.set(physical);
        if (keycodeByScan_[entry] != 0 || physical < minKeycode_ || physical - minKeycode_ >= keycodes)
            continue;
        std::size_t const index = physical - minKeycode_;
        if (empty(index)) {
            if (xcb_generic_error_t* failure = xcb_request_check(connection_, mapKeycode(physical, symbol))) {
                std::free(failure);
                continue;
            }
            borrowedKeycodes_.push_back(static_cast<std::uint8_t>(physical));
            keysyms_[index * keysymsPerKeycode_] = symbol;
        }
        keycodeByScan_[entry] = static_cast<std::uint8_t>(physical);
    }
    return true;
}

std::uint8_t X11InputInjection::keycodeForScan(std::uint32_t scanCode) const
{
    std::uint32_t const prefix = scanPrefix(scanCode);
    if (prefix != 0 && prefix != kScanPrefixExtended)
        return 0;
    return keycodeByScan_[(prefix ? 0x100 : 0) | (scanCode & 0xFF)];
}

xcb_void_cookie_t X11InputInjection::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y)
{
    return xcb_test_fake_input_checked(connection_, type, detail, XCB_CURRENT_TIME, root_, x, y, 0);
}

void X11InputInjection::queueButton(std::uint8_t button, bool press, std::vector<xcb_void_cookie_t>& cookies)
{
    cookies.push_back(fake(press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button));
}

// Whole notches go out as clicks of the wheel's buttons; a fraction of a notch waits in
// `remainder` for the next event of the same axis, as a smooth-scrolling viewer sends them.
void X11InputInjection::queueWheel(std::int32_t& remainder, std::int32_t data, std::uint8_t positive,
                                   std::uint8_t negative, std::vector<xcb_void_cookie_t>& cookies)
{
    remainder += data;
    std::int32_t const notches = remainder / kWheelNotch;
    remainder -= notches * kWheelNotch;
    std::uint8_t const button = notches > 0 ? positive : negative;
    for (std::int32_t i = 0; i < std::abs(notches); ++i) {
        queueButton(button, true, cookies);
        queueButton(button, false, cookies);
    }
}

bool X11InputInjection::queueMouse(PlatformInput const& input, std::vector<xcb_void_cookie_t>& cookies)
{
    if (input.flags & mouseflag::kMove) {
        if (!(input.flags & mouseflag::kAbsolute))
            return false;
        if (!monitor_.isValid()) {
            MonitorInfo info;
            if (!monitorAtOrigin(info))
                return false;
        }
        cookies.push_back(
            fake(XCB_MOTION_NOTIFY, 0,
                 static_cast<std::int16_t>(monitor_.left() + absoluteToPixel(input.dx, monitor_.width())),
                 static_cast<std::int16_t>(monitor_.top() + absoluteToPixel(input.dy, monitor_.height()))));
    }
    struct ButtonFlag {
        std::uint32_t flag;
        std::uint8_t button;
        bool press;
    };
    // Windows' right button is X button 3, its middle button X button 2.
    static constexpr ButtonFlag kButtons[] = {
        {mouseflag::kLeftDown, 1, true}, {mouseflag::kLeftUp, 1, false},    {mouseflag::kRightDown, 3, true},
        {mouseflag::kRightUp, 3, false}, {mouseflag::kMiddleDown, 2, true}, {mouseflag::kMiddleUp, 2, false},
    };
    for (ButtonFlag const& entry : kButtons) {
        if (input.flags & entry.flag)
            queueButton(entry.button, entry.press, cookies);
    }
    if (input.flags & mouseflag::kWheel)
        queueWheel(verticalRemainder_, input.mouseData, kWheelUp, kWheelDown, cookies);
    if (input.flags & mouseflag::kHorizontalWheel)
        queueWheel(horizontalRemainder_, input.mouseData, kWheelRight, kWheelLeft, cookies);
    return true;
}

bool X11InputInjection::queueKey(PlatformInput const& input, std::vector<xcb_void_cookie_t>& cookies)
{
    if (input.flags & keyflag::kUnicode)
        return queueCharacter(input, cookies);
    if (!(input.flags & keyflag::kScanCode))
        return false;
    std::uint32_t const scan = (input.flags & keyflag::kExtended ? kScanPrefixExtended << 8 : 0) | (input.scan & 0xFF);
    std::uint8_t const keycode = keycodeForScan(scan);
    if (keycode == 0)
        return false;
    bool const up = input.flags & keyflag::kUp;
    // The server drops a press of a key that is down, so the viewer's repeat of a held key goes
    // out as X's own repeats do: a release and a press.
    if (!up && noRepeat_[keycode])
        cookies.push_back(fake(XCB_KEY_RELEASE, keycode));
    if (!up)
        holdWithoutRepeat(keycode, cookies);
    cookies.push_back(fake(up ? XCB_KEY_RELEASE : XCB_KEY_PRESS, keycode));
    if (up)
        restoreRepeat(keycode, cookies);
    return true;
}

// The X server repeats a key that XTest holds, where SendInput's keys never repeat: the viewer
// sends its own repeats, and a key must not run on when the viewer falls silent. A held key's
// repeat is switched off and, after its release, on again if it was on.
void X11InputInjection::holdWithoutRepeat(std::uint8_t keycode, std::vector<xcb_void_cookie_t>& cookies)
{
    if (noRepeat_[keycode])
        return;
    Reply<xcb_get_keyboard_control_reply_t> control(
        xcb_get_keyboard_control_reply(connection_, xcb_get_keyboard_control(connection_), nullptr));
    if (!control || !(control->auto_repeats[keycode / 8] >> (keycode % 8) & 1))
        return;
    std::uint32_t const values[] = {keycode, XCB_AUTO_REPEAT_MODE_OFF};
    cookies.push_back(xcb_change_keyboard_control_checked(connection_, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values));
    noRepeat_[keycode] = true;
}

void X11InputInjection::restoreRepeat(std::uint8_t keycode, std::vector<xcb_void_cookie_t>& cookies)
{
    if (!noRepeat_[keycode])
        return;
    std::uint32_t const values[] = {keycode, XCB_AUTO_REPEAT_MODE_ON};
    cookies.push_back(xcb_change_keyboard_control_checked(connection_, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values));
    noRepeat_[keycode] = false;
}

xcb_void_cookie_t X11InputInjection::mapKeycode(std::uint8_t keycode, xcb_keysym_t symbol)
{
    std::vector<xcb_keysym_t> const symbols(keysymsPerKeycode_, symbol);
    return xcb_change_keyboard_mapping_checked(connection_, 1, keycode, keysymsPerKeycode_, symbols.data());
}

// A character arrives as UTF-16 units, each pressed and released; a surrogate pair is typed as
// its code point when the low half is pressed.
bool X11InputInjection::queueCharacter(PlatformInput const& input, std::vector<xcb_void_cookie_t>& cookies)
{
    std::uint16_t const unit = input.scan;
    if (input.flags & keyflag::kUp) {
        if (textKeyDown_ && !isHighSurrogate(unit)) {
            cookies.push_back(fake(XCB_KEY_RELEASE, textKeyDown_));
            textKeyDown_ = 0;
        }
        return true;
    }
    if (isHighSurrogate(unit)) {
        pendingHighSurrogate_ = unit;
        return true;
    }
    std::uint32_t codePoint = unit;
    if (isLowSurrogate(unit)) {
        if (!pendingHighSurrogate_)
            return false;
        codePoint = 0x10000 + ((std::uint32_t(pendingHighSurrogate_) - 0xD800) << 10) + (unit - 0xDC00);
    }
    pendingHighSurrogate_ = 0;
    if (textKeyDown_)
        return false;
    std::uint8_t const keycode = textKeys_.keycodeFor(characterKeySymbol(codePoint));
    if (keycode == 0)
        return false;
    cookies.push_back(fake(XCB_KEY_PRESS, keycode));
    textKeyDown_ = keycode;
    return true;
}

unsigned X11InputInjection::sendInput(std::span<PlatformInput const> inputs)
{
    if (xcb_connection_has_error(connection_))
        return 0;
    std::vector<xcb_void_cookie_t> cookies;
    std::vector<std::size_t> inputOfCookie;
    cookies.reserve(inputs.size() * 2);
    inputOfCookie.reserve(inputs.size() * 2);
    std::size_t sent = 0;
    for (; sent < inputs.size(); ++sent) {
        PlatformInput const& input = inputs[sent];
        bool const expressed =
            input.kind == PlatformInput::Kind::Mouse ? queueMouse(input, cookies) : queueKey(input, cookies);
        inputOfCookie.resize(cookies.size(), sent);
        if (!expressed)
            break;
    }
    // Checking the last request first costs one round trip for the whole batch; the earlier
    // requests' errors have arrived by then. The count stops before the first input refused.
    for (std::size_t i = cookies.size(); i-- > 0;) {
        if (xcb_generic_error_t* failure = xcb_request_check(connection_, cookies[i])) {
            std::free(failure);
            sent = std::min(sent, inputOfCookie[i]);
        }
    }
    if (xcb_connection_has_error(connection_))
        return 0;
    return static_cast<unsigned>(sent);
}

bool X11InputInjection::keyDown(int virtualKey)
{
    if (virtualKey == buttonkey::kLeft || virtualKey == buttonkey::kRight || virtualKey == buttonkey::kMiddle) {
        Reply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
        if (!pointer)
            return false;
        std::uint16_t const mask = virtualKey == buttonkey::kLeft    ? XCB_BUTTON_MASK_1
                                   : virtualKey == buttonkey::kRight ? XCB_BUTTON_MASK_3
                                                                     : XCB_BUTTON_MASK_2;
        return pointer->mask & mask;
    }
    std::uint32_t const scan = mapVirtualKey(static_cast<std::uint32_t>(virtualKey));
    std::uint8_t keycodes[2] = {keycodeForScan(scan), 0};
    // The two-form keys are down when either form is: HOME is also the keypad's 7 without NumLock.
    if (isTwoFormKey(static_cast<std::uint32_t>(virtualKey)))
        keycodes[1] = keycodeForScan(scan ^ (kScanPrefixExtended << 8));
    Reply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr));
    if (!keymap)
        return false;
    for (std::uint8_t keycode : keycodes) {
        if (keycode && (keymap->keys[keycode / 8] >> (keycode % 8) & 1))
            return true;
    }
    return false;
}

bool X11InputInjection::monitorAtOrigin(MonitorInfo& out)
{
    // The host asks before every event; both requests go out before either reply is awaited.
    xcb_randr_get_screen_resources_current_cookie_t const resourcesCookie =
        xcb_randr_get_screen_resources_current(connection_, root_);
    xcb_randr_get_output_primary_cookie_t const primaryCookie = xcb_randr_get_output_primary(connection_, root_);
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(connection_, resourcesCookie, nullptr));
    Reply<xcb_randr_get_output_primary_reply_t> primary(
        xcb_randr_get_output_primary_reply(connection_, primaryCookie, nullptr));
    if (!resources || !primary)
        return false;
    xcb_timestamp_t const stamp = resources->config_timestamp;
    int const crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    xcb_randr_crtc_t const* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcCookies;
    crtcCookies.reserve(crtcCount);
    for (int i = 0; i < crtcCount; ++i)
        crtcCookies.push_back(xcb_randr_get_crtc_info(connection_, crtcs[i], stamp));
    QRect rect;
    xcb_randr_output_t output = XCB_NONE;
    for (xcb_randr_get_crtc_info_cookie_t cookie : crtcCookies) {
        Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(connection_, cookie, nullptr));
        if (!crtc || output != XCB_NONE || crtc->mode == XCB_NONE || crtc->x != 0 || crtc->y != 0 ||
            xcb_randr_get_crtc_info_outputs_length(crtc.get()) == 0)
            continue;
        rect = QRect(0, 0, crtc->width, crtc->height);
        output = xcb_randr_get_crtc_info_outputs(crtc.get())[0];
        // A monitor shown on several outputs counts as the primary one when any of them is.
        for (int i = 0; i < xcb_randr_get_crtc_info_outputs_length(crtc.get()); ++i) {
            if (xcb_randr_get_crtc_info_outputs(crtc.get())[i] == primary->output)
                output = primary->output;
        }
    }
    if (output == XCB_NONE)
        return false;
    Reply<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(connection_, xcb_randr_get_output_info(connection_, output, stamp), nullptr));
    if (!info)
        return false;
    out.rect = rect;
    out.device = QString::fromUtf8(reinterpret_cast<char const*>(xcb_randr_get_output_info_name(info.get())),
                                   xcb_randr_get_output_info_name_length(info.get()));
    // A server without a chosen primary output (Xvfb) treats the monitor at the origin as primary.
    out.primary = primary->output == XCB_NONE || primary->output == output;
    monitor_ = rect;
    return true;
}

} // namespace

std::unique_ptr<InputInjection> openInputInjection(QString* error)
{
    return X11InputInjection::open(error);
}

} // namespace krv
