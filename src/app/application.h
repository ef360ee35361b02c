#pragma once
// Sets up the application (style, locale, names) and loads the window for a screen state; main
// and the GUI tests share it so that the tests drive exactly what users see.

#include "screen/my_home_page_state.h"

#include <QIcon>
#include <QQmlApplicationEngine>
#include <memory>

namespace rolvane {

// Call before the first QML engine exists.
void configureApplication();
// The window's icon, drawn from the project's SVG at build time.
QIcon windowIcon();
// The window's, the application's and the screen's title.
QString appTitle();
// The settings this build was made with.
ScreenSettings shippedSettings();
// Loads MyApp for the state; the window lives as long as the engine. Null when loading failed.
std::unique_ptr<QQmlApplicationEngine> loadMainWindow(MyHomePageState *state);

} // namespace rolvane
