#include "vboard/Outputs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vboard::cli {

namespace {

// What waits in an output's buffer before it is written out.
constexpr size_t kBuffered = 64 * 1024;

// Waits until the file takes more bytes: false only once a signal has
// stopped the run (stop_fd readable) and it does not take them at once.
bool writable(int fd, int stop_fd)
{
    for (;;) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(p, stop_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;  // the signal: its byte is in the pipe now
            return true;   // the write says what is wrong
        }
        if (p[0].revents != 0)
            return true;  // room, or an error that the write reports
        if (p[1].revents != 0)
            return false;
    }
}

bool may_wait(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return true;
    return !S_ISREG(st.st_mode) && !(S_ISCHR(st.st_mode) && !::isatty(fd));
}

// Writes all the bytes: the error of the write that failed, -1 if the file
// took no more after a signal, or 0. Only a file that may make a write
// wait is asked first whether it takes more.
int write_all(int fd, const char* bytes, size_t count, int stop_fd, bool may_wait = true)
{
    while (count > 0) {
        if (may_wait && !writable(fd, stop_fd))
            return -1;
        const ssize_t n = ::write(fd, bytes, count);
        // A signal stopped the run, or the file was left non-blocking by
        // whoever opened it: writable() decides.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return errno;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

Output::Output(int fd, bool owned, std::string name, std::string failure, const int& stop_fd,
               std::function<void(const Output&)> on_lost)
    : fd_(fd),
      owned_(owned),
      may_wait_(may_wait(fd)),
      name_(std::move(name)),
      failure_(std::move(failure)),
      stop_fd_(stop_fd),
      on_lost_(std::move(on_lost))
{
}

Output::~Output()
{
    if (owned_ && fd_ >= 0)
        ::close(fd_);
}

void Output::fail(int error, std::string failure)
{
    if (!usable())
        return;
    error_ = error;
    failure_ = std::move(failure);
    buffer_.clear();
    if (on_lost_)
        on_lost_(*this);
}

bool Output::drain()
{
    if (!usable())
        return false;
    const int result = write_all(fd_, buffer_.data(), buffer_.size(), stop_fd_, may_wait_);
    buffer_.clear();
    if (result < 0)
        cut_ = true;
    else if (result > 0)
        fail(result, failure_);
    return usable();
}

bool Output::print(const char* format, ...)
{
    if (!usable())
        return false;
    char line[256];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) {
        fail(errno != 0 ? errno : EINVAL, failure_);
        return false;
    }
    if (static_cast<size_t>(n) < sizeof line)
        return write(line, static_cast<size_t>(n));
    std::string longer(static_cast<size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(longer.data(), longer.size(), format, args);
    va_end(args);
    return write(longer.data(), static_cast<size_t>(n));
}

bool Output::put(char c)
{
    return write(&c, 1);
}

bool Output::write(const char* bytes, size_t count)
{
    if (!usable())
        return false;
    buffer_.append(bytes, count);
    return buffer_.size() < kBuffered || drain();
}

bool Output::flush()
{
    return drain();
}

bool Output::close()
{
    if (fd_ < 0)
        return !lost();
    if (stream_)
        stream_->flush();
    drain();
    if (owned_) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0 && errno != EINTR)
            fail(errno, failure_);
    }
    return !lost();
}

std::ostream& Output::stream()
{
    if (!stream_) {
        streambuf_ = std::make_unique<Buffer>(*this);
        stream_ = std::make_unique<std::ostream>(streambuf_.get());
    }
    return *stream_;
}

std::string Output::failure() const
{
    return failure_ + std::strerror(error_);
}

void say(std::string_view what, int stop_fd)
{
    const std::string text = line(what) + "\n";
    write_all(STDERR_FILENO, text.data(), text.size(), stop_fd);
}

void write_stderr(std::string_view bytes, int stop_fd)
{
    write_all(STDERR_FILENO, bytes.data(), bytes.size(), stop_fd);
}

Output::Buffer::int_type Output::Buffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    return out_.put(traits_type::to_char_type(c)) ? c : traits_type::eof();
}

std::streamsize Output::Buffer::xsputn(const char* s, std::streamsize n)
{
    return out_.write(s, static_cast<size_t>(n)) ? n : 0;
}

