#include "screen/my_home_page_state.h"

#include "log/report.h"
#include "update/update_check.h"
#include "update/updater_start.h"
#include "wire/replies.h"
#include "wire/user_id.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace rolvane {

namespace {

// The updater beside the configured executable, or beside the running one.
Result<StartedUpdater> startUpdaterBeside(const QString &executablePath)
{
    if (!executablePath.isEmpty())
        // Qt writes '/' everywhere; the updater path is cut at the platform's own separator.
        return startUpdater(QDir::toNativeSeparators(executablePath).toStdString());
    auto running = runningExecutablePath();
    if (!running)
        return Failure{running.error()};
    return startUpdater(running.value());
}

} // namespace

MyHomePageState::MyHomePageState(ScreenSettings settings, QObject *parent)
    : QObject(parent), _settings(std::move(settings)),
      _backend(
          _settings.serverHost.toStdString(), _settings.serverPort,
          // Replies come back as queued calls on this object, so they run on the screen's thread
          // and never after the state has gone.
          [this](std::function<void()> task) {
              QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
          },
          [](const std::string &message) { reportUnhandled(lcBackend(), QString::fromStdString(message)); },
          _settings.replyDeadline),
      _selectedRole(kPlaceholder), _errorText(kInitialErrorText), _roles{kPlaceholder}
{
    _shown = {_roles, _selectedRole, _errorText, _roleChosen, _userIdInvalid, {}, false};
    // The last assignment's outcome names the ID it was for: an edit makes it old news.
    connect(&_userIdController, &TextEditingController::textChanged, this, [this] {
        if (!_outcomeText.isEmpty())
            setState([&] { _outcomeText.clear(); });
    });
    // The operator has not typed yet, but may be about to: the first pause counts from here.
    _sinceKeyPress.start();
    _roleRetryTimer.setSingleShot(true);
    connect(&_roleRetryTimer, &QTimer::timeout, this, [this] {
        _countdownTimer.stop();
        build();
    });
    _countdownTimer.setInterval(1000);
    connect(&_countdownTimer, &QTimer::timeout, this, &MyHomePageState::notifyChanges);
    _promptHold.setSingleShot(true);
    connect(&_promptHold, &QTimer::timeout, this, &MyHomePageState::updatePromptRequested);
}

MyHomePageState::~MyHomePageState() = default;

QStringList MyHomePageState::widestRoles() const
{
    constexpr qsizetype kCandidates = 8;
    if (_roles.size() <= kCandidates)
        return _roles;
    std::vector<qsizetype> order(std::size_t(_roles.size()));
    std::iota(order.begin(), order.end(), 0);
    std::nth_element(order.begin(), order.begin() + kCandidates, order.end(),
                     [&](qsizetype a, qsizetype b) { return _roles[a].size() > _roles[b].size(); });
    QStringList out;
    for (auto it = order.begin(); it != order.begin() + kCandidates; ++it)
        out.append(_roles[*it]);
    return out;
}

int MyHomePageState::retryDelayMs(int consecutiveErrors)
{
    const int shift = std::clamp(consecutiveErrors - 1, 0, 5);
    return std::min(kFirstRetryDelayMs << shift, kMaxRetryDelayMs);
}

QString MyHomePageState::shownText(const QString &text)
{
    if (text.size() <= kMaxShownTextLength)
        return text;
    qsizetype cut = kMaxShownTextLength;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

QString MyHomePageState::title() const
{
    return _settings.title;
}

void MyHomePageState::setState(const std::function<void()> &change)
{
    change();
    // Like a frame: the rebuild comes after the current event, once however many changes it made.
    if (_buildScheduled)
        return;
    _buildScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (_buildScheduled)
                build();
        },
        Qt::QueuedConnection);
}

void MyHomePageState::build()
{
    _buildScheduled = false;
    if (!_updateCheckStarted) {
        _updateCheckStarted = true;
        _checkUpdates();
    }
    _initDropdownSetup();
    notifyChanges();
}

