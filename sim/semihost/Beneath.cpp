#include "semihost/Beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vboard::semihost {

namespace {

// Closes a descriptor at the end of its scope.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

int fail(int error)
{
    errno = error;
    return -1;
}

int open_by_kernel(int dir_fd, const std::string& path, int flags, mode_t mode)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    // The mode only goes with a file that may be created: openat2 refuses
    // one given without O_CREAT or O_TMPFILE.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how));
}

// Each directory on the way opened as a path alone, not followed if it is
// a symbolic link, and checked to be a directory; the last component opened
// with O_NOFOLLOW, so that a link there fails too.
int open_by_walk(int dir_fd, const std::string& path, int flags, mode_t mode)
{
    std::vector<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start && path.compare(start, end - start, ".") != 0)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    // "dir/" names a directory, as the kernel reads it.
    if (path.back() == '/')
        flags |= O_DIRECTORY;
    if (parts.empty())
        return ::openat(dir_fd, ".", flags | O_CLOEXEC, mode);
    Fd held;
    int at = dir_fd;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next{::openat(at, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        if (next.fd < 0)
            return -1;
        struct stat st {};
        if (::fstat(next.fd, &st) != 0)
            return -1;
        if (S_ISLNK(st.st_mode))
            return fail(ELOOP);
        if (!S_ISDIR(st.st_mode))
            return fail(ENOTDIR);
        std::swap(held.fd, next.fd);
        at = held.fd;
    }
    return ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

int open_beneath(int dir_fd, std::string_view path, int flags, mode_t mode, Resolve how)
{
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return fail(ENOENT);
    if (path.size() > kMaxPathLength)
        return fail(ENAMETOOLONG);
    if (path.front() == '/')
        return fail(EACCES);
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return fail(EACCES);
        start = end + 1;
    }
    const std::string name(path);
    int fd = -1;
    if (how == Resolve::Kernel) {
        fd = open_by_kernel(dir_fd, name, flags, mode);
        if (fd < 0 && errno == ENOSYS)
            how = Resolve::Walk;
    }
    if (how == Resolve::Walk)
        fd = open_by_walk(dir_fd, name, flags, mode);
    // RESOLVE_NO_SYMLINKS and O_NOFOLLOW both say ELOOP for a link: here
    // a link is a way out that is closed, as `..` is.
    if (fd < 0 && errno == ELOOP)
        return fail(EACCES);
    return fd;
}

}  // namespace vboard::semihost
