#include "platform/x11_text_keys.h"

#include "platform/xcb_support.h"
#include "platform/xcb_xkb.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <thread>

namespace krv {
namespace {

// An X client reads a changed mapping some time after the change, so a keycode that just typed
// one character keeps it until the clients had time to read it: the characters go round the
// keycodes, and one that carried a character less than kReuseAfter ago waits for the rest of
// that time before it takes another.
constexpr std::chrono::milliseconds kReuseAfter{200};

// The text keys' type: every real modifier (Shift, Lock, Control, Mod1..Mod5) is part of it and
// all of them lead to its only level, so each is consumed and none changes the symbol.
constexpr std::uint8_t kAllRealModifiers = 0xFF;
constexpr char kTextTypeName[] = "KORVANE_TEXT";
constexpr char kTextLevelName[] = "Text";
// The selection whose owner holds a keycode, by keycode.
constexpr char kClaimPrefix[] = "_KORVANE_TEXT_KEYCODE_";
constexpr std::uint16_t kXkbMajor = 1;
constexpr std::uint16_t kXkbMinor = 0;

using xcb::Reply;

// No other client's requests run while it is held: the keycodes' claims, and the key type
// that a first claim creates, are read and set in one step.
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

// The key types and the keys' symbol maps of the core keyboard, as XKB holds them.
struct KeyboardMap {
    Reply<xcb_xkb_get_map_reply_t> reply;
    xcb_xkb_get_map_map_t map{};

    bool read(xcb_connection_t* connection)
    {
        std::uint16_t const parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS;
        reply.reset(xcb_xkb_get_map_reply(
            connection,
            xcb_xkb_get_map(connection, XCB_XKB_ID_USE_CORE_KBD, parts, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
            nullptr));
        if (!reply)
            return false;
        xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(reply.get()), reply->nTypes, reply->nKeySyms, reply->nKeyActions,
                                   reply->totalActions, reply->totalKeyBehaviors, reply->virtualMods,
                                   reply->totalKeyExplicit, reply->totalModMapKeys, reply->totalVModMapKeys,
                                   reply->present, &map);
        return true;
    }

    // The type that consumes every modifier into one level, or -1.
    int textType() const
    {
        xcb_xkb_key_type_iterator_t types = xcb_xkb_get_map_map_types_rtrn_iterator(reply.get(), &map);
        for (int index = reply->firstType; types.rem > 0; ++index, xcb_xkb_key_type_next(&types)) {
            xcb_xkb_key_type_t const& type = *types.data;
            if (type.mods_mods == kAllRealModifiers && type.mods_vmods == 0 && type.numLevels == 1 &&
                type.nMapEntries == 0 && !type.hasPreserve)
                return index;
        }
        return -1;
    }

    int typeCount() const { return reply->firstType + reply->nTypes; }

    // Keycodes without any symbol, and those whose only group is of `textType` (left behind by
    // an injector that ended without emptying them), highest first.
    std::vector<std::uint8_t> spareKeycodes(int textType) const
    {
        std::vector<std::uint8_t> spare;
        xcb_xkb_key_sym_map_iterator_t keys = xcb_xkb_get_map_map_syms_rtrn_iterator(reply.get(), &map);
        for (int keycode = reply->firstKeySym; keys.rem > 0; ++keycode, xcb_xkb_key_sym_map_next(&keys)) {
            xcb_xkb_key_sym_map_t const& key = *keys.data;
            bool const textKey = textType >= 0 && (key.groupInfo & 0x0F) == 1 && key.kt_index[0] == textType;
            if (key.nSyms == 0 || textKey)
                spare.push_back(static_cast<std::uint8_t>(keycode));
        }
        std::reverse(spare.begin(), spare.end());
        return spare;
    }
};

xcb_atom_t internAtom(xcb_connection_t* connection, QByteArray const& name)
{
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.constData()),
        nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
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
    owner_ = xcb_generate_id(connection);
    xcb_create_window(connection, 0, owner_, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      0, nullptr);

    ServerGrab grab(connection);
    KeyboardMap keyboard;
    if (!keyboard.read(connection))
        return false;
    textType_ = keyboard.textType();
    std::vector<std::uint8_t> spare = keyboard.spareKeycodes(textType_);
    std::erase_if(spare, [&](std::uint8_t keycode) { return reserved[keycode]; });

