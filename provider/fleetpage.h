#pragma once

#include "fleet.h"

#include <QString>

// The fleet view as one self-contained HTML page for the operator (the report page's style, no
// script, charts drawn by the server), in English or German.
namespace FleetPage {

struct Context
{
    QString language; // "en" or "de"
    QString since; // the window as the query gave it ("7d"), for the links
    bool vendorsKnown = true; // whether the vendor registry could be read
};

QString render(const Fleet::Report &report, const Context &context);

} // namespace FleetPage