int Output::Buffer::sync()
{
    return out_.flush() ? 0 : -1;
}

namespace {

// A file named on the command line: its device and inode when it exists,
// else the name it will have once created, its directory resolved.
struct Identity {
    bool exists = false;
    bool device = false;  // a character device: writes to it never replace a file's bytes
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
};

Identity identity_of(const struct stat& st)
{
    return {true, S_ISCHR(st.st_mode), st.st_dev, st.st_ino, {}};
}

Identity identity_of(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return identity_of(st);
    std::error_code error;
    std::filesystem::path name = std::filesystem::absolute(path, error);
    if (!error) {
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(name, error);
        name = error ? name.lexically_normal() : resolved;
    }
    if (!name.has_filename())
        name = name.parent_path();
    return {false, false, 0, 0, name.string()};
}

bool same_file(const Identity& a, const Identity& b)
{
    if (a.device || b.device || a.exists != b.exists)
        return false;
    return a.exists ? a.dev == b.dev && a.ino == b.ino : a.name == b.name;
}

struct Named {
    std::string what;  // "--log-mmio", or for an input "the image"
    const std::string* path;  // null for standard output
    // The log: 0 --log-mmio, 1 --log-spi, 2 --vcd, 3 --itm, 4 --coverage,
    // 5 --profile, 6 --trace; kConsole for standard output; -1 for an input.
    int output;
};
constexpr int kLogs = 7;
constexpr int kConsole = kLogs;
// The --junit report: opened with the logs, written once the run is over.
constexpr int kReport = kLogs + 1;

// Standard output is the file the shell opened for it, if any.
Identity identity_of(const Named& file)
{
    struct stat st {};
    if (file.path)
        return identity_of(*file.path);
    if (::fstat(STDOUT_FILENO, &st) == 0)
        return identity_of(st);
    return {false, true, 0, 0, {}};  // closed: the same as nothing
}

std::vector<Named> named_files(const Options& o)
{
    std::vector<Named> files{{"the image", &o.image, -1}};
    const std::pair<const char*, const std::string*> inputs[] = {
        {"the --uart-in file", &o.uart_in}, {"the --scenario file", &o.scenario},
        {"the --accel-samples file", &o.accel_samples}};
    for (const auto& [what, path] : inputs)
        if (!path->empty())
            files.push_back({what, path, -1});
    files.push_back({"standard output", nullptr, kConsole});
    const std::pair<const char*, const std::string*> logs[] = {
        {"--log-mmio", &o.log_mmio}, {"--log-spi", &o.log_spi}, {"--vcd", &o.vcd}, {"--itm", &o.itm},
        {"--coverage", &o.coverage}, {"--profile", &o.profile}, {"--trace", &o.trace}};
    for (int log = 0; log < kLogs; ++log)
        if (!logs[log].second->empty())
            files.push_back({logs[log].first, logs[log].second, log});
    if (!o.junit.empty())
        files.push_back({"--junit", &o.junit, kReport});
    return files;
}

// The line that refuses `b`, an output, on the file that `a` names.
std::string refusal(const Named& a, const Named& b)
{
    if (a.output < 0)
        return b.what + " would overwrite " + a.what + " '" + shown(*a.path) + "'";
    if (!a.path)
        return b.what + " names the file that standard output goes to, '" +
               shown(*b.path) + "'";
    std::string line = a.what + " and " + b.what + " name the same file ";
    if (*a.path == *b.path)
        return line + "'" + shown(*a.path) + "'";
    return line + "('" + shown(*a.path) + "' and '" + shown(*b.path) + "')";
}

// The first output whose identity is that of a file named before it.
std::string first_clash(const std::vector<Named>& files, const std::vector<Identity>& ids)
{
    for (size_t j = 0; j < files.size(); ++j)
        for (size_t i = 0; i < j && files[j].output >= 0; ++i)
            if (same_file(ids[i], ids[j]))
                return refusal(files[i], files[j]);
    return {};
}

// "--log-mmio: cannot write 'run.log': ", the reason to follow.
std::string cannot_write(const Named& file)
{
    return file.what + ": cannot write '" + shown(*file.path) + "': ";
}

std::string cannot_write(const Named& file, int error)
{
    return cannot_write(file) + std::strerror(error);
}

}  // namespace

