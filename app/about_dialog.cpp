#include "app/about_dialog.h"

#include "app/central_window_private.h"
#include "app/client_style.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace krv {

namespace {

constexpr int kWidthMargin = 40;
constexpr int kMinimumWidth = 220;
constexpr int kMaximumWidth = 340;

} // namespace

int aboutDialogMinimumWidth(int windowWidth)
{
    return std::clamp(windowWidth - kWidthMargin, kMinimumWidth, kMaximumWidth);
}

QDialog* buildAboutDialog(QWidget* window, QSettings& settings)
{
    auto* dialog = new QDialog(window, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    dialog->setWindowTitle(QStringLiteral("О программе"));
    dialog->setModal(true);
    dialog->setObjectName(QStringLiteral("aboutDialog"));
    dialog->setStyleSheet(krvui::sheet(centralwindow::darkThemeStored(settings)) +
                          QStringLiteral("QDialog#aboutDialog { border: 2px solid #147579; }"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(14);
    layout->addWidget(krvui::label(QStringLiteral("Korvane ") + centralwindow::version(), "title"));
    auto* ok = new QPushButton(QStringLiteral("ОК"));
    krvui::button(ok, "primary");
    ok->setMinimumHeight(44);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    layout->addWidget(ok);
    dialog->setMinimumWidth(aboutDialogMinimumWidth(window != nullptr ? window->width() : 0));
    return dialog;
}

void runAboutDialog(QWidget* window, QSettings& settings)
{
    std::unique_ptr<QDialog> const dialog(buildAboutDialog(window, settings));
    dialog->exec();
}

} // namespace krv
