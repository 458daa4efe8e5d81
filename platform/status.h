// Result codes of the platform stand-ins. They carry the Windows values (HRESULT, NTSTATUS-style
// and Win32 error numbers) so that the system's code reacts to them and words its error texts
// exactly as it would on Windows.
#pragma once

#include <QString>

#include <cstdint>

namespace krv {

using Status = std::uint32_t;

namespace status {

constexpr Status kOk = 0x00000000;
constexpr Status kFalse = 0x00000001; // S_FALSE: success, nothing new (COM already started)

// Generic HRESULTs.
constexpr Status kFail = 0x80004005;            // E_FAIL
constexpr Status kNotImplemented = 0x80004001;  // E_NOTIMPL
constexpr Status kNoInterface = 0x80004002;     // E_NOINTERFACE
constexpr Status kAccessDenied = 0x80070005;    // E_ACCESSDENIED
constexpr Status kOutOfMemory = 0x8007000E;     // E_OUTOFMEMORY
constexpr Status kInvalidArgument = 0x80070057; // E_INVALIDARG
constexpr Status kPointer = 0x80004003;         // E_POINTER

// Key storage (NTE_*).
constexpr Status kBadData = 0x80090005;          // NTE_BAD_DATA
constexpr Status kBadFlags = 0x80090009;         // NTE_BAD_FLAGS
constexpr Status kBadKeyset = 0x80090016;        // NTE_BAD_KEYSET: no key of that name
constexpr Status kNoKey = 0x8009000D;            // NTE_NO_KEY
constexpr Status kKeyExists = 0x8009000F;        // NTE_EXISTS: the name is taken
constexpr Status kPermission = 0x80090010;       // NTE_PERM: a refused property
constexpr Status kNotFound = 0x80090011;         // NTE_NOT_FOUND
constexpr Status kInvalidParameter = 0x80090027; // NTE_INVALID_PARAMETER
constexpr Status kBufferTooSmall = 0x80090028;   // NTE_BUFFER_TOO_SMALL
constexpr Status kNotSupported = 0x80090029;     // NTE_NOT_SUPPORTED
constexpr Status kDeviceNotReady = 0x80090030;   // NTE_DEVICE_NOT_READY: no TPM
constexpr Status kProviderDllFail = 0x8009001D;  // NTE_PROVIDER_DLL_FAIL

// Data protection.
constexpr Status kInvalidData = 0x8007000D; // HRESULT of ERROR_INVALID_DATA

// Screen capture (DXGI_ERROR_*).
constexpr Status kDxgiAccessLost = 0x887A0026;
constexpr Status kDxgiWaitTimeout = 0x887A0027;
constexpr Status kDxgiUnsupported = 0x887A0004;
constexpr Status kDxgiNotCurrentlyAvailable = 0x887A0022;
constexpr Status kDxgiDeviceRemoved = 0x887A0005;
constexpr Status kDxgiInvalidCall = 0x887A0001;
constexpr Status kDxgiNotFound = 0x887A0002;
constexpr Status kDxgiMoreData = 0x887A0003;

// Media Foundation (MF_E_*).
constexpr Status kMfTransformNeedMoreInput = 0xC00D6D72;
constexpr Status kMfTransformStreamChange = 0xC00D6D61;
constexpr Status kMfNotAccepting = 0xC00D36B5;
constexpr Status kMfInvalidMediaType = 0xC00D36B4;
constexpr Status kMfUnsupportedD3dType = 0xC00D6D76;
constexpr Status kMfNoSampleTimestamp = 0xC00D36E4;
constexpr Status kMfNoMoreTypes = 0xC00D36B9;
constexpr Status kMfAttributeNotFound = 0xC00D36E6;
constexpr Status kMfTransformTypeNotSet = 0xC00D6D60;
constexpr Status kMfBufferTooSmall = 0xC00D36B1;

// COM.
constexpr Status kRpcChangedMode = 0x80010106; // RPC_E_CHANGED_MODE: the thread has another apartment

// Win32 error numbers (GetLastError values).
constexpr Status kErrorFileNotFound = 2;
constexpr Status kErrorAccessDenied = 5;
constexpr Status kErrorBrokenPipe = 109;
constexpr Status kErrorSemTimeout = 121;
constexpr Status kErrorPipeBusy = 231;
constexpr Status kErrorMoreData = 234;
constexpr Status kWaitTimeout = 258;
constexpr Status kErrorOperationAborted = 995;
constexpr Status kErrorIoPending = 997;

// HRESULT_FROM_WIN32.
constexpr Status fromWin32(Status error)
{
    return error == 0 ? 0 : ((error & 0x0000FFFF) | 0x80070000);
}

constexpr bool failed(Status value) { return (value & 0x80000000) != 0; }

} // namespace status

// The status as exactly eight lower-case hex digits, zero-padded: "8009000f".
QString statusHex8(Status value);
// The status in lower-case hex without padding: "c00d6d72".
QString statusHex(Status value);
// `what` + " (0x%1)" with the eight-digit form, as the key operations word their errors.
QString statusError(QString const& what, Status value);

} // namespace krv
