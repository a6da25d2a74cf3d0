/*
 * Passes on the operating system's display name as Qt reports it.
 */
#include "osdetect.h"

#include <QSysInfo>

QString OsDetect::getOsPrettyProductName()
{
    return QSysInfo::prettyProductName();
}
