#include "services/server_loads.h"

#include "core/async.h"
#include "services/app_dio.h"

#include <QJsonObject>
#include <QJsonValue>

#include <limits>

namespace kivo {

ServerLoads::ServerLoads(AppDio *dio, QObject *parent) : QObject(parent), m_dio(dio) {}

// Arguments of co_await expressions are named locals throughout: GCC 12 mishandles
// temporaries there (double destruction, rejected literals).
QCoro::Task<> ServerLoads::fetch(int count)
{
    for (int i = 0; i < count; ++i) {
        bool failed = false;
        QJsonValue load;
        try {
            QJsonObject args;
            args.insert(QStringLiteral("serverIndex"), i);
            const QString function = QStringLiteral("getMarzbanServerLoad");
            const QJsonObject result = co_await owned(this, m_dio->callFunction(function, args));
            load = result.value(QStringLiteral("load"));
        } catch (const std::exception &) {
            failed = true; // AppDio has logged it
        }
        if (failed) {
            m_loads.insert(i, -1);
            continue;
        }
        bool ok = false;
        qint64 value = 0;
        if (load.isDouble() && load.toVariant().typeId() == QMetaType::LongLong) {
            value = load.toInteger();
            ok = true;
        } else if (load.isString()) {
            value = load.toString().toLongLong(&ok, 10);
        }
        // A load below 0 or beyond what an int holds is no figure: "unknown", not a wrapped one.
        if (ok)
            m_loads.insert(i, value >= 0 && value <= std::numeric_limits<int>::max() ? int(value) : -1);
    }
}

} // namespace kivo
