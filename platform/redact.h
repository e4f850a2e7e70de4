// Masking of passwords and tokens in texts that are shown: log lines and
// error texts.
//
// `Redacted` replaces with "******":
//   - every value kept as secret (`AddSecret`, `AddSecretsOf`) that is 8
//     bytes or longer, where it stands whole: at each of its ends, its own
//     byte there or the byte beside it, if any, is no ASCII letter or digit.
//     "tok-5b1c9" goes in "(tok-5b1c9)", "Bearer tok-5b1c9" and
//     "tok-5b1c9_2", and stays in "xtok-5b1c9" and "tok-5b1c90". The forms
//     JSON text gives a value are looked for too: `"` as \", \ as \\,
//     control bytes as \n, \t, \u001f and the like, "/" also as \/, and
//     "&", "<", ">" also as \u0026, \u003c, \u003e (hex digits small or
//     capital);
//   - the password of the user information of every URL in the text
//     ("scheme://user:password@host", also "scheme:\/\/" as JSON writes it):
//     everything between the first ":" and the last "@" before the URL ends,
//     at white space or at a quote that no backslash escapes, so that a
//     password holding "/", "#", "?" or "@" goes whole. An "@" further on in
//     a URL without user information ("http://h:80/x?mail=a@b") is taken for
//     its end too: more is masked, nothing is shown;
//   - the value of every parameter "name=value" whose name says secret: the
//     name, its last part after "_", "-" or ".", or the last word of that
//     part in camel case ("accessToken", "apiKey", "APIKey"), is password,
//     passwd, pass, passphrase, pwd, token, key, apikey, secret, auth,
//     authorization, credentials, signature or sig, in any letter case
//     ("password=", "api_key=", "X-Amz-Signature=", "clientSecret="). The
//     value runs to its end whatever it begins with (a value masked before,
//     or a kept value with more after it, included): up to "&", "#", white
//     space, a quote, or in running text a "]" or "}". A value in quotes
//     (token="...", password='...', token=\"...\" in JSON text) is masked
//     inside its quotes, up to the closing one or the end of the text;
//   - the string value of every JSON member whose name is such a name
//     (`"password": "..."`, `"api_key":"..."`; escapes in the name count as
//     the characters they stand for), up to its closing quote or the end of
//     the text, also of JSON text inside a JSON string, at any depth
//     (`"{\"password\":\"...\"}"`). An empty value stays empty, and other
//     values (`"token": 7`) stay;
//   - when the whole text is one authority or URL without a scheme
//     ("user:password@host:port") and holds no white space, its password;
//   - a URL's password and secret parameter values kept by `AddSecretsOf`,
//     of any length, where they stand in the same shape: ":password@" and
//     "name=value" (the value then masked to its end, as above). A password
//     that ends a URL in running text (a blank, a tab or a quote in it) is
//     masked so all the same.
// Shorter known values are not looked for on their own: "2024", "101" or
// "admin" stand in dates, paths, camera numbers and words. The shapes above
// still mask them.
//
// The user name, host, port, path and the other parameters stay readable.
// Masking is idempotent: `Redacted(Redacted(x)) == Redacted(x)`. Where
// masks meet, what they cover is read as the mask that will stand there, so
// that a second pass finds nothing more. (A kept value that itself holds
// "*" is the exception: it may be found again across a mask's stars.)
// The time `Redacted` takes is linear in the text's length, whatever the
// text holds, times the number of matchers of kept values: at most log2 of
// the number kept.
//
// Thread contract: every function may be called from any thread at once.
// Secrets are kept for the life of the process. Keeping one costs amortised
// time that does not grow with the number kept: the kept values are looked
// for by a few matchers of doubling sizes, and a new value goes into a small
// one that is merged with the larger ones by doubling, so each value is
// built into a matcher at most log2 of the number kept times. A keeper
// builds outside the lock that `Redacted` takes and then swaps the new
// matchers in: no line waits for a build, and a value kept is masked by
// every `Redacted` that starts after `AddSecret` returns. The forms of one
// call (a value and its JSON forms, or all that a URL holds) go in at once.
#pragma once

#include <string>
#include <string_view>

namespace platform::redact {

// What stands in for a secret.
inline constexpr std::string_view kMask = "******";

// The text with every secret it shows masked (see above).
std::string Redacted(std::string_view text);

// The text with only the kept values masked (see `AddSecret` and
// `AddSecretsOf`), the shapes left as they are: the part of `Redacted` that
// depends on what was kept, on its own for tests.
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
