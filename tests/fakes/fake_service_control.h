// A scripted service manager for tests: by default the machine service runs as LocalSystem from
// its Program Files folder with the scripted user's SID as its only argument; each field breaks
// one step. It counts the handles it opened and closed.
#pragma once

#include "platform/service_control.h"

#include <QString>

namespace krv::test {

class FakeServiceControl final : public ServiceControl {
public:
    // The Program Files folder the default configuration names (the ProgramW6432 value).
    static constexpr char kProgramFiles[] = "C:\\Program Files";

    QString sid = QStringLiteral("S-1-5-21-7");
    bool sidFails = false;
    bool managerFails = false;
    bool serviceMissing = false;
    unsigned long state = servicestate::kRunning;
    unsigned long neededBytes = 400;
    bool fillFails = false;
    ServiceConfig config{QStringLiteral("\"C:\\Program Files\\KorvaneService\\KorvaneService.exe\" S-1-5-21-7"),
                         QStringLiteral("LocalSystem")};
    int opened = 0;
    int closed = 0;

    bool tokenUserSid(QString& out) override;
    ServiceHandle openManager(Status& error) override;
    ServiceHandle openService(ServiceHandle manager, QString const& name, Status& error) override;
    bool queryState(ServiceHandle service, unsigned long& current) override;
    Status queryConfig(ServiceHandle service, unsigned long bufferSize, unsigned long& needed,
                       ServiceConfig& filled) override;
    void close(ServiceHandle handle) override;
};

} // namespace krv::test
