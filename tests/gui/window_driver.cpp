/*
 * Plays a user on a Qt Quick window: it finds items in the live item tree, sends synthetic mouse
 * and key events to the window, and reads back what the items show. Lookups by object name, text
 * or type go through items(), which walks down from the content item and passes over hidden
 * branches, so a test can act only on what is on screen. Nothing but the window pointer is kept,
 * and the tree is read afresh on every call. Steps that start an animation, such as picking a
 * role, wait on the event loop until the popup has settled before going on.
 */
#include "window_driver.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QTest>

namespace rolvane::test {
namespace {

// A hidden item ends the descent, so its children are skipped with it. A match does not end it:
// matching items nested in one another are both listed, the outer one first.
void collect(QQuickItem *item, const std::function<bool(QQuickItem *)> &match, QList<QQuickItem *> &out)
{
    if (!item->isVisible())
        return;
    if (match(item))
        out.append(item);
    for (QQuickItem *child : item->childItems())
        collect(child, match, out);
}

} // namespace

// A popup's own item (not a property in QML): the QQuickPopupItem it owns.
QQuickItem *popupItemOf(QObject *popup)
{
    // Only direct children count, so a popup nested deeper cannot lend its item to this one. The
    // class is private to Qt, hence the test by class name.
    for (QQuickItem *child : popup->findChildren<QQuickItem *>(Qt::FindDirectChildrenOnly)) {
        if (child->inherits("QQuickPopupItem"))
            return child;
    }
    return nullptr;
}

namespace {

} // namespace

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    // Events are processed between checks, so the condition may depend on timers, animations or
    // replies handled by this thread. False means the time ran out.
    return QTest::qWaitFor(condition, timeoutMs);
}

void spin(int ms)
{
    // Runs for the whole time with no early exit, which is what a check that something does not
    // happen needs.
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Keeps the loop from using a full core while no events are pending.
        QTest::qSleep(5);
    }
}

QList<QQuickItem *> WindowDriver::items(const std::function<bool(QQuickItem *)> &match) const
{
    QList<QQuickItem *> out;
    collect(window_->contentItem(), match, out);
    return out;
}

QQuickItem *WindowDriver::item(const QString &objectName) const
{
    auto found = items([&](QQuickItem *i) { return i->objectName() == objectName; });
    return found.isEmpty() ? nullptr : found.first();
}

void WindowDriver::clickAt(QPointF scenePos) const
{
    QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, scenePos.toPoint());
}

void WindowDriver::click(QQuickItem *item) const
{
    // The click goes to the window at the item's centre, not to the item itself, so whatever lies
    // on top there receives it, as with a real mouse.
    clickAt(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)));
}

void WindowDriver::hover(QQuickItem *item) const
{
    QTest::mouseMove(window_, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
}

void WindowDriver::type(const QString &text) const
{
    // One key per character, so a character outside the BMP arrives whole, as from a keyboard.
    for (char32_t c : text.toUcs4()) {
        // Controls react to the space key by its key code; other characters are carried by the
        // event's text alone.
        const Qt::Key key = c == U' ' ? Qt::Key_Space : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Click, window_, key, QString::fromUcs4(&c, 1), Qt::NoModifier);
    }
}

void WindowDriver::key(Qt::Key key, Qt::KeyboardModifiers modifiers) const
{
    QTest::keyClick(window_, key, modifiers);
}

QString WindowDriver::focusedControl() const
{
    QQuickItem *focused = window_->activeFocusItem();
    if (!focused)
        return {};
    // A control with neither object name nor text gives "", the same as no focus at all.
    if (!focused->objectName().isEmpty())
        return focused->objectName();
    return focused->property("text").toString();
}

bool WindowDriver::focusShows() const
{
    QQuickItem *focused = window_->activeFocusItem();
    if (!focused)
        return false;
    // The UserID field shows it whatever brought it there: its outline thickens.
    if (focused->objectName() == QLatin1String("input")) {
        QQuickItem *outline = item(QStringLiteral("outline"));
        auto *border = outline ? outline->property("border").value<QObject *>() : nullptr;
        return border && border->property("width").toReal() > 1;
    }
    return focused->property("visualFocus").toBool();
}

