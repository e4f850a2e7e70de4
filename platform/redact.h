// Masking of passwords and tokens in texts that are shown: log lines and
// error texts.
//
// `Redacted` replaces with "******":
//   - every value the process knows to be secret (`AddSecret`,
//     `AddSecretsOf`), wherever it stands;
//   - the password of the user information of every URL in the text
//     ("scheme://user:password@host"): everything between the first ":" and
//     the last "@" before the URL ends (at white space or a quote), so that a
//     password holding "/", "#", "?" or "@" goes whole. An "@" further on in
//     a URL without user information ("http://h:80/x?mail=a@b") is taken for
//     its end too: more is masked, nothing is shown;
//   - the value of every parameter "name=value" whose name, or the last part
//     of it after "_", "-" or ".", is password, passwd, pass, pwd, token,
//     key, secret, auth or signature, in any letter case ("password=",
//     "api_key=", "X-Amz-Signature="). The value runs up to "&", "#", white
//     space or a quote;
//   - when the whole text is one authority or URL without a scheme
//     ("user:password@host:port"), its password.
// The user name, host, port, path and the other parameters stay readable,
// and a text that has been through `Redacted` comes back unchanged.
//
// Values shorter than 4 bytes are not kept as secrets: they would be found
// inside ordinary words and numbers. They are still masked where one of the
// shapes above shows them.
//
// Thread contract: every function may be called from any thread at once.
// Secrets are kept for the life of the process.
#pragma once

#include <string>
#include <string_view>

namespace platform::redact {

// What stands in for a secret.
inline constexpr std::string_view kMask = "******";

// The text with every secret it shows masked (see above).
std::string Redacted(std::string_view text);

// From now on `Redacted` masks value wherever it appears.
void AddSecret(std::string_view value);

// Keeps as secrets what the URL or authority holds in the shapes above: the
// password of its user information and its secret parameters' values.
void AddSecretsOf(std::string_view url);

}  // namespace platform::redact
