#include "platform/redact.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::redact {
namespace {

// The secrets kept by these tests are kept for the whole test program:
// every value here is one no other test writes.

// Each case is masked as given, and its masked form comes back unchanged.
void ExpectMasked(const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Redacted(in), want);
    EXPECT_EQ(Redacted(want), want);
  }
}

TEST(RedactTest, Shapes) {
  ExpectMasked({
      // Passwords of user information, up to the last "@".
      {"http://u:p@h:80/x?token=", "http://u:******@h:80/x?token="},
      {"rtsp://admin:a/b@h/x", "rtsp://admin:******@h/x"},
      {"rtsp://admin:a#b@h/x", "rtsp://admin:******@h/x"},
      {"rtsp://admin:a?b@h/x", "rtsp://admin:******@h/x"},
      {"rtsp://admin:a@b@h/x", "rtsp://admin:******@h/x"},
      {"rtsp://admin:a:b@h/x", "rtsp://admin:******@h/x"},
      {"rtsp://admin@h/x", "rtsp://admin@h/x"},
      {"rtsp://admin:@h/x", "rtsp://admin:@h/x"},
      {"http://[::1]:80/x", "http://[::1]:80/x"},
      // In running text, each URL up to white space or a quote.
      {"Get \"http://u:p1@h/a\": see 'socks5://v:p2@h2:1080' and [rtsp://w:p/3@h3/c] too",
       "Get \"http://u:******@h/a\": see 'socks5://v:******@h2:1080' and [rtsp://w:******@h3/c] too"},
      // A URL in JSON text: slashes and quotes escaped.
      {R"({"url":"rtsp:\/\/admin:a\/b@h\/x","u2":"rtsp://v:c\"d@h2/y"})",
       R"({"url":"rtsp:\/\/admin:******@h\/x","u2":"rtsp://v:******@h2/y"})"},
      // A whole text that is an authority or a URL without a scheme.
      {"fl:pw@h:8080", "fl:******@h:8080"},
      {"fl:p/w@h:8080/path", "fl:******@h:8080/path"},
      {"h:8080", "h:8080"},
      {"Server:fl:pw@h:8080 and more", "Server:fl:pw@h:8080 and more"},
      // Parameters whose names say secret, in any case, anywhere.
      {"http://h/7/x.json?request=ranges&token=abc", "http://h/7/x.json?request=ranges&token=******"},
      {"http://h/7/a.m3u8?token=abc#f", "http://h/7/a.m3u8?token=******#f"},
      {"rtsp://h/live?user=admin&password=x/y%26z&ch=1", "rtsp://h/live?user=admin&password=******&ch=1"},
      {"rtsp://h/live?PASSWD=a&Pass=b&pwd=c&Key=d&SECRET=e&auth=f&Signature=g",
       "rtsp://h/live?PASSWD=******&Pass=******&pwd=******&Key=******&SECRET=******&auth=******&Signature=******"},
      {"h/x?apikey=a&Authorization=b&sig=c&passphrase=d&credentials=e&x-sig=f",
       "h/x?apikey=******&Authorization=******&sig=******&passphrase=******&credentials=******&x-sig=******"},
      {"s3://b/o?X-Amz-Signature=ab&api_key=cd&session.token=ef",
       "s3://b/o?X-Amz-Signature=******&api_key=******&session.token=******"},
      {"500 Error for token=abc (retry)", "500 Error for token=****** (retry)"},
      {"{\"detail\":\"token=abc\"}", "{\"detail\":\"token=******\"}"},
      {"not a url ?token=t", "not a url ?token=******"},
      // Names that only hold one of the words stay.
      {"http://u@h/x?tokens=1&xtoken=2&keys=3&author=4&bypass=5&signal=6",
       "http://u@h/x?tokens=1&xtoken=2&keys=3&author=4&bypass=5&signal=6"},
      {"http://127.0.0.1/api/ctrl/stream", "http://127.0.0.1/api/ctrl/stream"},
      // A closing bracket ends a value only right after a mask, so that a
      // bracket around a masked URL stays; elsewhere it is part of the value.
      {"{Stream:rtsp://h/x?password=******}", "{Stream:rtsp://h/x?password=******}"},
      {"[rtsp://h/x?password=******]: {token=******}", "[rtsp://h/x?password=******]: {token=******}"},
      {"[rtsp://h/x?password=a1]: {token=b2}", "[rtsp://h/x?password=****** {token=******"},
      {"GET \"http://h/x?token=Ab]9xYz\": timeout", "GET \"http://h/x?token=******\": timeout"},
      {"secret=s3]cr3t}tail", "secret=******"},
      {"[cam1] password=abc}def ok", "[cam1] password=****** ok"},
      // An empty value stays empty: the quote after it closes the URL, or
      // the string that holds the parameter.
      {R"({"error":"missing password=","user":"bob","code":401})",
       R"({"error":"missing password=","user":"bob","code":401})"},
      {R"({"e":"{\"m\":\"bad token=\",\"user\":\"bob\"}"})", R"({"e":"{\"m\":\"bad token=\",\"user\":\"bob\"}"})"},
      {R"(x="1" token="abc" "password=" user="bob")", R"(x="1" token="******" "password=" user="bob")"},
      {"Get \"http://fl/7/seg-1.ts?token=\": connection refused",
       "Get \"http://fl/7/seg-1.ts?token=\": connection refused"},
      // User information is read as such, "=" and "&" in the password too.
      {"Get rtsp://admin:Secret=42@10.0.0.9/live failed", "Get rtsp://admin:******@10.0.0.9/live failed"},
      {"GET http://user:p4ss&token=x@host/a failed", "GET http://user:******@host/a failed"},
      // Escapes in JSON text read as what they stand for.
      {R"({"streams":["rtsp://10.0.0.9/live?user=admin\u0026password=cam-pw-1234\u0026ch=1"]})",
       R"({"streams":["rtsp://10.0.0.9/live?user=admin\u0026password=******\u0026ch=1"]})"},
      {R"(http://h/x?a=1\u0026token=0a1b2c3d4e)", R"(http://h/x?a=1\u0026token=******)"},
      {R"({"m":"token=\"a\\\"bcd-secret-tail\" rest"})", R"({"m":"token=\"******\" rest"})"},
      {R"("{\"password\":\t\"xsecret66\"}")", R"("{\"password\":\t\"******\"}")"},
      {R"({"e":"{\"url\":\"rtsp://h:554/x\",\"owner\":\"ops@example.com\"}"})",
       R"({"e":"{\"url\":\"rtsp://h:554/x\",\"owner\":\"ops@example.com\"}"})"},
      // Compact JSON is no authority.
      {R"({"email":"a@b.c","time":"10:00"})", R"({"email":"a@b.c","time":"10:00"})"},
      // JSON members whose names say secret: their string values.
      {R"(Res: {"detail":"no","password": "p w\"x","api_key":"k1","Authorization" : "Bearer zz",)"
       R"( "sig":"s","passphrase":"pp","credentials":"cc","apikey":"a","pass\u0077ord":"e"})",
       R"(Res: {"detail":"no","password": "******","api_key":"******","Authorization" : "******",)"
       R"( "sig":"******","passphrase":"******","credentials":"******","apikey":"******","pass\u0077ord":"******"})"},
      {R"({"token":7,"password":"","name":"password","key_frame":"k","user":"admin"})",
       R"({"token":7,"password":"","name":"password","key_frame":"k","user":"admin"})"},
      {R"(cut short: {"token":"abc)", R"(cut short: {"token":"******)"},
      // Quoted parameter values, inside their quotes.
      {R"(login token="abc123def456" password='p4 ss' key="" sig='cut)",
       R"(login token="******" password='******' key="" sig='******)"},
      {R"({"detail":"token=\"abc123\" rejected"})", R"({"detail":"token=\"******\" rejected"})"},
      // A quote after an escaped backslash closes the value.
      {R"(token="x\\" y="z" password='a\'b\\' c='d')", R"(token="******" y="z" password='******' c='d')"},
      // Names whose last word in camel case says secret.
      {"?accessToken=a1&refreshToken=b2&apiKey=c3&clientSecret=d4&APIKey=e5&keyFrame=6&authorName=7",
       "?accessToken=******&refreshToken=******&apiKey=******&clientSecret=******&APIKey=******&keyFrame=6&authorName=7"},
      {R"({"accessToken":"x1","keyFrame":"k","tokenType":"bearer","sessionKEY":"y2"})",
       R"({"accessToken":"******","keyFrame":"k","tokenType":"bearer","sessionKEY":"******"})"},
      // JSON inside a JSON string, and inside that.
      {R"({"error":"{\"password\":\"hunter2\",\"user\":\"admin\"}"})",
       R"({"error":"{\"password\":\"******\",\"user\":\"admin\"}"})"},
      {R"("{\"password\" : \"hun\\\"ter2\"}")", R"("{\"password\" : \"******\"}")"},
      {R"("{\"a\":\"{\\\"token\\\":\\\"t0k\\\"}\"}")",
       R"("{\"a\":\"{\\\"token\\\":\\\"******\\\"}\"}")"},
  });
}

// Known values are masked where they stand whole; shorter ones only where
// a shape shows them.
TEST(RedactTest, KnownValuesWhereTheyStandWhole) {
  // Camera passwords as the camera list gives them, and a login password.
  AddSecretsOf("rtsp://admin:2024@cam-a.example/live");
  AddSecretsOf("rtsp://cam-b.example/live?user=admin&password=1234");
  AddSecretsOf("rtsp://viewer:101@cam-c.example/live");
  AddSecret("admin");
  AddSecret("Kx7-tok-Q2m9");
  AddSecret("Bearer Kx7-tok-Q2m9");
  ExpectMasked({
      // Dates, hour files, start times, camera numbers and words stay whole.
      {"2024-03-05T10:00:00Z: [101] archive from 1234 to 2024",
       "2024-03-05T10:00:00Z: [101] archive from 1234 to 2024"},
      {"write dvr/101/2024/3/5/10.ts", "write dvr/101/2024/3/5/10.ts"},
      {"http://fl/101/tracks-v1a1/archive-1704067200-3600.m3u8?start=1234",
       "http://fl/101/tracks-v1a1/archive-1704067200-3600.m3u8?start=1234"},
      {"camera \"101\" left out; login admin: administrator", "camera \"101\" left out; login admin: administrator"},
      // The passwords where URLs and parameters show them.
      {"[rtsp://admin:2024@cam-a.example/live] import cam", "[rtsp://admin:******@cam-a.example/live] import cam"},
      {"{Url:rtsp://viewer:101@cam-c.example/live}", "{Url:rtsp://viewer:******@cam-c.example/live}"},
      {"rtsp://cam-b.example/live?user=admin&password=1234", "rtsp://cam-b.example/live?user=admin&password=******"},
      // A long value, between any characters that are no letters or digits.
      {"401 Kx7-tok-Q2m9", "401 ******"},
      {"(Kx7-tok-Q2m9) \"Kx7-tok-Q2m9\" Kx7-tok-Q2m9_2 /Kx7-tok-Q2m9.", "(******) \"******\" ******_2 /******."},
      {"401 Unauthorized (Bearer Kx7-tok-Q2m9)", "401 Unauthorized (******)"},
      // Inside a longer word or number it stays.
      {"aKx7-tok-Q2m9 Kx7-tok-Q2m90", "aKx7-tok-Q2m9 Kx7-tok-Q2m90"},
  });
}

TEST(RedactTest, SecretsOfAUrlAreKnownEverywhere) {
  AddSecretsOf("rtsp://cam:su-pw/7-x1@10.0.0.9/live?user=cam&password=su-qp%2B8&ch=1");
  AddSecretsOf("fl:su-fl-pw9@fl.example:8080");
  AddSecretsOf("rtsp://h/x?token=");  // nothing to keep
  EXPECT_EQ(Redacted("401 su-pw/7-x1 or su-qp%2B8, not su-fl-pw9; user cam, ch=1"),
            "401 ****** or ******, not ******; user cam, ch=1");
}

// The password of a stream URL holding a blank, a quote or a tab, kept from
// the URL itself, wherever the URL is quoted.
TEST(RedactTest, PasswordsThatEndARunningUrl) {
  AddSecretsOf("rtsp://admin:Pa ss77@10.0.0.9/live");
  AddSecretsOf("rtsp://admin:Pa\"ss8@10.0.0.9/live");
  AddSecretsOf("rtsp://admin:Pa\tss9@10.0.0.9/live");
  AddSecretsOf("rtsp://10.0.0.9/live?user=admin&password=Pa ss66&ch=1");
  AddSecretsOf("fl:Pa ss55@fl.example:8080");
  ExpectMasked({
      {"[rtsp://admin:Pa ss77@10.0.0.9/live] import cam: get ranges: 404",
       "[rtsp://admin:******@10.0.0.9/live] import cam: get ranges: 404"},
      {"All cameras: [{Name:101 Stream:rtsp://admin:Pa\"ss8@10.0.0.9/live}]",
       "All cameras: [{Name:101 Stream:rtsp://admin:******@10.0.0.9/live}]"},
      {"{Url:rtsp://admin:Pa\tss9@10.0.0.9/live StreamName:101}",
       "{Url:rtsp://admin:******@10.0.0.9/live StreamName:101}"},
      {R"({"url":"rtsp://admin:Pa\"ss8@10.0.0.9/live","x":"rtsp://admin:Pa\tss9@10.0.0.9/live"})",
       R"({"url":"rtsp://admin:******@10.0.0.9/live","x":"rtsp://admin:******@10.0.0.9/live"})"},
      {"rtsp://10.0.0.9/live?user=admin&password=Pa ss66&ch=1", "rtsp://10.0.0.9/live?user=admin&password=******&ch=1"},
      {"All cameras: [{Name:101 Server:fl:Pa ss55@fl.example:8080 Stream:rtsp://src/101}]",
       "All cameras: [{Name:101 Server:fl:******@fl.example:8080 Stream:rtsp://src/101}]"},
      // Elsewhere the short words stay.
      {"Pa ss77 Pa ss66", "Pa ss77 Pa ss66"},
  });
}

// A known value also in the forms JSON text gives it.
TEST(RedactTest, KnownValuesJsonEscaped) {
  AddSecret("Sp/ss-kn-41");
  AddSecret("qu\"o\\te-kn-42");
  AddSecret("ta\tb-kn-43");
  AddSecret("Am&p<x>-kn-44");
  AddSecret("Kx7+tok/Q2m9=");
  AddSecret("Kv9-bs-tail\\");
  AddSecret("PASSWORD");  // a secret word kept as a value
  AddSecret("Kx7-tok-esc9");
  ExpectMasked({
      // Right after an escape, which stands for no letter or digit.
      {R"({"error":"Unauthorized\nKx7-tok-esc9","e2":"\u0022Kx7-tok-esc9"})",
       R"({"error":"Unauthorized\n******","e2":"\u0022******"})"},
      {"GET /x?h=Authorization%3A%20Bearer%20Kx7-tok-esc9%26x", "GET /x?h=Authorization%3A%20Bearer%20******%26x"},
      {"x%41Kx7-tok-esc9 \\u0061Kx7-tok-esc9", "x%41Kx7-tok-esc9 \\u0061Kx7-tok-esc9"},
      // As a URL writes it, with capital or small hex digits.
      {"GET http://f/s.ts?t=Kx7%2Btok%2FQ2m9%3D failed", "GET http://f/s.ts?t=****** failed"},
      {"GET http://f/s.ts?t=Kx7%2btok%2fQ2m9%3d failed", "GET http://f/s.ts?t=****** failed"},
      // A kept value and the shapes around it are read on the text as given.
      {"x token=\"Kv9-bs-tail\\\" rest\" more", "x token=\"******\" more"},
      {"GET rtsp://h/live?user=admin&PASSWORD=cam-pass-77&ch=1 failed", "GET rtsp://h/live?user=admin&******=******&ch=1 failed"},
      {R"({"user":"admin","PASSWORD":"hunter2-other"})", R"({"user":"admin","******":"******"})"},
      {R"({"detail":"bad Am\u0026p\u003cx\u003e-kn-44","also":"Am\u0026p\u003Cx\u003E-kn-44"})",
       R"({"detail":"bad ******","also":"******"})"},
      {R"({"detail":"bad Sp\/ss-kn-41","also":"Sp/ss-kn-41"})", R"({"detail":"bad ******","also":"******"})"},
      {R"({"detail":"bad qu\"o\\te-kn-42"})", R"({"detail":"bad ******"})"},
      {R"({"detail":"bad ta\tb-kn-43"})", R"({"detail":"bad ******"})"},
  });
}

// Hostile texts take time linear in their length. Each shape is repeated
// to 1 MiB: linear masking takes milliseconds there (a few hundred under
// the sanitizers), a rescan per shape more than a minute.
TEST(RedactTest, TimeLinearInTheLength) {
  // Known values that share long runs with the text around them.
  for (int n = 8; n < 200; ++n) AddSecret(std::string(n, 'z') + "y");
  AddSecretsOf("rtsp://h/x?lin_token=lt9");  // each "lin_token=lt9" masked to the value's end
  const std::string shapes[] = {
      "lin_token=lt9", "x?lin_token=lt9]", "lin_token=lt9\\u0041",
      "pass=",   "x=",        "a.b_c-d=", "://",        "://u:p@",   "@",     "u:p@",
      "zzzz",    "zzzzzzzzy", "\":",      "\"password\":\"", "\"a\": ", "\"token\":\"zzzzzzzz\",",
      "pass=://u:p@\"token\":\"zzzzzzzzz ",
      "token=\"", "apiKey='", "\\\"token\\\":\\\"", "\\\\\\\":", "\\\"a\\\":",
  };
  for (const std::string& shape : shapes) {
    SCOPED_TRACE(shape);
    std::string text;
    while (text.size() < 1024 * 1024) text += shape;
    const auto start = std::chrono::steady_clock::now();
    const std::string once = Redacted(text);
    const std::string twice = Redacted(once);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 5.0);
    EXPECT_EQ(twice, once);
  }
}

