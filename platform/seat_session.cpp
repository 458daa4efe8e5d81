#include "platform/seat_session.h"

#include "platform/current_user.h"
#include "platform/xcb_support.h"

#include <QFile>
#include <QPoint>
#include <QSaveFile>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace krv {
namespace {

std::atomic<SeatSession*> testInstance{nullptr};

// The handle the one input desktop is opened as.
constexpr DesktopHandle kInputDesktop = 1;
// A state file is a few short lines; anything longer is not one.
constexpr qint64 kMaxStateFileSize = 4096;

// What the seat looks like at one call.
struct SeatState {
    SessionId ownSession = kSeatSession;
    SessionId consoleSession = kSeatSession;
    std::uint32_t connectState = kConnectActive;
    QString userName;
    std::int32_t sessionFlags = kSessionUnlocked;
    std::optional<QString> desktopName = QString::fromLatin1(kDefaultDesktopName); // none: cannot be opened
    bool cursorShowing = true;
};

bool readNumber(QString const& text, std::int64_t& value)
{
    bool ok = false;
    value = text.trimmed().toLongLong(&ok, 0);
    return ok;
}

// Applies the lines of the state file named by the environment, if any, to `state`.
void applyStateFile(SeatState& state)
{
    QString const path = qEnvironmentVariable(SeatStateFile::kVariable);
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxStateFileSize)
        return;
    bool consoleGiven = false;
    for (QByteArray const& rawLine : file.readAll().split('\n')) {
        QString const line = QString::fromUtf8(rawLine);
        qsizetype const equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        QString const key = line.left(equals).trimmed();
        QString const value = line.mid(equals + 1);
        std::int64_t number = 0;
        if (key == QLatin1String("user")) {
            state.userName = value;
        } else if (key == QLatin1String("desktop")) {
            state.desktopName = value.isEmpty() ? std::nullopt : std::optional<QString>(value);
        } else if (!readNumber(value, number)) {
            continue;
        } else if (key == QLatin1String("session")) {
            state.ownSession = static_cast<SessionId>(number);
            if (!consoleGiven)
                state.consoleSession = state.ownSession;
        } else if (key == QLatin1String("console")) {
            state.consoleSession = static_cast<SessionId>(number);
            consoleGiven = true;
        } else if (key == QLatin1String("connect")) {
            state.connectState = static_cast<std::uint32_t>(number);
        } else if (key == QLatin1String("flags")) {
            state.sessionFlags = static_cast<std::int32_t>(number);
        } else if (key == QLatin1String("cursor")) {
            state.cursorShowing = number != 0;
        }
    }
}

// Copies `size` bytes at `data` into a buffer from allocate, as every query answer is handed out.
bool handOut(void const* data, std::uint32_t size, void*& buffer, std::uint32_t& bytes)
{
    buffer = SeatSession::allocate(size);
    if (buffer == nullptr)
        return false;
    std::memcpy(buffer, data, size);
    bytes = size;
    return true;
}

SeatState currentState()
{
    SeatState state;
    state.userName = currentUserName();
    applyStateFile(state);
    return state;
}

// Whether the X display answers a round trip, on a connection of its own that is made again after
// the server went away. Called from any thread.
class DisplayProbe {
public:
    ~DisplayProbe()
    {
        if (connection_ != nullptr)
            xcb_disconnect(connection_);
    }

    // The pointer position when the display answers.
    std::optional<QPoint> pointer()
    {
        std::lock_guard lock(mutex_);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (connection_ == nullptr && !connect())
                return std::nullopt;
            xcb_query_pointer_reply_t* reply =
                xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
            if (reply != nullptr) {
                QPoint const position(reply->root_x, reply->root_y);
                std::free(reply);
                return position;
            }
            // A connection to a server that went away; one made anew finds a server that came back.
            xcb_disconnect(connection_);
            connection_ = nullptr;
        }
        return std::nullopt;
    }

