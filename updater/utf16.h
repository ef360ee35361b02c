// UTF-8 to and from the UTF-16 that Windows' wide APIs take; Windows only.
#pragma once

#include <windows.h>

#include <string>

namespace rolvane::updater {

// The first call only measures, the second fills. Passing the byte count instead of -1 keeps a
// terminator out of the length, so the string has exactly the converted size.
inline std::wstring widen(const std::string &text)
{
    if (text.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
    return wide;
}

inline std::string narrow(const std::wstring &text)
{
    // The API treats a zero length as an error, so empty text is answered before it is called.
    if (text.empty())
        return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(std::size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), bytes.data(), length, nullptr, nullptr);
    return bytes;
}

} // namespace rolvane::updater
