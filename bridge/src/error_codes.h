#pragma once
// The codes of the errors the bridge functions pass on from the core and the KDBX storage.
#include <string>

#include "tessarn/bridge/runtime.h"
#include "tessarn/core/error.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::bridge {

inline ErrorCode code_of(const core::Error& e) {
    using Kind = core::Error::Kind;
    switch (e.kind()) {
        case Kind::InvalidOtpUri: return ErrorCode::InvalidOtpUri;
        case Kind::InvalidBase32: return ErrorCode::InvalidBase32;
        case Kind::InvalidPasskeyField: return ErrorCode::InvalidPasskeyField;
        case Kind::InvalidBase64: return ErrorCode::InvalidBase64;
        case Kind::UnknownImportFormat: return ErrorCode::UnknownImportFormat;
        case Kind::ImportParse: return ErrorCode::ImportParse;
        case Kind::EntryNotFound: return ErrorCode::EntryNotFound;
        case Kind::GroupNotFound: return ErrorCode::GroupNotFound;
        case Kind::Url: return ErrorCode::InvalidUrl;
        case Kind::Json: return ErrorCode::InvalidJson;
    }
    return ErrorCode::Other;
}

inline ErrorCode code_of(const kdbx::KdbxError& e) {
    using Kind = kdbx::KdbxError::Kind;
    switch (e.kind()) {
        case Kind::Io: return ErrorCode::IoError;
        case Kind::IncorrectKey: return ErrorCode::IncorrectKey;
        case Kind::Open: return ErrorCode::OpenFailed;
        case Kind::Save: return ErrorCode::SaveFailed;
        case Kind::EmptyKey: return ErrorCode::EmptyKey;
        case Kind::Cancelled: return ErrorCode::Cancelled;
    }
    return ErrorCode::Other;
}

// The error reply for an error of the core or the storage: its own text and code.
template <class E>
Unexpected<Error> error_from(const E& e) {
    return error(code_of(e), e.message());
}

}  // namespace tessarn::bridge
