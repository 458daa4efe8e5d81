/*
 * Answers each service call straight from the public fields, without a lock. A handle is just the
 * new value of the opened count, so the manager gets 1 and the service 2 on a fresh object, and a
 * caller that cleans up leaves both counts equal.
 */
#include "tests/fakes/fake_service_control.h"

namespace krv::test {

bool FakeServiceControl::tokenUserSid(QString& out)
{
    out = sid;
    return !sidFails;
}

ServiceHandle FakeServiceControl::openManager(Status& error)
{
    error = managerFails ? status::kErrorAccessDenied : status::kOk;
    return managerFails ? kNoServiceHandle : ++opened;
}

ServiceHandle FakeServiceControl::openService(ServiceHandle, QString const& name, Status& error)
{
    bool const missing = serviceMissing || name != QLatin1String("KorvaneService");
    error = missing ? serviceerror::kServiceDoesNotExist : status::kOk;
    return missing ? kNoServiceHandle : ++opened;
}

bool FakeServiceControl::queryState(ServiceHandle, unsigned long& current)
{
    current = state;
    return true;
}

Status FakeServiceControl::queryConfig(ServiceHandle, unsigned long bufferSize, unsigned long& needed,
                                       ServiceConfig& filled)
{
    needed = neededBytes;
    // With the default 400 bytes, a first call with size 0 learns the size and a second with 400
    // gets the configuration; 399 is still refused.
    if (bufferSize < neededBytes || bufferSize == 0)
        return serviceerror::kInsufficientBuffer;
    if (fillFails)
        return serviceerror::kInvalidHandle;
    filled = config;
    return status::kOk;
}

void FakeServiceControl::close(ServiceHandle)
{
    ++closed;
}

} // namespace krv::test
