#pragma once
// A compute workload for the core: list traversal, a small matrix multiply,
// CRC-32 and a state machine, over data generated from one seed. Plain C++
// with no library calls, compiled into an ARM image and, unchanged, into the
// host test that checks what the image prints.

#include <cstdint>

namespace compute {

struct Results {
    uint32_t list;
    uint32_t matrix;
    uint32_t crc;
    uint32_t tokens;
};

// Numerical Recipes' 32-bit linear congruential generator.
inline uint32_t next_random(uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state;
}

inline constexpr unsigned kNodes = 96;
inline constexpr unsigned kListPasses = 240;
inline constexpr unsigned kDim = 8;
inline constexpr unsigned kMatrixPasses = 80;
inline constexpr unsigned kCrcBytes = 384;
inline constexpr unsigned kCrcPasses = 40;
inline constexpr unsigned kTextBytes = 512;
inline constexpr unsigned kTextPasses = 100;

struct Node {
    Node* next;
    uint32_t value;
};

// A singly linked list whose links visit the nodes in a shuffled order;
// each pass walks it and folds the values into the sum.
inline uint32_t list_walk(Node (&nodes)[kNodes], uint32_t seed)
{
    uint8_t order[kNodes];
    for (unsigned i = 0; i < kNodes; ++i)
        order[i] = static_cast<uint8_t>(i);
    for (unsigned i = kNodes - 1; i > 0; --i) {
        const unsigned j = next_random(seed) % (i + 1);
        const uint8_t t = order[i];
        order[i] = order[j];
        order[j] = t;
    }
    for (unsigned i = 0; i < kNodes; ++i) {
        nodes[order[i]].value = next_random(seed) >> 8;
        nodes[order[i]].next = i + 1 < kNodes ? &nodes[order[i + 1]] : nullptr;
    }
    uint32_t sum = 0;
    for (unsigned pass = 0; pass < kListPasses; ++pass)
        for (const Node* n = &nodes[order[0]]; n; n = n->next)
            sum = (sum << 3 | sum >> 29) ^ (n->value + pass);
    return sum;
}

// c = a x b, then b = c, kMatrixPasses times; the result folds c's elements.
inline uint32_t matrix_power(int32_t (&a)[kDim][kDim], int32_t (&b)[kDim][kDim],
                             int32_t (&c)[kDim][kDim], uint32_t seed)
{
    for (unsigned i = 0; i < kDim; ++i)
        for (unsigned j = 0; j < kDim; ++j) {
            a[i][j] = static_cast<int32_t>(next_random(seed) >> 28) - 8;
            b[i][j] = static_cast<int32_t>(next_random(seed) >> 28) - 8;
        }
    for (unsigned pass = 0; pass < kMatrixPasses; ++pass) {
        for (unsigned i = 0; i < kDim; ++i)
            for (unsigned j = 0; j < kDim; ++j) {
                // Wrapping sums, as the core's MLA makes them.
                uint32_t s = 0;
                for (unsigned k = 0; k < kDim; ++k)
                    s += static_cast<uint32_t>(a[i][k]) * static_cast<uint32_t>(b[k][j]);
                c[i][j] = static_cast<int32_t>(s);
            }
        for (unsigned i = 0; i < kDim; ++i)
            for (unsigned j = 0; j < kDim; ++j)
                b[i][j] = c[i][j] / 7;  // signed division keeps the values bounded
    }
    uint32_t fold = 0;
    for (unsigned i = 0; i < kDim; ++i)
        for (unsigned j = 0; j < kDim; ++j)
            fold = fold * 31u + static_cast<uint32_t>(c[i][j]);
    return fold;
}

// The reflected CRC-32 of IEEE 802.3, bit by bit.
inline uint32_t crc32(uint8_t (&data)[kCrcBytes], uint32_t seed)
{
    for (unsigned i = 0; i < kCrcBytes; ++i)
        data[i] = static_cast<uint8_t>(next_random(seed) >> 24);
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned pass = 0; pass < kCrcPasses; ++pass)
        for (unsigned i = 0; i < kCrcBytes; ++i) {
            crc ^= data[i];
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    return ~crc;
}

// Counts words, numbers and punctuation in generated text with a state
// machine, folding each token's kind and length into the result.
inline uint32_t tokenize(uint8_t (&text)[kTextBytes], uint32_t seed)
{
    static constexpr char kAlphabet[] = "ab1 2,c.d 3 ef9;  x7y";
    for (unsigned i = 0; i < kTextBytes; ++i)
        text[i] = static_cast<uint8_t>(kAlphabet[(next_random(seed) >> 16) % (sizeof kAlphabet - 1)]);
    enum State { Space, Word, Number };
    uint32_t fold = 0;
    for (unsigned pass = 0; pass < kTextPasses; ++pass) {
        State state = Space;
        uint32_t length = 0;
        for (unsigned i = 0; i < kTextBytes; ++i) {
            const uint8_t ch = text[(i + pass) % kTextBytes];
            const bool letter = ch >= 'a' && ch <= 'z';
            const bool digit = ch >= '0' && ch <= '9';
            switch (state) {
            case Space:
                if (letter || digit) {
                    state = letter ? Word : Number;
                    length = 1;
                } else if (ch != ' ') {
                    fold = fold * 5u + ch;  // punctuation
                }
                break;
            case Word:
            case Number:
                if ((state == Word && (letter || digit)) || (state == Number && digit)) {
                    ++length;
                } else {
                    fold = fold * 7u + (state == Word ? 0x100u : 0x200u) + length;
                    state = Space;
                    if (ch != ' ' && !letter && !digit)
                        fold = fold * 5u + ch;
                    else if (letter || digit) {
                        state = letter ? Word : Number;
                        length = 1;
                    }
                }
                break;
            }
        }
    }
    return fold;
}

inline constexpr uint32_t kSeed = 0x2545F491u;

// The images run the whole workload this many times over, each pass from the
// same seed to the same results, so that the work outweighs an emulator's
// own start-up and exit.
inline constexpr unsigned kPasses = 1000;

struct Workspace {
    Node nodes[kNodes];
    int32_t a[kDim][kDim], b[kDim][kDim], c[kDim][kDim];
    uint8_t crc_data[kCrcBytes];
    uint8_t text[kTextBytes];
};

inline Results run(Workspace& w)
{
    return Results{list_walk(w.nodes, kSeed), matrix_power(w.a, w.b, w.c, kSeed + 1),
                   crc32(w.crc_data, kSeed + 2), tokenize(w.text, kSeed + 3)};
}

}  // namespace compute
