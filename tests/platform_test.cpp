// The platform layer's interface, the same test on Linux and (cross-built, under Wine) on
// Windows, where it runs once with code page 1252 and once with 936.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/directory_walk.h"

#ifdef _WIN32
#include <windows.h>  // the code pages, the error codes the table names, directories made

#include "platform/windows_paths.h"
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

// A directory of its own under the system's temporary directory, removed with what it holds.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0;; ++attempt) {
      path = base / ("platform_test_" + std::to_string(attempt));
      if (fs::create_directory(path)) break;
    }
  }
  // Through the platform's walk and removal: MinGW's remove_all reaches neither "trail." nor
  // a long path. A pre-order walk backwards meets every entry before its directory.
  ~TemporaryDirectory() {
    try {
      std::vector<std::string> entries;
      platform::DirectoryWalk walk(narrow());
      while (walk.next()) entries.push_back(platform::narrowPath(walk.path()));
      for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        platform::removeEntry(*entry);
      }
      platform::removeEntry(narrow());
    } catch (const std::exception& error) {
      ADD_FAILURE() << "cannot remove " << path << ": " << error.what();
    }
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  // The directory in narrow form.
  std::string narrow() const { return platform::narrowPath(path); }

  fs::path path;
};

// A directory and a file at `narrow`, made through the platform's name for them.
void makeDirectory(const std::string& narrow) {
#ifdef _WIN32
  ASSERT_TRUE(CreateDirectoryW(platform::accessPath(narrow).c_str(), nullptr)) << narrow;
#else
  ASSERT_TRUE(fs::create_directory(narrow)) << narrow;
#endif
}

void makeFile(const std::string& narrow, const std::string& bytes) {
  std::ofstream file(platform::accessPath(narrow), std::ios::binary);
  file << bytes;
  ASSERT_TRUE(file.flush()) << narrow;
}

