#include "screen/my_home_page_state.h"

#include "log/report.h"
#include "update/update_check.h"
#include "update/updater_start.h"
#include "wire/replies.h"
#include "wire/user_id.h"

#include <QCoreApplication>
#include <QDir>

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
    : QObject(parent), _settings(std::move(settings)), _backend(_settings.serverHost, _settings.serverPort),
      _selectedRole(kPlaceholder), _errorText(kInitialErrorText), _roles{kPlaceholder}
{
    _shown = {_roles, _selectedRole, _errorText, _userIdInvalid};
    _roleRetryTimer.setSingleShot(true);
    connect(&_roleRetryTimer, &QTimer::timeout, this, &MyHomePageState::build);
}

MyHomePageState::~MyHomePageState() = default;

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
    if (_roles.first() != QLatin1String(kPlaceholder) || _roleRetryTimer.isActive())
        return;
    _backend.getRoles([this](const QString &reply) { _updateDropdownMenu(reply); });
}

void MyHomePageState::selectRole(const QString &role)
{
    setState([&] { _selectedRole = role; });
}

void MyHomePageState::_updateDropdownMenu(const QString &reply)
{
    auto parsed = parseRoleListReply(reply.toStdString());
    if (!parsed) {
        // Nothing changes and no rebuild follows, so no new request either.
        reportUnhandled(lcScreen(), QString::fromStdString(parsed.error()));
        return;
    }
    if (parsed->isError) {
        ++_consecutiveRoleErrors;
        const int shift = std::min(_consecutiveRoleErrors - 1, 5);
        _roleRetryTimer.start(std::min(kFirstRetryDelayMs << shift, kMaxRetryDelayMs));
        setState([&] { _errorText = QString::fromStdString(parsed->error); });
        return;
    }
    _consecutiveRoleErrors = 0;
    _roleRetryTimer.stop();
    setState([&] {
        QStringList roles;
        roles.reserve(qsizetype(parsed->roles.size()) + 1);
        for (const auto &name : parsed->roles)
            roles.append(QString::fromStdString(name));
        roles.append(QString::fromLatin1(kNoRole));
        _roles = std::move(roles);
        _selectedRole = _roles.first();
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
                          [this](const QString &reply) { _onApplyReply(reply); });
}

void MyHomePageState::_onApplyReply(const QString &reply)
{
    if (auto error = assignmentReplyError(reply.toStdString()))
        emit errorDialogRequested(QString::fromStdString(*error));
    else
        emit successDialogRequested();
}

void MyHomePageState::_checkUpdates()
{
    if (_settings.updateManifestUrl.isEmpty())
        return;
    _updateCheck =
        new UpdateCheck(_settings.updateManifestUrl, _settings.updateTls, _settings.appBuildNumber, this);
    connect(_updateCheck, &UpdateCheck::updateAvailable, this, &MyHomePageState::updatePromptRequested);
    _updateCheck->start();
}

void MyHomePageState::updateNow()
{
    if (_exitTimer.isActive())
        return;
    auto started = startUpdaterBeside(_settings.executablePath);
    if (!started) {
        // Quitting now would leave the tool gone and nothing updated.
        reportUnhandled(lcUpdate(), QString::fromStdString(started.error()));
        emit updateFailedDialogRequested(QString::fromStdString(started.error()));
        return;
    }
    _exitTimer.setSingleShot(true);
    _exitTimer.setTimerType(Qt::PreciseTimer);
    connect(&_exitTimer, &QTimer::timeout, this, [] { QCoreApplication::exit(0); });
    _exitTimer.start(kExitDelayMs);
}

} // namespace rolvane
