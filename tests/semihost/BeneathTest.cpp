// Host files opened below one directory: each name that would lead out of
// it is refused, whichever way the path is resolved, and nothing outside is
// read or created.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "semihost/Beneath.h"
#include "support/TempDir.h"

namespace vboard::semihost {
namespace {

namespace fs = std::filesystem;

// root/ holds a.txt, sub/b.txt and links: one out of the root, one inside
// it, one to a directory inside it, and one that points nowhere outside.
// outside.txt sits beside root/.
class Beneath : public ::testing::TestWithParam<Resolve> {
protected:
    void SetUp() override
    {
        root_ = dir_.path() / "root";
        fs::create_directories(root_ / "sub");
        dir_.write("root/a.txt", {'A'});
        dir_.write("root/sub/b.txt", {'B'});
        dir_.write("outside.txt", {'X'});
        fs::create_symlink("../outside.txt", root_ / "link-out");
        fs::create_symlink("a.txt", root_ / "link-in");
        fs::create_directory_symlink("sub", root_ / "dir-link");
        fs::create_symlink("../made-outside.txt", root_ / "dangling");
        root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY);
        ASSERT_GE(root_fd_, 0);
    }
    void TearDown() override { ::close(root_fd_); }

    // The first byte of the file opened, or -errno.
    int first_byte(const std::string& path, int flags = O_RDONLY)
    {
        errno = 0;
        const int fd = open_beneath(root_fd_, path, flags, 0644, GetParam());
        if (fd < 0)
            return -errno;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        ::close(fd);
        return n == 1 ? c : 0;
    }

    test::TempDir dir_;
    fs::path root_;
    int root_fd_ = -1;
};

TEST_P(Beneath, OpensPlainPathsAndRefusesEveryWayOut)
{
    struct Case {
        std::string path;
        int expect;  // the first byte, or -errno
    };
    const Case cases[] = {
        {"a.txt", 'A'},
        {"sub/b.txt", 'B'},
        {"./sub//b.txt", 'B'},
        {"../outside.txt", -EACCES},
        {"sub/../a.txt", -EACCES},
        {"sub/..", -EACCES},
        {"/etc/passwd", -EACCES},
        {"link-out", -EACCES},
        {"link-in", -EACCES},
        {"dir-link/b.txt", -EACCES},
        {"missing.txt", -ENOENT},
        {"a.txt/", -ENOTDIR},
        {"sub/a.txt/b", -ENOENT},
        {"a.txt/b", -ENOTDIR},
        {"", -ENOENT},
        {std::string("a.txt\0b", 7), -ENOENT},
        {std::string(kMaxPathLength + 1, 'n'), -ENAMETOOLONG},
    };
    for (const Case& c : cases)
        EXPECT_EQ(first_byte(c.path), c.expect) << "'" << c.path << "'";
}

TEST_P(Beneath, CreatesBelowOnlyAndNeverThroughALink)
{
    EXPECT_EQ(first_byte("new.txt", O_RDWR | O_CREAT), 0);
    EXPECT_TRUE(fs::exists(root_ / "new.txt"));
    EXPECT_EQ(first_byte("dangling", O_WRONLY | O_CREAT), -EACCES);
    EXPECT_EQ(first_byte("../made-outside.txt", O_WRONLY | O_CREAT), -EACCES);
    EXPECT_FALSE(fs::exists(dir_.path() / "made-outside.txt"));
}

INSTANTIATE_TEST_SUITE_P(Resolved, Beneath, ::testing::Values(Resolve::Kernel, Resolve::Walk),
                         [](const auto& info) { return info.param == Resolve::Kernel ? "ByKernel" : "ByWalk"; });

}  // namespace
}  // namespace vboard::semihost
