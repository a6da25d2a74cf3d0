/*
 * Measures round trips and loss towards a UDP echo service. Once the socket is connected, a
 * repeating timer sends one numbered probe per tick until the count is reached; a one-shot timer
 * then waits for late echoes. Answers are matched by identifier and sequence to the entries of
 * m_probes, from which progress, result and log are all computed. The last missing echo, the end
 * of the final wait, a socket error or a kill ends the run, and endRun lets the first of them
 * through. Except after a kill, the report goes out through the event loop.
 */
#include "udpping.h"

#include "datagram.h"
#include "runfailure.h"

#include <QDebug>
#include <QTimer>
#include <QtEndian>

#include <cmath>

UDPPingProbe::UDPPingProbe(int sequence, QObject *parent)
    : QObject(parent)
    , m_sequence(sequence)
{ }

// A negative m_rtt means that no echo has come. Zero cannot serve for that: elapsed() counts whole
// milliseconds, so an echo within the first one gives a genuine 0.
void UDPPingProbe::recordSentTime()
{
    m_sendTimer.start();
    m_rtt = -1;
}

// Without a recorded send there is nothing to measure from, and m_rtt keeps its value.
void UDPPingProbe::computeRTT()
{
    if (m_sendTimer.isValid())
        m_rtt = m_sendTimer.elapsed();
}

UDPPing::UDPPing(QUuid testCode, QHostAddress destination, unsigned short port, int count,
    int interval, unsigned short identifier, int finalWait, QObject *parent)
    : TestBase(parent)
    , m_testCode(testCode)
    , m_destination(destination)
    , m_port(port)
    , m_probeTimer(new QTimer(this))
    , m_finalTimer(new QTimer(this))
    , m_count(count)
    , m_interval(interval)
    , m_identifier(identifier)
{
    m_probeTimer->setObjectName(QStringLiteral("probeTimer"));
    m_probeTimer->setInterval(m_interval);
    m_probeTimer->setTimerType(Qt::PreciseTimer);
    // Started by sendPingProbe after the last probe, so finalWait counts from that probe and not
    // from the start of the run.
    m_finalTimer->setObjectName(QStringLiteral("finalTimer"));
    m_finalTimer->setInterval(finalWait);
    m_finalTimer->setSingleShot(true);
    m_finalTimer->setTimerType(Qt::PreciseTimer);

    connect(m_probeTimer, &QTimer::timeout, this, &UDPPing::sendPingProbe);
    connect(m_finalTimer, &QTimer::timeout, this, &UDPPing::handleUDPPingFinished);
    connect(&m_socket, &QUdpSocket::connected, this, &UDPPing::handleConnected);
    connect(&m_socket, &QUdpSocket::readyRead, this, &UDPPing::handleNewData);
    connect(&m_socket, &QUdpSocket::errorOccurred, this, &UDPPing::handleSocketError);
}

// Sends nothing itself: probing starts in handleConnected. A failed bind is only logged, and the
// run goes on from an address the system chooses.
bool UDPPing::run()
{
    if (!SourceAddress::get().isNull() && !m_socket.bind(SourceAddress::get()))
        qDebug().noquote() << "UDP ping: cannot bind to" << SourceAddress::get().toString();
    m_socket.connectToHost(m_destination, m_port, QIODevice::ReadWrite);
    return true;
}

void UDPPing::kill()
{
    m_probeTimer->stop();
    m_finalTimer->stop();
    m_socket.abort();
    // A held report goes out with the result and success it already has. Otherwise the finished
    // signal is emitted right here, before kill() returns, unless the run has ended before.
    if (!deliverPendingReport() && endRun())
        emit testFinished(m_testCode, m_identifier, QJsonObject(), false);
}

QUuid UDPPing::testCode() const
{
    return m_testCode;
}

// The first probe leaves one interval after this, on the timer's first tick.
void UDPPing::handleConnected()
{
    m_probes.clear();
    m_probeTimer->start();
}

