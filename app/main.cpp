// Korvane, the desktop program: the agent of the central mode, or with a ws:// URL the local
// mode against the local relay.
#include "app/client_entry.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    return krv::runClient(app, QCoreApplication::arguments());
}
