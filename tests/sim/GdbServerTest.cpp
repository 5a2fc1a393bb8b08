// The debugger's protocol: packet framing and checksums, then the session's
// answers on a board running the real firmware image, then the server over
// a real socket, with its Ctrl-C while the board runs, its bounds on a
// debugger that floods it, and the stop that a signal to vboard makes. Checksums of good
// packets are those GDB itself sent (its "set debug remote" log), not sums
// worked out here the way the code does.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <thread>

#include "debug/GdbServer.h"
#include "debug/Packet.h"
#include "debug/Session.h"
#include "support/Firmware.h"

namespace vboard::gdb {
namespace {

using test::firmware_test_image;
using Kind = Event::Kind;

std::vector<Event> feed_all(std::string_view bytes)
{
    PacketReader reader;
    std::vector<Event> events;
    for (char c : bytes)
        if (auto e = reader.feed(c))
            events.push_back(std::move(*e));
    return events;
}

TEST(GdbPackets, ReaderSplitsPacketsChecksAndBoundsThem)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::pair<Kind, std::string>> events;
    };
    const std::string long_payload(5000, 'a');  // its sum is 0x88
    const Case cases[] = {
        {"a good packet", "$g#67", {{Kind::Packet, "g"}}},
        {"upper-case checksum digits", "$QStartNoAckMode#B0", {{Kind::Packet, "QStartNoAckMode"}}},
        {"a wrong checksum", "$g#68", {{Kind::BadChecksum, ""}}},
        {"a checksum that is not hex", "$g#6z", {{Kind::BadChecksum, ""}}},
        {"acks, nak and interrupt between packets", "+-\x03", {{Kind::Ack, ""}, {Kind::Nak, ""}, {Kind::Interrupt, ""}}},
        {"0x03 inside a packet is data", std::string("$X20001000,1:\x03#75"),
         {{Kind::Packet, std::string("X20001000,1:\x03")}}},
        {"a '$' starts over", "$qC$?#3f", {{Kind::Packet, "?"}}},
        {"noise before a packet", "xyz$?#3f", {{Kind::Packet, "?"}}},
        {"an empty packet", "$#00", {{Kind::Packet, ""}}},
        {"two packets back to back", "$?#3f$qC#b4", {{Kind::Packet, "?"}, {Kind::Packet, "qC"}}},
        {"over the size limit", "$" + long_payload + "#88", {{Kind::TooLong, ""}}},
        {"over the limit, checksum wrong", "$" + long_payload + "#00", {{Kind::BadChecksum, ""}}},
        {"at the limit", "$" + std::string(kPacketSize, '0') + "#00",
         {{Kind::Packet, std::string(kPacketSize, '0')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Event> events = feed_all(c.bytes);
        ASSERT_EQ(events.size(), c.events.size());
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, c.events[i].first) << i;
            EXPECT_EQ(events[i].payload, c.events[i].second) << i;
        }
    }
}

TEST(GdbPackets, FrameEscapesWhatTheDebuggerWouldMisread)
{
    EXPECT_EQ(frame("OK"), "$OK#9a");
    EXPECT_EQ(frame("T05swbreak:;"), "$T05swbreak:;#1d");
    EXPECT_EQ(frame("a$b#c}d*e"), "$a}\x04" "b}\x03" "c}]d}\x0a" "e#51");
}

TEST(GdbPackets, RangeReachesTheTopOfTheAddressSpaceButDoesNotWrapPastIt)
{
    using Range = std::optional<std::pair<uint32_t, uint32_t>>;
    const std::pair<const char*, Range> cases[] = {
        {"0,0", std::pair{0u, 0u}},
        {"ffffffff,0", std::pair{0xFFFFFFFFu, 0u}},
        {"ffffffff,1", std::pair{0xFFFFFFFFu, 1u}},
        {"ffffff00,100", std::pair{0xFFFFFF00u, 0x100u}},
        {"0,ffffffff", std::pair{0u, 0xFFFFFFFFu}},
        {"1,ffffffff", std::pair{1u, 0xFFFFFFFFu}},  // its last byte is the top one
        {"ffffff00,101", std::nullopt},
        {"2,ffffffff", std::nullopt},
        {"ffffffff,2", std::nullopt},
        {"100000000,0", std::nullopt},  // nine digits
        {",4", std::nullopt},
        {"4,", std::nullopt},
    };
    for (const auto& [text, range] : cases)
        EXPECT_EQ(parse_range(text), range) << text;
}

// A session on a board that the test image's vector table has just reset.
class GdbSession : public ::testing::Test {
protected:
    GdbSession() { board.reset(); }

    std::string ask(std::string_view packet)
    {
        const Session::Response r = session.handle(packet);
        EXPECT_EQ(r.kind, Session::Response::Kind::Reply) << packet;
        return r.reply;
    }

    // A continue or step, as the server runs it: the stop reply.
    std::string go(std::string_view packet)
    {
        const Session::Response r = session.handle(packet);
        EXPECT_EQ(r.kind, Session::Response::Kind::Resume) << packet;
        const std::vector<std::string> packets = session.resume(r.step);
        return packets.empty() ? "(idle)" : packets.back();
    }

    static std::string hex(std::string_view text)
    {
        std::string out;
        char buf[3];
        for (unsigned char c : text) {
            std::snprintf(buf, sizeof buf, "%02x", c);
            out += buf;
        }
        return out;
    }

