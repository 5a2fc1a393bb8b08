#pragma once
// Host files opened below one directory and nowhere else, whatever the name
// the firmware gives: the name is a relative path of plain components, no
// `..` among them, and no symbolic link anywhere on the way is followed, so
// that nothing the directory holds can lead out of it.

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace vboard::semihost {

// The longest name a firmware may ask for, in bytes.
inline constexpr size_t kMaxPathLength = 1024;

// How the path is resolved: by the kernel (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS), or one component at a time with O_NOFOLLOW, for a
// kernel without openat2. Both refuse the same names.
enum class Resolve { Kernel, Walk };

// Opens `path` below the directory `dir_fd` with open(2)'s flags and mode
// (O_CLOEXEC is added). A descriptor, or -1 with errno: EACCES for a name
// that leaves the directory (absolute, a `..`, an empty component) or a
// symbolic link met on the way (ELOOP from the system is reported as
// EACCES), ENAMETOOLONG past kMaxPathLength, and whatever open(2) says else
// (ENOENT, EISDIR, ...). Resolve::Kernel falls back to the walk where the
// kernel has no openat2.
int open_beneath(int dir_fd, std::string_view path, int flags, mode_t mode, Resolve how = Resolve::Kernel);

}  // namespace vboard::semihost
