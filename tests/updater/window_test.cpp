// The updater's window on a real display (Xvfb under wine), driven by a scripted run on the worker
// thread as the real run drives it: what it shows, Cancel from the mouse and the keyboard, and no
// Cancel once the swap has begun. With --show-download it stays in the middle of a download until
// it is cancelled or killed, for a screenshot.

#include "apply.h"
#include "window.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rolvane::updater {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = 20s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::wstring text(HWND window, int id)
{
    wchar_t buffer[4096];
    const UINT length = GetDlgItemTextW(window, id, buffer, UINT(std::size(buffer)));
    return std::wstring(buffer, length);
}

HWND focused(HWND window)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info);
    return info.hwndFocus;
}

HWND findWindow()
{
    HWND window = nullptr;
    waitFor([&] { return (window = FindWindowW(windowClassName, nullptr)) != nullptr; });
    return window;
}

// The log the window passes every report on to.
class Recorder final : public Reporter {
public:
    void status(const std::string &sentence) override
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(sentence);
    }
    bool progress(std::uint64_t, std::uint64_t) override { return true; }
    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

constexpr std::uint64_t archiveSize = 48000000;
const std::string notes = "Faster role list.\nRoles sorted by name.";

// Offers build 10 and downloads until `stop` returns true, the download is cancelled (false) or
// `limit` has passed.
bool download(Reporter &shown, std::uint64_t upTo, const std::function<bool()> &stop,
              std::chrono::milliseconds limit = 20s)
{
    shown.offered(10, notes);
    shown.status("Downloading build 10.");
    const auto until = std::chrono::steady_clock::now() + limit;
    for (std::uint64_t received = 0; std::chrono::steady_clock::now() < until;
         received = std::min(received + 65536, upTo)) {
        if (!shown.progress(received, archiveSize))
            return false;
        if (stop())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(UpdaterWindow, ShowsTheOfferAndProgressAndEachWayToCancelStopsTheDownload)
{
    const struct {
        const char *how;
        std::function<void(HWND window)> cancel;
    } cases[] = {
        {"the button", [](HWND window) { SendMessageW(GetDlgItem(window, IDCANCEL), BM_CLICK, 0, 0); }},
        {"Escape", [](HWND window) { PostMessageW(focused(window), WM_KEYDOWN, VK_ESCAPE, 0); }},
        {"Enter", [](HWND window) { PostMessageW(focused(window), WM_KEYDOWN, VK_RETURN, 0); }},
        {"the close box", [](HWND window) { PostMessageW(window, WM_CLOSE, 0, 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        Recorder log;
        std::thread closer;
        const int code = runInWindow(
            [&](Reporter &shown) {
                HWND window = findWindow();
                bool seen = false;
                const bool finished = download(shown, archiveSize / 2, [&] {
                    if (!seen && SendDlgItemMessageW(window, progressId, PBM_GETPOS, 0, 0) == 500) {
                        seen = true;
                        EXPECT_EQ(text(window, bytesId), L"22.9 MB of 45.8 MB");
                        EXPECT_EQ(text(window, buildId), L"Installing Rolvane build 10");
                        EXPECT_EQ(text(window, notesId), L"Faster role list.\r\nRoles sorted by name.");
                        EXPECT_EQ(text(window, statusId), L"Downloading build 10.");
                        // Each control comes right after the label that names it.
                        EXPECT_EQ(GetWindow(GetDlgItem(window, notesId), GW_HWNDPREV),
                                  GetDlgItem(window, notesLabelId));
                        EXPECT_EQ(GetWindow(GetDlgItem(window, progressId), GW_HWNDPREV),
                                  GetDlgItem(window, progressLabelId));
                        // The keyboard reaches every control: Tab goes round the notes and the button.
                        EXPECT_EQ(focused(window), GetDlgItem(window, IDCANCEL));
                        PostMessageW(focused(window), WM_KEYDOWN, VK_TAB, 0);
                        EXPECT_TRUE(waitFor([&] { return focused(window) == GetDlgItem(window, notesId); }));
                        PostMessageW(focused(window), WM_KEYDOWN, VK_TAB, 0);
                        EXPECT_TRUE(waitFor([&] { return focused(window) == GetDlgItem(window, IDCANCEL); }));
                        c.cancel(window);
                    }
                    return false;
                });
                EXPECT_TRUE(seen);
                EXPECT_FALSE(finished);
                EXPECT_TRUE(shown.cancelRequested());
                EXPECT_FALSE(shown.beginSwap());
                shown.status(cancelledRefusal);
                // The refusal stays on screen until the user closes the window.
                closer = std::thread([window] {
                    EXPECT_TRUE(waitFor([&] {
                        return text(window, IDCANCEL) == L"Close" &&
                               IsWindowEnabled(GetDlgItem(window, IDCANCEL));
                    }));
                    EXPECT_EQ(text(window, statusId), L"The update was cancelled, so it was not installed.");
                    SendMessageW(GetDlgItem(window, IDCANCEL), BM_CLICK, 0, 0);
                });
                return 1;
            },
            log);
        closer.join();
        EXPECT_EQ(code, 1);
        EXPECT_EQ(FindWindowW(windowClassName, nullptr), nullptr);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Downloading build 10.", cancelledRefusal}));
    }
}

TEST(UpdaterWindow, OnceTheSwapBeginsCancelIsGoneAndASuccessClosesTheWindow)
{
    Recorder log;
    const int code = runInWindow(
        [&](Reporter &shown) {
            HWND window = findWindow();
            download(shown, archiveSize, [] { return true; });
            EXPECT_TRUE(shown.beginSwap());
            EXPECT_TRUE(waitFor([&] { return !IsWindowEnabled(GetDlgItem(window, IDCANCEL)); }));
            // What Escape or the close box would send: the swap goes on.
            SendMessageW(window, WM_COMMAND, IDCANCEL, 0);
            SendMessageW(window, WM_CLOSE, 0, 0);
            EXPECT_FALSE(shown.cancelRequested());
            EXPECT_NE(FindWindowW(windowClassName, nullptr), nullptr);
            shown.status("Build 10 is installed and running.");
            return 0;
        },
        log);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(FindWindowW(windowClassName, nullptr), nullptr);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Downloading build 10.", "Build 10 is installed and running."}));
}

// The window in the middle of a download, for README's screenshot.
int showDownload()
{
    Recorder log;
    return runInWindow(
        [](Reporter &shown) {
            download(
                shown, archiveSize * 62 / 100, [] { return false; }, std::chrono::hours(1));
            shown.status(cancelledRefusal);
            return 1;
        },
        log);
}

} // namespace
} // namespace rolvane::updater

int main(int argc, char **argv)
{
    if (argc == 2 && std::string(argv[1]) == "--show-download")
        return rolvane::updater::showDownload();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