void WindowDriver::typeUserId(const QString &text) const
{
    QQuickItem *input = item(QStringLiteral("input"));
    click(input);
    // Clear what is there the way a user would.
    QTest::keyClick(window_, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window_, Qt::Key_Delete);
    // With an empty text nothing is typed, so the field is simply left cleared.
    type(text);
}

bool WindowDriver::pickRole(const QString &role) const
{
    QQuickItem *dropdown = item(QStringLiteral("roleDropdown"));
    click(dropdown);
    QObject *popup = dropdown->property("popup").value<QObject *>();
    // Waits for "opened", which comes after the opening animation, so the entries no longer move
    // when one is clicked.
    if (!waitFor([&] { return popup->property("opened").toBool(); }))
        return false;
    auto entries = items([&](QQuickItem *i) {
        return i->inherits("QQuickMenuItem") && i->property("text").toString() == role &&
               popupItemOf(popup)->isAncestorOf(i);
    });
    if (entries.isEmpty())
        return false;
    click(entries.first());
    // The list must be gone before the caller goes on, or it would still cover the items beneath
    // it.
    return waitFor([&] { return !popup->property("visible").toBool(); });
}

void WindowDriver::pressApply() const
{
    click(item(QStringLiteral("applyButton")));
}

QString WindowDriver::userIdErrorText() const
{
    QQuickItem *error = item(QStringLiteral("errorText"));
    return error ? error->property("text").toString() : QString();
}

QStringList WindowDriver::dropdownEntries() const
{
    // Read from the model, so the entries are known while the list is closed.
    return item(QStringLiteral("roleDropdown"))->property("model").toStringList();
}

QString WindowDriver::dropdownCurrentText() const
{
    return item(QStringLiteral("roleDropdown"))->property("displayText").toString();
}

QList<WindowDriver::Dialog> WindowDriver::dialogs() const
{
    QList<Dialog> out;
    auto popupItems = items([](QQuickItem *i) { return i->inherits("QQuickPopupItem"); });
    // Popups stack by z in the overlay; equal z keeps the order of opening.
    std::stable_sort(popupItems.begin(), popupItems.end(),
                     [](QQuickItem *a, QQuickItem *b) { return a->z() < b->z(); });
    for (QQuickItem *popupItem : popupItems) {
        QObject *popup = popupItem->parent();
        // The dropdown's list and tooltips are popup items too; only dialogs pass.
        if (!popup || !popup->inherits("QQuickDialog") || !popup->property("visible").toBool())
            continue;
        Dialog d{popup, popup->property("title").toString(), {}};
        // Searched beneath this popup item only, so stacked dialogs keep their own messages.
        auto messages = items([&](QQuickItem *i) {
            return i->objectName() == QLatin1String("dialogMessage") && popupItem->isAncestorOf(i);
        });
        if (!messages.isEmpty())
            d.message = messages.first()->property("text").toString();
        out.append(d);
    }
    return out;
}

bool WindowDriver::pressDialogButton(const QString &text) const
{
    auto open = dialogs();
    if (open.isEmpty())
        return false;
    // dialogs() lists bottom first, so the last is the topmost; a button of the same name in a
    // dialog below is not pressed.
    QQuickItem *top = popupItemOf(open.last().popup);
    auto buttons = items([&](QQuickItem *i) {
        return i->inherits("QQuickAbstractButton") && i->property("text").toString() == text &&
               top->isAncestorOf(i);
    });
    if (buttons.isEmpty())
        return false;
    click(buttons.first());
    return true;
}

bool WindowDriver::waitForDialogKeys() const
{
    return waitFor([&] {
        const auto open = dialogs();
        return !open.isEmpty() && !open.last().popup->property("keysHeld").toBool();
    });
}

QString WindowDriver::visibleToolTip() const
{
    auto tips = items([](QQuickItem *i) {
        return i->inherits("QQuickPopupItem") && i->parent() && i->parent()->inherits("QQuickToolTip");
    });
    return tips.isEmpty() ? QString() : tips.first()->parent()->property("text").toString();
}

} // namespace rolvane::test