QStringList MyHomePageState::statusLines() const
{
    QStringList lines;
    if (!_rolesLoaded) {
        if (!_roleFailure.isEmpty()) {
            // Rounded up: "now" only once the next try has really gone out.
            const int remaining = _roleRetryTimer.isActive() ? _roleRetryTimer.remainingTime() : 0;
            const int seconds = (std::max(remaining, 0) + 999) / 1000;
            if (_roleRetryTimer.isActive())
                lines.append(_roleFailure +
                             QStringLiteral(" — trying again in %1 s").arg(std::max(seconds, 1)));
            else if (_roleRequestsInFlight > 0)
                lines.append(_roleFailure + QStringLiteral(" — trying again now"));
            else
                lines.append(_roleFailure);
        } else if (_applyWithoutList) {
            lines.append(QStringLiteral("No role list has been received yet: waiting for the role server"));
        }
    }
    if (!_refreshFailure.isEmpty())
        lines.append(QStringLiteral("Could not refresh the role list: ") + _refreshFailure);
    if (!_leftOutText.isEmpty())
        lines.append(_leftOutText);
    if (!_pickRoleText.isEmpty())
        lines.append(_pickRoleText);
    if (!_outcomeText.isEmpty())
        lines.append(_outcomeText);
    return lines;
}

QString MyHomePageState::noAnswerDialogText() const
{
    return QStringLiteral("The role server did not answer within %1, so the outcome is unknown: the role "
                          "may or may not have been assigned.")
        .arg(QString::fromStdString(Backend::durationText(_backend.replyDeadline)));
}

void MyHomePageState::notifyChanges()
{
    // Signals go out after every field is settled, so QML never sees half a change.
    const Shown before = _shown;
    _shown = {_roles, _selectedRole, _errorText, _roleChosen, _userIdInvalid, statusLines(), _applyBusy};
    if (before.roles != _shown.roles)
        emit rolesChanged();
    if (before.selectedRole != _shown.selectedRole || before.roleChosen != _shown.roleChosen)
        emit selectedRoleChanged();
    if (before.errorText != _shown.errorText)
        emit errorTextChanged();
    if (before.userIdInvalid != _shown.userIdInvalid)
        emit userIdInvalidChanged();
    if (before.statusLines != _shown.statusLines)
        emit statusLinesChanged();
    if (before.applyBusy != _shown.applyBusy)
        emit applyBusyChanged();
}

void MyHomePageState::_initDropdownSetup()
{
    if ((_rolesLoaded && !_refreshRequested) || _roleRetryTimer.isActive())
        return;
    _refreshRequested = false;
    ++_roleRequestsInFlight;
    // A server may send several replies on one connection: the first ends the request.
    _backend.getRoles([this, lists = _listsStored,
                       first = std::make_shared<bool>(true)](const std::string &reply, ExchangeEnd end) {
        if (std::exchange(*first, false))
            --_roleRequestsInFlight;
        _updateDropdownMenu(reply, end, lists);
    });
}

void MyHomePageState::refreshRoles()
{
    // The operator's request goes now; a retry that was waiting is not needed then.
    _roleRetryTimer.stop();
    _countdownTimer.stop();
    setState([&] { _refreshRequested = true; });
}

void MyHomePageState::selectRole(const QString &role)
{
    if (_applyBusy) {
        // What waits is what the window shows: the dropdown goes back to the role sent.
        emit selectedRoleChanged();
        return;
    }
    setState([&] {
        _selectedRole = role;
        _roleChosen = true;
        _pickRoleText.clear();
        _outcomeText.clear();
    });
}

