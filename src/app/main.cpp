#include "app/application.h"

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(RolvanePlugin)

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    rolvane::configureApplication();
    rolvane::MyHomePageState state(rolvane::shippedSettings());
    auto engine = rolvane::loadMainWindow(&state);
    if (!engine)
        return 1;
    return app.exec();
}