// Secrets may be kept while other threads mask lines.
TEST(RedactTest, KeepingAndMaskingAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string secret = "cc-" + std::to_string(t) + "-" + std::to_string(i) + "-q";
        AddSecret(secret);
        EXPECT_EQ(Redacted("[" + secret + "]"), "[******]");
      }
    });
  }
  for (auto& th : threads) th.join();
}

// A secret-named parameter's value is masked to its end, whatever a kept
// value in it masked first.
TEST(RedactTest, ParameterValueMaskedToItsEnd) {
  AddSecretsOf("rtsp://10.1.1.7:554/live?token=7");  // "token=7" kept in its shape
  AddSecret("Vq8-kn-27a");
  ExpectMasked({
      {"Get \"http://127.0.0.1:18082/cam1/tracks-v1a1/seg-1.ts?token=7a41d0c9e2b5f6ab93c1\": Empty reply from server",
       "Get \"http://127.0.0.1:18082/cam1/tracks-v1a1/seg-1.ts?token=******\": Empty reply from server"},
      {"x?token=Vq8-kn-27a.sig-0a1b2c3d&ch=1", "x?token=******&ch=1"},
      {"x?token=******.sig-0a1b2c3d&ch=1", "x?token=******&ch=1"},
      // Where the name does not say secret, the kept shape still masks the
      // value to its end.
      {"mytoken=7a41d0c9 next", "mytoken=****** next"},
  });
}

