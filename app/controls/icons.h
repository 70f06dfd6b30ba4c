// Every icon the application draws, named: code points of Debian's "Material Icons" font
// (Theme.iconFamily), each under the font's own name. C++ writes `QChar(Icons::Lock)`, QML
// `Icons.Lock` (a glyph property) or `String.fromCharCode(Icons.Lock)` (a text).
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace tessarn::app {

class Icons final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    enum Code {
        Add = 0xE145,
        ArrowBack = 0xE5C4,
        Autorenew = 0xE863,
        Check = 0xE5CA,
        CheckCircle = 0xE86C,
        Clear = 0xE14C,
        Close = 0xE5CD,
        Cloud = 0xE2BD,
        CloudOff = 0xE2C1,
        CloudUpload = 0xE2C3,
        ContentCopy = 0xE14D,
        ContentPaste = 0xE14F,
        Delete = 0xE872,
        Edit = 0xE3C9,
        Error = 0xE000,
        Face = 0xE87C,
        FileDownload = 0xE2C4,
        FileUpload = 0xE2C6,
        Fingerprint = 0xE90D,
        FolderOpen = 0xE2C8,
        History = 0xE889,
        Inbox = 0xE156,
        Info = 0xE88E,
        InsertDriveFile = 0xE24D,
        Link = 0xE157,
        Lock = 0xE897,
        LockOutline = 0xE899,
        MergeType = 0xE252,
        Password = 0xF042,
        Person = 0xE7FD,
        Pin = 0xF045,
        Refresh = 0xE5D5,
        Search = 0xE8B6,
        SearchOff = 0xEA76,
        Settings = 0xE8B8,
        Timer = 0xE425,
        UploadFile = 0xE9FC,
        VerifiedUser = 0xE8E8,
        Visibility = 0xE8F4,
        VisibilityOff = 0xE8F5,
        VpnKey = 0xE0DA,
    };
    Q_ENUM(Code)

    explicit Icons(QObject* parent = nullptr) : QObject(parent) {}
};

}  // namespace tessarn::app
