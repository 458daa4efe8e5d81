#include "tests/central/central_harness.h"

#include <QTest>

namespace krv::test {

TestCertificates& sharedCertificates()
{
    static TestCertificates certificates;
    static bool const made = [] {
        QString error;
        bool const ok = certificates.make(error);
        if (!ok)
            qWarning("test certificates: %s", qPrintable(error));
        qputenv(CentralClient::kCaFileVariable, certificates.caFile().toLocal8Bit());
        return ok;
    }();
    Q_UNUSED(made);
    return certificates;
}

CentralHarness::CentralHarness(ScriptedCentral& server) : CentralHarness(server.controlUrl()) {}

CentralHarness::CentralHarness(QString const& controlUrl) : controlUrl_(controlUrl)
{
    settings_ = std::make_unique<QSettings>(dir_.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    rebuild();
}

CentralHarness::~CentralHarness()
{
    if (client_)
        client_->stop();
}

void CentralHarness::rebuild()
{
    if (client_)
        client_->stop();
    client_.reset();
    qputenv(CentralClient::kCentralUrlVariable, controlUrl_.toUtf8());
    client_ = std::make_unique<CentralClient>(*settings_);
    wire();
}

void CentralHarness::wire()
{
    client_->onState = [this](QString title, QString text, bool online) {
        states.append({title, text, online});
    };
    client_->onNotice = [this](QString text) { notices.append(text); };
    client_->onDeviceStatus = [this](QString target, QString status) { deviceStatuses.append({target, status}); };
}

bool CentralHarness::waitForText(QString const& text, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            for (auto const& report : states)
                if (report.text == text)
                    return true;
            return false;
        },
        timeoutMs);
}

RegisteredClient::RegisteredClient() : server(sharedCertificates()) {}

bool RegisteredClient::prepare()
{
    if (!server.listen())
        return false;
    harness = std::make_unique<CentralHarness>(server);
    return true;
}

bool RegisteredClient::start()
{
    harness->states.clear();
    harness->client().start();
    return harness->waitForText(QStringLiteral("Готов к подключению."));
}

bool CentralHarness::waitForPhase(QString const& phase, int timeoutMs)
{
    return QTest::qWaitFor([&] { return client_->phase == phase; }, timeoutMs);
}

} // namespace krv::test
