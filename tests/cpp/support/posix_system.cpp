#ifndef _WIN32

#include "support/posix_system.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__APPLE__)
#include <mach/mach.h>
#elif defined(__FreeBSD__)
#include <sys/types.h> // before the other two

#include <sys/sysctl.h>
#include <sys/user.h>
#endif

#include "simwire/posix_features.h"

namespace simwire::test::posix_system {

namespace {

// Closed on exec and, where the system silences a socket by an option of its
// own rather than a send flag, silent on a broken connection, as the
// platform's send_without_signal expects of the sockets it is given.
int prepare(int fd) {
    if (fd < 0)
        return fd;
    bool ok = true;
#if !SIMWIRE_HAVE_SOCK_CLOEXEC
    ok = fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC) == 0;
#endif
#if !SIMWIRE_HAVE_MSG_NOSIGNAL && SIMWIRE_HAVE_SO_NOSIGPIPE
    const int on = 1;
    ok = ok && setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#endif
    if (!ok) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

#if SIMWIRE_HAVE_SOCK_CLOEXEC
constexpr int kCloseOnExec = SOCK_CLOEXEC;
#else
constexpr int kCloseOnExec = 0;
#endif

} // namespace

int open_socket(int family, int type, int protocol) {
    return prepare(::socket(family, type | kCloseOnExec, protocol));
}

int accept_connection(int listener) {
#if SIMWIRE_HAVE_ACCEPT4
    return prepare(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
#else
    return prepare(accept(listener, nullptr, nullptr));
#endif
}

bool socket_pair(int ends[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | kCloseOnExec, 0, ends) != 0)
        return false;
    if (prepare(ends[0]) < 0) {
        ::close(ends[1]);
        return false;
    }
    if (prepare(ends[1]) < 0) {
        ::close(ends[0]);
        return false;
    }
    return true;
}

// Every descriptor number up to the process's limit is asked: the one way
// that every POSIX system answers (no /proc on macOS, and FreeBSD's /dev/fd
// shows only the first three without fdescfs). A leak takes the lowest free
// numbers, so a cap on a huge limit loses nothing.
std::vector<int> open_descriptor_numbers() {
    rlimit limit{};
    rlim_t highest = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        highest = limit.rlim_cur;
    highest = std::min<rlim_t>(highest, 65536);
    std::vector<int> numbers;
    for (rlim_t fd = 0; fd < highest; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1)
            numbers.push_back(static_cast<int>(fd));
    }
    return numbers;
}

int open_descriptors() { return static_cast<int>(open_descriptor_numbers().size()); }

#if defined(__APPLE__)

int thread_count() {
    thread_act_array_t threads = nullptr;
    mach_msg_type_number_t count = 0;
    if (task_threads(mach_task_self(), &threads, &count) != KERN_SUCCESS)
        return -1;
    for (mach_msg_type_number_t i = 0; i < count; ++i)
        mach_port_deallocate(mach_task_self(), threads[i]);
    vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(threads),
                  count * sizeof *threads);
    return static_cast<int>(count);
}

#elif defined(__FreeBSD__)

int thread_count() {
    int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(getpid())};
    kinfo_proc info{};
    size_t length = sizeof info;
    if (sysctl(query, 4, &info, &length, nullptr, 0) != 0 || length != sizeof info)
        return -1;
    return info.ki_numthreads;
}

#else

// Field 20 of /proc/self/stat (Linux), after the program's name in brackets.
int thread_count() {
    FILE* file = std::fopen("/proc/self/stat", "r");
    if (!file)
        return -1;
    char buffer[1024];
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[n] = 0;
    const char* end_of_name = std::strrchr(buffer, ')');
    int threads = -1;
    if (!end_of_name ||
        std::sscanf(end_of_name + 2,
                    "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %d",
                    &threads) != 1)
        return -1;
    return threads;
}

#endif

} // namespace simwire::test::posix_system

#endif // _WIN32