void MyHomePageState::_updateDropdownMenu(const std::string &reply, ExchangeEnd end, int listsBeforeRequest)
{
    auto parsed = parseRoleListReply(reply, {std::size_t(kMaxRoles), std::size_t(kMaxRoleNameLength)});
    if (!parsed) {
        // Nothing changes and no rebuild follows, so no new request either; the status line
        // no longer says that one is under way.
        reportUnhandled(lcScreen(), QString::fromStdString(parsed.error()));
        notifyChanges();
        return;
    }
    if (parsed->isError) {
        _roleRetryTimer.start(retryDelayMs(++_consecutiveRoleErrors));
        const QString error = QString::fromStdString(parsed->error);
        if (!_rolesLoaded)
            _countdownTimer.start();
        setState([&] {
            // The server's own refusal is what an invalid ID shows; a connection that failed
            // says nothing about IDs, and the status line tells of it.
            if (end == ExchangeEnd::Reply)
                _errorText = shownText(error);
            // A request sent before the list now shown says nothing about that list.
            if (!_rolesLoaded)
                _roleFailure = error;
            else if (listsBeforeRequest == _listsStored)
                _refreshFailure = error;
        });
        return;
    }
    _consecutiveRoleErrors = 0;
    _roleRetryTimer.stop();
    QStringList roles;
    roles.reserve(qsizetype(parsed->roles.size()) + 1);
    for (const auto &name : parsed->roles)
        roles.append(QString::fromStdString(name));
    if (parsed->tooLong > 0 || parsed->pastLimit > 0)
        reportUnhandled(lcScreen(), QStringLiteral("role list: %1 roles with names over %2 characters and %3 "
                                                   "roles past the first %4 left out")
                                        .arg(parsed->tooLong)
                                        .arg(kMaxRoleNameLength)
                                        .arg(parsed->pastLimit)
                                        .arg(kMaxRoles));
    roles.append(QString::fromLatin1(kNoRole));
    _countdownTimer.stop();
    QStringList leftOut;
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    if (parsed->pastLimit > 0)
        leftOut.append(
            parsed->pastLimit == 1
                ? QStringLiteral("1 role past the first %1 is not shown").arg(english.toString(kMaxRoles))
                : QStringLiteral("%1 roles past the first %2 are not shown")
                      .arg(english.toString(qulonglong(parsed->pastLimit)), english.toString(kMaxRoles)));
    if (parsed->tooLong > 0)
        leftOut.append(
            parsed->tooLong == 1
                ? QStringLiteral("1 role with a name over %1 characters is not shown").arg(kMaxRoleNameLength)
                : QStringLiteral("%1 roles with names over %2 characters are not shown")
                      .arg(english.toString(qulonglong(parsed->tooLong)))
                      .arg(kMaxRoleNameLength));
    setState([&] {
        _roleFailure.clear();
        _refreshFailure.clear();
        _applyWithoutList = false;
        _leftOutText = leftOut.join(QStringLiteral("; "));
        ++_listsStored;
        // A list that comes after another (several requests can be in flight) keeps the
        // operator's pick while it is still offered.
        // A chosen role that is no longer offered is not swapped for another (the first is often
        // the most powerful): nothing is chosen until the operator picks again.
        if (!_rolesLoaded) {
            _selectedRole = roles.first();
            _roleChosen = true;
        } else if (_roleChosen && !roles.contains(_selectedRole)) {
            _pickRoleText = QStringLiteral("The role %1 is no longer offered by the role server: pick a role")
                                .arg(shownText(_selectedRole));
            _roleChosen = false;
        }
        _roles = std::move(roles);
        _rolesLoaded = true;
    });
}

void MyHomePageState::_applyChanges()
{
    // One assignment at a time: its answer is what the operator waits for.
    if (_applyBusy)
        return;
    // Whitespace around a pasted ID is invisible, yet it would name another user.
    const QString userId = _userIdController.text().trimmed();
    const bool valid = isValidUserId(userId.toStdString());
    setState([&] {
        _outcomeText.clear();
        _userIdController.setText(userId);
        _userIdInvalid = !valid;
    });
    if (_userIdInvalid)
        return;
    if (!_rolesLoaded) {
        // The dropdown shows the placeholder, which the operator never chose.
        setState([&] { _applyWithoutList = true; });
        emit errorDialogRequested(QString::fromLatin1(kNoListText));
        return;
    }
    if (!_roleChosen) {
        // The role chosen before has left the list; another is not picked for the operator.
        setState(
            [&] { _pickRoleText = QStringLiteral("No role is chosen, so nothing was sent: pick a role"); });
        emit errorDialogRequested(QStringLiteral("No role is chosen, so nothing was sent: pick a role."));
        return;
    }
    setState([&] { _applyBusy = true; });
    const QString assignment = shownText(userId + QStringLiteral(" → ") + _selectedRole);
    _backend.applyChanges(
        {{userId.toStdString(), _selectedRole.toStdString()}},
        [this, assignment, first = std::make_shared<bool>(true)](const std::string &reply, ExchangeEnd end) {
            _onApplyReply(reply, end, *first, assignment);
            *first = false;
        });
}

