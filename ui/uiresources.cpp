#include "uiresources.h"

#include <QDebug>
#include <QFile>
#include <QFontDatabase>
#include <QStringList>

static void registerResources()
{
    Q_INIT_RESOURCE(pelm_ui);
}

namespace UiResources {

void init()
{
    static bool initialised = false;
    if (initialised)
        return;
    initialised = true;
    registerResources();
    // The style sheets name these families ("Inter", "Inter Display"), so the window looks the
    // same whatever fonts the desktop has.
    const QStringList fonts = {QStringLiteral(":/fonts/InterDisplay-SemiBold.otf"),
        QStringLiteral(":/fonts/Inter-Regular.otf"), QStringLiteral(":/fonts/Inter-SemiBold.otf")};
    for (const QString &font : fonts) {
        if (QFontDatabase::addApplicationFont(font) < 0)
            qWarning() << "Cannot register the font" << font;
    }
}

QString styleSheet(const QString &resourcePath)
{
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Cannot read the style sheet" << resourcePath;
        return QString();
    }
    QByteArray text = file.readAll();
    const int end = text.indexOf('\0');
    if (end >= 0)
        text.truncate(end);
    return QString::fromLatin1(text);
}

} // namespace UiResources
