#include "app/client_entry.h"

#include "app/client_style.h"
#include "app/client_window.h"
#include "app/windows_agent.h"
#include "core/identifiers.h"
#include "core/settings_names.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QStyleFactory>

#include <algorithm>
#include <cstdio>

namespace krv {
namespace {

constexpr int kLocalStartRefused = 1;
QString const kProfilePrefix = QStringLiteral("--profile=");
QString const kProfilePattern = QStringLiteral("^[A-Za-z0-9_-]{1,32}$");

// The console line for an argument that was taken as the relay URL and refused.
QString refusedArgumentText(QString const& program, QString const& argument)
{
    return QStringLiteral("%1: аргумент «%2» не принят: это не параметр программы (--agent, --console-agent, "
                          "--show, --profile=ИМЯ) и не адрес ws://127.0.0.1 или ws://localhost.")
        .arg(QFileInfo(program).fileName(), argument);
}

bool isAgentArgument(QString const& argument)
{
    return argument == QLatin1String("--agent") || argument == QLatin1String("--console-agent") ||
           argument == QLatin1String("--show");
}

} // namespace

bool isLocalRelayUrl(QUrl const& url)
{
    QString const host = url.host(QUrl::FullyDecoded);
    return url.isValid() && url.scheme() == QLatin1String("ws") &&
           (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost"));
}

StartChoice chooseStart(QStringList const& arguments)
{
    StartChoice choice;
    QStringList const rest = arguments.mid(1);
    if (rest.isEmpty() || std::any_of(rest.cbegin(), rest.cend(), isAgentArgument)) {
        choice.mode = StartChoice::Mode::Agent;
        return choice;
    }
    QString profile = QStringLiteral("default");
    QString urlText;
    bool urlSeen = false;
    for (QString const& argument : rest) {
        if (argument.startsWith(kProfilePrefix)) {
            profile = argument.mid(kProfilePrefix.size());
        } else {
            urlText = argument;
            urlSeen = true;
        }
    }
    static ExactPattern const profilePattern(kProfilePattern);
    if (!urlSeen || !profilePattern.matches(profile))
        return choice;
    choice.applicationName = QStringLiteral("Korvane-") + profile;
    choice.urlArgument = urlText;
    choice.url = QUrl(urlText, QUrl::TolerantMode);
    if (!isLocalRelayUrl(choice.url)) {
        choice.urlRefused = true;
        return choice;
    }
    choice.mode = StartChoice::Mode::Local;
    return choice;
}

int runClient(QApplication& app, QStringList const& arguments)
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    krvui::loadResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/Korvane.png")));
    StartChoice const choice = chooseStart(arguments);
    if (choice.mode == StartChoice::Mode::Agent)
        return runWindowsAgent(app);
    if (choice.applicationName.isEmpty())
        return kLocalStartRefused;
    // Every local-mode setting, the device token included, lives under the profile's name.
    QCoreApplication::setOrganizationName(QLatin1String(kSettingsOrganization));
    QCoreApplication::setApplicationName(choice.applicationName);
    if (choice.urlRefused) {
        // The box says what is allowed; the console also names the argument that was refused,
        // which is often a mistyped option rather than a URL.
        std::fputs(qPrintable(refusedArgumentText(arguments.value(0), choice.urlArgument) + QLatin1Char('\n')), stderr);
        QMessageBox::critical(nullptr, QStringLiteral("Предварительная версия"),
                              QStringLiteral("Разрешён только локальный тестовый сервер."), QMessageBox::Ok);
        return kLocalStartRefused;
    }
    Window window(choice.url);
    window.show();
    return QApplication::exec();
}

} // namespace krv
