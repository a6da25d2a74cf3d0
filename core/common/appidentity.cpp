/*
 * Copies the header's identity constants into QCoreApplication's static properties, which a
 * default-constructed QSettings reads to pick its store.
 */
#include "appidentity.h"

#include <QCoreApplication>

namespace AppIdentity {

void apply()
{
    QCoreApplication::setOrganizationName(QLatin1String(ORGANIZATION_NAME));
    QCoreApplication::setOrganizationDomain(QLatin1String(ORGANIZATION_DOMAIN));
    QCoreApplication::setApplicationName(
        QString::fromLatin1(PRODUCT_NAME).remove(QLatin1Char(' ')));
    QCoreApplication::setApplicationVersion(QLatin1String(VERSION));
}

} // namespace AppIdentity
