// The core's functions for screens and services: one asynchronous call per bridge function.
// Arguments are in their named order; the wire order is the binding's business. Each call fails
// with the not-initialised state error until CoreLib::init has completed its binding, with
// CoreException for the core's errors (status 1) and CoreFault for its internal faults (status 3).
#pragma once

#include <QFuture>
#include <functional>
#include <optional>

#include "records.h"

// One function per bridge function, generated from the schema with the named argument order of
// app/bridge/bindings.conf.
#include "bridge/api.gen.h"

namespace tessarn::app::bridge {

// mergeImportKdbx as a value (dialogs take it to allow a stand-in in tests).
using MergeImportKdbxFunction = std::function<QFuture<ImportMergeSummary>(
    const QByteArray& bytes, const std::optional<QByteArray>& keyfile, const QString& password,
    const QString& sourceLabel)>;

}  // namespace tessarn::app::bridge