std::string contentOf(const std::string& narrow) {
  std::ifstream file(platform::accessPath(narrow), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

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

TEST(SqliteFile, IsThePathItselfWithSqlitesOwnFileLayerWhenItIsShortAndAscii) {
  const platform::SqliteFile file = platform::sqliteFile("dir/image_features.db");
  EXPECT_EQ(file.name, "dir/image_features.db");
  EXPECT_EQ(file.vfs, nullptr);
}

struct JoinCase {
  const char* directory;
  const char* joined;  // with "best.onnx"
};

// A program at a root names the files at that root, and a separator-like trail byte of a
// two-byte character is no separator.
TEST(InDirectory, JoinsWithASlashAndKeepsARootWhole) {
  const JoinCase cases[] = {
      {"dir", "dir/best.onnx"},
      {"/", "/best.onnx"},
      {"/srv/photos", "/srv/photos/best.onnx"},
#ifdef _WIN32
      {"E:\\", "E:\\best.onnx"},
      {"Z:\\dir", "Z:\\dir/best.onnx"},
      {"\\\\server\\share", "\\\\server\\share/best.onnx"},
      // The extended-length form takes no '/'.
      {"\\\\?\\Volume{0b1e2c3d-0000-0000-0000-100000000000}\\",
       "\\\\?\\Volume{0b1e2c3d-0000-0000-0000-100000000000}\\best.onnx"},
      {"\\\\?\\Volume{0b1e2c3d-0000-0000-0000-100000000000}\\dir",
       "\\\\?\\Volume{0b1e2c3d-0000-0000-0000-100000000000}\\dir\\best.onnx"},
      {"\\\\?\\C:\\dir\\", "\\\\?\\C:\\dir\\best.onnx"},
#endif
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(platform::inDirectory(c.directory, "best.onnx"), c.joined) << c.directory;
  }
#ifdef _WIN32
  if (GetACP() == 936) {
    const std::string directory = "Z:\\\x81\x5c";  // 乗, whose trail byte is 0x5C
    EXPECT_EQ(platform::inDirectory(directory, "best.onnx"), directory + "/best.onnx");
  }
#endif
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
      // A link that loops: Wine cannot make one, so the code stands for it.
      {{ERROR_CANT_RESOLVE_FILENAME, std::system_category()}, true},
      {{ERROR_ACCESS_DENIED, std::system_category()}, false},
      {{ERROR_SHARING_VIOLATION, std::system_category()}, false},
#endif
      {std::make_error_code(std::errc::too_many_symbolic_link_levels), true},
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

// The line words what failed, the system's reason on one line and each path as the program
// prints it, on Windows as the standard library words it on Linux.
TEST(MessageOf, WordsWhatFailedTheReasonAndEachPath) {
#ifdef _WIN32
  const std::error_code refused(ERROR_ACCESS_DENIED, std::system_category());
#else
  const std::error_code refused = std::make_error_code(std::errc::permission_denied);
#endif
  std::string reason = refused.message();
  reason.erase(
      std::remove_if(reason.begin(), reason.end(), [](char c) { return c == '\r' || c == '\n'; }),
      reason.end());
  const std::string first = std::string("dir") + kSeparator + "a.db";
  const std::string second = "b.db";
  const fs::path firstPath = platform::nativePath(first);
  const fs::path secondPath = platform::nativePath(second);
  const struct {
    const char* label;
    std::exception_ptr error;
    std::string expected;
  } cases[] = {
      {"one path",
       std::make_exception_ptr(fs::filesystem_error("cannot remove", firstPath, refused)),
       "filesystem error: cannot remove: " + reason + " [" + first + "]"},
      {"two paths",
       std::make_exception_ptr(fs::filesystem_error("cannot copy", firstPath, secondPath, refused)),
       "filesystem error: cannot copy: " + reason + " [" + first + "] [" + second + "]"},
      {"no path", std::make_exception_ptr(fs::filesystem_error("cannot increment", refused)),
       "filesystem error: cannot increment: " + reason},
      {"system error", std::make_exception_ptr(std::system_error(refused, "cannot convert")),
       "cannot convert: " + reason},
      {"other error", std::make_exception_ptr(std::runtime_error("no network\r\n")),
       "no network\r\n"},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(platform::messageOf(error), c.expected) << c.label;
    }
  }
}

// Names that Windows' short form cannot take: a folder "trail." beside "trail", "space "
// beside "space", a file named like a device, a path of over 300 characters. Each is listed
// once, under its own name, and reached as itself; on Linux they are names like any other.
TEST(DirectoryWalk, ListsAndReachesEveryEntryAsItselfWhateverItsName) {
  const TemporaryDirectory temporary;
  const std::string root = temporary.narrow() + kSeparator + "walk";
  const std::string longParts = std::string(200, 'l') + kSeparator + std::string(120, 'm');
  makeDirectory(root);
  for (const std::string& directory :
       {std::string("trail"), std::string("trail."), std::string("space"), std::string("space "),
        std::string(200, 'l'), longParts}) {
    makeDirectory(root + kSeparator + directory);
  }
  const std::string files[] = {"a.png",
                               "nul.png",
                               std::string("trail") + kSeparator + "t.png",
                               std::string("trail.") + kSeparator + "t.png",
                               std::string("space") + kSeparator + "s.png",
                               std::string("space ") + kSeparator + "s.png",
                               longParts + kSeparator + "deep.png",
                               "z.png"};
  std::map<std::string, std::string> expected;  // each file's path, and its own name as its bytes
  for (const std::string& file : files) {
    makeFile(root + kSeparator + file, file);
    expected[root + kSeparator + file] = file;
  }

  std::map<std::string, std::string> found;
  std::size_t directories = 0;
  platform::DirectoryWalk walk(root);
  while (walk.next()) {
    std::error_code error;
    const fs::file_type type = walk.type(error);
    ASSERT_FALSE(error) << error.message();
    const std::string narrow = platform::narrowPath(walk.path());
    if (type == fs::file_type::directory) {
      ++directories;
      continue;
    }
    ASSERT_EQ(type, fs::file_type::regular) << narrow;
    EXPECT_EQ(found.count(narrow), 0u) << narrow;
    found[narrow] = contentOf(narrow);
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(directories, 6u);

  const std::string deep = root + kSeparator + longParts + kSeparator + "deep.png";
#ifdef _WIN32
  EXPECT_FALSE(platform::narrowCallsReach(deep));
  EXPECT_FALSE(platform::narrowCallsReach(root + kSeparator + "nul.png"));
  EXPECT_FALSE(platform::narrowCallsReach(root + "\\trail.\\t.png"));
  EXPECT_FALSE(platform::narrowCallsReach(root + "\\space \\s.png"));
  EXPECT_EQ(platform::sqliteFile(deep).vfs, std::string("win32-longpath"));
#endif
  EXPECT_TRUE(platform::narrowCallsReach(root + kSeparator + "a.png"));
  EXPECT_TRUE(platform::removeEntry(deep));
  EXPECT_FALSE(platform::removeEntry(deep));
  // "trail." and its file go, "trail" and its file stay; a folder with something in it stays.
  const std::string plain = std::string("trail") + kSeparator + "t.png";
  EXPECT_THROW(platform::removeEntry(root + kSeparator + "trail."), fs::filesystem_error);
  EXPECT_TRUE(platform::removeEntry(root + kSeparator + "trail." + kSeparator + "t.png"));
  EXPECT_TRUE(platform::removeEntry(root + kSeparator + "trail."));
  EXPECT_EQ(contentOf(root + kSeparator + plain), plain);
}

TEST(DirectoryWalk, RefusesToOpenWhatIsNoDirectory) {
  const TemporaryDirectory temporary;
  makeFile(temporary.narrow() + kSeparator + "file", "x");
  for (const std::string& root :
       {temporary.narrow() + kSeparator + "missing", temporary.narrow() + kSeparator + "file"}) {
    try {
      platform::DirectoryWalk walk(root);
      ADD_FAILURE() << root;
    } catch (const fs::filesystem_error& error) {
      const std::string message = platform::messageOf(error);
      EXPECT_NE(message.find("cannot open directory"), std::string::npos) << message;
      EXPECT_NE(message.find("[" + root + "]"), std::string::npos) << message;
    }
  }
}

// The extension's loader, on files that are no library of this system.
TEST(LoadLibraryFunction, NamesTheFileThatIsMissingEmptyOrNoLibrary) {
  const TemporaryDirectory temporary;
  const std::string library = platform::sharedLibraryFile("vec0");
  const fs::path file = temporary.path / library;
  const struct {
    const char* label;
    const char* content;  // null: no file
  } cases[] = {{"missing", nullptr},
               {"empty", ""},
               {"text", "This is a text file under the name of a shared library, and no library."}};
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.content != nullptr) makeFile(platform::narrowPath(file), c.content);
    try {
      platform::loadLibraryFunction(file, "sqlite3_vec_init");
      ADD_FAILURE() << c.label;
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind("cannot load " + platform::narrowPath(file) + ": ", 0), 0u)
          << c.label << ": " << message;
      EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    }
  }
}

