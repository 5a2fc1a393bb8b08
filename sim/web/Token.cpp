/*
 * Draws a random token, picks a field out of a request target's query and compares two strings for
 * equality. The functions share no state: what query_field finds can go straight to same_token,
 * where a missing field, being empty, fails on length against a made token.
 */
#include "web/Token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vboard::web {

std::string make_token()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // A call may give fewer bytes than asked, so each pass fills on from `got`.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        got += static_cast<size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kDigits[b >> 4];
        token += kDigits[b & 15];
    }
    return token;
}

bool same_token(std::string_view given, std::string_view token)
{
    if (given.size() != token.size())
        return false;
    // Every byte is looked at, whatever the first difference.
    volatile unsigned char differ = 0;
    // Differences gather in `differ`; volatile keeps the compiler from ending the loop early.
    for (size_t i = 0; i < token.size(); ++i)
        differ = differ | static_cast<unsigned char>(given[i] ^ token[i]);
    return differ == 0;
}

std::string_view query_field(std::string_view target, std::string_view name)
{
    const size_t mark = target.find('?');
    if (mark == std::string_view::npos)
        return {};
    std::string_view query = target.substr(mark + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view field = query.substr(0, amp);
        // The size test comes first so that field[name.size()] exists. For "token", "tokens=1"
        // fails on its 's', and "token=" gives an empty value, like no field at all.
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == '=')
            return field.substr(name.size() + 1);
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    // A value found is a view into `target` and must not outlive its characters.
    return {};
}

}  // namespace vboard::web
