#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// What pelm-probe tells a person about one result document beyond the JSON.
namespace ProbeSummary {

// Whether the run reached its server (or, for the local survey, learnt the local address): the
// difference between exit status 0 and 1. A document with "failure" reached nothing, but for a
// SIP ALG run whose TCP run reported: its "failure" is the UDP run's.
bool reachedServer(const QString &resultType, const QJsonObject &document);

// A few lines: the reason of a run that reached nothing, the key figures and the verdict lines
// that apply to this test.
QStringList lines(const QString &resultType, const QJsonObject &document);

// The key figures alone, for what an interrupted run had measured: no verdict on part of a run.
QStringList figures(const QString &resultType, const QJsonObject &document);

// A round trip or another time in milliseconds, with the decimals its size needs: 0.04 stays
// 0.04, 152.7 reads 153.
QString milliseconds(double value);

} // namespace ProbeSummary
