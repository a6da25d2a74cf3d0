// The least a daemon built on the same Qt libraries holds: an application object, a network
// access manager and an idle event loop, nothing else. What pelm -d holds beyond it is its own.
#include <QCoreApplication>
#include <QNetworkAccessManager>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QNetworkAccessManager manager;
    return app.exec();
}
