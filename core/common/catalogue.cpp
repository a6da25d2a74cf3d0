/*
 * Resolves the code of a test request to its row in one fixed table and hands out a single column
 * of that row. The forward lookups share find(), which gives nullptr for an unknown code, and each
 * caller turns that into its own neutral value: false, 0 or a null string. The way back, from
 * result type to code, scans the table instead.
 */
#include "catalogue.h"

#include <QCoreApplication>
#include <QMap>

namespace Catalogue {

const QVector<TestType> &testTypes()
{
    // QT_TRANSLATE_NOOP only marks a text for extraction and leaves it untranslated; translating
    // here would freeze the language of the first call in the static table.
    static const QVector<TestType> types = {
        {TST_TRACEROUTE, QT_TRANSLATE_NOOP("Catalogue", "Traceroute"), 2, "traceroute"},
        {TST_NETINFO, QT_TRANSLATE_NOOP("Catalogue", "Network Information"), 0, "netinfo"},
        {TST_ICMPPING, QT_TRANSLATE_NOOP("Catalogue", "ICMP Ping"), 1, "icmpping"},
        {TST_UDPPING, QT_TRANSLATE_NOOP("Catalogue", "UDP Ping"), 1, "udpping"},
        {TST_DNS, QT_TRANSLATE_NOOP("Catalogue", "DNS"), 1, "dns"},
        {TST_NATBINDINGTIMEOUT, QT_TRANSLATE_NOOP("Catalogue", "NAT Binding Timeout"), 0,
            "natbindingtimeout"},
        {TST_NATBINDINSTRESS, QT_TRANSLATE_NOOP("Catalogue", "NAT Binding Stress"), 6,
            "natbindingstress"},
        {TST_SIPALG, QT_TRANSLATE_NOOP("Catalogue", "SIP ALG"), 1, "sipalg"},
        {TST_UDPSTREAM, QT_TRANSLATE_NOOP("Catalogue", "UDP Stream"), 3, "udpstream"},
        {TST_BANDWIDTH, QT_TRANSLATE_NOOP("Catalogue", "Bandwidth"), 6, "bandwidth"},
        {TST_REVERSETRACEROUTE, QT_TRANSLATE_NOOP("Catalogue", "Reverse Traceroute"), 2,
            "reversetraceroute"},
        {TST_TCP, QT_TRANSLATE_NOOP("Catalogue", "TCP"), 1, "tcp"},
        {TST_LOADEDLATENCY, QT_TRANSLATE_NOOP("Catalogue", "Latency Under Load"), 6,
            "loadedlatency"},
    };
    return types;
}

static const TestType *find(const QString &request)
{
    // Holds pointers into the vector of testTypes(), which stay valid because that vector is
    // static and const, so it never reallocates.
    static const QMap<QByteArray, const TestType *> byCode = [] {
        QMap<QByteArray, const TestType *> map;
        for (const TestType &type : testTypes())
            map.insert(QByteArray(type.code), &type);
        return map;
    }();
    return byCode.value(request.toLatin1(), nullptr);
}

bool isKnownTestType(const QString &request)
{
    return find(request) != nullptr;
}

int cost(const QString &request)
{
    const TestType *type = find(request);
    // 0 is also a real cost, for instance of TST_NETINFO, so only isKnownTestType() tells an
    // unknown code apart.
    return type ? type->cost : 0;
}

QString displayName(const QString &request)
{
    const TestType *type = find(request);
    return type ? QString::fromLatin1(type->displayName) : QString();
}

QString resultType(const QString &request)
{
    const TestType *type = find(request);
    return type ? QString::fromLatin1(type->resultType) : QString();
}

QString codeOfResultType(const QString &resultType)
{
    // The first match wins, so result type names must stay unique in the table.
    for (const TestType &type : testTypes()) {
        if (resultType == QLatin1String(type.resultType))
            return QString::fromLatin1(type.code);
    }
    return QString();
}

} // namespace Catalogue
