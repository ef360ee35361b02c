#pragma once
// The state of the role assignment screen: its fields, the build with its side effects, and
// the operations that the screen's controls and the role server's replies run. QML binds to it.

#include "backend/backend.h"
#include "screen/text_editing_controller.h"
#include "wire/limits.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSslConfiguration>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <optional>

namespace rolvane {

class UpdateCheck;

// What differs between the shipped build and a test: where the role server and the manifest are.
struct ScreenSettings {
    QString title; // the app bar's text
    QString serverHost;
    quint16 serverPort = 0;
    QUrl updateManifestUrl; // empty: no update check
    // None: the platform's roots and the build's extra CAs, gathered when the check starts. Even
    // an empty QSslConfiguration loads TLS, which costs the start a noticeable time and memory.
    std::optional<QSslConfiguration> updateTls;
    int appBuildNumber = 0;
    QString executablePath; // empty: the running executable
    // Only tests shorten it.
    std::chrono::milliseconds replyDeadline = Backend::kReplyDeadline;
    // How long the operator must have stopped typing before the update prompt opens.
    int typingPauseMs = 2000;
};

class MyHomePageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the application with its settings")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(rolvane::TextEditingController *userIdController READ userIdController CONSTANT)
    Q_PROPERTY(QStringList roles READ roles NOTIFY rolesChanged)
    Q_PROPERTY(QStringList widestRoles READ widestRoles NOTIFY rolesChanged)
    Q_PROPERTY(QString selectedRole READ selectedRole NOTIFY selectedRoleChanged)
    // False once the chosen role has left a refreshed list: nothing is chosen in its place.
    Q_PROPERTY(bool roleChosen READ roleChosen NOTIFY selectedRoleChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(bool userIdInvalid READ userIdInvalid NOTIFY userIdInvalidChanged)
    // What the operator must know about the role list beyond the dropdown, one line each: why no
    // list has come and when the next try is, a refresh that failed, roles left out, a chosen
    // role that left the list, and what became of the last assignment.
    Q_PROPERTY(QStringList statusLines READ statusLines NOTIFY statusLinesChanged)
    // An assignment waits for its reply; Apply takes no press until it has come, and the ID and
    // the role stay as sent.
    Q_PROPERTY(bool applyBusy READ applyBusy NOTIFY applyBusyChanged)
    // The window's first frame is out: what it does not show is made from then on, not before.
    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
public:
    static constexpr const char *kPlaceholder = "Loading";
    static constexpr const char *kNoRole = "None";
    static constexpr const char *kInitialErrorText =
        "THIS LAMB IS SO UNDERCOOKED A SWEDISH MAN CAN STILL MAKE LOVE TO IT";
    static constexpr int kFirstRetryDelayMs = 1000;
    static constexpr int kMaxRetryDelayMs = 30000;
    // From the press of "Update Now" to the exit, so the updater's start is under way.
    static constexpr int kExitDelayMs = 750;
    // What a role server can make the window show: the roles listed (the rest are left out), the
    // longest role name listed (a longer one is left out: cut, it would name another role) and the
    // longest text shown in a dialog or under the field (cut, with an ellipsis).
    static constexpr int kMaxRoles = int(kMaxListedRoles);
    static constexpr int kMaxRoleNameLength = int(kMaxRoleNameUtf16Units);
    static constexpr int kMaxShownTextLength = 300;
    static constexpr const char *kNoListText =
        "No role list has been received from the role server yet, so nothing was sent.";

    // The pause before the next role-list request after this many error replies in a row: 1 s,
    // doubling up to 30 s.
    static int retryDelayMs(int consecutiveErrors);
    // The text cut to kMaxShownTextLength characters, never inside a surrogate pair.
    static QString shownText(const QString &text);

    explicit MyHomePageState(ScreenSettings settings, QObject *parent = nullptr);
    ~MyHomePageState() override;

    QString title() const;
    TextEditingController *userIdController() { return &_userIdController; }
    QStringList roles() const { return _roles; }
    // The few longest role names, which the dropdown measures for its width: measuring every
    // name of a long list would hold the window for a noticeable time.
    QStringList widestRoles() const;
    QString selectedRole() const { return _selectedRole; }
    bool roleChosen() const { return _roleChosen; }
    QString errorText() const { return _errorText; }
    bool userIdInvalid() const { return _userIdInvalid; }
    bool updateCheckStarted() const { return _updateCheckStarted; }
    // The pause before the next role-list request after error replies; 0 when none is pending.
    int pendingRetryDelayMs() const { return _roleRetryTimer.isActive() ? _roleRetryTimer.interval() : 0; }
    QStringList statusLines() const;
    bool applyBusy() const { return _applyBusy; }
    bool shown() const { return _windowShown; }
    // The message of the dialog that answers an assignment whose reply never came.
    QString noAnswerDialogText() const;

    // Runs the change at once and schedules the build. Changes are made so that they cannot fail.
    void setState(const std::function<void()> &change);
    // Performs the build's side effects in order, then lets QML re-read what changed.
    Q_INVOKABLE void build();
    // Called before the window loads: the update check, which the first build starts, sends its
    // request only once windowShown() is called. Loading TLS and the network stack for it would
    // otherwise hold up the first frame.
    void holdUpdateRequestUntilShown() { _updateRequestHeld = true; }
    // The window's first frame is out: a held update request goes now.
    void windowShown();

    // The dropdown handler.
    Q_INVOKABLE void selectRole(const QString &role);
    // The Apply button.
    Q_INVOKABLE void applyChanges() { _applyChanges(); }
    // The update prompt's "Update Now".
    Q_INVOKABLE void updateNow();
    // F5 and the refresh button: asks for the role list now, also when one is shown.
    Q_INVOKABLE void refreshRoles();
    // The update check found a newer build. The prompt opens once the operator has paused typing,
    // so that it takes no keystroke meant for the screen.
    void offerUpdate();
    // A key was pressed in the window (the window reports every one, before it handles it).
    void noteKeyPress();
    bool updatePromptHeld() const { return _promptHold.isActive(); }

signals:
    void rolesChanged();
    void selectedRoleChanged();
    void errorTextChanged();
    void userIdInvalidChanged();
    void statusLinesChanged();
    void applyBusyChanged();
    void shownChanged();
    // Each request opens one dialog; QML stacks them.
    void successDialogRequested();
    void errorDialogRequested(const QString &text);
    void updatePromptRequested();
    void updateFailedDialogRequested(const QString &text);

private:
    void _initDropdownSetup();
    void _updateDropdownMenu(const std::string &reply, ExchangeEnd end, int listsBeforeRequest);
    void _applyChanges();
    void _onApplyReply(const std::string &reply, ExchangeEnd end, bool first, const QString &assignment);
    void _checkUpdates();
    void sendUpdateRequest();
    void notifyChanges();

    ScreenSettings _settings;
    TextEditingController _userIdController;
    Backend _backend;
    QString _selectedRole;
    QString _errorText;
    QStringList _roles;
    bool _userIdInvalid = false;
    bool _updateCheckStarted = false;
    bool _updateRequestHeld = false;
    bool _updateRequestPending = false;
    bool _buildScheduled = false;
    // A role list has arrived: builds ask for none any more, whatever its first role is called.
    bool _rolesLoaded = false;
    // Role lists stored so far: a failed request that was sent before the latest list says
    // nothing about it.
    int _listsStored = 0;
    bool _refreshRequested = false;
    bool _applyBusy = false;
    bool _windowShown = false;
    bool _roleChosen = true;
    // Role-list requests sent and not yet answered.
    int _roleRequestsInFlight = 0;
    // Why the last role-list request failed, while no list has come; a refresh of a shown list
    // that failed; roles the last list left out; Apply pressed before any list.
    QString _roleFailure;
    QString _refreshFailure;
    QString _leftOutText;
    // The chosen role left the list, or Apply was pressed with none chosen.
    QString _pickRoleText;
    // What became of the last assignment, until the ID or the role changes.
    QString _outcomeText;
    bool _applyWithoutList = false;

    // Pause between role-list requests after error replies, so an erroring or unreachable
    // server is not asked again in a tight loop.
    QTimer _roleRetryTimer;
    // Counts the pause down on the status line, only while a retry waits.
    QTimer _countdownTimer;
    int _consecutiveRoleErrors = 0;
    UpdateCheck *_updateCheck = nullptr;
    QTimer _exitTimer;
    QElapsedTimer _sinceKeyPress;
    QTimer _promptHold;

    // What QML last saw, so that only real changes are signalled.
    struct Shown {
        QStringList roles;
        QString selectedRole, errorText;
        bool roleChosen = true;
        bool userIdInvalid = false;
        QStringList statusLines;
        bool applyBusy = false;
    } _shown;
};

} // namespace rolvane