private:
    bool connect()
    {
        xcb_connection_t* connection = xcb::connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection) != 0) {
            xcb_disconnect(connection);
            return false;
        }
        xcb_screen_t const* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        if (screen == nullptr) {
            xcb_disconnect(connection);
            return false;
        }
        connection_ = connection;
        root_ = screen->root;
        return true;
    }

    std::mutex mutex_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
};

DisplayProbe& displayProbe()
{
    static DisplayProbe probe;
    return probe;
}

class LinuxSeatSession final : public SeatSession {
public:
    bool processIdToSessionId(std::uint32_t processId, SessionId& session) override
    {
        if (processId == 0 || (::kill(static_cast<pid_t>(processId), 0) != 0 && errno != EPERM))
            return false;
        session = currentState().ownSession;
        return true;
    }

    SessionId activeConsoleSessionId() override { return currentState().consoleSession; }

    bool querySessionInformation(SessionId session, SessionInfoClass what, void*& buffer, std::uint32_t& bytes) override
    {
        SeatState const state = currentState();
        if (session != state.ownSession && session != state.consoleSession)
            return false;
        SessionInfoEx info;
        info.sessionId = session;
        info.sessionState = state.connectState;
        info.sessionFlags = state.sessionFlags;
        return answer(what, state.connectState, state.userName, info, buffer, bytes);
    }

    DesktopHandle openInputDesktop(std::uint32_t, bool, std::uint32_t) override
    {
        if (!currentState().desktopName || !displayProbe().pointer())
            return 0;
        return kInputDesktop;
    }

    bool userObjectName(DesktopHandle desktop, void* buffer, std::uint32_t size, std::uint32_t& needed) override
    {
        std::optional<QString> const name = currentState().desktopName;
        if (desktop != kInputDesktop || !name)
            return false;
        return writeObjectName(*name, buffer, size, needed);
    }

    bool closeDesktop(DesktopHandle desktop) override { return desktop == kInputDesktop; }

    bool cursorInfo(CursorInfo& info) override
    {
        if (info.size != sizeof(CursorInfo))
            return false;
        std::optional<QPoint> const position = displayProbe().pointer();
        if (!position)
            return false;
        info.flags = currentState().cursorShowing ? kCursorShowing : 0;
        info.x = position->x();
        info.y = position->y();
        return true;
    }
};

} // namespace

void* SeatSession::allocate(std::uint32_t size)
{
    return std::calloc(size == 0 ? 1 : size, 1);
}

void SeatSession::release(void* buffer)
{
    std::free(buffer);
}

bool SeatSession::answer(SessionInfoClass what, std::uint32_t connectState, QString const& userName,
                         SessionInfoEx const& info, void*& buffer, std::uint32_t& bytes)
{
    switch (what) {
    case SessionInfoClass::connectState:
        return handOut(&connectState, sizeof connectState, buffer, bytes);
    case SessionInfoClass::userName:
        return answerName(userName, buffer, bytes);
    case SessionInfoClass::sessionInfoEx:
        return handOut(&info, sizeof info, buffer, bytes);
    }
    return false;
}

bool SeatSession::answerName(QString const& name, void*& buffer, std::uint32_t& bytes)
{
    return handOut(name.utf16(), static_cast<std::uint32_t>((name.size() + 1) * 2), buffer, bytes);
}

bool SeatSession::writeObjectName(QString const& name, void* buffer, std::uint32_t size, std::uint32_t& needed)
{
    needed = static_cast<std::uint32_t>((name.size() + 1) * 2);
    if (buffer == nullptr || size < needed)
        return false;
    std::memcpy(buffer, name.utf16(), needed);
    return true;
}

std::uint32_t SeatSession::currentProcessId()
{
    return static_cast<std::uint32_t>(::getpid());
}

SeatSession& SeatSession::instance()
{
    if (SeatSession* replaced = testInstance.load())
        return *replaced;
    static LinuxSeatSession seat;
    return seat;
}

void SeatSession::setInstanceForTesting(SeatSession* seat)
{
    testInstance.store(seat);
}

bool SeatStateFile::write(QString const& path, QString const& lines)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(lines.toUtf8());
    return file.commit();
}

} // namespace krv
