#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>

namespace kivo {

class AppDio;

// The panels' loads in percent, from the backend ("getMarzbanServerLoad").
class ServerLoads : public QObject {
    Q_OBJECT
public:
    explicit ServerLoads(AppDio *dio, QObject *parent = nullptr);

    // One call for each of the first `count` panels, one after another; a failed call
    // gives -1.
    QCoro::Task<> fetch(int count);
    // The panel's load, -1 when none is known.
    int load(int index) const { return m_loads.value(index, -1); }

private:
    AppDio *m_dio;
    QMap<int, int> m_loads;
};

} // namespace kivo