void Outputs::check_paths(const Options& options)
{
    const std::vector<Named> files = named_files(options);
    std::vector<Identity> ids;
    for (const Named& f : files)
        ids.push_back(identity_of(f));
    if (std::string clash = first_clash(files, ids); !clash.empty())
        throw Error(kExitUsage, clash);
}

namespace {
constexpr const char* kConsoleFailure = "cannot write the console to standard output: ";
}  // namespace

Outputs::Outputs()
    : console_(std::make_unique<Output>(STDOUT_FILENO, false, "the console on standard output",
                                        kConsoleFailure, stop_fd_, [this](const Output& o) { lost(o); }))
{
}

void Outputs::lost(const Output& output)
{
    if (first_lost_)
        return;
    first_lost_ = &output;
    if (on_lost_)
        on_lost_();
}

void Outputs::open(const Options& options)
{
    check_paths(options);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    // Each log opened without truncating it, and compared again by what was
    // opened: a name that only resolves once its file exists (a dangling
    // symbolic link) is caught here, before anything is lost.
    const std::vector<Named> files = named_files(options);
    std::vector<Identity> ids;
    struct Opened {
        const Named* file;
        int fd;
        bool created;
        bool regular;
    };
    std::vector<Opened> opened;
    const auto give_up = [&opened](std::string why) {
        for (const Opened& o : opened) {
            ::close(o.fd);
            if (o.created) {
                char* real = ::realpath(o.file->path->c_str(), nullptr);
                ::unlink(real ? real : o.file->path->c_str());
                std::free(real);
            }
        }
        return Error(kExitUsage, why);
    };
    for (const Named& f : files) {
        if (f.output < 0 || f.output == kConsole) {
            ids.push_back(identity_of(f));
            continue;
        }
        struct stat st {};
        const bool existed = ::stat(f.path->c_str(), &st) == 0;
        const int fd = ::open(f.path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0)
            throw give_up(cannot_write(f, errno));
        opened.push_back({&f, fd, !existed, false});
        if (::fstat(fd, &st) != 0)
            throw give_up(cannot_write(f, errno));
        opened.back().regular = S_ISREG(st.st_mode);
        ids.push_back(identity_of(st));
    }
    if (std::string clash = first_clash(files, ids); !clash.empty())
        throw give_up(clash);
    // A file that refuses every write (/dev/full, most of /proc) does so
    // for a write of no bytes too, which changes nothing in any other.
    for (const Opened& o : opened)
        if (::write(o.fd, "", 0) < 0)
            throw give_up(cannot_write(*o.file, errno));
    const bool console_elsewhere = options.uart == Options::Uart::Pty || options.uart == Options::Uart::Tcp;
    if (!console_elsewhere && ::write(STDOUT_FILENO, "", 0) < 0)
        throw give_up(kConsoleFailure + std::string(std::strerror(errno)));
    for (const Opened& o : opened)
        if (o.regular && ::ftruncate(o.fd, 0) != 0)
            throw give_up(cannot_write(*o.file, errno));

    for (const Opened& o : opened) {
        const std::string name = o.file->what + " '" + shown(*o.file->path) + "'";
        if (o.file->output == kReport)
            report_ = std::make_unique<Output>(o.fd, true, name, cannot_write(*o.file), stop_fd_, nullptr);
        else
            logs_[o.file->output] = std::make_unique<Output>(o.fd, true, name, cannot_write(*o.file), stop_fd_,
                                                             [this](const Output& out) { lost(out); });
    }
}

void Outputs::close()
{
    console_->close();
    for (auto& log : logs_)
        if (log)
            log->close();
    if (first_lost_)
        throw Error(kExitOutputLost, first_lost_->failure());
}

std::string Outputs::cut() const
{
    std::string line;
    for (const Output* out :
         {console_.get(), logs_[0].get(), logs_[1].get(), logs_[2].get(), logs_[3].get(), logs_[4].get(),
          logs_[5].get(), logs_[6].get(), report_.get()})
        if (out && out->cut())
            line += "; " + out->name() + " is cut short, as it took no more";
    return line;
}

}  // namespace vboard::cli
