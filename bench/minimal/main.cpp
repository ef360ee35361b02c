// The anchor of the tool's start to first frame and peak memory: a Material window of one label
// and one button, built, styled and loaded as the tool is (a compiled-in QML module from a static
// library, the Material style set in code, the same engine setup).

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(RolvaneBenchMinimalPlugin)

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/RolvaneBenchMinimal/minimal/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
