// Client end of the machine service's local message pipes, in the shape of the Windows
// named-pipe calls: open by name, owner query, message mode and overlapped transfers with time-outs.
// On Linux a pipe is an AF_UNIX SOCK_SEQPACKET socket named after the pipe in one folder.
#pragma once

#include "platform/status.h"

#include <QString>

#include <cstdint>

namespace krv {

using PipeHandle = int;
constexpr PipeHandle kInvalidPipe = -1;

// Win32 error numbers of the pipe calls that the shared table does not carry.
namespace pipeerror {
constexpr Status kInvalidHandle = 6;       // ERROR_INVALID_HANDLE
constexpr Status kGenFailure = 31;         // ERROR_GEN_FAILURE
constexpr Status kInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
constexpr Status kInvalidName = 123;       // ERROR_INVALID_NAME
constexpr Status kFilenameTooLong = 206;   // ERROR_FILENAME_EXCED_RANGE
constexpr Status kNoData = 232;            // ERROR_NO_DATA: the other end is closing
constexpr Status kIoIncomplete = 996;      // ERROR_IO_INCOMPLETE
constexpr Status kNotFound = 1168;         // ERROR_NOT_FOUND: nothing to cancel
} // namespace pipeerror

// One overlapped transfer together with its manual-reset event. The caller owns it; the pipe
// calls fill it in. Its fields are private to the implementations.
struct PipeTransfer {
    PipeHandle pipe = kInvalidPipe;
    char* buffer = nullptr;
    unsigned long size = 0;
    unsigned long done = 0;
    Status result = status::kOk;
    bool eventCreated = false;
    bool write = false;
    bool pending = false;
    bool complete = false;
    bool cancelled = false;
};

// The owner of a pipe's server end, as the security query returns it.
struct PipeOwner {
    bool present = false;
    std::uint32_t uid = 0;
};

class LocalPipe {
public:
    // The uid that stands for the LocalSystem account.
    static constexpr std::uint32_t kLocalSystemUid = 0;
    // Where the pipes live unless a test chose another folder.
    static constexpr char const* kDefaultFolder = "/run/korvane";
    // Prefix of every pipe name, as Windows spells it ("\\.\pipe\").
    static constexpr char const* kNamePrefix = "\\\\.\\pipe\\";

    virtual ~LocalPipe() = default;

    // Milliseconds of the monotonic clock (GetTickCount64).
    virtual std::uint64_t tickCount() = 0;
    // Blocks the calling thread (Sleep).
    virtual void sleep(unsigned long milliseconds) = 0;

    // Opens an existing pipe by its full name (CreateFileW, OPEN_EXISTING, overlapped). On failure
    // the result is kInvalidPipe and `error` holds the Win32 error: kErrorFileNotFound when no
    // server listens, kErrorPipeBusy when every instance is taken, anything else otherwise.
    virtual PipeHandle open(QString const& name, Status& error) = 0;
    // The owner of the server end (GetSecurityInfo, OWNER_SECURITY_INFORMATION).
    virtual Status queryOwner(PipeHandle pipe, PipeOwner& owner) = 0;
    // Whether `owner` is the LocalSystem account (IsWellKnownSid, WinLocalSystemSid).
    virtual bool isLocalSystem(PipeOwner const& owner) = 0;
    // Switches the handle to message read mode (SetNamedPipeHandleState).
    virtual Status setMessageMode(PipeHandle pipe) = 0;

    // Prepares `transfer` with a fresh unsignalled event (CreateEventW); false on failure.
    virtual bool createEvent(PipeTransfer& transfer) = 0;
    // Starts a read (ReadFile) or write (WriteFile) of at most `size` bytes. kOk when it
    // completed at once (`done` set), kErrorIoPending when it runs on, otherwise the failure;
    // a message longer than the buffer gives kErrorMoreData.
    virtual Status start(PipeHandle pipe, bool write, char* buffer, unsigned long size, unsigned long& done,
                         PipeTransfer& transfer) = 0;
    // Waits for the transfer's event (WaitForSingleObject): kOk when signalled, kWaitTimeout,
    // or kFail.
    virtual Status wait(PipeTransfer& transfer, unsigned long milliseconds) = 0;
    // Cancels a running transfer (CancelIoEx); kNotFound when none runs.
    virtual Status cancel(PipeTransfer& transfer) = 0;
    // The outcome of a transfer (GetOverlappedResult): kOk with `done` set, kIoIncomplete while
    // it runs and `wait` is false, kErrorOperationAborted after a cancel, or the failure.
    virtual Status result(PipeTransfer& transfer, unsigned long& done, bool wait) = 0;
    // Releases the transfer's event (CloseHandle on the event).
    virtual void closeEvent(PipeTransfer& transfer) = 0;
    // Closes the pipe handle (CloseHandle).
    virtual void close(PipeHandle pipe) = 0;

    // The Linux implementation, or the one a test set.
    static LocalPipe& instance();
    // Replaces instance() until called again; nullptr restores the Linux implementation.
    static void setInstanceForTesting(LocalPipe* pipe);

    // The folder holding the pipe sockets; an empty text restores kDefaultFolder.
    static void setFolder(QString const& folder);
    static QString folder();
    // The uid that counts as LocalSystem; tests that run as root set another to see a foreign
    // owner. kLocalSystemUid restores it.
    static void setLocalSystemUidForTesting(std::uint32_t uid);
};

} // namespace krv
