#include "profile/CallProfile.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vboard::profile {

namespace {

// C++ names as the source writes them; a name line of the file ends at
// the line's end, so control bytes go as '?'.
std::string readable(const std::string& name)
{
    std::string out = name;
    int status = -1;
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                      &std::free);
    if (status == 0 && plain)
        out = plain.get();
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

constexpr unsigned kUnknown = 0;  // code outside every function symbol

}  // namespace

CallProfile::CallProfile(const ElfImage& image, uint64_t start) : image_(image), last_(start)
{
    names_.push_back("???");
    stack_.push_back({kUnknown, 0, 0, 0, true, false});
}

unsigned CallProfile::function_of(uint32_t pc)
{
    if (const auto known = address_function_.find(pc); known != address_function_.end())
        return known->second;
    unsigned n = kUnknown;
    if (const Symbol* s = image_.symbol_at(pc); s && s->function) {
        const uint32_t start = s->value & ~1u;
        const auto [at, added] = by_address_.try_emplace(start, static_cast<unsigned>(names_.size()));
        if (added)
            names_.push_back(readable(s->name));
        n = at->second;
    }
    address_function_.emplace(pc, n);
    return n;
}

void CallProfile::charge(uint64_t cycles)
{
    if (cycles <= last_)
        return;
    const uint64_t spent = cycles - last_;
    self_[last_pc_] += spent;
    stack_.back().inclusive += spent;
    total_ += spent;
    last_ = cycles;
}

void CallProfile::push(unsigned function, uint32_t return_address, uint32_t call_site, bool root, bool tail)
{
    stack_.push_back({function, return_address, call_site, 0, root, tail});
}

void CallProfile::pop()
{
    const Frame done = stack_.back();
    stack_.pop_back();
    if (done.root || stack_.empty())
        return;
    Frame& caller = stack_.back();
    caller.inclusive += done.inclusive;
    Edge& e = edges_[{caller.function, done.call_site, done.function}];
    ++e.calls;
    e.inclusive += done.inclusive;
}

void CallProfile::pop_root()
{
    while (stack_.size() > 1 && !stack_.back().root)
        pop();
    if (stack_.size() > 1)
        pop();
}

void CallProfile::instruction(const Step& step)
{
    if (entering_) {
        // The first instruction of a root: the entry's cycles are its.
        entering_ = false;
        last_pc_ = step.pc;
        stack_.back().function = function_of(step.pc);
    }
    charge(step.cycles);
    if (returning_) {
        returning_ = false;
        pop_root();
    }
    const unsigned function = function_of(step.pc);
    if (last_call_) {
        push(function, last_next_, last_pc_, false, false);
    } else {
        // A return: to the address after a call of a frame open in this
        // root, which ends it and every frame above it.
        size_t match = 0;
        for (size_t i = stack_.size(); i-- > 1 && !stack_[i].root;)
            if (stack_[i].return_address == step.pc) {
                match = i;
                break;
            }
        if (match) {
            while (stack_.size() > match + 1)
                pop();
            // A frame entered by a tail call returns with the one below.
            while (stack_.back().tail)
                pop();
            pop();
        }
        // A branch into another function.
        if (stack_.back().function != function)
            push(function, stack_.back().return_address, last_pc_, false, !stack_.back().root);
    }
    last_pc_ = step.pc;
    last_call_ = step.call != 0;
    last_next_ = step.pc + step.call;
}

void CallProfile::exception_entered(const core::Observer::ExceptionEntry& entry)
{
    // What ran before the entry began is the interrupted code's (or, for a
    // tail-chain, the returning handler's). An entry that preempts another
    // before its handler's first instruction leaves the first's cycles to
    // the second.
    if (!entering_)
        charge(entry.cycles);
    if (returning_) {
        returning_ = false;
        pop_root();
    }
    last_call_ = false;
    entering_ = true;
    push(kUnknown, 0, 0, true, false);
}

void CallProfile::exception_returned(unsigned)
{
    returning_ = true;
}

void CallProfile::reset(uint64_t cycles)
{
    charge(cycles);
    returning_ = false;
    last_call_ = false;
    while (stack_.size() > 1)
        pop();
    stack_.back().inclusive = 0;
    entering_ = true;
}

void CallProfile::write(std::ostream& out, uint64_t end, const std::string& command)
{
    charge(end);
    returning_ = false;
    while (stack_.size() > 1)
        pop();

    out << "# callgrind format\n"
        << "version: 1\n"
        << "creator: vboard\n"
        << "pid: " << getpid() << "\n"
        << "cmd: " << readable(command) << "\n"
        << "part: 1\n\n"
        << "desc: Cycles: core clock cycles of the virtual board\n\n"
        << "positions: instr\n"
        << "events: Cycles\n"
        << "summary: " << total_ << "\n\n"
        << "ob=" << readable(command) << "\n"
        << "fl=???\n";

    // Each function's instructions, then its calls.
    std::map<unsigned, std::vector<std::pair<uint32_t, uint64_t>>> by_function;
    for (const auto& [address, cycles] : std::map<uint32_t, uint64_t>(self_.begin(), self_.end()))
        by_function[function_of(address)].emplace_back(address, cycles);
    std::map<unsigned, std::vector<std::pair<std::tuple<unsigned, uint32_t, unsigned>, Edge>>> calls_of;
    for (const auto& [key, edge] : edges_) {
        calls_of[std::get<0>(key)].emplace_back(key, edge);
        by_function[std::get<0>(key)];
    }
    for (const auto& [function, costs] : by_function) {
        out << "\nfn=" << names_[function] << "\n";
        for (const auto& [address, cycles] : costs)
            out << hex(address) << " " << cycles << "\n";
        for (const auto& [key, edge] : calls_of[function]) {
            const unsigned callee = std::get<2>(key);
            uint32_t callee_start = 0;
            for (const auto& [start, n] : by_address_)
                if (n == callee)
                    callee_start = start;
            out << "cfn=" << names_[callee] << "\n"
                << "calls=" << edge.calls << " " << hex(callee_start) << "\n"
                << hex(std::get<1>(key)) << " " << edge.inclusive << "\n";
        }
    }
    out << "\ntotals: " << total_ << "\n";
}

}  // namespace vboard::profile
