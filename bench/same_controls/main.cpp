// The anchor of the tool's start to first frame and peak memory: a plain Material window with the
// tool's kinds of control, built, styled and loaded as the tool is (a compiled-in QML module from
// a static library, the Material style set in code, the same engine setup).

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(RolvaneBenchSameControlsPlugin)

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/RolvaneBenchSameControls/same_controls/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