void UDPPing::sendPingProbe()
{
    // The number is the index the probe gets when it is appended below; handleNewData finds the
    // probe by it, so the list must stay in sending order without gaps.
    const int sequence = m_probes.size();
    QSharedPointer<UDPPingProbe> probe(new UDPPingProbe(sequence));

    char datagram[PROBE_SIZE];
    // Six bytes, little-endian on every host: the identifier in bytes 0 and 1, the sequence in
    // bytes 2 to 5. Identifier 0x1234 with sequence 5 gives 34 12 05 00 00 00.
    qToLittleEndian<quint16>(m_identifier, datagram);
    qToLittleEndian<qint32>(sequence, datagram + 2);
    if (m_socket.write(datagram, PROBE_SIZE) != PROBE_SIZE) {
        qDebug().nospace() << "Error: sending udp probe [" << m_identifier << ", " << sequence
                           << "] " << m_socket.errorString();
    } else {
        // Counts successful writes only. A probe whose write failed still enters m_probes and so
        // counts as transmitted; failure() uses m_written to tell whether anything left at all.
        ++m_written;
    }
    // Taken after the write, so the round trip does not include handing the datagram over.
    probe->recordSentTime();
    // Appended before the size is used below. At an interval of 200 ms, 1000 / 200 = 5 makes every
    // fifth probe report; above 1000 ms the division gives 0, raised to 1, so every probe does.
    m_probes.append(probe);
    // About once a second, for a person watching the run.
    if (m_probes.size() % qMax(1, 1000 / qMax(1, m_interval)) == 0)
        reportSoFar();

    if (m_probes.size() >= m_count) {
        m_probeTimer->stop();
        m_finalTimer->start();
    }
}

// With 10 probes sent and echoes for 0, 1, 2, 4, 5 and 6, received is 6 and settled is 7: probe 3
// counts as lost (1/7), while 7 to 9 are left out.
void UDPPing::reportSoFar() const
{
    int received = 0;
    // The probes after the last echo may still be on their way: they count neither way yet.
    int settled = 0;
    qint64 sum = 0;
    qint64 minimum = 0;
    qint64 maximum = 0;
    for (const auto &probe : m_probes) {
        if (probe->rtt() < 0)
            continue;
        // The first echo sets the minimum outright; compared with the initial 0, no round trip
        // could ever replace it.
        minimum = received == 0 ? probe->rtt() : qMin(minimum, probe->rtt());
        maximum = qMax(maximum, probe->rtt());
        sum += probe->rtt();
        ++received;
        settled = probe->sequence() + 1;
    }
    reportProgress(
        QStringLiteral("%1 probes sent, %2 echoes back").arg(m_probes.size()).arg(received));
    reportPartial({{QStringLiteral("destination"), m_destination.toString()},
        {QStringLiteral("port"), m_port}, {QStringLiteral("transmitted_count"), settled},
        {QStringLiteral("received_count"), received},
        {QStringLiteral("loss_ratio"), double(settled - received) / double(settled)},
        {QStringLiteral("rtt_min"), minimum},
        {QStringLiteral("rtt_avg"), received > 0 ? double(sum) / received : 0.0},
        {QStringLiteral("rtt_max"), maximum}});
}

void UDPPing::handleNewData()
{
    // Twice the probe size: a longer answer arrives cut and is still seen to be wrong.
    char datagram[12];
    qint64 size = m_socket.readDatagram(datagram, sizeof datagram);
    if (size <= 0)
        return;

    while (size == PROBE_SIZE) {
        const quint16 identifier = qFromLittleEndian<quint16>(datagram);
        // The number comes from the network and is used as an index, hence the check on both ends:
        // after four probes only 0 to 3 are accepted, and other values are dropped without a log
        // line.
        const qint32 sequence = qFromLittleEndian<qint32>(datagram + 2);
        if (identifier != m_identifier) {
            qDebug() << "Received wrong identifier";
        } else if (sequence >= 0 && sequence < m_probes.size()) {
            // Probes are numbered by their place in the list.
            m_probes.at(sequence)->computeRTT();
            if (isUDPPingFinished()) {
                // Posted rather than called, so the socket is not closed from inside its own
                // readyRead handler.
                postFinish("handleUDPPingFinished");
                return;
            }
        }
        size = Datagram::readNext(m_socket, datagram, sizeof datagram);
        if (size <= 0)
            return;
    }
    qDebug() << "Error: Wrong size datagram received.";
}

void UDPPing::handleSocketError(QAbstractSocket::SocketError error)
{
    qDebug().nospace() << "Socket Error " << error;
    // The first error is kept as the reason; later ones do not replace it.
    if (m_socketFailure.isEmpty())
        m_socketFailure = RunFailure::ofSocketError(error);
    handleUDPPingFinished();
}

bool UDPPing::isUDPPingFinished()
{
    // Echoes for all probes sent so far are not enough: with 3 of 10 sent and answered, the run
    // goes on.
    if (m_probes.size() < m_count)
        return false;
    for (const auto &probe : qAsConst(m_probes)) {
        if (probe->rtt() < 0)
            return false;
    }
    return true;
}