    std::vector<xcb_intern_atom_cookie_t> atomCookies;
    for (std::uint8_t keycode : spare) {
        QByteArray const name = kClaimPrefix + QByteArray::number(keycode);
        atomCookies.push_back(
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.constData()));
    }
    std::vector<xcb_atom_t> atoms;
    std::vector<xcb_get_selection_owner_cookie_t> ownerCookies;
    for (xcb_intern_atom_cookie_t cookie : atomCookies) {
        Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(connection, cookie, nullptr));
        atoms.push_back(atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE));
        ownerCookies.push_back(xcb_get_selection_owner(connection, atoms.back()));
    }
    for (std::size_t i = 0; i < spare.size(); ++i) {
        Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(connection, ownerCookies[i], nullptr));
        if (!owner || owner->owner != XCB_WINDOW_NONE || atoms[i] == XCB_ATOM_NONE || keys_.size() == kKeycodes)
            continue;
        xcb_set_selection_owner(connection, owner_, atoms[i], XCB_CURRENT_TIME);
        keys_.push_back({spare[i], 0, {}});
    }
    return keys_.empty() || findTextType(true);
}

// Reads the keyboard's types for the text keys' type; with `create`, adds it when it is missing
// and names it (the caller holds the server, so two injectors never both add one).
bool X11TextKeys::findTextType(bool create)
{
    KeyboardMap keyboard;
    if (!keyboard.read(connection_))
        return false;
    textType_ = keyboard.textType();
    if (!create)
        return textType_ >= 0;
    if (textType_ < 0) {
        int const index = keyboard.typeCount();
        if (index > 0xFF)
            return false;
        std::vector<std::uint8_t> values;
        append(values, xcb_xkb_key_type_t{kAllRealModifiers, kAllRealModifiers, 0, 1, 0, 0, 0});
        if (!succeeded(connection_,
                       xcb_xkb_set_map_checked(connection_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_TYPES,
                                               XCB_XKB_SET_MAP_FLAGS_RESIZE_TYPES, minKeycode_, maxKeycode_,
                                               static_cast<std::uint8_t>(index), 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, values.data())))
            return false;
        textType_ = index;
    }
    return nameTextType();
}

// Clients that read the keymap from the server (Qt's among them) refuse a type whose levels
// have no names; the type itself is found by its shape, so naming it again changes nothing.
bool X11TextKeys::nameTextType()
{
    xcb_atom_t const name = internAtom(connection_, kTextTypeName);
    xcb_atom_t const levelName = internAtom(connection_, kTextLevelName);
    if (name == XCB_ATOM_NONE || levelName == XCB_ATOM_NONE)
        return false;
    std::vector<std::uint8_t> values;
    append(values, name);
    values.push_back(1); // levels of the type
    padToFour(values);
    append(values, levelName);
    auto const index = static_cast<std::uint8_t>(textType_);
    return succeeded(connection_,
                     xcb_xkb_set_names_checked(connection_, XCB_XKB_ID_USE_CORE_KBD, 0,
                                               XCB_XKB_NAME_DETAIL_KEY_TYPE_NAMES | XCB_XKB_NAME_DETAIL_KT_LEVEL_NAMES,
                                               index, 1, index, 1, 0, 0, 0, 0, 0, 0, 1, values.data()));
}

// One key's symbols and actions: `symbol` alone on the text type, with no action; or, for
// symbol 0, nothing at all.
bool X11TextKeys::mapKey(std::uint8_t keycode, std::uint32_t symbol)
{
    if (symbol != 0 && textType_ < 0)
        return false;
    bool const empty = symbol == 0;
    std::uint8_t const type = empty ? 0 : static_cast<std::uint8_t>(textType_);
    std::uint8_t const count = empty ? 0 : 1;
    std::vector<std::uint8_t> values;
    append(values, xcb_xkb_key_sym_map_t{{type, 0, 0, 0}, count, count, count});
    if (!empty)
        append(values, symbol);
    values.push_back(0); // the key's action count
    padToFour(values);
    return succeeded(connection_, xcb_xkb_set_map_checked(connection_, XCB_XKB_ID_USE_CORE_KBD,
                                                          XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_KEY_ACTIONS, 0,
                                                          minKeycode_, maxKeycode_, 0, 0, keycode, 1, count, keycode, 1,
                                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, values.data()));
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
    if (!mapKey(key.keycode, symbol)) {
        // The keyboard was replaced since the claim (a new layout has no text type): add the
        // type again and try once more.
        ServerGrab grab(connection_);
        if (!findTextType(true) || !mapKey(key.keycode, symbol))
            return 0;
    }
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