void MyHomePageState::_onApplyReply(const std::string &reply, ExchangeEnd end, bool first,
                                    const QString &assignment)
{
    const auto error = assignmentReplyError(reply);
    // A server may send more replies on the connection; each still opens its dialog, and the
    // first says what became of the assignment.
    if (first)
        setState([&] {
            _applyBusy = false;
            if (!error)
                _outcomeText = QStringLiteral("Stored: ") + assignment;
            else if (end == ExchangeEnd::FailedAfterSend)
                _outcomeText = QStringLiteral("Outcome unknown: %1 (%2)")
                                   .arg(assignment, shownText(QString::fromStdString(*error)));
            else
                _outcomeText = QStringLiteral("Not stored: %1 (%2)")
                                   .arg(assignment, shownText(QString::fromStdString(*error)));
        });
    // Said before the dialog opens: a question that assumed the wait (closing the window) goes
    // first, and the answer's dialog shows alone.
    if (first)
        notifyChanges();
    if (!error) {
        emit successDialogRequested();
        return;
    }
    if (*error == _backend.noAnswerText()) {
        emit errorDialogRequested(noAnswerDialogText());
        return;
    }
    if (end == ExchangeEnd::FailedAfterSend) {
        // The request had left: the server may have stored it before the connection went.
        emit errorDialogRequested(shownText(QString::fromStdString(*error)) +
                                  QStringLiteral(", so the outcome is unknown: the role may or may not have "
                                                 "been assigned."));
        return;
    }
    emit errorDialogRequested(shownText(QString::fromStdString(*error)));
    // A refusal may come from a list that changed on the server (a role removed): fetch it again.
    if (first)
        refreshRoles();
}

void MyHomePageState::windowShown()
{
    // An operator who has just seen the window may start typing now: the prompt waits for a pause.
    _sinceKeyPress.start();
    if (!_windowShown) {
        _windowShown = true;
        emit shownChanged();
    }
    _updateRequestHeld = false;
    if (_updateRequestPending) {
        _updateRequestPending = false;
        sendUpdateRequest();
    }
}

void MyHomePageState::_checkUpdates()
{
    if (_settings.updateManifestUrl.isEmpty())
        return;
    if (_updateRequestHeld)
        _updateRequestPending = true;
    else
        sendUpdateRequest();
}

void MyHomePageState::sendUpdateRequest()
{
    const QSslConfiguration tls =
        _settings.updateTls ? *_settings.updateTls : UpdateCheck::defaultTlsConfiguration();
    _updateCheck = new UpdateCheck(_settings.updateManifestUrl, tls, _settings.appBuildNumber, this);
    connect(_updateCheck, &UpdateCheck::updateAvailable, this, &MyHomePageState::offerUpdate);
    _updateCheck->start();
}

void MyHomePageState::offerUpdate()
{
    if (_promptHold.isActive())
        return;
    const qint64 quiet = _sinceKeyPress.isValid() ? _sinceKeyPress.elapsed() : _settings.typingPauseMs;
    if (quiet >= _settings.typingPauseMs)
        emit updatePromptRequested();
    else
        _promptHold.start(int(_settings.typingPauseMs - quiet));
}

void MyHomePageState::noteKeyPress()
{
    _sinceKeyPress.start();
    // Each key starts the pause again.
    if (_promptHold.isActive())
        _promptHold.start(_settings.typingPauseMs);
}

void MyHomePageState::updateNow()
{
    if (_exitTimer.isActive())
        return;
    auto started = startUpdaterBeside(_settings.executablePath);
    if (!started) {
        // Quitting now would leave the tool gone and nothing updated.
        reportUnhandled(lcUpdate(), QString::fromStdString(started.error()));
        emit updateFailedDialogRequested(shownText(QString::fromStdString(started.error())));
        return;
    }
    _exitTimer.setSingleShot(true);
    _exitTimer.setTimerType(Qt::PreciseTimer);
    connect(&_exitTimer, &QTimer::timeout, this, [] { QCoreApplication::exit(0); });
    _exitTimer.start(kExitDelayMs);
}

} // namespace rolvane
