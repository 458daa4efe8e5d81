#include "platform/x11_text_keys.h"

#include "platform/xcb_support.h"
#include "platform/xcb_xkb.h"

#include <QByteArray>

#include <algorithm>
#include <thread>

namespace krv {
namespace {

// An X client reads a changed mapping some time after the change, so a keycode that just typed
// one character keeps it until the clients had time to read it: the characters go round the
// keycodes, and one that carried a character less than kReuseAfter ago waits for the rest of
// that time before it takes another.
constexpr std::chrono::milliseconds kReuseAfter{200};

// XKB's ALPHABETIC type, one of the four every keymap has at fixed indices (XkbAlphabeticIndex).
// A type of our own could take in Control as well, but Xlib clients do not learn of types added
// to the server's keymap and would index past their copy of the types for such a key.
constexpr std::uint8_t kAlphabeticType = 2;
constexpr std::uint8_t kAlphabeticLevels = 2;
// The selection whose owner holds a keycode, by keycode.
constexpr char kClaimPrefix[] = "_KORVANE_TEXT_KEYCODE_";
constexpr std::uint16_t kXkbMajor = 1;
constexpr std::uint16_t kXkbMinor = 0;

using xcb::Reply;

// No other client's requests run while it is held: the keycodes' claims are read and set in
// one step.
class ServerGrab {
public:
    explicit ServerGrab(xcb_connection_t* connection) : connection_(connection) { xcb_grab_server(connection_); }
    ~ServerGrab()
    {
        xcb_ungrab_server(connection_);
        xcb_flush(connection_);
    }
    ServerGrab(ServerGrab const&) = delete;
    ServerGrab& operator=(ServerGrab const&) = delete;

private:
    xcb_connection_t* connection_;
};

struct SpareKeycode {
    std::uint8_t keycode;
    // It carries a character as a text key does; only a claim made before makes it spare.
    bool leftOver;
};

// The keys of the core keyboard that carry no symbol, and those that carry one character on
// both levels of the ALPHABETIC type (as the text keys of an injector that ended without
// emptying them do), highest first.
bool spareKeycodes(xcb_connection_t* connection, std::vector<SpareKeycode>& out)
{
    Reply<xcb_xkb_get_map_reply_t> reply(
        xcb_xkb_get_map_reply(connection,
                              xcb_xkb_get_map(connection, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_SYMS, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                              nullptr));
    if (!reply)
        return false;
    xcb_xkb_get_map_map_t map{};
    xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(reply.get()), reply->nTypes, reply->nKeySyms, reply->nKeyActions,
                               reply->totalActions, reply->totalKeyBehaviors, reply->virtualMods,
                               reply->totalKeyExplicit, reply->totalModMapKeys, reply->totalVModMapKeys, reply->present,
                               &map);
    xcb_xkb_key_sym_map_iterator_t keys = xcb_xkb_get_map_map_syms_rtrn_iterator(reply.get(), &map);
    for (int keycode = reply->firstKeySym; keys.rem > 0; ++keycode, xcb_xkb_key_sym_map_next(&keys)) {
        xcb_xkb_key_sym_map_t const* key = keys.data;
        xcb_keysym_t const* symbols = xcb_xkb_key_sym_map_syms(key);
        bool const textKey = (key->groupInfo & 0x0F) == 1 && key->kt_index[0] == kAlphabeticType &&
                             key->nSyms == kAlphabeticLevels && symbols[0] == symbols[1];
        if (key->nSyms == 0 || textKey)
            out.push_back({static_cast<std::uint8_t>(keycode), key->nSyms != 0});
    }
    std::reverse(out.begin(), out.end());
    return true;
}

bool succeeded(xcb_connection_t* connection, xcb_void_cookie_t cookie)
{
    Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    return !error;
}

template <typename T> void append(std::vector<std::uint8_t>& out, T const& value)
{
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

void padToFour(std::vector<std::uint8_t>& out)
{
    out.resize((out.size() + 3) / 4 * 4, 0);
}

} // namespace

bool X11TextKeys::claim(xcb_connection_t* connection, xcb_window_t root, std::bitset<256> const& reserved)
{
    connection_ = connection;
    xcb_setup_t const* setup = xcb_get_setup(connection);
    minKeycode_ = setup->min_keycode;
    maxKeycode_ = setup->max_keycode;
    Reply<xcb_xkb_use_extension_reply_t> xkb(
        xcb_xkb_use_extension_reply(connection, xcb_xkb_use_extension(connection, kXkbMajor, kXkbMinor), nullptr));
    if (!xkb || !xkb->supported)
        return false;
    // The owner of the claims; it goes, and the claims with it, when the connection closes.
    xcb_window_t const owner = xcb_generate_id(connection);
    xcb_create_window(connection, 0, owner, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0,
                      nullptr);

    ServerGrab grab(connection);
    std::vector<SpareKeycode> spare;
    if (!spareKeycodes(connection, spare))
        return false;
    std::erase_if(spare, [&](SpareKeycode const& candidate) { return reserved[candidate.keycode]; });
    // A left-over keycode's claim name exists already: interning only finds it.
    std::vector<xcb_intern_atom_cookie_t> atomCookies;
    for (SpareKeycode const& candidate : spare) {
        QByteArray const name = kClaimPrefix + QByteArray::number(candidate.keycode);
        atomCookies.push_back(
            xcb_intern_atom(connection, candidate.leftOver, static_cast<std::uint16_t>(name.size()), name.constData()));
    }
    std::vector<xcb_atom_t> atoms;
    std::vector<xcb_get_selection_owner_cookie_t> ownerCookies;
    for (xcb_intern_atom_cookie_t cookie : atomCookies) {
        Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(connection, cookie, nullptr));
        atoms.push_back(atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE));
        ownerCookies.push_back(xcb_get_selection_owner(connection, atoms.back()));
    }
    for (std::size_t i = 0; i < spare.size(); ++i) {
        Reply<xcb_get_selection_owner_reply_t> claimed(
            xcb_get_selection_owner_reply(connection, ownerCookies[i], nullptr));
        if (!claimed || claimed->owner != XCB_WINDOW_NONE || atoms[i] == XCB_ATOM_NONE || keys_.size() == kKeycodes)
            continue;
        xcb_set_selection_owner(connection, owner, atoms[i], XCB_CURRENT_TIME);
        keys_.push_back({spare[i].keycode, 0, {}});
    }
    return true;
}

