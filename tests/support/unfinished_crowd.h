// A crowd of unfinished connections (UnfinishedConnections) run by the program
// korvane_unfinished_crowd, so that its work does not slow the test that plays the honest
// client beside it. The program ends with this object.
#pragma once

#include "tests/support/unfinished_connections.h"

#include <QProcess>

namespace krv::test {

class UnfinishedCrowd {
public:
    UnfinishedCrowd(quint16 port, UnfinishedConnections::Stage stage, QString const& caFile, int firstAddress,
                    int addresses, int perAddress);
    ~UnfinishedCrowd();
    UnfinishedCrowd(UnfinishedCrowd const&) = delete;
    UnfinishedCrowd& operator=(UnfinishedCrowd const&) = delete;

    // As the program last reported them; 0 before its first report.
    int held();
    int ended();

private:
    void readReports();

    QProcess process_;
    int held_ = 0;
    int ended_ = 0;
};

} // namespace krv::test
