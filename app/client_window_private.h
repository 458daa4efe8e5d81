// The state of the local-mode window, shared by the file that builds its widgets and the one
// that runs the relay protocol.
#pragma once

#include "app/client_window.h"
#include "app/wrong_code_limit.h"

#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <memory>

namespace krv {
namespace localwindow {

inline constexpr qsizetype kMaxPasswordLength = 64;
inline constexpr int kDeviceIdLength = 9;
inline QString const kIdleText = QStringLiteral("Нет активного сеанса\n\nВведите ID компьютера, чтобы подключиться");

} // namespace localwindow

struct Window::Private {
    explicit Private(Window* window, QUrl relayUrl)
        : q(window), socket(QString(), QWebSocketProtocol::Version13, nullptr), url(std::move(relayUrl))
    {
    }

    Window* q;
    QWebSocket socket;
    QTimer shareTimer;
    QTimer reconnectTimer;
    std::unique_ptr<QSettings> settings = std::make_unique<QSettings>();
    WrongCodeLimit wrongCodes;
    QPointer<QMessageBox> requestBox;
    quint64 requestGeneration = 0;

    QLabel* messageLabel = nullptr;
    QLabel* deviceIdLabel = nullptr;
    QLabel* statusPill = nullptr;
    QLabel* accessLabel = nullptr;
    QLabel* preview = nullptr;
    QLabel* sessionLabel = nullptr;
    QLabel* historyHint = nullptr;
    QLineEdit* targetId = nullptr;
    QLineEdit* peerPassword = nullptr;
    QLineEdit* hostPassword = nullptr;
    QPushButton* armButton = nullptr;
    QPushButton* connectButton = nullptr;
    QPushButton* endButton = nullptr;
    QPushButton* copyButton = nullptr;
    QPushButton* generateButton = nullptr;
    QPushButton* showHostButton = nullptr;
    QPushButton* showPeerButton = nullptr;
    QPushButton* themeButton = nullptr;
    QListWidget* historyList = nullptr;

    QString ownId;
    QString accessPassword;
    QUrl url;
    QPixmap lastFrame;
    bool armed = false;
    bool sharingActive = false;
    bool viewingActive = false;
    bool requestPending = false;
    bool requestAccepted = false;
    bool darkStyle = false;
    bool closing = false;
    bool keyFailed = false;  // the device key could not be opened or stored at the last attempt

    bool idle() const { return !sharingActive && !viewingActive && !requestPending && !requestAccepted; }
    bool connected() const { return !ownId.isEmpty() && socket.state() == QAbstractSocket::ConnectedState; }

    void buildLayout();
    void connectSignals();
    void send(QJsonObject const& message);
    void handle(QString const& text);
    void takeInvite(QJsonObject const& message);
    void answerRequest(quint64 generation, int result);
    void requestView();
    void setArmed(bool on, QString const& password = QString());
    void reset();
    void remember(QString const& id);
    void updateHistory();
    void syncControls();
    void setStatus(QString const& text, char const* role);
    void applyStyle();
    QString loadDeviceToken();
    void shareFrame();
    void showFrame(QByteArray const& frame);
    void showLastFrame();
    void closeSocket() { socket.close(QWebSocketProtocol::CloseCodeNormal, QString()); }
};

} // namespace krv
