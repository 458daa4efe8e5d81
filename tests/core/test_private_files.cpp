// Settings, data folders and database files are made owner-only, whether the program creates
// them or finds them with wider modes, and stay so when a store writes them again.
#include "core/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerFolder = kOwnerFile | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kWideFile = kOwnerFile | QFileDevice::ReadGroup | QFileDevice::ReadOther;
constexpr QFileDevice::Permissions kWideFolder =
    kWideFile | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
// The bits QFile reports for the owner, group and others (the "user" bits are the process's).
constexpr QFileDevice::Permissions kModeBits = kWideFolder | QFileDevice::WriteGroup | QFileDevice::WriteOther;

QFileDevice::Permissions modeOf(QString const& path) { return QFileInfo(path).permissions() & kModeBits; }

} // namespace

class PrivateFilesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void settingsStoreIsPrivate_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("created") << false;
        QTest::newRow("existing with wide modes") << true;
    }
    void settingsStoreIsPrivate()
    {
        QFETCH(bool, existing);
        QTemporaryDir root;
        QString const path = root.filePath(QStringLiteral("organisation/app.ini"));
        if (existing) {
            QSettings first(path, QSettings::IniFormat);
            first.setValue(QStringLiteral("pin"), QStringLiteral("old"));
            first.sync();
            QVERIFY(QFile::setPermissions(path, kWideFile));
            QVERIFY(QFile::setPermissions(root.filePath(QStringLiteral("organisation")), kWideFolder));
        }
        QSettings store(path, QSettings::IniFormat);
        QVERIFY(krv::makeSettingsPrivate(store));
        store.setValue(QStringLiteral("pin"), QStringLiteral("new"));
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
        // The store writes through a new file that replaces the old one: the modes carry over.
        QCOMPARE(modeOf(path), kOwnerFile);
        QCOMPARE(modeOf(root.filePath(QStringLiteral("organisation"))), kOwnerFolder);
        QCOMPARE(QSettings(path, QSettings::IniFormat).value(QStringLiteral("pin")).toString(), QStringLiteral("new"));
    }

    void dataFolderIsPrivate_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("created with its parents") << false;
        QTest::newRow("existing with wide modes") << true;
    }
    void dataFolderIsPrivate()
    {
        QFETCH(bool, existing);
        QTemporaryDir root;
        QString const organisation = root.filePath(QStringLiteral("share/organisation"));
        QString const folder = organisation + QStringLiteral("/app");
        if (existing) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(QFile::setPermissions(organisation, kWideFolder));
            QVERIFY(QFile::setPermissions(folder, kWideFolder));
        }
        QCoreApplication::setOrganizationName(QStringLiteral("organisation"));
        QVERIFY(krv::makeDataFolderPrivate(folder));
        QCOMPARE(modeOf(organisation), kOwnerFolder);
        QCOMPARE(modeOf(folder), kOwnerFolder);
        // A folder of the program's without the organisation's above it leaves its parent alone.
        QString const shared = root.filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkpath(shared));
        QVERIFY(QFile::setPermissions(shared, kWideFolder));
        QVERIFY(krv::makeDataFolderPrivate(shared + QStringLiteral("/app")));
        QCOMPARE(modeOf(shared), kWideFolder);
        QCOMPARE(modeOf(shared + QStringLiteral("/app")), kOwnerFolder);
        QCoreApplication::setOrganizationName(QString());
        // A file in the folder's place is no folder.
        QString const blocked = root.filePath(QStringLiteral("blocked/app"));
        QVERIFY(QDir().mkpath(QFileInfo(blocked).path()));
        QFile file(blocked);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(!krv::makeDataFolderPrivate(blocked));
    }

    void databaseFileIsPrivate()
    {
        QTemporaryDir root;
        QString const path = root.filePath(QStringLiteral("devices.sqlite"));
        QVERIFY(krv::makeFilePrivate(path));
        QCOMPARE(modeOf(path), kOwnerFile);
        QVERIFY(QFile::setPermissions(path, kWideFile));
        QVERIFY(krv::makeFilePrivate(path));
        QCOMPARE(modeOf(path), kOwnerFile);
        // Neither a folder in the file's place nor a missing folder is touched or created.
        QString const folder = root.filePath(QStringLiteral("folder"));
        QVERIFY(QDir().mkdir(folder, kWideFolder));
        QVERIFY(!krv::makeFilePrivate(folder));
        QCOMPARE(modeOf(folder), kWideFolder);
        QVERIFY(!krv::makeFilePrivate(root.filePath(QStringLiteral("missing/devices.sqlite"))));
        QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("missing"))));
    }
};

QTEST_GUILESS_MAIN(PrivateFilesTest)
#include "test_private_files.moc"