// Never a name that the system would look for or complete from the current directory.
TEST(LoadLibraryFunction, RefusesAPathThatIsNotFullyQualified) {
  const std::string library = platform::sharedLibraryFile("vec0");
  std::vector<std::string> paths = {library, "./" + library, "sub/" + library};
#ifdef _WIN32
  for (const std::string& path : {"E:" + library, "\\" + library, "E:sub\\" + library}) {
    paths.push_back(path);
  }
#endif
  for (const std::string& path : paths) {
    try {
      platform::loadLibraryFunction(platform::nativePath(path), "sqlite3_vec_init");
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "cannot load " + path + ": not a fully qualified path");
    }
  }
}

TEST(LoadLibraryFunction, FindsTheExtensionBesideTheProgram) {
  const fs::path extension = platform::executableDirectory() / platform::sharedLibraryFile("vec0");
  EXPECT_NE(platform::loadLibraryFunction(extension, "sqlite3_vec_init"), nullptr);
  try {
    platform::loadLibraryFunction(extension, "no_such_function");
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("no_such_function"), std::string::npos)
        << error.what();
  }
}

#ifdef _WIN32
// The process searches for a DLL asked for by a bare name in its program's folder and in
// System32 only: one in the current directory, reached there by its full path, is not found
// by its name. (The Windows build's planted_library.dll leaves a mark of no interest here.)
TEST(LibrarySearch, LeavesOutTheCurrentDirectory) {
  const TemporaryDirectory temporary;
  const fs::path planted = temporary.path / "planted_by_name.dll";
  fs::copy_file(platform::executableDirectory() / "planted_library.dll", planted);
  const fs::path previous = fs::current_path();
  fs::current_path(temporary.path);
  const HMODULE byName = LoadLibraryW(L"planted_by_name.dll");
  fs::current_path(previous);
  EXPECT_EQ(byName, nullptr);
  const HMODULE byPath = LoadLibraryW(planted.c_str());
  EXPECT_NE(byPath, nullptr);
  if (byName != nullptr) FreeLibrary(byName);
  if (byPath != nullptr) FreeLibrary(byPath);
  fs::remove(planted.native() + L".loaded");
}