void UDPPing::handleUDPPingFinished()
{
    if (!endRun())
        return;
    if (m_socket.isValid())
        m_socket.close();
    m_finalTimer->stop();
    // A socket error can end the run while probes are still due.
    m_probeTimer->stop();

    QJsonObject json;
    writeJson(json);
    printPingResults();
    if (json.contains(QLatin1String(RunFailure::KEY))) {
        qDebug().noquote() << "UDP ping: the echo service was not reached:"
                           << json.value(QLatin1String(RunFailure::KEY)).toString();
    }
    // The lambda holds its own copy of the result, so the report does not depend on m_probes when
    // it is delivered. Success is true even for a run marked with a failure.
    reportLater([this, json] { emit testFinished(m_testCode, m_identifier, json, true); });
}

// A single echo is enough for an empty reason, even if a socket error ended the run: 9 lost of 10
// is loss, not failure. The socket's reason counts only when every probe was lost.
QString UDPPing::failure(const UDPPingStats &stats) const
{
    // Without a probe on the wire there is no loss and no round trip to report.
    if (m_written == 0)
        return QLatin1String(RunFailure::UNREACHABLE);
    if (stats.lost < m_probes.size())
        return QString();
    return m_socketFailure.isEmpty() ? QLatin1String(RunFailure::NO_ANSWER) : m_socketFailure;
}

void UDPPing::fillStats(UDPPingStats &stats) const
{
    stats = UDPPingStats();
    float sumOfSquares = 0;
    int matched = 0;
    for (const auto &probe : m_probes) {
        if (probe->rtt() < 0) {
            qDebug().nospace() << " Lost packet, sequence: " << quint16(probe->sequence())
                               << " for: " << m_destination.toString();
            ++stats.lost;
            continue;
        }
        ++matched;
        const float rtt = float(probe->rtt());
        const float oldMean = stats.average;
        // Running mean and sum of squared deviations in one pass. Round trips of 10, 20 and 30
        // give means 10, 15 and 20 and sums 0, 50 and 200; the deviation is sqrt(200 / 2) = 10.
        // The sum needs both the old and the new mean, so oldMean is saved first.
        stats.average = oldMean + (rtt - oldMean) / float(matched);
        sumOfSquares += (rtt - stats.average) * (rtt - oldMean);
        stats.min = qMin(stats.min, int(probe->rtt()));
        stats.max = qMax(stats.max, int(probe->rtt()));
    }
    // The sample deviation divides by matched - 1, which would be zero for a single echo.
    if (matched > 1)
        stats.standardDeviation = std::sqrt(sumOfSquares / float(matched - 1));
    // Without an echo the starting values of the statistics were never replaced, and they must not
    // appear as measurements.
    if (matched == 0) {
        stats.average = 0;
        stats.standardDeviation = 0;
        stats.min = 0;
        stats.max = 0;
    }
}

void UDPPing::writeJson(QJsonObject &json) const
{
    UDPPingStats stats;
    fillStats(stats);
    // Probes attempted, not m_count: a run cut short by a socket error does not count those still
    // due as lost.
    const int transmitted = m_probes.size();
    json.insert(QStringLiteral("destination"), m_destination.toString());
    json.insert(QStringLiteral("port"), m_port);
    json.insert(QStringLiteral("transmitted_count"), transmitted);
    json.insert(QStringLiteral("received_count"), transmitted - stats.lost);
    // With nothing sent this is 0/0, NaN, which a JSON document writes as null: a run that
    // measured nothing must not read as a loss-free link.
    json.insert(QStringLiteral("loss_ratio"), double(float(stats.lost) / float(transmitted)));
    json.insert(QStringLiteral("rtt_min"), stats.min);
    json.insert(QStringLiteral("rtt_avg"), double(stats.average));
    json.insert(QStringLiteral("rtt_max"), stats.max);
    json.insert(QStringLiteral("rtt_stddev"), double(stats.standardDeviation));
    RunFailure::mark(json, failure(stats));
}

void UDPPing::printPingResults()
{
    UDPPingStats stats;
    fillStats(stats);
    const int transmitted = m_probes.size();
    const auto decimal = [](double value) { return QStringLiteral("%1").arg(value, 0, 'g', -1); };
    // One pass over the placeholders: an IPv6 scope such as "%2" in the address stays text.
    qDebug().noquote() << QStringLiteral("--- %1:%2 ping statistics ---\n%3 packets transmitted, "
                                         "%4 packets received, %5 packet loss\nround-trip "
                                         "min/avg/max/stddev = %6/%7/%8/%9 ms")
                              .arg(m_destination.toString(), QString::number(m_port),
                                  QString::number(transmitted),
                                  QString::number(transmitted - stats.lost),
                                  decimal(double(stats.lost) / double(transmitted) * 100.0),
                                  QString::number(stats.min), decimal(double(stats.average)),
                                  QString::number(stats.max),
                                  decimal(double(stats.standardDeviation)));
}
