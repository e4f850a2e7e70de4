// Masking of passwords and tokens in texts that are shown: log lines and
// error texts.
//
// `Redacted` replaces with "******" every part of a text that shows a
// secret:
//   - a value kept as secret (`AddSecret`, `AddSecretsOf`) of 8 bytes or
//     more where it stands whole (at each of its ends, its own byte there
//     or the byte beside it is no ASCII letter or digit, an escape such as
//     "\n" or "%20" counting as the character it stands for), also as JSON
//     text and URLs write it; and the password and secret parameter values that
//     `AddSecretsOf` kept, of any length, where they stand in the same
//     shape (":password@", "token=value");
//   - the password of every URL's user information, whatever it holds;
//   - the value of every parameter "name=value" and of every JSON member
//     whose name says secret (password, token, api_key, apiKey,
//     Authorization, sig, ...), to the end of its shape or inside its
//     quotes, also in JSON text held inside JSON strings;
//   - the password of a text that is one authority ("user:password@host").
// Shorter kept values are not looked for on their own: "2024", "101" or
// "admin" stand in dates, paths, camera numbers and words. The user name,
// host, port, path, other parameters and members stay readable, and an
// empty value stays empty. Every rule reads the text as given; the mask is
// the union of what they find. How each rule reads a text is written
// beside it, in redact.cpp.
//
// Masking is idempotent: `Redacted(Redacted(x)) == Redacted(x)` (but for a
// kept value that itself holds "*", which may be found again across a
// mask's stars). Its time is linear in the text's length, whatever the
// text holds, times the number of matchers of kept values: at most log2 of
// the number kept.
//
// Thread contract: every function may be called from any thread at once.
// Secrets are kept for the life of the process; keeping one costs amortised
// time that does not grow with the number kept, and no `Redacted` waits for
// it. A value kept is masked by every `Redacted` that starts after the
// keeping call returns.
#pragma once

#include <string>
#include <string_view>

namespace platform::redact {

// What stands in for a secret.
inline constexpr std::string_view kMask = "******";

// The text with every secret it shows masked (see above).
std::string Redacted(std::string_view text);

// The text with only the kept values masked, the shapes left as they are:
// the part of `Redacted` that depends on what was kept, on its own for
// tests.
std::string KeptValuesMasked(std::string_view text);

// From now on `Redacted` masks value where it stands whole, when it is 8
// bytes or longer.
void AddSecret(std::string_view value);

// Keeps as secrets what a whole URL or authority holds: the password of its
// user information, from the first ":" after the scheme to its last "@",
// and the values of its secret-named parameters, each up to "&", "#" or the
// URL's end. Each is kept as a value (see `AddSecret`) and in its shape.
void AddSecretsOf(std::string_view url);

}  // namespace platform::redact