    static std::string le32(uint32_t v)
    {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF,
                      (v >> 16) & 0xFF, v >> 24);
        return buf;
    }

    uint32_t symbol(const char* name) { return board.symbol(name) & ~1u; }

    // A qXfer object read in small pieces, as a debugger with a small
    // buffer would: "qXfer:OBJECT:read:ANNEX:" given.
    std::string read_xfer(const std::string& request)
    {
        std::string document;
        for (int guard = 0; guard < 200; ++guard) {
            char range[32];
            std::snprintf(range, sizeof range, "%zx,40", document.size());
            const std::string piece = ask(request + range);
            if (piece.empty() || (piece[0] != 'm' && piece[0] != 'l')) {
                ADD_FAILURE() << request << ": " << piece;
                break;
            }
            document += piece.substr(1);
            if (piece[0] == 'l')
                break;
        }
        return document;
    }

    static std::string unhex(std::string_view hex)
    {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
        return out;
    }

    // Binary data as GDB sends it: '$', '#', '}' and '*' escaped.
    static std::string binary(const std::vector<uint8_t>& bytes)
    {
        std::string out;
        for (uint8_t b : bytes) {
            if (b == '$' || b == '#' || b == '}' || b == '*') {
                out += '}';
                out += static_cast<char>(b ^ 0x20);
            } else {
                out += static_cast<char>(b);
            }
        }
        return out;
    }

    Board board{firmware_test_image()};
    Session session{board, Cycles{160'000'000}};  // 10 s of virtual time
};

TEST_F(GdbSession, TargetDescriptionNamesTheRegistersInTheOrderOfTheGPacket)
{
    const std::string supported = ask("qSupported:multiprocess+;swbreak+;hwbreak+");
    EXPECT_NE(supported.find("PacketSize=1000"), std::string::npos) << supported;
    EXPECT_NE(supported.find("qXfer:features:read+"), std::string::npos) << supported;

    const std::string xml = read_xfer("qXfer:features:read:target.xml:");
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos);
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-system\">"), std::string::npos);
    std::vector<std::string> names;
    const std::string tag = "<reg name=\"";
    for (size_t at = xml.find(tag); at != std::string::npos; at = xml.find(tag, at)) {
        at += tag.size();
        names.push_back(xml.substr(at, xml.find('"', at) - at));
    }
    const std::vector<std::string> expected = {
        "r0", "r1", "r2", "r3",   "r4",  "r5",  "r6",      "r7",        "r8",     "r9",     "r10", "r11",
        "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"};
    EXPECT_EQ(names, expected);

    // Each register at its place in the g packet, little-endian.
    const uint32_t values[] = {0x03020100, 0x13121110, 0x23222120, 0x33323130, 0x43424140,
                               0x53525150, 0x63626160, 0x73727170, 0x83828180, 0x93929190,
                               0xA3A2A1A0, 0xB3B2B1B0, 0xC3C2C1C0, 0x20000700, 0xE3E2E1E1,
                               0x00000400, 0x81000000, 0x20000700, 0x20000300, 1,
                               0xA0, 1, 0};
    for (unsigned n = 0; n < std::size(values); ++n)
        if (n != Board::kMsp)  // the stack in use: it is sp
            board.set_core_register(n, values[n]);
    const std::string g = ask("g");
    ASSERT_EQ(g.size(), expected.size() * 8);
    for (unsigned n = 0; n < expected.size(); ++n)
        EXPECT_EQ(g.substr(n * 8, 8), le32(values[n])) << expected[n];
}

TEST_F(GdbSession, RegistersWrittenByGAndPAreTheCoresRegisters)
{
    std::string g = ask("g");
    g.replace(4 * 8, 8, le32(0xCAFEF00D));  // r4
    g.replace(16 * 8, 8, le32(0x61000000));  // xpsr: Z, C and the Thumb bit
    EXPECT_EQ(ask("G" + g), "OK");
    EXPECT_EQ(board.core_register(4), 0xCAFEF00Du);
    EXPECT_EQ(board.core_register(Board::kXpsr), 0x61000000u);

    EXPECT_EQ(ask("P7=" + le32(0x12345678)), "OK");
    EXPECT_EQ(board.core_register(7), 0x12345678u);
    EXPECT_EQ(ask("P12=" + le32(0x20000500)), "OK");  // psp
    EXPECT_EQ(board.core_register(Board::kPsp), 0x20000500u);
    EXPECT_EQ(ask("pd"), le32(0x200006A0));  // sp at reset, from the vector table
    EXPECT_EQ(ask("p11"), le32(0x200006A0));  // msp: the same stack
    EXPECT_EQ(ask("pf"), le32(symbol("Reset_Handler")));
}

