#pragma once

#include <QString>
#include <QVector>

// The one table of the test types: the command word of a request, the name shown in
// status texts and windows, the cost counted against the queue's budget and the result type
// name that the result envelope carries.
namespace Catalogue {

inline constexpr char TST_TRACEROUTE[] = "TST_TRACEROUTE";
inline constexpr char TST_NETINFO[] = "TST_NETINFO";
inline constexpr char TST_ICMPPING[] = "TST_ICMPPING";
inline constexpr char TST_UDPPING[] = "TST_UDPPING";
inline constexpr char TST_DNS[] = "TST_DNS";
inline constexpr char TST_NATBINDINGTIMEOUT[] = "TST_NATBINDINGTIMEOUT";
// Without the G after BINDIN: the provider's requests carry exactly this code.
inline constexpr char TST_NATBINDINSTRESS[] = "TST_NATBINDINSTRESS";
inline constexpr char TST_SIPALG[] = "TST_SIPALG";
inline constexpr char TST_UDPSTREAM[] = "TST_UDPSTREAM";
inline constexpr char TST_BANDWIDTH[] = "TST_BANDWIDTH";
inline constexpr char TST_REVERSETRACEROUTE[] = "TST_REVERSETRACEROUTE";
inline constexpr char TST_TCP[] = "TST_TCP";
inline constexpr char TST_LOADEDLATENCY[] = "TST_LOADEDLATENCY";

struct TestType
{
    const char *code;
    const char *displayName; // translatable in the context "Catalogue"
    int cost;
    const char *resultType;
};

// All of them, in catalogue order.
const QVector<TestType> &testTypes();

// A request text is a known test type exactly when it is one of the codes (compared
// case-sensitively, as Latin-1).
bool isKnownTestType(const QString &request);
// The cost of a request text; 0 for a code outside the catalogue.
int cost(const QString &request);
// The display name of a request text, untranslated; empty for a code outside the catalogue.
QString displayName(const QString &request);
// The result type name ("traceroute" … "loadedlatency"); empty for a code outside the catalogue.
QString resultType(const QString &request);
// The other way round: the code whose results carry that result type name; empty for a name
// outside the catalogue. Consumers of result documents compare codes, never spelt-out names.
QString codeOfResultType(const QString &resultType);

} // namespace Catalogue
