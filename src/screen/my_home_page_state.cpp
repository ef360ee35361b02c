#include "screen/my_home_page_state.h"

#include "log/report.h"
#include "update/update_check.h"
#include "update/updater_start.h"
#include "wire/replies.h"
#include "wire/user_id.h"

#include <QCoreApplication>
#include <QDir>
#include <algorithm>
#include <numeric>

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
          [](const std::string &message) { reportUnhandled(lcBackend(), QString::fromStdString(message)); }),
      _selectedRole(kPlaceholder), _errorText(kInitialErrorText), _roles{kPlaceholder}
{
    _shown = {_roles, _selectedRole, _errorText, _userIdInvalid};
    _roleRetryTimer.setSingleShot(true);
    connect(&_roleRetryTimer, &QTimer::timeout, this, &MyHomePageState::build);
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

void MyHomePageState::notifyChanges()
{
    // Signals go out after every field is settled, so QML never sees half a change.
    const Shown before = _shown;
    _shown = {_roles, _selectedRole, _errorText, _userIdInvalid};
    if (before.roles != _shown.roles)
        emit rolesChanged();
    if (before.selectedRole != _shown.selectedRole)
        emit selectedRoleChanged();
    if (before.errorText != _shown.errorText)
        emit errorTextChanged();
    if (before.userIdInvalid != _shown.userIdInvalid)
        emit userIdInvalidChanged();
}

void MyHomePageState::_initDropdownSetup()
{
    if (_rolesLoaded || _roleRetryTimer.isActive())
        return;
    _backend.getRoles([this](const std::string &reply) { _updateDropdownMenu(reply); });
}

void MyHomePageState::selectRole(const QString &role)
{
    setState([&] { _selectedRole = role; });
}

void MyHomePageState::_updateDropdownMenu(const std::string &reply)
{
    auto parsed = parseRoleListReply(reply, {std::size_t(kMaxRoles), std::size_t(kMaxRoleNameLength)});
    if (!parsed) {
        // Nothing changes and no rebuild follows, so no new request either.
        reportUnhandled(lcScreen(), QString::fromStdString(parsed.error()));
        return;
    }
    if (parsed->isError) {
        _roleRetryTimer.start(retryDelayMs(++_consecutiveRoleErrors));
        setState([&] { _errorText = shownText(QString::fromStdString(parsed->error)); });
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
    setState([&] {
        // A list that comes after another (several requests can be in flight) keeps the
        // operator's pick while it is still offered.
        const bool keepPick = _rolesLoaded && roles.contains(_selectedRole);
        _roles = std::move(roles);
        if (!keepPick)
            _selectedRole = _roles.first();
        _rolesLoaded = true;
    });
}

void MyHomePageState::_applyChanges()
{
    const QString userId = _userIdController.text();
    const bool valid = isValidUserId(userId.toStdString());
    setState([&] { _userIdInvalid = !valid; });
    if (_userIdInvalid)
        return;
    _backend.applyChanges({{userId.toStdString(), _selectedRole.toStdString()}},
                          [this](const std::string &reply) { _onApplyReply(reply); });
}

void MyHomePageState::_onApplyReply(const std::string &reply)
{
    if (auto error = assignmentReplyError(reply))
        emit errorDialogRequested(shownText(QString::fromStdString(*error)));
    else
        emit successDialogRequested();
}

void MyHomePageState::windowShown()
{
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