// Characters that the active code page has no bytes for: Thai has none in either.
TEST(NarrowPath, RefusesACharacterThatTheCodePageCannotWrite) {
  if (GetACP() == CP_UTF8) GTEST_SKIP() << "UTF-8 writes every character";
  EXPECT_THROW(platform::narrowPath(fs::path(L"a\u0e20.jpg")), std::system_error);
  if (GetACP() == 1252) {
    EXPECT_THROW(platform::narrowPath(fs::path(L"\u56fe.jpg")), std::system_error);
  }
}

// 图 and an emoji: 1252 writes neither, 936 the first, UTF-8 both.
TEST(ShownPath, WritesWhatTheCodePageCannotAsItsCodePoint) {
  const std::string shown = platform::shownPath(fs::path(L"Z:\\a\\\u56fe\U0001F600.jpg"));
  switch (GetACP()) {
    case 1252:
      EXPECT_EQ(shown, "Z:\\a\\<U+56FE><U+1F600>.jpg");
      break;
    case 936:
      EXPECT_EQ(shown, "Z:\\a\\\xcd\xbc<U+1F600>.jpg");
      break;
    case CP_UTF8:
      EXPECT_EQ(shown, "Z:\\a\\\xe5\x9b\xbe\xf0\x9f\x98\x80.jpg");
      break;
    default:
      GTEST_SKIP() << "no case for code page " << GetACP();
  }
}

