// The service control manager and token calls with which the agent checks that the machine
// service supervises this user: open the manager and the service, query its status and its
// configuration (twice: size, then contents), read the process user's SID string. Linux has no
// machine service: the service is never found there.
#pragma once

#include "platform/status.h"

#include <QString>

#include <cstdint>

namespace krv {

using ServiceHandle = std::uintptr_t;
constexpr ServiceHandle kNoServiceHandle = 0;

// Win32 error numbers of the service calls.
namespace serviceerror {
constexpr Status kInvalidHandle = 6;           // ERROR_INVALID_HANDLE
constexpr Status kInsufficientBuffer = 122;     // ERROR_INSUFFICIENT_BUFFER
constexpr Status kServiceDoesNotExist = 1060;   // ERROR_SERVICE_DOES_NOT_EXIST
} // namespace serviceerror

// Current states of a service (SERVICE_STATUS.dwCurrentState).
namespace servicestate {
constexpr unsigned long kStopped = 1; // SERVICE_STOPPED
constexpr unsigned long kRunning = 4; // SERVICE_RUNNING
} // namespace servicestate

// The fields of QUERY_SERVICE_CONFIGW that the check reads.
struct ServiceConfig {
    QString binaryPath;   // lpBinaryPathName
    QString startAccount; // lpServiceStartName
};

class ServiceControl {
public:
    virtual ~ServiceControl() = default;

    // The process token's user SID in its string form (GetTokenInformation with TokenUser,
    // ConvertSidToStringSidW); false when either step fails.
    virtual bool tokenUserSid(QString& sid) = 0;
    // OpenSCManagerW with connect access; kNoServiceHandle and `error` on failure.
    virtual ServiceHandle openManager(Status& error) = 0;
    // OpenServiceW with the rights to query status and configuration.
    virtual ServiceHandle openService(ServiceHandle manager, QString const& name, Status& error) = 0;
    // QueryServiceStatus: the current state; false when the query fails.
    virtual bool queryState(ServiceHandle service, unsigned long& state) = 0;
    // QueryServiceConfigW. With `bufferSize` 0 it fails with kInsufficientBuffer and sets
    // `needed` to the size of the block; with at least that size it fills `config`.
    virtual Status queryConfig(ServiceHandle service, unsigned long bufferSize, unsigned long& needed,
                               ServiceConfig& config) = 0;
    // CloseServiceHandle.
    virtual void close(ServiceHandle handle) = 0;

    // The Linux implementation, or the one a test set.
    static ServiceControl& instance();
    // Replaces instance() until called again; nullptr restores the Linux implementation.
    static void setInstanceForTesting(ServiceControl* control);
};

} // namespace krv
