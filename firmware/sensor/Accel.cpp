#include "Accel.h"

#include "BoardDriver.h"
#include "DioLib.h"
#include "SpiLib.h"

namespace {

constexpr uint8_t kWriteCommand = 0x0A;
constexpr uint8_t kReadCommand = 0x0B;
constexpr int kChipSelect = 0x80;  // port 1 pin 7, active low

inline void Select()
{
    DioClr(pGP1, kChipSelect);
}

inline void Deselect()
{
    DioSet(pGP1, kChipSelect);
}

// The three-byte frame of a single read or write: command, address, value.
// Returns the byte that came back with the value.
uint8_t SingleFrame(uint8_t command, uint8_t address, uint8_t value)
{
    uint8_t SendTemp[3] = {command, address, value};
    uint8_t ReceiveTemp[3];
    Select();
    SpiFunction(SendTemp, ReceiveTemp, 3);
    // SpiFunction returns once the last answer is in, so the last bit has
    // left the wire and the frame may end.
    Deselect();
    return ReceiveTemp[2];
}

inline void FlushFifos()
{
    SpiFifoFlush(pSPI0, SPICON_TFLUSH_EN, SPICON_RFLUSH_EN);
}

}  // namespace

extern "C" {

uint8_t AccelRegisterRead(uint8_t Address)
{
    const uint8_t ReceiveValue = SingleFrame(kReadCommand, Address, 0x00);
    return ReceiveValue;
}

void AccelRegisterWrite(uint8_t Address, uint8_t SendValue)
{
    SingleFrame(kWriteCommand, Address, SendValue);
}

void AccelBurstRead(uint8_t Address, uint8_t NumberofRegisters, uint8_t* RegisterData)
{
    uint8_t SendTemp[2] = {kReadCommand, Address};
    uint8_t ReceiveTemp[2];
    Select();
    SpiFunction(SendTemp, ReceiveTemp, 2);
    // The header's answers are of no use: empty both FIFOs before each data
    // byte, so every byte read is the answer to its own exchange.
    FlushFifos();
    SendTemp[0] = 0x00;
    for (uint8_t RegisterIndex = 0; RegisterIndex < NumberofRegisters; ++RegisterIndex) {
        FlushFifos();
        SpiFunction(SendTemp, ReceiveTemp, 1);
        RegisterData[RegisterIndex] = ReceiveTemp[0];
    }
    Deselect();
}

void AccelBurstWrite(uint8_t Address, uint8_t NumberofRegisters, const uint8_t* RegisterData)
{
    uint8_t SendTemp[2] = {kWriteCommand, Address};
    uint8_t ReceiveTemp[2];
    Select();
    SpiFunction(SendTemp, ReceiveTemp, 2);
    for (uint8_t RegisterIndex = 0; RegisterIndex < NumberofRegisters; ++RegisterIndex) {
        SendTemp[0] = RegisterData[RegisterIndex];
        SpiFunction(SendTemp, ReceiveTemp, 1);
    }
    Deselect();
}

}
