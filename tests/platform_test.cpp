// The platform layer's interface, the same test on Linux and (cross-built, under Wine) on
// Windows, where it runs once with code page 1252 and once with 936.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>  // only for the code page and the error codes the table names
#endif

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
constexpr const char* kProgramName = "platform_test.exe";
#else
constexpr char kSeparator = '/';
constexpr const char* kProgramName = "platform_test";
#endif

TEST(ExecutableDirectory, HoldsTheRunningProgramAndEndsWithoutASeparator) {
  const fs::path directory = platform::executableDirectory();
  const std::string narrow = platform::narrowPath(directory);
  ASSERT_FALSE(narrow.empty());
  EXPECT_NE(narrow.back(), kSeparator);
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(fs::exists(platform::nativePath(narrow + "/" + kProgramName)));
}

TEST(NarrowPath, ComesBackAsTheSameNativePath) {
  for (const std::string narrow : {"plain", "with space/and more", "a\\b/c.jpg", ".png"}) {
    EXPECT_EQ(platform::narrowPath(platform::nativePath(narrow)), narrow) << narrow;
  }
}

TEST(SqliteFileName, IsThePathItselfWhenItIsAscii) {
  EXPECT_EQ(platform::sqliteFileName("dir/image_features.db"), "dir/image_features.db");
}

struct NotFoundCase {
  std::error_code error;
  bool notFound;
};

TEST(IsNotFound, TellsTheFailuresThatMeanNothingIsThereFromTheOthers) {
  const NotFoundCase cases[] = {
      {std::make_error_code(std::errc::no_such_file_or_directory), true},
      {std::make_error_code(std::errc::not_a_directory), true},
      {std::make_error_code(std::errc::permission_denied), false},
      {std::make_error_code(std::errc::io_error), false},
#ifdef _WIN32
      {{ERROR_FILE_NOT_FOUND, std::system_category()}, true},
      {{ERROR_PATH_NOT_FOUND, std::system_category()}, true},
      {{ERROR_BAD_NETPATH, std::system_category()}, true},
      {{ERROR_NETNAME_DELETED, std::system_category()}, true},
      {{ERROR_INVALID_NAME, std::system_category()}, true},
      {{ERROR_BAD_PATHNAME, std::system_category()}, true},
      {{ERROR_DIRECTORY, std::system_category()}, true},
      {{ERROR_ACCESS_DENIED, std::system_category()}, false},
      {{ERROR_SHARING_VIOLATION, std::system_category()}, false},
#else
      {std::make_error_code(std::errc::too_many_symbolic_link_levels), true},
#endif
  };
  for (const NotFoundCase& c : cases) {
    EXPECT_EQ(platform::isNotFound(c.error), c.notFound) << c.error << " " << c.error.message();
  }
}

TEST(MessageOf, IsOneLineNamingThePathAsTheProgramPrintsIt) {
  const std::string narrow = "dir/image_features.db";
#ifdef _WIN32
  const std::error_code refused(ERROR_SHARING_VIOLATION, std::system_category());
#else
  const std::error_code refused = std::make_error_code(std::errc::permission_denied);
#endif
  const fs::filesystem_error error("cannot remove", platform::nativePath(narrow), refused);
  const std::string message = platform::messageOf(error);
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
  EXPECT_EQ(message.substr(message.size() - narrow.size() - 2), "[" + narrow + "]") << message;
}

#ifdef _WIN32
// Characters that the active code page has no bytes for: Thai has none in either.
TEST(NarrowPath, RefusesACharacterThatTheCodePageCannotWrite) {
  EXPECT_THROW(platform::narrowPath(fs::path(L"a\u0e20.jpg")), std::system_error);
  if (GetACP() == 1252) {
    EXPECT_THROW(platform::narrowPath(fs::path(L"\u56fe.jpg")), std::system_error);
  }
}

TEST(NarrowPath, IsInTheActiveCodePage) {
  if (GetACP() != 936) GTEST_SKIP() << "needs code page 936, have " << GetACP();
  // U+56FE, in GBK the bytes CD BC.
  EXPECT_EQ(platform::narrowPath(fs::path(L"\u56fe.jpg")), "\xcd\xbc.jpg");
  EXPECT_EQ(platform::nativePath("\xcd\xbc.jpg").native(), L"\u56fe.jpg");
  EXPECT_EQ(platform::sqliteFileName("\xcd\xbc.jpg"), "\xe5\x9b\xbe.jpg");  // UTF-8

  // The standard library names the path in UTF-8; the line has it in the code page.
  const fs::filesystem_error error("cannot remove", platform::nativePath("\xcd\xbc.db"),
                                   std::error_code(ERROR_ACCESS_DENIED, std::system_category()));
  const std::string message = platform::messageOf(error);
  EXPECT_EQ(message.substr(message.size() - 7), "[\xcd\xbc.db]") << message;
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
}

TEST(NativePath, RefusesBytesThatAreNotValidInTheCodePage) {
  if (GetACP() != 936) GTEST_SKIP() << "needs code page 936, have " << GetACP();
  EXPECT_THROW(platform::nativePath("\xff\xff"), std::system_error);
}
#endif

}  // namespace