TEST(NarrowPath, IsInTheActiveCodePage) {
  if (GetACP() != 936) GTEST_SKIP() << "needs code page 936, have " << GetACP();
  // U+56FE, in GBK the bytes CD BC.
  EXPECT_EQ(platform::narrowPath(fs::path(L"\u56fe.jpg")), "\xcd\xbc.jpg");
  EXPECT_EQ(platform::nativePath("\xcd\xbc.jpg").native(), L"\u56fe.jpg");
  EXPECT_EQ(platform::sqliteFile("\xcd\xbc.jpg").name, "\xe5\x9b\xbe.jpg");  // UTF-8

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

// With UTF-8 as the system's code page, paths are their UTF-8 bytes.
TEST(NarrowPath, IsUtf8WhenThatIsTheActiveCodePage) {
  if (GetACP() != CP_UTF8) GTEST_SKIP() << "needs code page 65001, have " << GetACP();
  EXPECT_EQ(platform::narrowPath(fs::path(L"\u56fe\u0e20.jpg")), "\xe5\x9b\xbe\xe0\xb8\xa0.jpg");
  EXPECT_EQ(platform::nativePath("\xe5\x9b\xbe.jpg").native(), L"\u56fe.jpg");
  EXPECT_THROW(platform::narrowPath(fs::path(std::wstring(L"a\xd800.jpg"))), std::system_error);
  EXPECT_THROW(platform::nativePath("\xe5\x9b.jpg"), std::system_error);
}

namespace conversion = platform::windows;

// The flags that the system's documentation allows for each code page: for UTF-8 only
// WC_ERR_INVALID_CHARS, and no question about a default character.
TEST(ConversionFlags, AreTheOnesTheCodePageAllows) {
  const conversion::ConversionFlags utf8 = conversion::conversionFlags(CP_UTF8);
  EXPECT_EQ(utf8.toWide, static_cast<unsigned long>(MB_ERR_INVALID_CHARS));
  EXPECT_EQ(utf8.toNarrow, static_cast<unsigned long>(WC_ERR_INVALID_CHARS));
  EXPECT_FALSE(utf8.asksForDefaultCharacter);
  for (const unsigned codePage : {936u, 1252u}) {
    const conversion::ConversionFlags flags = conversion::conversionFlags(codePage);
    EXPECT_EQ(flags.toWide, static_cast<unsigned long>(MB_ERR_INVALID_CHARS)) << codePage;
    EXPECT_EQ(flags.toNarrow, static_cast<unsigned long>(WC_NO_BEST_FIT_CHARS)) << codePage;
    EXPECT_TRUE(flags.asksForDefaultCharacter) << codePage;
    EXPECT_FALSE(flags.checkedByRoundTrip) << codePage;
  }
  const conversion::ConversionFlags iso2022 = conversion::conversionFlags(50220);
  EXPECT_EQ(iso2022.toWide, 0u);
  EXPECT_EQ(iso2022.toNarrow, 0u);
  EXPECT_TRUE(iso2022.checkedByRoundTrip);
  // CP_ACP stands for the active code page.
  EXPECT_EQ(conversion::conversionFlags(CP_ACP).toNarrow,
            conversion::conversionFlags(GetACP()).toNarrow);
}

// The conversion with each code page, whatever the active one.
TEST(Conversion, WritesEachCodePagesBytesAndRefusesWhatItCannotWrite) {
  const std::wstring picture = L"\u56fe.jpg";  // in GBK CD BC, in UTF-8 E5 9B BE
  EXPECT_EQ(conversion::narrowIn(CP_UTF8, picture), "\xe5\x9b\xbe.jpg");
  EXPECT_EQ(conversion::narrowIn(936, picture), "\xcd\xbc.jpg");
  EXPECT_THROW(conversion::narrowIn(1252, picture), std::system_error);
  EXPECT_EQ(conversion::narrowIn(1252, L"caf\u00e9"), "caf\xe9");
  // An unpaired surrogate is an error in UTF-8 too, never a replacement character.
  EXPECT_THROW(conversion::narrowIn(CP_UTF8, std::wstring(L"a\xd800"
                                                          L"b")),
               std::system_error);
  // No best fit: A with macron is no A.
  EXPECT_THROW(conversion::narrowIn(1252, L"\u0100.jpg"), std::system_error);
  EXPECT_THROW(conversion::narrowIn(936, L"\u0e20.jpg"), std::system_error);

  EXPECT_EQ(conversion::widenIn(CP_UTF8, "\xe5\x9b\xbe.jpg"), picture);
  EXPECT_EQ(conversion::widenIn(936, "\xcd\xbc.jpg"), picture);
  EXPECT_EQ(conversion::widenIn(1252, "caf\xe9"), L"caf\u00e9");
  EXPECT_THROW(conversion::widenIn(CP_UTF8, "\xe5\x9b.jpg"), std::system_error);
  EXPECT_THROW(conversion::widenIn(936, "\xff\xff"), std::system_error);
  try {
    conversion::narrowIn(CP_UTF8, std::wstring(L"\xdc00"));
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("cannot convert a path to the code page"),
              std::string::npos);
  }
}

// GetModuleFileNameW's way: the name cut short to the buffer, terminator included, and the
// buffer's size returned.
conversion::ModuleNameReader readerOf(const std::wstring& name, int* calls) {
  return [name, calls](wchar_t* buffer, unsigned long size) -> unsigned long {
    ++*calls;
    if (name.size() >= size) {
      std::copy_n(name.begin(), size - 1, buffer);
      buffer[size - 1] = L'\0';
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return size;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = L'\0';
    return static_cast<unsigned long>(name.size());
  };
}

TEST(WholeModuleName, IsReadWholeWhateverItsLength) {
  for (const std::size_t length : {10u, 259u, 260u, 261u, 1000u, 32767u}) {
    const std::wstring name = L"C:\\" + std::wstring(length - 3, L'x');
    int calls = 0;
    EXPECT_EQ(conversion::wholeModuleName(readerOf(name, &calls)), name) << length;
    EXPECT_GE(calls, 1);
  }
}

TEST(WholeModuleName, FailsWhenTheNameCannotBeRead) {
  int calls = 0;
  // Longer than any name the system has: it never fits.
  EXPECT_THROW(conversion::wholeModuleName(readerOf(std::wstring(40000, L'x'), &calls)),
               std::system_error);
  try {
    conversion::wholeModuleName([](wchar_t*, unsigned long) -> unsigned long {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    });
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ERROR_ACCESS_DENIED);
    EXPECT_NE(std::string(error.what()).find("cannot read the executable's path"),
              std::string::npos);
  }
}

