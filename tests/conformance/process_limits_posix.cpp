#include <sys/resource.h>

#include "tests/conformance/process_limits.h"

namespace conformance {

bool limitAddressSpace(std::uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of shadow memory up front.
  (void)bytes;
  return true;
#endif
  const rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace conformance
