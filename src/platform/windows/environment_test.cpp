/*
 * Checks that arguments, environment values and paths come through from UTF-16 to UTF-8 unchanged,
 * and that an unpaired surrogate gives an error saying where it stands. Inputs are wide strings
 * handed to Windows or straight to ArgumentsOf; expected results are UTF-8 bytes written as
 * escapes, so they do not depend on the encoding of the source. Some tests change the environment
 * or the current directory, which the whole process shares, and put them back at the end, so they
 * must not run at the same time in one process.
 */
#include "platform/environment.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/paths.h"
#include "platform/windows/environment.h"
#include "platform/windows/files.h"
#include "platform/windows/wide.h"

namespace zelqora::platform {
namespace {

// Sets a variable for one test and puts the old value (or its absence) back.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    // Windows limits a variable to 32767 characters, so this holds the longest one and its
    // terminator.
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
    Set(value);
  }
  // A null value deletes the variable, which is how its absence is restored.
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  void Set(const std::wstring& value) { SetEnvironmentVariableW(name_, value.c_str()); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

const std::string kDaten = "C:\\D\xc3\xa4ten Ordner";  // "Däten Ordner"

TEST(WindowsEnvironmentTest, CommandLineElementsAreConvertedExactly) {
  struct Case {
    std::wstring line;
    std::vector<std::string> want;
  } cases[] = {
      {LR"("C:\Program Files\agent.exe")", {}},
      {L"agent.exe -config \"C:\\D\u00e4ten Ordner\\vm agent.yaml\"",
       {"-config", kDaten + "\\vm agent.yaml"}},
      {L"agent.exe -service install -config C:\\\u65e5\u672c\\a.yaml",
       {"-service", "install", "-config", "C:\\\xe6\x97\xa5\xe6\x9c\xac\\a.yaml"}},
      // A pair of surrogates is one letter outside the basic plane, not an error.
      {std::wstring(L"agent.exe x") + wchar_t(0xD83D) + wchar_t(0xDE00), {"x\xf0\x9f\x98\x80"}},
  };
  for (const auto& c : cases) {
    auto got = windows::ArgumentsOf(c.line.c_str());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << Narrow(c.line);
  }
}

TEST(WindowsEnvironmentTest, AnArgumentThatIsNotTextIsAnErrorNamingIt) {
  // A high surrogate at the very end, a low one between ordinary letters, and a pair in the wrong
  // order.
  for (std::wstring bad : {std::wstring{0xD800}, std::wstring{L'C', L':', 0xDC00, L'a'},
                           std::wstring{L'x', 0xDE00, 0xD83D}}) {
    std::wstring line = L"agent.exe -config " + bad;
    auto got = windows::ArgumentsOf(line.c_str());
    ASSERT_FALSE(got.ok()) << Narrow(line);
    // rfind from position 0 matches only at the start of the message. The unit that follows
    // differs by case: 0, 2 and 1.
    EXPECT_EQ(got.error().Message().rfind("command line: argument 2: unpaired UTF-16 surrogate", 0),
              0u)
        << got.error().Message();
  }
}

TEST(WindowsEnvironmentTest, VariablesAreReadWide) {
  {
    ScopedEnv v(L"ZELQORA_TEST_VALUE", L"C:\\D\u00e4ten Ordner\\\u65e5\u672c");
    auto got = LookupEnv("ZELQORA_TEST_VALUE");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, kDaten + "\\\xe6\x97\xa5\xe6\x9c\xac");
    // Longer than the first buffer.
    std::wstring long_value(1000, L'\u00e4');
    // The first call has room for 256 units and returns 1001; the second pass then reads all 1000.
    v.Set(long_value);
    got = LookupEnv("ZELQORA_TEST_VALUE");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, Narrow(long_value));
    v.Set(std::wstring{L'a', L'b', 0xD800});
    got = LookupEnv("ZELQORA_TEST_VALUE");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(),
              "environment variable ZELQORA_TEST_VALUE: unpaired UTF-16 surrogate at unit 2");
  }
  // The scope has ended, so the variable is gone again.
  auto unset = LookupEnv("ZELQORA_TEST_VALUE");
  ASSERT_TRUE(unset.ok());
  EXPECT_EQ(*unset, "");
}

TEST(WindowsEnvironmentTest, TheDataRootFollowsProgramDataWithAnyLetters) {
  ScopedEnv pd(L"ProgramData", L"C:\\D\u00e4ten Ordner");
  EXPECT_FALSE(CheckPathEnvironment());
  EXPECT_EQ(DataRoot(), kDaten + "\\Zelqora");
  EXPECT_EQ(DefaultConfigPath(), kDaten + "\\Zelqora\\vm-agent.yaml");
  EXPECT_EQ(DefaultLogPath(), kDaten + "\\Zelqora\\logs\\agent.log");
  // A high surrogate with nothing after it, at unit 3 counting from 0.
  pd.Set(std::wstring{L'C', L':', L'\\', 0xDBFF});
  base::Error err = CheckPathEnvironment();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "environment variable ProgramData: unpaired UTF-16 surrogate at unit 3");
}

TEST(WindowsEnvironmentTest, AbsolutePathAgainstTheCurrentFolder) {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  ASSERT_GT(n, 0u);
  // The temporary path already ends in a backslash. The literal is split because "b" is a hex
  // digit and would otherwise be read as part of the escape before it. The process ID keeps
  // parallel runs apart.
  const std::string dir = Narrow(std::wstring_view(tmp, n)) +
                          "zelqora \xc3\xa4"
                          "bs " +
                          std::to_string(GetCurrentProcessId());
  ASSERT_FALSE(MakeDirs(dir));
  wchar_t old[32768];
  ASSERT_GT(GetCurrentDirectoryW(32768, old), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(Widen(dir).c_str()));
  struct Case {
    std::string in, want;
  } cases[] = {
      {"vm agent.yaml", dir + "\\vm agent.yaml"},
      {"sub\\..\\.\\x.yaml", dir + "\\x.yaml"},
      {"C:\\a\\.\\b\\..\\c.yaml", "C:\\a\\c.yaml"},
      {kDaten + "\\vm.yaml", kDaten + "\\vm.yaml"},
  };
  for (const auto& c : cases) {
    auto got = AbsolutePath(c.in);
    // An ASSERT would leave the function here and skip the restoring of the current directory
    // below.
    if (!got.ok()) {
      ADD_FAILURE() << c.in << ": " << got.error().Message();
      continue;
    }
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // This has to come before the removal, because Windows does not remove a directory that is a
  // process's current one.
  SetCurrentDirectoryW(old);
  RemoveDirectoryW(Widen(dir).c_str());
}

}  // namespace
}  // namespace zelqora::platform
