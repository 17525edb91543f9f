#include "start_job.h"

namespace launcher {
namespace {

bool set_limits(HANDLE job, DWORD flags) noexcept {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = flags;
    return ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits) != FALSE;
}

}  // namespace

start_job::start_job() noexcept : m_job(::CreateJobObjectW(nullptr, nullptr)) {
    // The launcher holds the only handle, and none is inherited: only the launcher's end, by
    // any means, closes it.
    if (m_job && !set_limits(m_job.get(), JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) {
        m_job.reset();
    }
}

bool start_job::hold(HANDLE process, DWORD* error) noexcept {
    if (!m_job) {
        *error = ERROR_NOT_SUPPORTED;
        return false;
    }
    if (!::AssignProcessToJobObject(m_job.get(), process)) {
        *error = ::GetLastError();
        return false;
    }
    return true;
}

bool start_job::release(DWORD* error) noexcept {
    if (!m_job) {
        return true;
    }
    // A job stays a process's for good; what it still allows is what no job would forbid: a
    // child that asks to start outside it may.
    if (!set_limits(m_job.get(), JOB_OBJECT_LIMIT_BREAKAWAY_OK)) {
        *error = ::GetLastError();
        return false;
    }
    return true;
}

}  // namespace launcher
