/*
 * Tests the logger end to end, mostly by writing through a logger with its own core into a file
 * under a temporary directory. Each test then matches the file's text exactly or with a regular
 * expression. FileLogger turns standard output off so a file holds only that logger's lines, and
 * most tests also turn off the timestamp, level or caller fields to get fixed text. One test calls
 * the line encoder directly with a fixed time and location. The death tests run fatal paths in a
 * child process and check its exit status and standard error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/utils/mivolog/backend.h"
#include "pkg/utils/mivolog/logger_internal.h"
#include "pkg/utils/mivolog/mivolog.h"
#include "platform/redact.h"
#include "platform/testing/tempdir.h"

namespace mivolog {
namespace {

namespace fs = std::filesystem;
using internal::EncoderKind;
using internal::EncoderSettings;
using platform::testing::ReadFileText;
using platform::testing::TempDir;

// A logger with its own core that writes only to dir/name.
LoggerPtr FileLogger(const fs::path& file, ModOption extra = nullptr) {
  // The modifier runs only during NewLogger's Init. extra runs last, so it can override the file
  // and stdout settings.
  auto [l, err] = internal::NewLogger({[&](Option& o) {
    o.IsToStdout = false;
    o.Filename = file.string();
    if (extra) extra(o);
  }});
  // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_FALSE(err) << err.Text();
  return l;
}

TEST(EncodeTest, ConsoleAndJsonLines) {
  // Fixes the zone so that the formatted time of t matches the expected text.
  setenv("TZ", "UTC", 1);
  tzset();
  EncoderSettings all;
  all.level_key = "level";
  all.time_key = "date";
  all.level_form = EncoderSettings::LevelForm::kCapitalColor;
  all.time_form = EncoderSettings::TimeForm::kMicro;
  EncoderSettings plain = all;
  plain.level_form = EncoderSettings::LevelForm::kCapital;
  EncoderSettings rfc = plain;
  rfc.time_form = EncoderSettings::TimeForm::kRfc3339;
  EncoderSettings bare;  // a core's settings before its first Init

  // 2026-12-14 15:13:04.123456 UTC
  auto t = platform::timefmt::Time(std::chrono::microseconds(1797261184123456LL));
  auto loc = std::source_location::current();
  // The expected caller is the directory and file name followed by the line of loc above.
  std::string caller = "mivolog/logger_test.cpp:" + std::to_string(loc.line());
  auto entry = [&](std::int8_t level, std::string_view msg, bool with_caller) {
    internal::Entry e;
    e.level = level;
    e.time = t;
    e.message = msg;
    // A null caller leaves the caller field out of the line.
    e.caller = with_caller ? &loc : nullptr;
    return e;
  };
  struct Case {
    EncoderKind kind;
    const EncoderSettings* settings;
    std::int8_t level;
    bool caller;
    std::string msg, want;
  };
  const Case cases[] = {
      {EncoderKind::kConsole, &all, 0, true, "hello",
       "2026/12/14 15:13:04.123456\t\x1b[34mINFO\x1b[0m\t" + caller + "\thello\n"},
      {EncoderKind::kConsole, &all, -1, true, "d", "2026/12/14 15:13:04.123456\t\x1b[35mDEBUG\x1b[0m\t" + caller + "\td\n"},
      {EncoderKind::kConsole, &all, 1, false, "w", "2026/12/14 15:13:04.123456\t\x1b[33mWARN\x1b[0m\tw\n"},
      {EncoderKind::kConsole, &all, 2, false, "e", "2026/12/14 15:13:04.123456\t\x1b[31mERROR\x1b[0m\te\n"},
      {EncoderKind::kConsole, &all, 5, false, "f", "2026/12/14 15:13:04.123456\t\x1b[31mFATAL\x1b[0m\tf\n"},
      {EncoderKind::kConsole, &rfc, 4, false, "p", "2026-12-14T15:13:04Z\tPANIC\tp\n"},
      {EncoderKind::kConsole, &bare, 0, false, "only", "only\n"},
      {EncoderKind::kConsole, &bare, 0, true, "c", caller + "\tc\n"},
      {EncoderKind::kJson, &plain, 0, true, "a \"q\"\n\x01",
       "{\"level\":\"INFO\",\"date\":\"2026/12/14 15:13:04.123456\",\"caller\":\"" + caller +
           "\",\"msg\":\"a \\\"q\\\"\\n\\u0001\"}\n"},
      {EncoderKind::kJson, &rfc, 3, false, "x", "{\"level\":\"DPANIC\",\"date\":\"2026-12-14T15:13:04Z\",\"msg\":\"x\"}\n"},
      {EncoderKind::kJson, &bare, 0, false, "x", "{\"msg\":\"x\"}\n"},
      {EncoderKind::kJson, &bare, 0, false, "\xff\xd0\x96", "{\"msg\":\"\\ufffd\xd0\x96\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::EncodeLine(c.kind, *c.settings, entry(c.level, c.msg, c.caller)), c.want);
  }
}

TEST(LoggerTest, ConsoleLineToFileWithCallSite) {
  TempDir dir("mivolog_test_");
  auto file = dir.path() / "a" / "b" / "x.log";
  // Init creates the missing directories a and b.
  auto log = FileLogger(file);
  ASSERT_TRUE(fs::exists(file));  // made by Init, before any line
  EXPECT_EQ(fs::file_size(file), 0u);
  // The caller recorded for the next statement is this line plus one.
  int line = __LINE__ + 1;
  log->Infof("x=%d", 5);
  // Print-style operands are joined as the expected lines show: "w", 1, 2 becomes "w1 2", with a
  // space only between the two numbers.
  log->Warn("w", 1, 2);
  // With no operands the message is empty; the line still passes, because the default minimum
  // level is debug.
  log->Debug();
  std::string text = ReadFileText(file);
  std::regex re(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}\t\x1b\\[34mINFO\x1b\\[0m\tmivolog/logger_test\\.cpp:" +
      std::to_string(line) +
      "\tx=5\n"
      "[^\t]+\t\x1b\\[33mWARN\x1b\\[0m\tmivolog/logger_test\\.cpp:\\d+\tw1 2\n"
      "[^\t]+\t\x1b\\[35mDEBUG\x1b\\[0m\tmivolog/logger_test\\.cpp:\\d+\t\n");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST(LoggerTest, PrintStyleAndPrefixes) {
  TempDir dir("mivolog_test_");
  auto file = dir.path() / "p.log";
  auto base = FileLogger(file, [](Option& o) {
    o.ShortFileFlag = false;
    o.TimestampFlag = false;
    o.LevelFlag = false;
  });
  // A first Init from bare settings with both flags false: message only.
  base->Print(1, 2);
  // Strings are joined without a space: "a", 1, "b" gives "a1b", and Println("a", "b") gives "ab".
  base->Print("a", 1, "b");
  base->Println("a", "b");
  auto p12 = base->WithPrefix("12");
  // a and b each copy p12's prefixes, so siblings do not see each other's prefix.
  auto a = p12->WithPrefix("a");
  auto b = p12->WithPrefix("b");
  a->Info("x");
  b->Info("y");
  p12->Info("z");
  // An empty prefix still writes its brackets.
  base->WithPrefix("")->Errorf("%s", "e");
  EXPECT_EQ(ReadFileText(file), "1 2\na1b\nab\n[12] [a] x\n[12] [b] y\n[12] z\n[] e\n");
}

// Secrets are masked on the way to every output, prefixes included, and in
// the failure that a panic entry raises.
TEST(LoggerTest, LinesShowNoSecrets) {
  TempDir dir("mivolog_test_");
  auto file = dir.path() / "m.log";
  // Standard output stays on so that both outputs can be compared with the same text.
  auto [log, err] = internal::NewLogger({[&](Option& o) {
    o.Filename = file.string();
    o.ShortFileFlag = false;
    o.TimestampFlag = false;
    o.LevelFlag = false;
  }});
  ASSERT_FALSE(err) << err.Text();
  // Besides this registered secret, the expected text shows a URL password and a token query value
  // masked.
  platform::redact::AddSecret("lg-secret-42");
  auto cam = log->WithPrefix("rtsp://cam:lg-pw@h/x");
  ::testing::internal::CaptureStdout();
  cam->Errorf("import: %s", "Get \"http://h/a?token=lg-tok\": 401 lg-secret-42");
  std::string raised;
  try {
    // Panic writes its line to both outputs before it throws.
    cam->Panic("lg-secret-42");
  } catch (const PanicError& e) {
    raised = e.what();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string want =
      "[rtsp://cam:******@h/x] import: Get \"http://h/a?token=******\": 401 ******\n"
      "[rtsp://cam:******@h/x] ******\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(ReadFileText(file), want);
  EXPECT_EQ(raised, "[rtsp://cam:******@h/x] ******");
}

TEST(LoggerTest, DerivedLoggersFollowInit) {
  TempDir dir("mivolog_test_");
  auto first = dir.path() / "first.log";
  auto second = dir.path() / "second.log";
  auto base = FileLogger(first, [](Option& o) { o.ShortFileFlag = false; });
  auto cam = base->WithPrefix("7");
  cam->Info("before");
  // Init through base reaches cam, which shares its core: a new file, json, and minimum level
  // warning.
  ASSERT_FALSE(base->Init([&](Option& o) {
    o.Filename = second.string();
    o.LogFormat = "json";
    o.Level = "warning";
  }));
  // Info is below warning now and must not appear in second.log.
  cam->Info("dropped");
  cam->Warn("after");
  // The line written before Init stays in the first file.
  EXPECT_NE(ReadFileText(first).find("[7] before"), std::string::npos);
  std::regex re("\\{\"level\":\"WARN\",\"date\":\"[^\"]+\",\"msg\":\"\\[7\\] after\"\\}\n");
  EXPECT_TRUE(std::regex_match(ReadFileText(second), re)) << ReadFileText(second);
}

// With "level_flag" false an Init keeps the level key of an earlier Init;
// its form still follows the format of this Init.
TEST(LoggerTest, KeptLevelKeyFollowsTheFormat) {
  struct Case {
    const char* name;
    bool first_level_flag;
    std::string first_format, second_format;
    bool second_level_flag;
    std::string want;  // regular expression of the line of Info("x")
  };
  const std::string date = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}";
  // In the first case the key set by the console Init stays and loses its colours under json. The
  // third case shows a key kept from a json Init taking the coloured console form. The last shows
  // that without any level flag no level field appears.
  const Case cases[] = {
      {"console, then json without level flag", true, "console", "json", false,
       "\\{\"level\":\"INFO\",\"date\":\"" + date + "\",\"msg\":\"x\"\\}\n"},
      {"console, then json with level flag", true, "console", "json", true,
       "\\{\"level\":\"INFO\",\"date\":\"" + date + "\",\"msg\":\"x\"\\}\n"},
      {"json, then console without level flag", true, "json", "console", false,
       date + "\t\x1b\\[34mINFO\x1b\\[0m\tx\n"},
      {"no level key ever", false, "console", "json", false, "\\{\"date\":\"" + date + "\",\"msg\":\"x\"\\}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("mivolog_test_");
    auto file = dir.path() / "level.log";
    // FileLogger performs the first Init; the Init below is the second.
    auto log = FileLogger(file, [&](Option& o) {
      o.ShortFileFlag = false;
      o.LevelFlag = c.first_level_flag;
      o.LogFormat = c.first_format;
    });
    ASSERT_FALSE(log->Init([&](Option& o) {
      o.LogFormat = c.second_format;
      o.LevelFlag = c.second_level_flag;
    }));
    log->Info("x");
    const std::string text = ReadFileText(file);
    EXPECT_TRUE(std::regex_match(text, std::regex(c.want))) << text;
  }
}

// Out records the location its caller passes; it has none of its own, so a
// helper that logs for its caller can record its caller's line.
template <class L>
concept OutHasDefaultLocation = requires(L& l) { l.Out(kLevelInfo, std::string()); };
// Calling Out with only a level and a text must not compile.
static_assert(!OutHasDefaultLocation<Logger>);

// The default argument is evaluated at each call site, so the recorded line is the caller's, not
// this function's.
void logForCaller(Logger& log, std::source_location loc = std::source_location::current()) {
  log.Out(kLevelInfo, "via helper", loc);
}

TEST(LoggerTest, OutRecordsThePassedLocation) {
  TempDir dir("mivolog_test_");
  auto file = dir.path() / "out.log";
  auto log = FileLogger(file, [](Option& o) {
    o.TimestampFlag = false;
    o.LevelFlag = false;
  });
  const int line = __LINE__ + 1;
  logForCaller(*log);
  // ShortFileFlag is left at its default, so the caller field appears.
  EXPECT_EQ(ReadFileText(file), "mivolog/logger_test.cpp:" + std::to_string(line) + "\tvia helper\n");
}

// Each case makes a fresh logger over the same file and makes its Init fail. It then checks the
// error text, the emptied registry, the option left as modified and the old output still in use.
TEST(LoggerTest, InitFailuresKeepOutputsAndEmptyRegistry) {
  TempDir dir("mivolog_test_");
  auto file = dir.path() / "keep.log";
  fs::create_directory(dir.path() / "isdir");
  struct Case {
    ModOption mod;
    std::string want;  // error text, or its start for file-system errors
  };
  // Level names are exact ("warn", "Debug"), and with both level and format wrong the level is
  // reported. A directory given as the file fails at open, and a path below a regular file fails
  // while making directories.
  const Case cases[] = {
      {[](Option& o) { o.Level = "warn"; }, "mivo.log:invalid log level. must be debug|info|warning|error|dpanic|panic|fatal"},
      {[](Option& o) { o.Level = "Debug"; }, "mivo.log:invalid log level. must be debug|info|warning|error|dpanic|panic|fatal"},
      {[](Option& o) { o.Level = ""; o.LogFormat = "xml"; }, "mivo.log:invalid log level. must be debug|info|warning|error|dpanic|panic|fatal"},
      {[](Option& o) { o.LogFormat = "xml"; }, "mivo.log:invalid log format. must be console|json"},
      {[](Option& o) { o.AssertBehavior = "warn"; }, "mivo.log:invalid assert behavior. must be error|fatal|panic"},
      {[&](Option& o) { o.Filename = (dir.path() / "isdir").string(); }, "open " + (dir.path() / "isdir").string() + ": is a directory"},
      {[&](Option& o) { o.Filename = (file / "sub" / "x.log").string(); }, "mkdir " + file.string() + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto log = FileLogger(file, [](Option& o) { o.ShortFileFlag = false; });
    log->Info("ok");
    // At least this logger is registered; earlier tests may have left others.
    EXPECT_GE(internal::RegistrySize(), 1u);
    platform::Error err = log->Init(c.mod);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(internal::RegistrySize(), 0u);
    // The modified values stay visible; lines keep going to the old file.
    Option after = log->GetOption();
    Option expected = after;
    // Applying the same modifier to a copy gives the values a failed Init leaves in the option.
    c.mod(expected);
    EXPECT_EQ(after.Level, expected.Level);
    EXPECT_EQ(after.Filename, expected.Filename);
    log->Error("still");
    std::string text = ReadFileText(file);
    EXPECT_NE(text.find("still\n"), std::string::npos) << c.want;
    // Removed so that the next case's check for "still" sees only its own line.
    fs::remove(file);
  }
}

TEST(LoggerTest, Assertions) {
  TempDir dir("mivolog_test_");
  auto file = dir.path() / "assert.log";
  auto log = FileLogger(file, [](Option& o) {
    o.ShortFileFlag = false;
    o.TimestampFlag = false;
  });
  int* null_ptr = nullptr;
  // The first three pairs count as equal and write nothing; nullptr and 0 do not.
  log->Assert(nullptr, null_ptr);
  log->Assert(mivoreflect::Bytes{}, std::optional<mivoreflect::Bytes>());
  log->Assert(1, 1);
  EXPECT_EQ(ReadFileText(file), "");
  log->Assert(nullptr, 0);
  log->Assert(std::string("a"), std::string("b"), {"x", "y"});
  // Lines show the level but no time or caller, since both of those flags are off.
  EXPECT_EQ(ReadFileText(file),
            "\x1b[31mERROR\x1b[0m\tassert failed. excepted=<nil>, but actual=0\n"
            "\x1b[31mERROR\x1b[0m\tassert failed. excepted=a, but actual=b, extInfo=[x y]\n");
  // Switching the behaviour to panic makes a failed assertion throw.
  ASSERT_FALSE(log->Init([](Option& o) { o.AssertBehavior = "panic"; }));
  EXPECT_THROW(log->Assert(1, 2), PanicError);
}

TEST(LoggerTest, PanicRaisesEvenBelowMinimumLevel) {
  TempDir dir("mivolog_test_");
  auto file = dir.path() / "panic.log";
  // Minimum level fatal filters out the panic line, but Panic still throws.
  auto log = FileLogger(file, [](Option& o) { o.Level = "fatal"; });
  try {
    log->WithPrefix("c")->Panic("x");
    FAIL() << "no panic";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "[c] x");
  }
  EXPECT_EQ(ReadFileText(file), "");
  // The core's lock was released on the way out: Init can take it.
  EXPECT_FALSE(log->Init());
}

// No file and no standard output, so no line is written anywhere. Fatal must still end the process
// with status 1 before _Exit(7), whose different status would fail the check.
void FatalWithNoOutput() {
  auto [log, err] = internal::NewLogger({[](Option& o) { o.IsToStdout = false; }});
  log->Fatal("x");
  std::_Exit(7);
}

// A failed assertion under behaviour "fatal" must end the process the same way.
void FatalAssertion() {
  auto [log, err] = internal::NewLogger({[](Option& o) {
    o.IsToStdout = false;
    o.AssertBehavior = "fatal";
  }});
  log->Assert(1, 2);
  std::_Exit(7);
}

TEST(LoggerDeathTest, FatalEndsProcessWithStatusOne) {
  TempDir dir("mivolog_test_");
  auto file = dir.path() / "fatal.log";
  // The block runs in a child process; the parent then reads the file the child wrote.
  EXPECT_EXIT(
      {
        auto log = FileLogger(file);
        log->Fatalf("bye %d", 1);
        std::_Exit(7);
      },
      testing::ExitedWithCode(1), "");
  EXPECT_NE(ReadFileText(file).find("FATAL\x1b[0m\tmivolog/logger_test.cpp:"), std::string::npos);
  EXPECT_NE(ReadFileText(file).find("\tbye 1\n"), std::string::npos);
  // No output at all, and a fatal assertion.
  EXPECT_EXIT(FatalWithNoOutput(), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(FatalAssertion(), testing::ExitedWithCode(1), "");
}

// The expected text shows the size limit counted in units of 1048576 bytes, so -1 becomes
// -1048576. The child exits with 0, so a failed write does not end the process.
TEST(LoggerDeathTest, WriteFailureReportedOnStandardError) {
  TempDir dir("mivolog_test_");
  auto file = dir.path() / "neg.log";
  // A negative size limit refuses every line for the file; stdout still works.
  EXPECT_EXIT(
      {
        auto log = FileLogger(file, [](Option& o) { o.FileMaxSize = -1; });
        log->Info("hello");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "write error: write length [0-9]+ exceeds maximum file size -1048576");
}

TEST(LoggerTest, DefaultGlobalLoggerOption) {
  // The global logger's option must still hold the package defaults, so no other test may Init it.
  Option o = GlobalLogger()->GetOption();
  EXPECT_EQ(platform::fmt::ToString(o, true),
            "{Level:debug Filename: LogFormat:console IsToStdout:true FileMaxSize:100 MaxBackups:30 "
            "ShortFileFlag:true TimestampFlag:true TimestampWithMsFlag:true LevelFlag:true AssertBehavior:error}");
  std::int8_t n = 0;
  EXPECT_TRUE(LevelNumber("warning", &n));
  EXPECT_EQ(n, 1);
  // "warn" is not an accepted name, though the warning level prints as WARN.
  EXPECT_FALSE(LevelNumber("warn", &n));
}

TEST(LoggerConcurrencyTest, ManyThreadsKeepLinesWhole) {
  TempDir dir("mivolog_test_");
  auto file = dir.path() / "mt.log";
  auto base = FileLogger(file, [](Option& o) {
    o.ShortFileFlag = false;
    o.TimestampFlag = false;
    o.LevelFlag = false;
  });
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto log = base->WithPrefix(std::to_string(t));
      // Each thread's pad has its own length and letter, 100 + 37t copies of 'a' + t; thread 3,
      // for example, writes 211 'd's, so a cut or mixed line cannot match.
      std::string pad(100 + t * 37, 'a' + t);
      for (int i = 0; i < kLines; ++i) log->Infof("%d %s", i, pad);
    });
  }
  // Reconfigure while the threads log: no line may be cut.
  std::thread reinit([&] {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(base->Init());
  });
  for (auto& th : threads) th.join();
  reinit.join();
  std::istringstream in(ReadFileText(file));
  std::string line;
  int count = 0;
  std::regex re("\\[([0-9])\\] ([0-9]+) ([a-h]+)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    int t = std::stoi(m[1]);
    // The pad must match its thread exactly, so a line cut short or merged with another fails
    // here.
    EXPECT_EQ(m[3].str(), std::string(100 + t * 37, 'a' + t));
    ++count;
  }
  // No line is lost across the re-inits.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace mivolog
