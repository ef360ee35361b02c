#pragma once
// Drives the real window as a user would: finds items by their object names and texts, types,
// clicks, picks from the dropdown and reads the dialogs that lie in the overlay.

#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <functional>
#include <ostream>

// Test failures show Qt strings as text.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList &l, std::ostream *os)
{
    *os << '[' << l.join(", ").toStdString() << ']';
}

namespace rolvane::test {

class WindowDriver {
public:
    explicit WindowDriver(QQuickWindow *window) : window_(window) {}

    QQuickWindow *window() const { return window_; }
    // The first visible item (depth first, popups included) with this object name.
    QQuickItem *item(const QString &objectName) const;
    // Every visible item that matches.
    QList<QQuickItem *> items(const std::function<bool(QQuickItem *)> &match) const;

    void click(QQuickItem *item) const;
    void clickAt(QPointF scenePos) const;
    void hover(QQuickItem *item) const;
    // One key event per character, as typing does.
    void type(const QString &text) const;
    // Presses and releases one key, as from the keyboard.
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const;
    // The control with the keyboard focus: its object name, or a button's text ("" when none has it).
    QString focusedControl() const;
    // Whether that control shows it has the focus (Material's focus state follows visualFocus).
    bool focusShows() const;
    // Clicks the UserID field and replaces its text by typing.
    void typeUserId(const QString &text) const;
    bool pickRole(const QString &role) const;
    void pressApply() const;

    QString userIdErrorText() const; // "" when no error shows
    QStringList dropdownEntries() const;
    QString dropdownCurrentText() const; // what the closed dropdown shows

    // The dialogs on screen (opening, open or still closing), bottom first: their titles and messages.
    struct Dialog {
        QObject *popup;
        QString title;
        QString message;
    };
    QList<Dialog> dialogs() const;
    // Waits until the topmost dialog takes keys: for a double-click's time after it opens it
    // holds them off.
    bool waitForDialogKeys() const;
    // Presses a button of the topmost dialog.
    bool pressDialogButton(const QString &text) const;
    // The text of a visible tooltip, or "".
    QString visibleToolTip() const;

private:
    QQuickWindow *window_;
};

// Spins the event loop until the condition holds or the time is up.
// The item that a Popup draws into, which QML does not expose.
QQuickItem *popupItemOf(QObject *popup);

bool waitFor(const std::function<bool()> &condition, int timeoutMs = 10000);
// Spins the event loop for a while (for "must not happen" checks).
void spin(int ms);

} // namespace rolvane::test
