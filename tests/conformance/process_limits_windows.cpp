#include <windows.h>

#include "tests/conformance/process_limits.h"

namespace conformance {

// A job of its own, which the process is put in, caps what it may commit. The job's handle
// stays open for the life of the process: closing it would end the limit.
bool limitAddressSpace(std::uint64_t bytes) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  limits.ProcessMemoryLimit = static_cast<SIZE_T>(bytes);
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits) != 0 &&
         AssignProcessToJobObject(job, GetCurrentProcess()) != 0;
}

}  // namespace conformance