TEST_F(GdbSession, MalformedPacketsAreAnsweredWithAnError)
{
    struct Case {
        std::string packet;
        const char* reply;
    };
    const Case cases[] = {
        {"g1", "E01"},
        {"G00", "E01"},
        {"G" + std::string(19 * 8, 'x'), "E01"},
        {"pzz", "E01"},
        {"p", "E01"},
        {"p17", "E03"},  // register 23: there are 0 to 22
        {"p123456789", "E01"},
        {"P0=123", "E01"},
        {"P0", "E01"},
        {"P17=00000000", "E03"},
        {"m", "E01"},
        {"m20000000", "E01"},
        {"m20000000,", "E01"},
        {"m20000000,zz", "E01"},
        {"mffffffff,2", "E01"},  // wraps past the top
        {"m30000000,4", "E14"},  // nothing there
        {"M20000000,2:00", "E01"},  // fewer bytes than said
        {"M20000000,1:0g", "E01"},
        {"M20000000,1", "E01"},
        {"M30000000,1:00", "E14"},
        {"X20000000,1:}", "E01"},  // an escape with nothing after it
        {"X20000000,2:a", "E01"},
        {"Z0,1c4", "E01"},
        {"Z0,1c4,1", "E01"},
        {"Z0;1c4,2", "E01"},
        {"Z2,20000000,0", "E01"},
        {"Z2,20000000,20000", "E01"},
        {"z2,20000000,4", "E01"},  // none set there
        {"Z9,0,2", ""},            // no such kind here
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"qXfer:features:read:target.xml:ffff,10", "E01"},
        {"qXfer:features:read:target.xml", "E01"},
        {"czz", "E01"},
        {"Cx;1c4", "E01"},
        {"qRcmd,zz", "E01"},
        {"qXfer:memory-map:read:x:0,10", "E00"},  // the map has no annex
        {"qXfer:memory-map:read::ffff,10", "E01"},
        {"vFlashErase:0,100", "E01"},    // not whole pages
        {"vFlashErase:100,200", "E01"},
        {"vFlashErase:20000000,200", "E14"},  // no flash there
        {"vFlashErase:1fe00,400", "E14"},     // past its end
        {"vFlashErase:0", "E01"},
        {"vFlashWrite:20000000:a", "E.memtype"},
        {"vFlashWrite:1ffff:ab", "E.memtype"},
        {"vFlashWrite:0", "E01"},
        {"vFlashWrite:0:}", "E01"},
        {"vFrobnicate", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        const Session::Response r = session.handle(c.packet);
        EXPECT_EQ(r.kind, Session::Response::Kind::Reply) << c.packet;
        EXPECT_EQ(r.reply, c.reply) << c.packet;
    }
}

TEST_F(GdbSession, MemoryIsFlashRamAndThePeripheralsThroughTheirModels)
{
    const std::vector<uint8_t> vectors = board.read_memory(0, 8);
    EXPECT_EQ(ask("m0,8"), le32(vectors[0] | vectors[1] << 8 | vectors[2] << 16 | uint32_t{vectors[3]} << 24) +
                               le32(vectors[4] | vectors[5] << 8 | vectors[6] << 16 | uint32_t{vectors[7]} << 24));
    EXPECT_EQ(ask("M20001000,4:deadbeef"), "OK");
    EXPECT_EQ(ask("m20001000,4"), "deadbeef");
    // Binary data with '}' and '#' escaped, and a 0x03 as it is.
    EXPECT_EQ(ask(std::string("X20001000,4:}]}\x03\x03") + "a"), "OK");
    EXPECT_EQ(ask("m20001000,4"), "7d230361");
    EXPECT_EQ(ask("X20001000,0:"), "OK");  // the debugger's probe for X

    // RAM ends at 0x20002000: a read across the end gives what there is.
    board.write_memory(0x20001FFE, std::vector<uint8_t>{0xAB, 0xCD});
    EXPECT_EQ(ask("m20001ffe,4"), "abcd");

    // SPICON is 16 bits: one access of its width, in the log.
    board.bus().clear_log();
    EXPECT_EQ(ask("m40004010,2"), "0000");
    ASSERT_EQ(board.bus().log().size(), 1u);
    EXPECT_EQ(board.bus().log()[0].address, 0x40004010u);
    EXPECT_EQ(board.bus().log()[0].width, 2);
    // Pin 7 of port 1 made an output and set through GPOEN and GPSET.
    EXPECT_EQ(ask("M40006034,1:80"), "OK");
    EXPECT_FALSE(board.gpio(1).level(7));
    EXPECT_EQ(ask("M4000604c,1:80"), "OK");
    EXPECT_TRUE(board.gpio(1).level(7));
}

TEST_F(GdbSession, BreakpointsStepsAndWatchpointsStopTheRealImage)
{
    const uint32_t main = symbol("main");
    char packet[64];
    std::snprintf(packet, sizeof packet, "Z0,%x,2", main);
    EXPECT_EQ(ask(packet), "OK");
    EXPECT_EQ(go("c"), "T05swbreak:;");
    EXPECT_EQ(board.core_register(15), main);
    EXPECT_EQ(board.core_register(13), 0x200006A0u);
    EXPECT_EQ(ask("?"), "T05swbreak:;");

    // Resuming from the breakpoint, still set, runs its instruction.
    EXPECT_EQ(go("s"), "T05");
    EXPECT_NE(board.core_register(15), main);
    std::snprintf(packet, sizeof packet, "z0,%x,2", main);
    EXPECT_EQ(ask(packet), "OK");

    const uint32_t burst = symbol("AccelBurstRead");
    std::snprintf(packet, sizeof packet, "Z1,%x,2", burst);
    EXPECT_EQ(ask(packet), "OK");
    EXPECT_EQ(go("c"), "T05hwbreak:;");
    EXPECT_EQ(board.core_register(15), burst);
    std::snprintf(packet, sizeof packet, "z1,%x,2", burst);
    EXPECT_EQ(ask(packet), "OK");

    // The burst stores the samples into DataBuffer; the report then reads them.
    EXPECT_EQ(ask("Z2,20000008,6"), "OK");
    EXPECT_EQ(go("c"), "T05watch:20000008;");
    EXPECT_EQ(ask("z2,20000008,6"), "OK");
    EXPECT_EQ(ask("Z3,2000000d,1"), "OK");
    EXPECT_EQ(go("c"), "T05rwatch:2000000d;");
    EXPECT_EQ(ask("z3,2000000d,1"), "OK");

    // With nothing left to stop it, the image idles: no stop until the
    // debugger interrupts.
    EXPECT_EQ(go("c"), "(idle)");
    EXPECT_EQ(session.interrupted(), "T02");
    EXPECT_EQ(ask("?"), "T02");
}

