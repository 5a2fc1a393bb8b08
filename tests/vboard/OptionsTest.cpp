/*
 * Checks how vboard's command line is turned into Options or refused. Each test passes a list of
 * arguments to parse, which yields a variant: Options when the line is accepted, the error text
 * when it is not. Tests of accepted lines read the fields, and tests of refusals compare the
 * message, in part or whole. A few also look for phrases in the usage() text. The tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "vboard/Options.h"
#include "vboard/Outcome.h"

namespace vboard::cli {
namespace {

// Folds both endings of parse_options into one variant, so a test can ask which one it got. The
// arguments are views only: a string built at run time must outlive the call.
std::variant<Options, std::string> parse(std::vector<std::string_view> args)
{
    return test::outcome([&] { return parse_options(args); });
}

TEST(VboardOptions, ParsesEveryOption)
{
    // Mixes the two spellings, "--name value" and "--name=value". In "--accel-reg=2=17" only the
    // first '=' ends the name, leaving "2=17", register 2 with value 17. Numbers may be decimal or
    // hexadecimal: 65520 is 0xFFF0 and 0x0D05 is 3333.
    const auto r = parse({"--accel-xyz", "0x1234,65520,0", "--accel-reg", "0x00=0xAD",
                          "--accel-reg=2=17", "--uart-in", "in.bin", "--uart-in-at=0.25",
                          "--max-time", "3600", "--log-mmio", "m.log", "--log-spi=s.log",
                          "--vcd", "w.vcd", "--realtime", "--gdb=0x0D05", "fw.elf"});
    // The streamed text is evaluated only when the assertion fails, so std::get<std::string> does
    // not throw on a variant that holds Options.
    ASSERT_TRUE(std::holds_alternative<Options>(r)) << std::get<std::string>(r);
    const Options& o = std::get<Options>(r);
    EXPECT_EQ(o.image, "fw.elf");
    ASSERT_TRUE(o.accel_xyz.has_value());
    EXPECT_EQ(*o.accel_xyz, (std::array<uint16_t, 3>{0x1234, 0xFFF0, 0}));
    // This option may be repeated: the pairs add up in the order given.
    EXPECT_EQ(o.accel_regs, (std::vector<std::pair<uint8_t, uint8_t>>{{0x00, 0xAD}, {2, 17}}));
    EXPECT_EQ(o.uart_in, "in.bin");
    // Exact comparison is fine here, as 0.25 has an exact binary form.
    EXPECT_EQ(o.uart_in_at, 0.25);
    EXPECT_DOUBLE_EQ(o.max_time, 3600);
    EXPECT_EQ(o.log_mmio, "m.log");
    EXPECT_EQ(o.log_spi, "s.log");
    EXPECT_EQ(o.vcd, "w.vcd");
    EXPECT_TRUE(o.realtime);
    EXPECT_EQ(o.gdb_port, std::optional<uint16_t>(3333));
}

TEST(VboardOptions, GdbPortZeroMeansAnyAndNoneMeansNoDebugger)
{
    // Port 0 is a value that was given, so the optional must hold 0 and not be empty. Code that
    // tests the port number instead of has_value() would confuse the two cases.
    const auto any = parse({"--gdb", "0", "fw.elf"});
    ASSERT_TRUE(std::holds_alternative<Options>(any)) << std::get<std::string>(any);
    EXPECT_EQ(std::get<Options>(any).gdb_port, std::optional<uint16_t>(0));
    const auto none = parse({"fw.elf"});
    ASSERT_TRUE(std::holds_alternative<Options>(none));
    EXPECT_FALSE(std::get<Options>(none).gdb_port.has_value());
}

// The page drives a --web run: whatever else would drive it is refused.
TEST(VboardOptions, WebTakesItsPortAndRefusesWhatElseWouldDriveTheRun)
{
    // The control case: --vcd and --max-time go together with --web, and --web does not set the
    // gdb port.
    const auto web = parse({"--web", "0", "--vcd", "w.vcd", "--max-time", "5", "fw.elf"});
    ASSERT_TRUE(std::holds_alternative<Options>(web)) << std::get<std::string>(web);
    EXPECT_EQ(std::get<Options>(web).web_port, std::optional<uint16_t>(0));
    EXPECT_FALSE(std::get<Options>(web).gdb_port.has_value());
    for (const std::vector<std::string_view>& other :
         {std::vector<std::string_view>{"--gdb", "0"}, {"--uart", "tcp:0"}, {"--uart", "stdio"},
          {"--scenario", "s.yaml"}, {"--expect-text", "X"}, {"--fail-text", "X"}, {"--semihosting"},
          {"--realtime"}}) {
        std::vector<std::string_view> args = {"--web", "0", "fw.elf"};
        // Puts the other option ahead of --web, giving for example "--gdb 0 --web 0 fw.elf", so
        // the conflict must be found even when --web comes later.
        args.insert(args.begin(), other.begin(), other.end());
        const auto r = parse(args);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << other[0];
        EXPECT_NE(std::get<std::string>(r).find("--web runs the board under the page's control"), std::string::npos)
            << std::get<std::string>(r);
    }
}

TEST(VboardOptions, RefusesBadValuesNamingOptionAndValue)
{
    struct Case {
        std::vector<std::string_view> args;
        // A fragment looked for anywhere in the error, so the wording around it may change freely.
        const char* message;
    };
    // Many rows sit just past a limit: 65536 for 16-bit values and ports, 256 and 0x100 for the
    // bytes of --accel-reg. 1e400 overflows a double, while 99999999999 is finite and still too
    // long a run. An empty value after '=' is a bad value, but a missing one "needs a value". The
    // trace rows require --trace for a bound, and an end later than the start; an end of 0 is
    // refused even with no start given.
    const Case cases[] = {
        {{"--accel-xyz", "1,2", "fw.elf"}, "--accel-xyz: bad value '1,2'"},
        {{"--accel-xyz", "1,2,3,4", "fw.elf"}, "--accel-xyz: bad value '1,2,3,4'"},
        {{"--accel-xyz", "1,2,65536", "fw.elf"}, "--accel-xyz: bad value '1,2,65536'"},
        {{"--accel-xyz", "1,-2,3", "fw.elf"}, "--accel-xyz: bad value '1,-2,3'"},
        {{"--accel-xyz", "0x,1,2", "fw.elf"}, "--accel-xyz: bad value '0x,1,2'"},
        {{"--accel-reg", "0x100=1", "fw.elf"}, "--accel-reg: bad value '0x100=1'"},
        {{"--accel-reg", "5", "fw.elf"}, "--accel-reg: bad value '5'"},
        {{"--accel-reg", "5=256", "fw.elf"}, "--accel-reg: bad value '5=256'"},
        {{"--max-time", "0", "fw.elf"}, "--max-time: bad value '0'"},
        {{"--max-time", "-1", "fw.elf"}, "--max-time: bad value '-1'"},
        {{"--max-time", "1e400", "fw.elf"}, "--max-time: bad value '1e400'"},
        {{"--max-time", "nan", "fw.elf"}, "--max-time: bad value 'nan'"},
        {{"--max-time", "99999999999", "fw.elf"}, "--max-time: bad value '99999999999'"},
        {{"--uart-in-at", "soon", "fw.elf"}, "--uart-in-at: bad value 'soon'"},
        {{"--uart-in=", "fw.elf"}, "--uart-in: bad value ''"},
        {{"--vcd=", "fw.elf"}, "--vcd: bad value ''"},
        {{"--gdb", "65536", "fw.elf"}, "--gdb: bad value '65536'"},
        {{"--gdb", "-1", "fw.elf"}, "--gdb: bad value '-1'"},
        {{"--gdb", "port", "fw.elf"}, "--gdb: bad value 'port'"},
        {{"--gdb=", "fw.elf"}, "--gdb: bad value ''"},
        {{"--uart", "serial", "fw.elf"}, "--uart: bad value 'serial'"},
        {{"--uart", "tcp:", "fw.elf"}, "--uart: bad value 'tcp:'"},
        {{"--uart", "tcp:65536", "fw.elf"}, "--uart: bad value 'tcp:65536'"},
        {{"--uart", "tcp", "fw.elf"}, "--uart: bad value 'tcp'"},
        {{"--uart", "Stdio", "fw.elf"}, "--uart: bad value 'Stdio'"},
        {{"--max-time"}, "--max-time needs a value"},
        {{"--trace-from", "-1", "--trace", "t", "fw.elf"}, "--trace-from: bad value '-1'"},
        {{"--trace-to", "0.1", "fw.elf"}, "bound the trace: give --trace"},
        {{"--trace", "t", "--trace-from", "0.2", "--trace-to", "0.1", "fw.elf"}, "--trace-to must come after"},
        {{"--trace", "t", "--trace-to", "0", "fw.elf"}, "--trace-to must come after"},
        {{"--frobnicate", "1", "fw.elf"}, "unknown option --frobnicate"},
        {{"a.elf", "b.elf"}, "one image only"},
        {{}, "no image given"},
    };
    for (const Case& c : cases) {
        const auto r = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.message;
        const std::string& error = std::get<std::string>(r);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // Errors must stay on one line, whatever the option.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(VboardOptions, UartTakesEachConsoleAndTcpItsPort)
{
    using Uart = Options::Uart;
    // For the consoles other than tcp the expected port is 0, so uart_port tells something only
    // when uart is Tcp.
    const struct {
        const char* value;
        Uart uart;
        uint16_t port;
    } cases[] = {
        {"stdout", Uart::Stdout, 0}, {"stdio", Uart::Stdio, 0},     {"pty", Uart::Pty, 0},
        {"tcp:0", Uart::Tcp, 0},     {"tcp:4444", Uart::Tcp, 4444}, {"tcp:0xFFFF", Uart::Tcp, 0xFFFF},
    };
    for (const auto& c : cases) {
        const auto r = parse({"--uart", c.value, "fw.elf"});
        ASSERT_TRUE(std::holds_alternative<Options>(r)) << std::get<std::string>(r);
        EXPECT_EQ(std::get<Options>(r).uart, c.uart) << c.value;
        EXPECT_EQ(std::get<Options>(r).uart_port, c.port) << c.value;
    }
    // Defaults: with no --uart the console is Stdout, and the time limit counts as not given.
    const auto none = parse({"fw.elf"});
    ASSERT_TRUE(std::holds_alternative<Options>(none));
    EXPECT_EQ(std::get<Options>(none).uart, Uart::Stdout);
    EXPECT_FALSE(std::get<Options>(none).max_time_given);
    // 10 is also the default of max_time, so the number alone cannot show that the user asked for
    // it; max_time_given can.
    const auto limited = parse({"--max-time", "10", "fw.elf"});
    ASSERT_TRUE(std::holds_alternative<Options>(limited));
    EXPECT_TRUE(std::get<Options>(limited).max_time_given);
}

TEST(VboardOptions, HelpAndVersionNeedNoImage)
{
    // With neither option an empty command line is refused for want of an image, so these two must
    // lift that check.
    const auto help = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<Options>(help));
    EXPECT_TRUE(std::get<Options>(help).help);
    EXPECT_NE(usage().find("--accel-xyz"), std::string::npos);
    const auto v = parse({"--version"});
    ASSERT_TRUE(std::holds_alternative<Options>(v)) << std::get<std::string>(v);
    EXPECT_TRUE(std::get<Options>(v).version);
    EXPECT_NE(usage().find("--version"), std::string::npos);
}

// An option the command does not have is called unknown wherever it
// stands, before anything after it is taken for its value.
// What follows -- is the firmware's, as it is: options of vboard's own and
// a second image name among it are its arguments.
TEST(VboardOptions, ArgumentsAfterTheSeparatorAreTheFirmwares)
{
    // Only the first "--" separates. The second one and the empty string must reach the firmware
    // as arguments, in place and not dropped.
    const auto r = parse({"--semihosting", "--semihosting-root", "files", "fw.elf", "--", "--max-time", "1",
                          "other.elf", "", "--"});
    ASSERT_TRUE(std::holds_alternative<Options>(r)) << std::get<std::string>(r);
    const Options& o = std::get<Options>(r);
    EXPECT_EQ(o.image, "fw.elf");
    EXPECT_TRUE(o.semihosting);
    EXPECT_EQ(o.semihosting_root, "files");
    // Still the default: the "--max-time 1" after the separator was not read as an option.
    EXPECT_DOUBLE_EQ(o.max_time, 10);
    EXPECT_EQ(o.firmware_args, (std::vector<std::string>{"--max-time", "1", "other.elf", "", "--"}));
}

TEST(VboardOptions, UnknownOptionsAreCalledUnknown)
{
    // A lone "--frobnicate" must not be reported as lacking a value. Names match whole and by
    // case, so "--max-times" and "--Help" are unknown, and "---" is not taken for the separator.
    const std::vector<std::string_view> cases[] = {
        {"--frobnicate"},
        {"fw.elf", "--frobnicate"},
        {"--frobnicate", "fw.elf"},
        {"--frobnicate=1", "fw.elf"},
        {"--frobnicate="},
        {"--max-times", "1", "fw.elf"},
        {"--Help"},
        {"---", "fw.elf"},
    };
    for (const auto& args : cases) {
        const auto r = parse(args);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << args[0];
        const std::string& error = std::get<std::string>(r);
        // Start and end are checked apart because the name between them differs from row to row.
        EXPECT_TRUE(error.starts_with("unknown option --")) << error;
        EXPECT_TRUE(error.ends_with(" (see --help)")) << error;
    }
}

TEST(VboardOptions, AnOptionOfOneValueGivenTwiceIsRefused)
{
    const std::pair<std::string_view, std::string_view> options[] = {
        {"--accel-xyz", "1,2,3"}, {"--uart-in", "in.bin"}, {"--uart-in-at", "0"},
        {"--max-time", "1"},      {"--gdb", "0"},          {"--log-mmio", "m.log"},
        {"--log-spi", "s.log"},   {"--vcd", "w.vcd"},         {"--uart", "pty"},
    };
    for (const auto& [name, value] : options) {
        SCOPED_TRACE(name);
        // Kept in a named string because the argument lists below hold views into it.
        const std::string joined = std::string(name) + "=" + std::string(value);
        // The same value too: a second one is a mistake either way.
        for (const std::vector<std::string_view>& args :
             {std::vector<std::string_view>{name, value, name, value, "fw.elf"},
              std::vector<std::string_view>{joined, "fw.elf", name, "other"}}) {
            // The second list repeats the option after the image, in the other spelling and with
            // the value "other". For --max-time or --gdb that value would be bad in itself, so the
            // repeat must be noticed before the value is parsed.
            const auto r = parse(args);
            ASSERT_TRUE(std::holds_alternative<std::string>(r));
            EXPECT_EQ(std::get<std::string>(r), std::string(name) + " given twice (it takes one value)");
        }
        // Given once, the same option and value pass, which shows that the repeat alone caused the
        // refusal.
        EXPECT_TRUE(std::holds_alternative<Options>(parse({name, value, "fw.elf"})));
    }
}

// A flag given again is refused as a value option's is: -h is --help.
TEST(VboardOptions, AFlagGivenTwiceIsRefused)
{
    // Both spellings of help count as one flag, reported under the long name. Two rows carry
    // --version or -h twice with no image, and the repeat is still what gets reported.
    const std::pair<std::vector<std::string_view>, std::string_view> cases[] = {
        {{"--realtime", "fw.elf", "--realtime"}, "--realtime given twice"},
        {{"--version", "--version"}, "--version given twice"},
        {{"--help", "-h"}, "--help given twice"},
        {{"-h", "-h"}, "--help given twice"},
    };
    for (const auto& [args, error] : cases) {
        SCOPED_TRACE(args[0]);
        const auto r = parse(args);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_EQ(std::get<std::string>(r), error);
    }
}

TEST(VboardOptions, SecondsInTheUsualDecimalForms)
{
    // A digit may be missing on one side of the point, the exponent takes either case, and leading
    // zeros are allowed. 31536000 is 365 days of 86400 seconds, a limit that must still be
    // accepted.
    const std::pair<std::string_view, double> cases[] = {
        {"2", 2},     {"0.5", 0.5},     {".5", 0.5},   {"5.", 5},     {"1e-3", 0.001},
        {"1E-3", 0.001}, {"2.5e2", 250}, {"1e3", 1000}, {"007", 7}, {"31536000", 31536000},
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        // Gives the same text to both options that take seconds, so their accepted forms cannot
        // drift apart.
        const auto r = parse({"--max-time", text, "--uart-in-at", text, "fw.elf"});
        ASSERT_TRUE(std::holds_alternative<Options>(r)) << std::get<std::string>(r);
        EXPECT_DOUBLE_EQ(std::get<Options>(r).max_time, seconds);
        EXPECT_DOUBLE_EQ(std::get<Options>(r).uart_in_at.value(), seconds);
    }
    // And --help says so.
    EXPECT_NE(usage().find("2, 0.5, .5, 5. and 1e-3"), std::string::npos) << usage();
}

}  // namespace
}  // namespace vboard::cli