// The bytes of the randomised test's kept values and texts: none that JSON
// escapes, and none that the other tests' values need, so that only this
// test's values are found.
constexpr std::string_view kRandomBytes = "abcdXYZ3568-._~+! ";

bool Alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What the randomised test keeps, and the masking of kept values done the
// slow way: every pattern tried at every position.
struct Reference {
  std::vector<std::string> values;                     // stand whole
  std::vector<std::string> passwords;                  // in ":password@"
  std::vector<std::string> tokens;                     // in "rq_token=value"
  static constexpr std::string_view kName = "rq_token=";

  std::string Masked(const std::string& t) const {
    const std::size_t n = t.size();
    struct Span {
      std::size_t begin, end;
      bool value;  // runs to the value's end
      bool operator<(const Span& o) const { return begin < o.begin; }
    };
    std::vector<Span> spans;
    auto at = [&](std::size_t i, const std::string& p) { return t.compare(i, p.size(), p) == 0; };
    // The end of a value from q on: at "&", "#", a blank, a quote, a
    // backslash run before a quote or an escaped blank (\n, \t, \r); and
    // then before closing brackets (and a ":", "," or ";") that stand last,
    // where a kept value or a "******" ends.
    std::vector<std::size_t> ends;
    auto value_end = [&](const std::size_t from) {
      std::size_t q = from;
      for (; q < n; ++q) {
        const char c = t[q];
        if (std::string_view("&# \"'").find(c) != std::string_view::npos) break;
        if (c != '\\') continue;
        std::size_t r = q;
        while (r < n && t[r] == '\\') ++r;
        if (r < n && std::string_view("\"ntr").find(t[r]) != std::string_view::npos) break;
        q = r - 1;
      }
      for (std::size_t m = from; m < q; ++m) {
        const std::string_view tail(t.data() + m, q - m);
        const std::size_t brackets = tail.find_first_not_of("]}");
        const bool last = brackets != 0 && (brackets == std::string_view::npos ||
                                            (brackets + 1 == tail.size() && std::string_view(":,;").find(tail.back()) !=
                                                                                std::string_view::npos));
        if (last && (std::find(ends.begin(), ends.end(), m) != ends.end() || (m >= 6 && t.compare(m - 6, 6, "******") == 0)))
          return m;
      }
      return q;
    };
    for (std::size_t i = 0; i < n; ++i) {
      for (const std::string& v : values) {
        if (v.size() < 8 || !at(i, v)) continue;
        const std::size_t e = i + v.size();
        const bool left = i == 0 || !Alnum(t[i - 1]) || !Alnum(t[i]);
        const bool right = e == n || !Alnum(t[e]) || !Alnum(t[e - 1]);
        if (left && right) spans.push_back({i, e, false});
      }
      for (const std::string& p : passwords) {
        if (at(i, ":" + p + "@")) spans.push_back({i + 1, i + 1 + p.size(), false});
      }
      for (const std::string& v : tokens) {
        const std::string shape = std::string(kName) + v;
        if (at(i, shape)) spans.push_back({i + kName.size(), i + shape.size(), true});
      }
    }
    // Each value runs to its end as the text reads there; the mask is the
    // union of what all of them cover.
    for (const Span& s : spans) ends.push_back(s.end);
    for (Span& s : spans) {
      if (s.value) s.end = value_end(s.end);
    }
    std::stable_sort(spans.begin(), spans.end());
    std::string out;
    std::size_t pos = 0;
    for (std::size_t k = 0; k < spans.size();) {
      Span run = spans[k];
      for (++k; k < spans.size() && spans[k].begin <= run.end; ++k) run.end = std::max(run.end, spans[k].end);
      out.append(t, pos, run.begin - pos).append(kMask);
      pos = run.end;
    }
    return out.append(t, pos);
  }
};

