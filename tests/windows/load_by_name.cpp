// Loads each DLL named on its command line by that bare name, as a plugin loader that falls
// back to the system's search does; prints each name it loaded.
//   load_by_name NAME...
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (LoadLibraryA(argv[i]) != nullptr) std::printf("%s\n", argv[i]);
  }
  return 0;
}
