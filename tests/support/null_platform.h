#pragma once
// A system proxy and an engine sweep that do nothing, for tests and benchmarks that run
// the engine without touching any desktop settings.

#include "platform/engine_sweep.h"
#include "platform/system_proxy.h"

namespace kivo::test {

class NullSystemProxy : public SystemProxy {
public:
    QCoro::Task<> enable(QString, QStringList, OnFailure) override { co_return; }
    QCoro::Task<> enableKeepingBypass(QString) override { co_return; }
    QCoro::Task<> disable() override { co_return; }
    bool disableNow() override { return true; }
    bool enableKeepingBypassNow(QString) override { return true; }
    QCoro::Task<bool> isEnabled() override { co_return false; }
    QCoro::Task<QString> server() override { co_return QString(); }
};

class NullEngineSweep : public EngineSweep {
public:
    void engineStarted(qint64, const QString &) override {}
    void engineEnded(qint64) override {}
    QCoro::Task<> sweep() override { co_return; }
};

} // namespace kivo::test
