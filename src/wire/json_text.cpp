#include "wire/json_text.h"

namespace rolvane {

bool hasStrayJsonBytes(std::string_view text)
{
    bool inString = false, escaped = false;
    // Outside strings, only numbers hold these characters (besides the "e" of true and false,
    // which never begins with a zero).
    const auto numeric = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0')
            return true;
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (!numeric(c) || (i > 0 && numeric(text[i - 1])))
            continue;
        // The start of a number: "0" or "-0" followed by a digit is a leading zero.
        const std::size_t zero = c == '-' ? i + 1 : i;
        if (zero + 1 < text.size() && text[zero] == '0' && text[zero + 1] >= '0' && text[zero + 1] <= '9')
            return true;
    }
    return false;
}

} // namespace rolvane
