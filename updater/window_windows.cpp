// The updater's window: standard Win32 controls only, so that it needs nothing beside the system's
// DLLs and screen readers find each control by the label before it. The worker thread posts what it
// reports; the window thread alone touches the controls.

#include "window.h"

#include "utf16.h"

#include <windows.h>

#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace rolvane::updater {
namespace {

enum : UINT {
    statusMessage = WM_APP + 1, // lParam: a std::wstring* the window deletes
    offeredMessage,             // lParam: a std::wstring* (the build line), wParam: a std::wstring* (notes)
    progressMessage,
    swapMessage,
    doneMessage, // wParam: the work's exit code
};

// Multi-line edit controls break lines at "\r\n" only.
std::wstring windowsLines(const std::string &text)
{
    std::wstring wide = widen(text), lines;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] == L'\n' && (i == 0 || wide[i - 1] != L'\r'))
            lines += L'\r';
        lines += wide[i];
    }
    return lines;
}

std::wstring amount(std::uint64_t bytes)
{
    wchar_t text[64];
    if (bytes >= 1024 * 1024)
        std::swprintf(text, std::size(text), L"%.1f MB", double(bytes) / (1024.0 * 1024.0));
    else
        std::swprintf(text, std::size(text), L"%.0f KB", double(bytes) / 1024.0);
    return text;
}

class WindowReporter final : public Reporter {
public:
    explicit WindowReporter(Reporter &log) : log_(log) {}

    void status(const std::string &sentence) override
    {
        log_.status(sentence);
        post(statusMessage, 0, LPARAM(new std::wstring(widen(sentence))));
    }
    bool progress(std::uint64_t received, std::uint64_t total) override
    {
        log_.progress(received, total);
        if (cancelRequested())
            return false;
        received_ = received;
        total_ = total;
        // A message per thousandth at most: the window need not see every block.
        const std::uint64_t step = total ? received * 1000 / total : 0;
        if (step != lastStep_.exchange(step))
            post(progressMessage, 0, 0);
        return true;
    }
    void offered(std::int64_t build, const std::string &notes) override
    {
        log_.offered(build, notes);
        post(offeredMessage, WPARAM(new std::wstring(windowsLines(notes))),
             LPARAM(new std::wstring(L"Installing Rolvane build " + std::to_wstring(build))));
    }
    bool cancelRequested() override
    {
        std::lock_guard lock(mutex_);
        return cancel_;
    }
    bool beginSwap() override
    {
        std::lock_guard lock(mutex_);
        if (cancel_)
            return false;
        swapping_ = true;
        post(swapMessage, 0, 0);
        return true;
    }

    // The user's Cancel: taken unless the swap has begun.
    bool requestCancel()
    {
        std::lock_guard lock(mutex_);
        if (swapping_)
            return false;
        cancel_ = true;
        return true;
    }

    void post(UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (!PostMessageW(window, message, wParam, lParam)) {
            if (message == statusMessage || message == offeredMessage)
                delete reinterpret_cast<std::wstring *>(lParam);
            if (message == offeredMessage)
                delete reinterpret_cast<std::wstring *>(wParam);
        }
    }

    HWND window = nullptr;
    std::atomic<std::uint64_t> received_{0}, total_{0};

private:
    Reporter &log_;
    std::mutex mutex_;
    bool cancel_ = false;
    bool swapping_ = false;
    std::atomic<std::uint64_t> lastStep_{~std::uint64_t(0)};
};

struct Window {
    WindowReporter *reporter = nullptr;
    HWND button = nullptr;
    HFONT font = nullptr;
    bool done = false;
};

HWND child(HWND parent, const wchar_t *className, const wchar_t *text, DWORD style, int id, int x, int y,
           int width, int height, HFONT font, DWORD exStyle = 0)
{
    HWND control = CreateWindowExW(exStyle, className, text, WS_CHILD | WS_VISIBLE | style, x, y, width,
                                   height, parent, HMENU(INT_PTR(id)), GetModuleHandleW(nullptr), nullptr);
    SendMessageW(control, WM_SETFONT, WPARAM(font), TRUE);
    return control;
}