// Over many texts made of kept values, pieces of them and the bytes that
// shapes are made of: the kept values are found as the slow reference finds
// them, and a masked text comes back unchanged.
TEST(RedactTest, RandomTextsAgainstAReference) {
  std::mt19937 random(27);
  auto word = [&](std::size_t lo, std::size_t hi, std::string_view bytes) {
    std::string w(lo + random() % (hi - lo + 1), ' ');
    for (char& c : w) c = bytes[random() % bytes.size()];
    return w;
  };
  constexpr std::string_view kUrlBytes = "abcdXYZ3568-._~+!";  // no blank in a URL
  Reference ref;
  for (int i = 0; i < 30; ++i) {
    ref.values.push_back(word(6, 14, kRandomBytes));
    AddSecret(ref.values.back());
  }
  for (int i = 0; i < 15; ++i) {
    const std::string password = word(1, 10, kUrlBytes), token = word(1, 10, kUrlBytes);
    AddSecretsOf("rtsp://u:" + password + "@h/x?rq_token=" + token);
    ref.passwords.push_back(password);
    ref.tokens.push_back(token);
    ref.values.push_back(password);
    ref.values.push_back(token);
  }
  const std::vector<std::string> bytes = {"rq_token=", ":", "@", "&", "#", " ", "\"", "\\\"", "'", "=",
                                          "******",    "*", "rtsp://", "u:", "\"password\":\"", "token=",
                                          "\":\"",     ",", "{",  "}", "accessToken=", "\\\"token\\\":\\\"",
                                          "\\"};
  for (int round = 0; round < 10000 && !HasFailure(); ++round) {
    std::string text;
    for (std::size_t k = 1 + random() % 20; k > 0; --k) {
      const std::string& v = ref.values[random() % ref.values.size()];
      switch (random() % 4) {
        case 0: text += v; break;
        case 1: {
          const std::size_t from = random() % v.size();
          text += v.substr(from, 1 + random() % (v.size() - from));
          break;
        }
        case 2: text += bytes[random() % bytes.size()]; break;
        default: text += kRandomBytes[random() % kRandomBytes.size()];
      }
    }
    SCOPED_TRACE(text);
    EXPECT_EQ(KeptValuesMasked(text), ref.Masked(text));
    const std::string once = Redacted(text);
    EXPECT_EQ(Redacted(once), once);
  }
}

