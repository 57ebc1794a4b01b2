// Hides secrets in a text that is about to be shown or logged: the value after a key that names
// a password, token, secret, key or authorization ("password=…", "token: …", "\"refresh_token\":
// \"…\""), and whatever follows "Bearer " or "Basic ". Each hidden value becomes "***".
#pragma once

#include <string>
#include <string_view>

namespace kelmor {

std::string redactSecrets(std::string_view text);

}  // namespace kelmor
