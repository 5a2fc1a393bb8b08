#include "vboard/Outputs.h"

#include <fcntl.h>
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

Output::Output(std::FILE* file, std::string failure, std::function<void(const Output&)> on_lost)
    : file_(file), failure_(std::move(failure)), on_lost_(std::move(on_lost))
{
}

Output::~Output()
{
    if (file_ && file_ != stdout)
        std::fclose(file_);
}

bool Output::check(bool ok)
{
    if (ok || lost())
        return ok && !lost();
    // A stream error seen late (at a flush of what an earlier write
    // buffered) may leave errno as it was.
    error_ = errno != 0 ? errno : EIO;
    if (on_lost_)
        on_lost_(*this);
    return false;
}

bool Output::print(const char* format, ...)
{
    if (lost())
        return false;
    std::va_list args;
    va_start(args, format);
    errno = 0;
    const int n = std::vfprintf(file_, format, args);
    va_end(args);
    return check(n >= 0);
}

bool Output::put(char c)
{
    if (lost())
        return false;
    errno = 0;
    return check(std::fputc(static_cast<unsigned char>(c), file_) != EOF);
}

bool Output::write(const char* bytes, size_t count)
{
    if (lost())
        return false;
    errno = 0;
    return check(std::fwrite(bytes, 1, count, file_) == count);
}

bool Output::flush()
{
    if (lost())
        return false;
    errno = 0;
    return check(std::fflush(file_) == 0);
}

bool Output::close()
{
    if (!file_)
        return !lost();
    if (stream_)
        stream_->flush();
    errno = 0;
    bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    if (file_ != stdout) {
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
    }
    return check(ok);
}

std::ostream& Output::stream()
{
    if (!stream_) {
        buffer_ = std::make_unique<Buffer>(*this);
        stream_ = std::make_unique<std::ostream>(buffer_.get());
    }
    return *stream_;
}

std::string Output::failure() const
{
    return failure_ + std::strerror(error_);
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
    // The log: 0 --log-mmio, 1 --log-spi, 2 --vcd; kConsole for standard
    // output; -1 for an input.
    int output;
};
constexpr int kConsole = 3;
// The --junit report: opened with the logs, written once the run is over.
constexpr int kReport = 4;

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
        {"--log-mmio", &o.log_mmio}, {"--log-spi", &o.log_spi}, {"--vcd", &o.vcd}};
    for (int log = 0; log < 3; ++log)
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
        return "vboard: " + b.what + " would overwrite " + a.what + " '" + shown(*a.path) + "'";
    if (!a.path)
        return "vboard: " + b.what + " names the file that standard output goes to, '" +
               shown(*b.path) + "'";
    std::string line = "vboard: " + a.what + " and " + b.what + " name the same file ";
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

// "vboard: --log-mmio: cannot write 'run.log': ", the reason to follow.
std::string cannot_write(const Named& file)
{
    return "vboard: " + file.what + ": cannot write '" + shown(*file.path) + "': ";
}

std::string cannot_write(const Named& file, int error)
{
    return cannot_write(file) + std::strerror(error);
}

}  // namespace

std::string Outputs::check_paths(const Options& options)
{
    const std::vector<Named> files = named_files(options);
    std::vector<Identity> ids;
    for (const Named& f : files)
        ids.push_back(identity_of(f));
    return first_clash(files, ids);
}

Outputs::Outputs()
    : console_(std::make_unique<Output>(stdout,
                                        "vboard: cannot write the console to standard output: ",
                                        [this](const Output& o) { lost(o); }))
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

std::string Outputs::open(const Options& options)
{
    if (std::string clash = check_paths(options); !clash.empty())
        return clash;
    std::signal(SIGPIPE, SIG_IGN);

    // Each log opened without truncating it, and compared again by what was
    // opened: a name that only resolves once its file exists (a dangling
    // symbolic link) is caught here, before anything is lost.
    const std::vector<Named> files = named_files(options);
    std::vector<Identity> ids;
    struct Opened {
        const Named* file;
        std::FILE* stream;
        bool created;
        bool regular;
    };
    std::vector<Opened> opened;
    const auto give_up = [&opened](std::string why) {
        for (const Opened& o : opened) {
            std::fclose(o.stream);
            if (o.created) {
                char* real = ::realpath(o.file->path->c_str(), nullptr);
                ::unlink(real ? real : o.file->path->c_str());
                std::free(real);
            }
        }
        return why;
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
            return give_up(cannot_write(f, errno));
        // "w" on a descriptor truncates nothing.
        std::FILE* stream = ::fdopen(fd, "w");
        if (!stream) {
            const int error = errno;
            ::close(fd);
            return give_up(cannot_write(f, error));
        }
        opened.push_back({&f, stream, !existed, false});
        if (::fstat(fd, &st) != 0)
            return give_up(cannot_write(f, errno));
        opened.back().regular = S_ISREG(st.st_mode);
        ids.push_back(identity_of(st));
    }
    if (std::string clash = first_clash(files, ids); !clash.empty())
        return give_up(clash);
    for (const Opened& o : opened)
        if (o.regular && ::ftruncate(::fileno(o.stream), 0) != 0)
            return give_up(cannot_write(*o.file, errno));

    for (const Opened& o : opened) {
        if (o.file->output == kReport)
            report_ = std::make_unique<Output>(o.stream, cannot_write(*o.file), nullptr);
        else
            logs_[o.file->output] = std::make_unique<Output>(o.stream, cannot_write(*o.file),
                                                             [this](const Output& out) { lost(out); });
    }
    return {};
}

std::string Outputs::close()
{
    console_->close();
    for (auto& log : logs_)
        if (log)
            log->close();
    return first_lost_ ? first_lost_->failure() : std::string();
}

}  // namespace vboard::cli