TEST(GdbSessionStops, StopsTheDebuggerDidNotAskForComeWithTheirReason)
{
    struct Case {
        const char* what;
        std::string code;  // hex, run from 0x20001000, reached through c ADDR
        Cycles limit;      // virtual time the session may run
        const char* reply;
    };
    const Case cases[] = {
        // The watchdog, counting since reset, would end the spin, but the
        // session's time limit comes first: as SIGXCPU.
        {"the time limit", "fee7", 1000, "T18"},
        // udf: a fault, taken to the HardFault handler's endless loop: as SIGSEGV.
        {"a handler that spins", "00de", Cycles{1} << 40, "T0b"},
        // bkpt, as when main returns: as SIGTRAP.
        {"a breakpoint instruction", "00be", Cycles{1} << 40, "T05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board board(firmware_test_image());
        board.reset();
        Session session(board, board.clock().now() + c.limit);
        EXPECT_EQ(session.handle("M20001000,2:" + c.code).reply, "OK");
        const Session::Response r = session.handle("c20001000");
        ASSERT_EQ(r.kind, Session::Response::Kind::Resume);
        const std::vector<std::string> packets = session.resume(false);
        ASSERT_EQ(packets.size(), 2u);
        // The reason as console output: "vboard: ..." in hex.
        EXPECT_EQ(packets[0].substr(0, 17), "O76626f6172643a20") << packets[0];
        EXPECT_EQ(packets[1], c.reply);
    }
}

TEST_F(GdbSession, MonitorResetDetachAndKill)
{
    // `monitor reset halt`, as IDEs send it, is `monitor reset`: the core
    // stays halted either way.
    for (const char* command : {"reset", "reset halt", " reset   halt "}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(ask("P0=" + le32(0x55)), "OK");
        go("s");
        go("s");
        ASSERT_NE(board.core_register(15), 0xF4u);
        EXPECT_EQ(unhex(ask("qRcmd," + hex(command))),
                  "reset: the core halts at 0x000000F4 <Reset_Handler>, SP 0x200006A0\n");
        ASSERT_TRUE(board.last_reset().has_value());
        EXPECT_EQ(board.last_reset()->cause, Board::ResetCause::Debugger);
        EXPECT_EQ(board.core_register(15), symbol("Reset_Handler"));
        EXPECT_EQ(board.core_register(15), 0xF4u);
        EXPECT_EQ(board.core_register(13), 0x200006A0u);
        EXPECT_EQ(ask("?"), "S05");
    }
    // `monitor halt`: the core is halted whenever the debugger is at its
    // prompt, so there is nothing to do, and nothing moves.
    go("s");
    const uint32_t pc = board.core_register(15);
    const Cycles now = board.clock().now();
    EXPECT_EQ(ask("qRcmd," + hex("halt")), "OK");
    EXPECT_EQ(board.core_register(15), pc);
    EXPECT_EQ(board.clock().now(), now);

    // Monitor output is hex for GDB to print: a list, and a reply that
    // names a command there is none of.
    const std::string help = unhex(ask("qRcmd," + hex("help")));
    EXPECT_TRUE(help.starts_with("vboard monitor commands:\n")) << help;
    for (const char* listed : {"\n  monitor reset ", "\n  monitor reset halt ", "\n  monitor halt ",
                               "\n  monitor help "})
        EXPECT_NE(help.find(listed), std::string::npos) << listed << "\n" << help;
    EXPECT_EQ(unhex(ask("qRcmd,")), help) << "monitor alone";
    EXPECT_EQ(unhex(ask("qRcmd," + hex("halt now"))),
              "vboard: no monitor command \"halt now\"; \"monitor help\" lists them\n");
    EXPECT_EQ(unhex(ask("qRcmd," + hex("frobnicate now"))),
              "vboard: no monitor command \"frobnicate now\"; \"monitor help\" lists them\n");

    EXPECT_EQ(session.handle("D").kind, Session::Response::Kind::Detach);
    EXPECT_EQ(session.handle("D;1").kind, Session::Response::Kind::Detach);
    const Session::Response kill = session.handle("k");
    EXPECT_EQ(kill.kind, Session::Response::Kind::Kill);
    EXPECT_TRUE(kill.reply.empty()) << "k has no reply";
    EXPECT_EQ(session.handle("vKill;1").kind, Session::Response::Kind::Kill);
}

TEST_F(GdbSession, MemoryMapGivesFlashWithItsPageSizeRamAndThePeripheralRegions)
{
    EXPECT_NE(ask("qSupported:multiprocess+").find("qXfer:memory-map:read+"), std::string::npos);
    const std::string xml = read_xfer("qXfer:memory-map:read::");
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\"?>")) << xml;
    EXPECT_NE(xml.find("<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\""),
              std::string::npos);
    struct Region {
        std::string type, start, length, blocksize;
        bool operator==(const Region&) const = default;
    };
    std::vector<Region> regions;
    auto attribute = [](const std::string& tag, const std::string& name) {
        const size_t at = tag.find(name + "=\"");
        if (at == std::string::npos)
            return std::string();
        const size_t from = at + name.size() + 2;
        return tag.substr(from, tag.find('"', from) - from);
    };
    for (size_t at = xml.find("<memory "); at != std::string::npos; at = xml.find("<memory ", at + 1)) {
        const std::string tag = xml.substr(at, xml.find('>', at) - at);
        Region r{attribute(tag, "type"), attribute(tag, "start"), attribute(tag, "length"), ""};
        if (!tag.ends_with("/")) {
            const std::string body = xml.substr(at, xml.find("</memory>", at) - at);
            const std::string property = "<property name=\"blocksize\">";
            if (const size_t p = body.find(property); p != std::string::npos)
                r.blocksize = body.substr(p + property.size(), body.find('<', p + property.size()) - p - property.size());
        }
        regions.push_back(r);
    }
    const std::vector<Region> expected = {
        {"flash", "0x0", "0x20000", "0x200"},            // 128 KiB in pages of 512 bytes
        {"ram", "0x20000000", "0x2000", ""},             // 8 KiB
        {"ram", "0x40000000", "0x100000", ""},           // the peripherals
        {"ram", "0x42000000", "0x2000000", ""},          // their bit-band alias
        {"ram", "0xe0000000", "0x100000", ""},           // the private peripheral bus: the debug components, SCS
    };
    ASSERT_EQ(regions.size(), expected.size()) << xml;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(regions[i].type, expected[i].type) << i;
        EXPECT_EQ(regions[i].start, expected[i].start) << i;
        EXPECT_EQ(regions[i].length, expected[i].length) << i;
        EXPECT_EQ(regions[i].blocksize, expected[i].blocksize) << i;
    }
    // Of the private peripheral bus, the debug components and the system
    // control space answer; a word that no register holds is an error, which
    // GDB shows as memory it cannot access, and a read across it gives what
    // comes before.
    EXPECT_EQ(ask("Me0001004,4:78563412"), "OK");
    EXPECT_EQ(ask("me0001004,4"), "78563412");
    EXPECT_EQ(ask("me000edfc,4"), "00000000");  // DEMCR
    EXPECT_EQ(ask("me0001000,8"), "00000040" "78563412");  // CTRL (4 comparators), CYCCNT
    EXPECT_EQ(ask("me0001058,8"), "00000000");  // FUNCTION3, then nothing
    EXPECT_EQ(ask("me0040000,4"), "E14");  // the absent trace port interface
    EXPECT_EQ(ask("me00fe000,4"), "E14");
}