void press(HWND window, Window &state)
{
    if (state.done) {
        DestroyWindow(window);
        return;
    }
    if (state.reporter->requestCancel()) {
        EnableWindow(state.button, FALSE);
        SetDlgItemTextW(window, statusId, L"Cancelling the update.");
    }
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto *state = reinterpret_cast<Window *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_NCCREATE:
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          LONG_PTR(reinterpret_cast<CREATESTRUCTW *>(lParam)->lpCreateParams));
        break;
    case WM_CREATE: {
        // Labels come right before the control they name: that is where UI Automation takes a
        // control's name from.
        const HFONT font = state->font;
        child(window, L"STATIC", L"Rolvane update", SS_LEFT | SS_NOPREFIX, buildId, 12, 12, 436, 20, font);
        child(window, L"STATIC", L"Release notes:", SS_LEFT, notesLabelId, 12, 40, 436, 16, font);
        child(window, L"EDIT", L"", WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
              notesId, 12, 58, 436, 116, font, WS_EX_CLIENTEDGE);
        child(window, L"STATIC", L"Download:", SS_LEFT, progressLabelId, 12, 186, 120, 16, font);
        HWND bar = child(window, PROGRESS_CLASSW, L"", 0, progressId, 12, 204, 436, 18, font);
        SendMessageW(bar, PBM_SETRANGE32, 0, 1000);
        // Beside the label on screen, but after the bar in order, so that the bar keeps the label's name.
        child(window, L"STATIC", L"", SS_RIGHT | SS_NOPREFIX, bytesId, 132, 186, 316, 16, font);
        child(window, L"STATIC", L"Starting.", SS_LEFT | SS_NOPREFIX, statusId, 12, 232, 436, 48, font);
        state->button = child(window, L"BUTTON", L"Cancel", WS_TABSTOP | BS_DEFPUSHBUTTON, IDCANCEL, 360, 288,
                              88, 26, font);
        return 0;
    }
    case WM_COMMAND:
        // The button, Escape (IDCANCEL) and Enter (IDOK) all mean the one button.
        if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDOK)
            press(window, *state);
        return 0;
    case WM_CLOSE:
        press(window, *state);
        return 0;
    // What a multi-line edit asks of a dialog for Tab and Enter; this window is not a dialog, so it
    // answers them itself.
    case WM_NEXTDLGCTL:
        SetFocus(LOWORD(lParam) ? HWND(wParam) : GetNextDlgTabItem(window, GetFocus(), wParam != 0));
        return 0;
    case DM_GETDEFID:
        return MAKELRESULT(IDCANCEL, DC_HASDEFID);
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case statusMessage: {
        const auto text = std::unique_ptr<std::wstring>(reinterpret_cast<std::wstring *>(lParam));
        SetDlgItemTextW(window, statusId, text->c_str());
        return 0;
    }
    case offeredMessage: {
        const auto notes = std::unique_ptr<std::wstring>(reinterpret_cast<std::wstring *>(wParam));
        const auto line = std::unique_ptr<std::wstring>(reinterpret_cast<std::wstring *>(lParam));
        SetDlgItemTextW(window, buildId, line->c_str());
        SetDlgItemTextW(window, notesId, notes->c_str());
        return 0;
    }
    case progressMessage: {
        const std::uint64_t received = state->reporter->received_, total = state->reporter->total_;
        SendDlgItemMessageW(window, progressId, PBM_SETPOS, total ? WPARAM(received * 1000 / total) : 0, 0);
        SetDlgItemTextW(window, bytesId, (amount(received) + L" of " + amount(total)).c_str());
        return 0;
    }
    case swapMessage:
        // The swap finishes or is undone: there is nothing left to cancel.
        EnableWindow(state->button, FALSE);
        return 0;
    case doneMessage:
        if (wParam == 0) {
            DestroyWindow(window);
        } else {
            state->done = true;
            SetWindowTextW(state->button, L"Close");
            EnableWindow(state->button, TRUE);
            SetFocus(state->button);
        }
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

int runInWindow(const std::function<int(Reporter &)> &work, Reporter &log)
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    windowClass.hbrBackground = HBRUSH(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = windowClassName;
    RegisterClassExW(&windowClass);

    WindowReporter reporter(log);
    Window state;
    state.reporter = &reporter;
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    state.font = CreateFontIndirectW(&metrics.lfMessageFont);

    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame{0, 0, 460, 326};
    AdjustWindowRectEx(&frame, style, FALSE, WS_EX_CONTROLPARENT);
    HWND window = CreateWindowExW(WS_EX_CONTROLPARENT, windowClassName, L"Rolvane update", style,
                                  CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                                  frame.bottom - frame.top, nullptr, nullptr, instance, &state);
    if (!window) {
        DeleteObject(state.font);
        return work(log); // no window to be had: the log alone says what happens
    }
    reporter.window = window;
    ShowWindow(window, SW_SHOWNORMAL);
    SetFocus(state.button);

    std::atomic<int> code{1};
    std::thread worker([&] {
        code = work(reporter);
        reporter.post(doneMessage, WPARAM(code.load()), 0);
    });
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageW(window, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    worker.join();
    DeleteObject(state.font);
    return code;
}

} // namespace rolvane::updater
