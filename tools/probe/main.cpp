// pelm-probe: runs one test through the agent's own queue and launchers and prints its result
// document on standard output. Nothing is sent anywhere, and the agent's settings are left alone.
#include "appidentity.h"
#include "catalogue.h"
#include "pelm.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

namespace {

bool s_verbose = false;

void probeMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg && !s_verbose)
        return;
    static const char *const prefixes[] = {"debug", "warning", "critical", "fatal", "info"};
    fprintf(stderr, "pelm-probe: %s: %s\n", prefixes[type], message.toLocal8Bit().constData());
    if (type == QtFatalMsg)
        abort();
}

struct TypeUsage
{
    const char *code;
    const char *arguments;
};

const TypeUsage USAGES[] = {
    {Catalogue::TST_TRACEROUTE, "HOST"},
    {Catalogue::TST_NETINFO, "(no arguments)"},
    {Catalogue::TST_ICMPPING, "HOST"},
    {Catalogue::TST_UDPPING, "HOST [PORT]   (echo port, 5061 by default)"},
    {Catalogue::TST_DNS,
        "[--param name=NAME --param request_type=A|SRV]   (both defaults "
        "without parameters)"},
    {Catalogue::TST_NATBINDINGTIMEOUT, "HOST"},
    {Catalogue::TST_NATBINDINSTRESS, "HOST"},
    {Catalogue::TST_SIPALG, "HOST"},
    {Catalogue::TST_UDPSTREAM, "HOST CHANNELS"},
    {Catalogue::TST_BANDWIDTH, "HOST"},
    {Catalogue::TST_REVERSETRACEROUTE, "HOST"},
    {Catalogue::TST_TCP, "HOST PORT"},
};

QString typesHelp()
{
    QString text = QStringLiteral("Test types and their arguments:\n");
    for (const TypeUsage &usage : USAGES)
        text += QStringLiteral("  %1 %2\n")
                    .arg(QLatin1String(usage.code), -22)
                    .arg(QLatin1String(usage.arguments));
    return text;
}

// "key=value": the value as JSON when it parses as a JSON value, else as text.
bool parseAssignment(const QString &assignment, QString *key, QJsonValue *value)
{
    const int equals = assignment.indexOf(QLatin1Char('='));
    if (equals <= 0)
        return false;
    *key = assignment.left(equals);
    const QString text = assignment.mid(equals + 1);
    const QJsonDocument document
        = QJsonDocument::fromJson(QStringLiteral("[%1]").arg(text).toUtf8());
    *value = document.isArray() && document.array().size() == 1 ? document.array().first()
                                                                : QJsonValue(text);
    return true;
}

int refuse(const QString &reason)
{
    fprintf(stderr, "pelm-probe: %s\n", reason.toLocal8Bit().constData());
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    AppIdentity::apply();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelm-probe"));
    qInstallMessageHandler(probeMessageHandler);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs one network test as the agent would and prints its result "
                       "document as JSON.\n\n")
        + typesHelp());
    parser.addHelpOption();
    parser.addPositionalArgument(
        QStringLiteral("TYPE"), QStringLiteral("the test type, e.g. TST_ICMPPING"));
    parser.addPositionalArgument(QStringLiteral("ARGUMENTS"),
        QStringLiteral("the test's arguments (joined by blanks)"),
        QStringLiteral("[ARGUMENTS...]"));
    const QCommandLineOption paramOption(QStringLiteral("param"),
        QStringLiteral("a test parameter (DNS: name, request_type)"), QStringLiteral("key=value"));
    const QCommandLineOption settingOption(QStringLiteral("setting"),
        QStringLiteral("an agent setting for this run, e.g. net/ping_host=ping.example.net"),
        QStringLiteral("key=value"));
    const QCommandLineOption verboseOption(
        QStringLiteral("verbose"), QStringLiteral("also print the agent's debug log"));
    parser.addOption(paramOption);
    parser.addOption(settingOption);
    parser.addOption(verboseOption);
    parser.process(application);
    s_verbose = parser.isSet(verboseOption);

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return refuse(QStringLiteral("no test type given; try --help"));
    const QString type = positional.first();
    if (!Catalogue::isKnownTestType(type))
        return refuse(QStringLiteral("unknown test type '%1'; try --help").arg(type));
    const QString arguments = positional.mid(1).join(QLatin1Char(' '));

    QJsonObject parameters;
    for (const QString &assignment : parser.values(paramOption)) {
        QString key;
        QJsonValue value;
        if (!parseAssignment(assignment, &key, &value))
            return refuse(QStringLiteral("--param wants key=value, not '%1'").arg(assignment));
        parameters.insert(key, value);
    }

    // A store of its own: a probe run never reads or changes the agent's settings.
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid())
        return refuse(QStringLiteral("cannot create a temporary settings folder"));
    auto *settings = new QSettings(settingsDir.filePath(QStringLiteral("pelm-probe.conf")),
        QSettings::IniFormat, &application);
    settings->setValue(QStringLiteral("system_test_code"), QUuid().toString(QUuid::WithoutBraces));
    for (const QString &assignment : parser.values(settingOption)) {
        QString key;
        QJsonValue value;
        if (!parseAssignment(assignment, &key, &value))
            return refuse(QStringLiteral("--setting wants key=value, not '%1'").arg(assignment));
        settings->setValue(key, value.toVariant());
    }

    Pelm pelm(settings, nullptr);
    if (!pelm.initForSingleTest())
        return refuse(QStringLiteral("cannot create the test services"));

    int status = 1;
    QUuid testCode;
    bool started = false;
    QObject::connect(&pelm, &Pelm::sequenceStatusChanged, &application,
        [&](const QUuid &code, const QString &identifier, const QString &text) {
            if (code == testCode && !started) {
                started = true;
                fprintf(stderr, "pelm-probe: %s: %s\n", identifier.toLocal8Bit().constData(),
                    text.toLocal8Bit().constData());
            }
        });
    // Connected after the controller's own handler, so this runs once the start was attempted.
    QObject::connect(&pelm, &Pelm::hostLookupFinished, &application,
        [&](const QString &destination, const QHostInfo &hostInfo, const CommandRequest &) {
            if (started)
                return;
            if (!destination.isEmpty() && hostInfo.error() != QHostInfo::NoError) {
                status = refuse(QStringLiteral("cannot resolve host '%1': %2")
                                    .arg(destination, hostInfo.errorString()));
            } else {
                status = refuse(QStringLiteral("the test did not start with the "
                                               "arguments '%1' (see above)")
                                    .arg(arguments));
            }
            QCoreApplication::exit(status);
        });
    QObject::connect(&pelm, &Pelm::resultDocumentReady, &application,
        [&](const QUuid &code, const QString &, const QJsonObject &document, bool success) {
            if (code != testCode)
                return;
            if (success) {
                fputs(QJsonDocument(document).toJson().constData(), stdout);
                fflush(stdout);
                status = 0;
            } else {
                fprintf(stderr,
                    "pelm-probe: the test ended without a result (it failed or was "
                    "stopped)\n");
                status = 1;
            }
            QCoreApplication::exit(status);
        });

    testCode = pelm.enqueueTestRequest(type, arguments, QString(), parameters, 2);
    if (testCode.isNull())
        return refuse(QStringLiteral("the request was refused"));
    return application.exec();
}