// One key's symbols and actions: `symbol` on both levels of the ALPHABETIC type, with no
// action; or, for symbol 0, nothing at all.
bool X11TextKeys::mapKey(std::uint8_t keycode, std::uint32_t symbol)
{
    bool const empty = symbol == 0;
    std::uint8_t const groups = empty ? 0 : 1;
    std::uint8_t const levels = empty ? 0 : kAlphabeticLevels;
    std::vector<std::uint8_t> values;
    append(values, xcb_xkb_key_sym_map_t{
                       {empty ? std::uint8_t(0) : kAlphabeticType, 0, 0, 0}, groups, levels, std::uint16_t(levels)});
    for (int level = 0; level < levels; ++level)
        append(values, symbol);
    values.push_back(0); // the key's action count
    padToFour(values);
    return succeeded(connection_, xcb_xkb_set_map_checked(connection_, XCB_XKB_ID_USE_CORE_KBD,
                                                          XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_KEY_ACTIONS, 0,
                                                          minKeycode_, maxKeycode_, 0, 0, keycode, 1, levels, keycode,
                                                          1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, values.data()));
}

std::uint8_t X11TextKeys::keycodeFor(std::uint32_t symbol)
{
    auto const now = std::chrono::steady_clock::now();
    for (Key& key : keys_) {
        if (key.symbol == symbol) {
            key.typed = now;
            return key.keycode;
        }
    }
    if (keys_.empty())
        return 0;
    Key& key = keys_[next_];
    next_ = (next_ + 1) % keys_.size();
    if (key.symbol != 0 && now - key.typed < kReuseAfter)
        std::this_thread::sleep_for(kReuseAfter - (now - key.typed));
    key.symbol = 0;
    if (!mapKey(key.keycode, symbol))
        return 0;
    key.symbol = symbol;
    key.typed = std::chrono::steady_clock::now();
    return key.keycode;
}

void X11TextKeys::release()
{
    auto lastTyped = std::chrono::steady_clock::time_point::min();
    for (Key const& key : keys_) {
        if (key.symbol != 0)
            lastTyped = std::max(lastTyped, key.typed);
    }
    if (lastTyped != std::chrono::steady_clock::time_point::min())
        std::this_thread::sleep_until(lastTyped + kReuseAfter);
    for (Key const& key : keys_)
        mapKey(key.keycode, 0);
    keys_.clear();
}

} // namespace krv
