// A DLL that leaves a mark when it is loaded: an empty file beside itself, under its own name
// with ".loaded" after it. The tests plant it under every name that the program or OpenCV
// might ask for, where nobody chose to put it, and look for marks.
#include <windows.h>

#include <cwchar>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  constexpr wchar_t kMark[] = L".loaded";
  wchar_t name[MAX_PATH + sizeof kMark / sizeof kMark[0]];
  const DWORD length = GetModuleFileNameW(self, name, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  std::wcscpy(name + length, kMark);
  const HANDLE mark =
      CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
  return TRUE;
}
