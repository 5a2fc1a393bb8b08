#pragma once
// The page's token: whoever shares the machine can reach 127.0.0.1, so
// every request must carry the random token that only the URL vboard
// printed holds.

#include <string>
#include <string_view>

namespace vboard::web {

// 16 bytes from getrandom(), as 32 lowercase hexadecimal digits. Throws
// std::runtime_error when the system gives none.
std::string make_token();

// Whether the two are the same, in a time that depends on their lengths
// only, not on where they first differ.
bool same_token(std::string_view given, std::string_view token);

// The value of `name` in a request target's query ("/ws?token=ab&x=1"), as
// it is written there; nothing when the query has no such field.
std::string_view query_field(std::string_view target, std::string_view name);

}  // namespace vboard::web