// ---- Texts with secrets planted in them

// The bytes that only planted secrets hold: every other byte of a secret is
// one of them, so three bytes of a secret shown hold one, and no readable
// part or name of these texts holds any. Kept secrets take the small ones,
// so that no kept value is ever found inside a secret shown only by its
// shape.
constexpr std::string_view kMarks = "QJqj";
constexpr std::string_view kShapeMarks = "QJ";
constexpr std::string_view kKeptMarks = "qj";

// A JSON string's content as an encoder writes it. html: "&", "<" and ">"
// as \u escapes (capitals: with capital hex digits); slash: "/" as "\/".
struct JsonStyle {
  bool html = false, capitals = false, slash = false;
};

std::string JsonString(std::string_view s, JsonStyle style) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '/': out += style.slash ? "\\/" : "/"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || (style.html && (c == '&' || c == '<' || c == '>'))) {
          char code[8];
          std::snprintf(code, sizeof code, style.capitals ? "\\u%04X" : "\\u%04x", static_cast<unsigned>(c));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// s as a URL's query writes it: "%", "&", "#", "@", "+", white space,
// quotes and backslashes percent-encoded.
std::string QueryValue(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (std::string_view("%&#@+ \t\n\"'\\").find(c) != std::string_view::npos) {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

// One text, its planted secrets (as they stand in it) and its readable
// parts.
struct Planted {
  std::string text;
  std::vector<std::string> secrets;
  std::vector<std::string> readable;
};

class Planter {
 public:
  explicit Planter(std::uint32_t seed) : random_(seed) {}

  Planted Next() {
    Planted p;
    serial_ = 0;
    std::string& t = p.text;
    if (Chance(2)) t += "[" + Readable(p, "cam") + "] ";
    for (std::size_t k = 1 + Pick(6); k > 0; --k) {
      switch (Pick(9)) {
        case 0: t += UrlWithPassword(p, 0, {}); break;
        case 1: t += UrlWithParameter(p, 0, {}); break;
        case 2: t += RunningParameter(p); break;
        case 3: t += QuotedParameter(p); break;
        case 4: t += JsonObject(p, 0, Style()); break;
        case 5: t += Nested(p); break;
        case 6: t += KeptInText(p); break;
        case 7: t += KeptUrl(p); break;
        default: t += KeptWordAsName(p);
      }
      t += Separator();
      if (Chance(3)) t += Readable(p, "2026-12-17T10:0" + std::to_string(Pick(10)) + ":00Z") + " ";
      if (Chance(3)) t += Readable(p, "/var/dvr/10" + std::to_string(Pick(10)) + "/2026/12/17/10.ts") + " ";
    }
    return p;
  }

 private:
  std::size_t Pick(std::size_t n) { return random_() % n; }
  bool Chance(std::size_t in) { return Pick(in) == 0; }

  // A secret: marks at odd places, and at even places bytes drawn from
  // those that shapes are made of. bare: none of white space and quotes
  // (they would end the shape). kept: one to keep.
  std::string Secret(std::size_t lo, bool bare, bool kept = false) {
    const std::string_view marks = kept ? kKeptMarks : kShapeMarks;
    static constexpr std::string_view kAny = "]}&=@:/\\ \t\n\"'#?ab5-.";
    static constexpr std::string_view kBare = "]}&=@:/\\#?ab5-.";
    const std::string_view from = bare ? kBare : kAny;
    std::string s(lo + Pick(10), ' ');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = i % 2 ? marks[Pick(marks.size())] : from[Pick(from.size())];
    return s;
  }

  // A readable part, unique within the text.
  std::string Readable(Planted& p, std::string base) {
    p.readable.push_back(base + std::to_string(serial_++));
    return p.readable.back();
  }

  std::string Host(Planted& p) { return Readable(p, "h") + ".example"; }

  std::string Name() {
    static constexpr std::string_view kNames[] = {"password", "Passwd", "pass", "pwd",     "token",   "key",
                                                  "api_key",  "apiKey", "secret", "auth", "x-sig", "session.token",
                                                  "accessToken", "clientSecret", "Authorization", "passphrase"};
    return std::string(kNames[Pick(std::size(kNames))]);
  }

  JsonStyle Style() { return {Chance(2), Chance(2), Chance(2)}; }

  std::string Separator() {
    static constexpr std::string_view kSeps[] = {" ", ", ", "; ", " | ", "\t"};
    return std::string(kSeps[Pick(std::size(kSeps))]);
  }

  // A URL with a password in its user information; in JSON text (json)
  // written as style says.
  std::string UrlWithPassword(Planted& p, int json, JsonStyle style) {
    const std::string secret = Secret(3, true);
    std::string url = "rtsp://admin:" + secret + "@" + Host(p) + ":554/" + Readable(p, "live") + "?ch=1";
    if (json == 0) {
      p.secrets.push_back(secret);
      return url;
    }
    p.secrets.push_back(JsonString(secret, style));
    return JsonString(url, style);
  }

  // A URL with a secret parameter in its query.
  std::string UrlWithParameter(Planted& p, int json, JsonStyle style) {
    const std::string secret = QueryValue(Secret(3, false));
    std::string url = "http://" + Host(p) + "/" + Readable(p, "seg") + ".ts?a=1&" + Name() + "=" + secret +
                      (Chance(2) ? "&ch=2" : "");
    if (json == 0) {
      p.secrets.push_back(secret);
      return Chance(2) ? "GET \"" + url + "\": timeout" : url;
    }
    p.secrets.push_back(JsonString(secret, style));
    return JsonString(url, style);
  }

  // name=value in running text.
  std::string RunningParameter(Planted& p) {
    std::string secret = Secret(3, true);
    std::erase_if(secret, [](char c) { return c == '&' || c == '#'; });
    p.secrets.push_back(secret);
    return Name() + "=" + secret;
  }

  // name="value" or name='value'.
  std::string QuotedParameter(Planted& p) {
    const std::string secret = Secret(3, false);
    std::string quoted;
    const char quote = Chance(2) ? '"' : '\'';
    for (const char c : secret) {
      if (c == quote || c == '\\') quoted += '\\';
      quoted += c;
    }
    p.secrets.push_back(quoted);
    return Name() + "=" + quote + quoted + quote;
  }

  // A JSON object with a secret member, readable members and URLs; at
  // depth, it stands in a JSON string written as style says, so its
  // secrets are escaped once more there.
  std::string JsonObject(Planted& p, int depth, JsonStyle style) {
    std::vector<std::string> members;
    const std::size_t first = p.secrets.size();
    members.push_back("\"" + Name() + "\":" + (Chance(2) ? " " : "") + "\"" + Member(p) + "\"");
    members.push_back("\"host\":\"" + Host(p) + "\"");
    members.push_back("\"owner\":\"ops@example.com\"");
    if (Chance(2)) members.push_back("\"url\":\"" + UrlWithPassword(p, 1, {}) + "\"");
    if (Chance(2)) members.push_back("\"src\":\"" + UrlWithParameter(p, 1, {}) + "\"");
    if (Chance(2)) members.push_back("\"at\":\"" + Readable(p, "10:00:") + "\"");
    std::shuffle(members.begin(), members.end(), random_);
    std::string object = "{";
    for (std::size_t i = 0; i < members.size(); ++i) object += (i ? "," : "") + members[i];
    object += "}";
    for (int d = 0; d < depth; ++d) {
      for (std::size_t i = first; i < p.secrets.size(); ++i) p.secrets[i] = JsonString(p.secrets[i], style);
      object = JsonString(object, style);
    }
    return object;
  }

  std::string Member(Planted& p) {
    const std::string secret = Secret(3, false);
    p.secrets.push_back(JsonString(secret, {}));
    return p.secrets.back();
  }

  // A JSON object inside a JSON string, 1 to 3 deep.
  std::string Nested(Planted& p) {
    const int depth = 1 + static_cast<int>(Pick(3));
    return "{\"error\":\"" + JsonObject(p, depth, Style()) + "\"}";
  }

  // A kept value standing whole in running text, in a JSON string, or
  // percent-encoded in a URL.
  std::string KeptInText(Planted& p) {
    const std::string secret = Secret(8, false, true);
    AddSecret(secret);
    switch (Pick(3)) {
      case 0:
        p.secrets.push_back(secret);
        return "(" + secret + ")";
      case 1:
        p.secrets.push_back(JsonString(secret, Style()));
        return "{\"detail\":\"bad " + p.secrets.back() + "\"}";
      default: {
        // As a URL writes it: all but letters, digits and "-._~" encoded.
        const char* hex = Chance(2) ? "%%%02X" : "%%%02x";
        std::string form;
        for (const unsigned char c : secret) {
          char code[4];
          std::snprintf(code, sizeof code, hex, static_cast<unsigned>(c));
          form += std::isalnum(c) || std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos
                      ? std::string(1, static_cast<char>(c))
                      : std::string(code);
        }
        p.secrets.push_back(form);
        return "http://" + Host(p) + "/s.ts?t=" + form;
      }
    }
  }

  // A stream URL kept as the camera list gives it (its password may hold a
  // blank or a quote), shown in a log prefix, in running text or in JSON.
  std::string KeptUrl(Planted& p) {
    const std::string password = Secret(2, false, true), token = QueryValue(Secret(2, true, true));
    const std::string url = "rtsp://admin:" + password + "@" + Host(p) + "/live?" + Name() + "=" + token;
    AddSecretsOf(url);
    switch (Pick(3)) {
      case 0:
        p.secrets.push_back(password);
        p.secrets.push_back(token);
        return "[" + url + "] import cam";
      case 1:
        p.secrets.push_back(password);
        p.secrets.push_back(token);
        return "{Name:101 Stream:" + url + "}";
      default: {
        const JsonStyle style = Style();
        p.secrets.push_back(JsonString(password, style));
        p.secrets.push_back(JsonString(token, style));
        return "{\"url\":\"" + JsonString(url, style) + "\"}";
      }
    }
  }

  // A secret word kept as a value (an operator whose password is the word
  // itself), standing as the name of another secret.
  std::string KeptWordAsName(Planted& p) {
    static constexpr std::string_view kWords[] = {"PASSWORD", "SIGNATURE", "CREDENTIALS", "PASSPHRASE"};
    const std::string word(kWords[Pick(std::size(kWords))]);
    AddSecret(word);
    const std::string secret = Secret(3, true);
    if (Chance(2)) {
      p.secrets.push_back(QueryValue(secret));
      return "rtsp://" + Host(p) + "/live?user=admin&" + word + "=" + p.secrets.back() + "&ch=1";
    }
    p.secrets.push_back(JsonString(secret, {}));
    return "{\"user\":\"admin\",\"" + word + "\":\"" + p.secrets.back() + "\"}";
  }

  std::mt19937 random_;
  int serial_ = 0;
};

// Texts made of the shapes a log meets, with secrets planted in them: no
// planted secret shows three bytes of itself, the readable parts stay, and
// masking the masked text changes nothing.
TEST(RedactTest, PlantedSecretsNeverShow) {
  Planter planter(32);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 20000 && !HasFailure() && std::chrono::steady_clock::now() < until; ++round) {
    const Planted p = planter.Next();
    SCOPED_TRACE(p.text);
    const std::string once = Redacted(p.text);
    for (const std::string& secret : p.secrets) {
      for (std::size_t i = 0; i + 3 <= secret.size(); ++i) {
        const std::string_view window = std::string_view(secret).substr(i, 3);
        if (window.find_first_of(kMarks) == std::string_view::npos) continue;
        EXPECT_EQ(once.find(window), std::string::npos) << "shows \"" << window << "\" of \"" << secret << "\" in\n"
                                                        << once;
      }
    }
    for (const std::string& part : p.readable) EXPECT_NE(once.find(part), std::string::npos) << part << " in\n" << once;
    EXPECT_EQ(Redacted(once), once);
  }
}

}  // namespace
}  // namespace platform::redact