TEST_F(GdbSession, FlashProgrammedPageByPageStartsTheChipFromResetOnceDone)
{
    constexpr uint32_t kPage = 512;
    const std::vector<uint8_t> page = board.read_memory(0, kPage);
    // Where the core stood and what the models held before: not after.
    go("s");
    EXPECT_EQ(ask("M40006034,1:80"), "OK");  // port 1 pin 7 an output
    EXPECT_EQ(ask("m40006034,1"), "80");

    // The first page erased, then written back with another initial stack
    // pointer: once done, the core starts from the new vector table.
    EXPECT_EQ(ask("vFlashErase:0,200"), "OK");
    EXPECT_EQ(board.read_memory(0, kPage), std::vector<uint8_t>(kPage, 0xFF));
    std::vector<uint8_t> moved = page;
    moved[0] = 0x00;
    moved[1] = 0x18;  // 0x20001800
    EXPECT_EQ(ask("vFlashWrite:0:" + binary(std::vector<uint8_t>(moved.begin(), moved.begin() + 256))), "OK");
    EXPECT_EQ(ask("vFlashWrite:100:" + binary(std::vector<uint8_t>(moved.begin() + 256, moved.end()))), "OK");
    EXPECT_EQ(board.read_memory(0, kPage), moved);
    EXPECT_NE(board.core_register(13), 0x20001800u) << "not before the programming is done";
    EXPECT_EQ(ask("vFlashDone"), "OK");
    EXPECT_EQ(board.core_register(13), 0x20001800u);
    EXPECT_EQ(board.core_register(15), symbol("Reset_Handler"));
    EXPECT_EQ(board.core_register(Board::kXpsr), 0x01000000u);
    EXPECT_EQ(ask("m40006034,1"), "00") << "the port back in its reset state";
    EXPECT_EQ(ask("?"), "S05");

    // Programming only clears bits; an erase sets them all again.
    EXPECT_EQ(ask("vFlashErase:1f000,200"), "OK");
    EXPECT_EQ(ask("vFlashWrite:1f000:" + binary({0xF0, 0x0F})), "OK");
    EXPECT_EQ(ask("vFlashWrite:1f000:" + binary({0x3C, 0x3C})), "OK");
    EXPECT_EQ(board.read_memory(0x1F000, 3), (std::vector<uint8_t>{0x30, 0x0C, 0xFF}));
    EXPECT_EQ(ask("vFlashErase:1f000,200"), "OK");
    EXPECT_EQ(board.read_memory(0x1F000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

// A step runs an interrupt that comes due during it to its end, as a debug
// probe steps with interrupts masked: the step is one instruction of the
// code being stepped. PRIMASK, written by the debugger, keeps it pending;
// a breakpoint at the handler stops there.
TEST_F(GdbSession, AStepRunsAnInterruptThatComesDueToItsEnd)
{
    // The UART's interrupt line: where the vector table names its handler.
    const uint32_t handler = symbol("UART_Int_Handler");
    const std::vector<uint8_t> table = board.read_memory(0, 4 * 64);
    unsigned exception = 0;
    for (unsigned n = 16; n < 64 && exception == 0; ++n)
        if ((table[4 * n] | table[4 * n + 1] << 8 | table[4 * n + 2] << 16 | uint32_t{table[4 * n + 3]} << 24) ==
            (handler | 1))
            exception = n;
    ASSERT_NE(exception, 0u);
    const unsigned line = exception - 16;
    char pend[64];
    std::snprintf(pend, sizeof pend, "M%x,4:%s", 0xE000E200 + 4 * (line / 32), le32(1u << (line % 32)).c_str());

    // Bring-up done, the UART's line enabled: at the first delay.
    const uint32_t delay = symbol("Delay1");
    char packet[64];
    std::snprintf(packet, sizeof packet, "Z1,%x,2", delay);
    EXPECT_EQ(ask(packet), "OK");
    EXPECT_EQ(go("c"), "T05hwbreak:;");
    std::snprintf(packet, sizeof packet, "z1,%x,2", delay);
    EXPECT_EQ(ask(packet), "OK");
    ASSERT_EQ(board.core_register(15), delay);

    auto pending = [&] { return board.nvic().exception_pending(exception); };
    const size_t entries = board.exception_entries().size();
    EXPECT_EQ(ask(pend), "OK");
    ASSERT_TRUE(pending());
    EXPECT_EQ(go("s"), "T05");
    EXPECT_GT(board.core_register(15), delay);
    EXPECT_LE(board.core_register(15), delay + 4) << "one instruction of Delay1";
    EXPECT_EQ(board.core_register(Board::kXpsr) & 0x1FF, 0u);
    EXPECT_FALSE(pending()) << "the handler ran";
    ASSERT_EQ(board.exception_entries().size(), entries + 1);
    EXPECT_EQ(board.exception_entries().back().exception, exception);
    EXPECT_EQ(board.exception_entries().back().return_address, delay);

    // Masked by PRIMASK, it waits.
    EXPECT_EQ(ask("P13=" + le32(1)), "OK");
    EXPECT_EQ(ask(pend), "OK");
    uint32_t pc = board.core_register(15);
    EXPECT_EQ(go("s"), "T05");
    EXPECT_GT(board.core_register(15), pc);
    EXPECT_LE(board.core_register(15), pc + 4);
    EXPECT_TRUE(pending());
    EXPECT_EQ(board.exception_entries().size(), entries + 1);

    // Unmasked, with a breakpoint at its handler: the step stops there.
    EXPECT_EQ(ask("P13=" + le32(0)), "OK");
    std::snprintf(packet, sizeof packet, "Z1,%x,2", handler);
    EXPECT_EQ(ask(packet), "OK");
    pc = board.core_register(15);
    EXPECT_EQ(go("s"), "T05");
    EXPECT_EQ(board.core_register(15), handler);
    EXPECT_EQ(board.core_register(Board::kXpsr) & 0x1FF, exception);
}

// --- The server over a socket ---

class Client {
public:
    explicit Client(uint16_t port, const char* address = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{5, 0};  // a reply that never comes fails the test, not hangs it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // One acknowledgement, or one packet up to its checksum; what has come
    // when the time-out ends the wait.
    std::string receive_packet()
    {
        std::string got;
        char c;
        while (::recv(fd_, &c, 1, 0) == 1) {
            got += c;
            if (got.size() >= 3 && got[got.size() - 3] == '#')
                break;
            if (got == "+" || got == "-")
                break;
        }
        return got;
    }
    // Sends what the socket takes without waiting for replies to be read,
    // until all is sent or the socket has taken nothing for `patience`:
    // the bytes sent.
    size_t send_until_held(std::string_view bytes, std::chrono::milliseconds patience)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            pollfd f{fd_, POLLOUT, 0};
            if (::poll(&f, 1, static_cast<int>(patience.count())) == 0)
                break;
        }
        return sent;
    }
    // Everything until the server closes the connection; nothing if it has
    // not when the time-out ends the wait.
    std::optional<std::string> receive_until_closed()
    {
        std::string got;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0)
                return got;
            if (n < 0)
                return std::nullopt;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    // Nothing arrives for this long.
    bool quiet_for(std::chrono::milliseconds time)
    {
        pollfd f{fd_, POLLIN, 0};
        return ::poll(&f, 1, static_cast<int>(time.count())) == 0;
    }
    void close_now() { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// What vboard's signal handler does: the flag, then a byte in the pipe.
class TestStop {
public:
    TestStop()
    {
        if (::pipe(fds_) != 0)
            ADD_FAILURE() << "pipe";
    }
    ~TestStop()
    {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    void raise(int signal)
    {
        flag_ = signal;
        ASSERT_EQ(::write(fds_[1], "", 1), 1);
    }
    StopSignal signal() const { return {&flag_, fds_[0]}; }
    const volatile std::sig_atomic_t* flag() const { return &flag_; }

private:
    volatile std::sig_atomic_t flag_ = 0;
    int fds_[2] = {-1, -1};
};

class GdbServer : public ::testing::Test {
protected:
    // The default limit is long enough for the whole image (0.18 s), short
    // enough that a run nothing halts ends in a few seconds and fails its test.
    explicit GdbServer(Cycles time_limit = Cycles{40'000'000}) : session(board, time_limit)
    {
        board.reset();
        session.on_run([this](bool running) {
            if (!running)
                ++halts;
        });
    }

    std::future<Server::End> serve()
    {
        return std::async(std::launch::async, [this] { return server.serve(session, stop.signal()); });
    }

    static Server::End wait(std::future<Server::End>& end, Client& client)
    {
        if (end.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the server did not end";
            client.close_now();  // the reader halts the board as the connection goes
        }
        return end.get();
    }

    // Runs the session has ended, counted as the server's thread ends them.
    bool wait_for_halts(int n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (halts < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return halts >= n;
    }

    Board board{firmware_test_image()};
    Session session;
    Server server{0};
    TestStop stop;
    std::atomic<int> halts{0};
};

TEST_F(GdbServer, ListensOnTheLoopbackAddressOnly)
{
    ASSERT_NE(server.port(), 0);
    // 127.0.0.2 is this machine too: a server on every address would take it.
    {
        Client elsewhere(server.port(), "127.0.0.2");
        EXPECT_FALSE(elsewhere.connected());
    }
    auto end = serve();
    {
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        client.send("$D#44");
        EXPECT_EQ(client.receive_packet(), "+");
        EXPECT_EQ(client.receive_packet(), "$OK#9a");
        EXPECT_EQ(wait(end, client), Server::End::Detached);
    }
}

TEST_F(GdbServer, ASecondDebuggerIsToldWhyItIsRefusedAndClosed)
{
    auto end = serve();
    Client first(server.port());
    ASSERT_TRUE(first.connected());
    first.send("$?#3f");
    EXPECT_EQ(first.receive_packet(), "+");
    EXPECT_EQ(first.receive_packet(), "$S05#b8");

    // The first packet is answered with an error that GDB prints; one that
    // sends nothing hears the same after a while.
    const std::string refusal = "$E.vboard: another debugger is attached already; one at a time#";
    for (const bool sends : {true, false}) {
        SCOPED_TRACE(sends ? "sends a packet" : "sends nothing");
        Client second(server.port());
        ASSERT_TRUE(second.connected());
        if (sends)
            second.send("$?#3f");
        const std::optional<std::string> said = second.receive_until_closed();
        ASSERT_TRUE(said.has_value()) << "closed";
        EXPECT_TRUE(said->starts_with((sends ? "+" : "") + refusal) && said->size() == (sends ? 1 : 0) + refusal.size() + 2)
            << *said;
    }

    // The first is served on as before.
    first.send("$?#3f");
    EXPECT_EQ(first.receive_packet(), "+");
    EXPECT_EQ(first.receive_packet(), "$S05#b8");
    first.send("$D#44");
    EXPECT_EQ(first.receive_packet(), "+");
    EXPECT_EQ(first.receive_packet(), "$OK#9a");
    EXPECT_EQ(wait(end, first), Server::End::Detached);
    Client after(server.port());
    EXPECT_FALSE(after.connected()) << "none after the session";
}

// A session whose runs only the debugger ends, however fast the board runs them.
class GdbServerUnbounded : public GdbServer {
protected:
    GdbServerUnbounded() : GdbServer(Cycles{1} << 40) {}
};

TEST_F(GdbServerUnbounded, AcksUntilNoAckModeAndCtrlCHaltsTheRunningBoard)
{
    const uint32_t delay = board.symbol("Delay1") & ~1u;
    board.set_core_register(15, delay);
    board.set_core_register(0, 0xFFFFFFFF);
    auto end = serve();
    Client client(server.port());
    ASSERT_TRUE(client.connected());

    client.send("$?#3f");
    EXPECT_EQ(client.receive_packet(), "+");
    EXPECT_EQ(client.receive_packet(), "$S05#b8");
    client.send("$?#00");
    EXPECT_EQ(client.receive_packet(), "-");
    client.send("-");  // the debugger asks again for the last reply
    EXPECT_EQ(client.receive_packet(), "$S05#b8");
    client.send("$QStartNoAckMode#b0");
    EXPECT_EQ(client.receive_packet(), "+");
    EXPECT_EQ(client.receive_packet(), "$OK#9a");
    client.send("+$?#3f");
    EXPECT_EQ(client.receive_packet(), "$S05#b8") << "no ack any more";
    client.send("$?#00");
    EXPECT_EQ(client.receive_packet(), "$E02#a7") << "no ack to refuse with: an error";

    // Delay1 counting down from 2^32 - 1: only a Ctrl-C ends it.
    client.send("$c#63");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.send("\x03");
    EXPECT_EQ(client.receive_packet(), "$T02#b6");
    const uint32_t pc = board.core_register(15);
    EXPECT_TRUE(pc >= delay && pc < delay + 0x20) << std::hex << pc;
    EXPECT_LT(board.core_register(0), 0xFFFFFFFFu) << "it ran";

    // Gone without a word: the board is left to run on.
    client.close_now();
    EXPECT_EQ(wait(end, client), Server::End::Disconnected);
}

TEST_F(GdbServer, CtrlCStopsTheIdlingImageAndKillEndsTheSession)
{
    auto end = serve();
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    client.send("$QStartNoAckMode#b0");
    EXPECT_EQ(client.receive_packet(), "+");
    EXPECT_EQ(client.receive_packet(), "$OK#9a");
    // The whole image runs to its idle loop, and stays there until Ctrl-C.
    client.send("$c#63");
    ASSERT_TRUE(wait_for_halts(1));
    EXPECT_TRUE(client.quiet_for(std::chrono::milliseconds(100))) << "no stop while it idles";
    client.send("\x03");
    EXPECT_EQ(client.receive_packet(), "$T02#b6");
    // That Ctrl-C is spent: a step steps, and the next continue idles
    // again until another.
    client.send("$s#73");
    EXPECT_EQ(client.receive_packet(), "$T05#b9");
    client.send("$c#63");
    ASSERT_TRUE(wait_for_halts(3));
    EXPECT_TRUE(client.quiet_for(std::chrono::milliseconds(100))) << "no stop while it idles";
    client.send("\x03");
    EXPECT_EQ(client.receive_packet(), "$T02#b6");
    const uint32_t pc = board.core_register(15);
    const Symbol* in = board.image().symbol_at(pc);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->name, "main");
    EXPECT_EQ(board.read_memory(pc, 2), (std::vector<uint8_t>{0xFE, 0xE7})) << "its closing loop";
    client.send("$k#6b");
    EXPECT_EQ(wait(end, client), Server::End::Killed);
}

TEST_F(GdbServer, RequestsSentWithoutReadingTheRepliesAreHeldBackUntilTheStop)
{
    auto end = serve();
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    client.send("$QStartNoAckMode#b0");
    EXPECT_EQ(client.receive_packet(), "+");
    EXPECT_EQ(client.receive_packet(), "$OK#9a");
    // Register reads by the million, none of the replies read: once the
    // socket's buffers are full both ways, the queue fills and nothing
    // more is taken.
    std::string flood;
    for (int i = 0; i < 3'000'000; ++i)
        flood += "$g#67";
    EXPECT_LT(client.send_until_held(flood, std::chrono::milliseconds(1000)), flood.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.most_queued() < kIncomingEvents && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a reader slow to fill it
    EXPECT_EQ(server.most_queued(), kIncomingEvents);
    // The server, waiting to send, still hears the stop.
    stop.raise(SIGTERM);
    EXPECT_EQ(wait(end, client), Server::End::Stopped);
}

TEST_F(GdbServer, TheStopEndsTheWaitForADebugger)
{
    auto end = serve();
    stop.raise(SIGINT);
    Client nobody(server.port());
    EXPECT_EQ(wait(end, nobody), Server::End::Stopped);
}

// Sessions of their own: runs that only a Ctrl-C or the stop ends, however
// long they take.
TEST(GdbServerRunning, PacketsSentWhileTheBoardRunsAreBoundedAndCtrlCStillHaltsIt)
{
    Board board(firmware_test_image());
    board.reset();
    board.set_core_register(15, board.symbol("Delay1") & ~1u);
    board.set_core_register(0, 0xFFFFFFFF);
    Session session(board, Cycles{1} << 40);
    Server server(0);
    auto end = std::async(std::launch::async, [&] { return server.serve(session); });
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    client.send("$QStartNoAckMode#b0");
    EXPECT_EQ(client.receive_packet(), "+");
    EXPECT_EQ(client.receive_packet(), "$OK#9a");

    // A megabyte of register reads to the running board, then Ctrl-C
    // behind them: all read, what finds no room dropped.
    client.send("$c#63");
    std::string flood;
    for (int i = 0; i < 200'000; ++i)
        flood += "$g#67";
    EXPECT_EQ(client.send_until_held(flood, std::chrono::milliseconds(5000)), flood.size());
    client.send("\x03");
    EXPECT_EQ(client.receive_packet(), "$T02#b6");
    EXPECT_LE(server.most_queued(), kIncomingEvents + 1) << "the requests that found room, and the Ctrl-C";

    // Those requests are answered once it has halted, and no others.
    client.send("$k#6b");
    const std::optional<std::string> rest = client.receive_until_closed();
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(std::count(rest->begin(), rest->end(), '$'), static_cast<long>(kIncomingEvents));
    EXPECT_EQ(rest->size(), kIncomingEvents * (1 + 23 * 8 + 3)) << "each the 23 registers";
    ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(end.get(), Server::End::Killed);
}

TEST(GdbServerRunning, TheStopTellsADebuggerWaitingForAHaltThatTheProgramEnded)
{
    const struct {
        const char* what;
        bool idles;  // the whole image, to its idle loop; else Delay1 without end
        int signal;
        const char* reply;
    } cases[] = {
        {"the firmware running", false, SIGINT, "$X02#ba"},
        {"the firmware idling", true, SIGTERM, "$X0f#ee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board board(firmware_test_image());
        board.reset();
        if (!c.idles) {
            board.set_core_register(15, board.symbol("Delay1") & ~1u);
            board.set_core_register(0, 0xFFFFFFFF);
        }
        TestStop stop;
        board.stop_on(stop.flag());  // as vboard's own board
        Session session(board, Cycles{1} << 40);
        std::atomic<int> runs{0}, halts{0};
        session.on_run([&](bool running) { ++(running ? runs : halts); });
        Server server(0);
        auto end = std::async(std::launch::async, [&] { return server.serve(session, stop.signal()); });
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        client.send("$c#63");
        EXPECT_EQ(client.receive_packet(), "+");
        // The run under way, or over and the firmware idling.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((c.idles ? halts : runs) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ((c.idles ? halts : runs), 1);
        stop.raise(c.signal);
        EXPECT_EQ(client.receive_until_closed(), std::optional<std::string>(c.reply));
        ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(end.get(), Server::End::Stopped);
    }
}

}  // namespace
}  // namespace vboard::gdb