TEST(AccessForm, IsTheExtendedLengthFormWhereTheShortFormCannotNameThePath) {
  const std::wstring longPart(300, L'x');
  const struct {
    std::wstring path;
    std::wstring access;
  } cases[] = {
      {L"C:\\dir\\a.jpg", L"C:\\dir\\a.jpg"},
      {L"Z:\\dir/images\\sub\\a.jpg", L"Z:\\dir/images\\sub\\a.jpg"},
      {L"C:\\dir\\trail.\\a.jpg", L"\\\\?\\C:\\dir\\trail.\\a.jpg"},
      {L"C:\\dir\\space \\a.jpg", L"\\\\?\\C:\\dir\\space \\a.jpg"},
      {L"C:\\dir\\trail.", L"\\\\?\\C:\\dir\\trail."},
      {L"C:\\dir\\nul.png", L"\\\\?\\C:\\dir\\nul.png"},
      {L"C:\\dir\\Com1 .jpg", L"\\\\?\\C:\\dir\\Com1 .jpg"},
      {L"C:\\dir\\null.png", L"C:\\dir\\null.png"},
      {L"C:\\dir\\com10.png", L"C:\\dir\\com10.png"},
      {L"C:\\dir\\" + longPart, L"\\\\?\\C:\\dir\\" + longPart},
      {L"Z:\\x/./y\\..\\\\" + longPart + L"/a.jpg", L"\\\\?\\Z:\\x\\" + longPart + L"\\a.jpg"},
      {L"\\\\server\\share\\" + longPart, L"\\\\?\\UNC\\server\\share\\" + longPart},
      {L"\\\\?\\C:\\dir\\trail.", L"\\\\?\\C:\\dir\\trail."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conversion::accessForm(c.path), c.access)
        << std::string(c.path.begin(), c.path.end());
  }
  // A relative path is made full from the current directory.
  const std::wstring relative = conversion::accessForm(L"sub\\" + longPart);
  EXPECT_EQ(relative.rfind(L"\\\\?\\", 0), 0u);
  EXPECT_EQ(relative.substr(relative.size() - longPart.size() - 4), L"sub\\" + longPart);
}

TEST(ModuleDirectory, KeepsTheBackslashWhereTheDirectoryNeedsIt) {
  const std::wstring volume = L"\\\\?\\Volume{0b1e2c3d-0000-0000-0000-100000000000}";
  const struct {
    std::wstring module;
    std::wstring directory;
  } cases[] = {
      {L"C:\\dir\\a.exe", L"C:\\dir"},
      {L"C:\\a.exe", L"C:\\"},
      {L"\\\\?\\C:\\dir\\a.exe", L"C:\\dir"},
      {L"\\\\?\\C:\\a.exe", L"C:\\"},
      {L"\\\\server\\share\\dir\\a.exe", L"\\\\server\\share\\dir"},
      {L"\\\\?\\UNC\\server\\share\\dir\\a.exe", L"\\\\server\\share\\dir"},
      // Without its backslash a volume's root names the volume, not its folder.
      {volume + L"\\a.exe", volume + L"\\"},
      {volume + L"\\dir\\a.exe", volume + L"\\dir\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conversion::moduleDirectory(c.module), c.directory)
        << std::string(c.module.begin(), c.module.end());
  }
}

TEST(UserForm, DropsThePrefixOfAnExtendedLengthName) {
  EXPECT_EQ(conversion::userForm(L"\\\\?\\C:\\dir\\a.exe"), L"C:\\dir\\a.exe");
  EXPECT_EQ(conversion::userForm(L"\\\\?\\UNC\\server\\share\\a.exe"), L"\\\\server\\share\\a.exe");
  EXPECT_EQ(conversion::userForm(L"C:\\dir\\a.exe"), L"C:\\dir\\a.exe");
}
#endif

}  // namespace
