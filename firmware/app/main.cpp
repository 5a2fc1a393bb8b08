#include "main.h"

#include "Accel.h"
#include "BoardDriver.h"

extern "C" {

__attribute__((section(".bss.DataBuffer"))) uint8_t DataBuffer[50];

}

namespace {

constexpr uint8_t kLineFeed = 0x0A;

// One identification line: the register is read before its label goes out.
void ReportRegister(uint8_t address, const char* label)
{
    const uint32_t ReadValueTemp = AccelRegisterRead(address);
    PutString(label);
    PutData(ReadValueTemp, 2);
    PutChar(kLineFeed);
}

}  // namespace

extern "C" {

// Called from the run-time start-up's assembly, which the optimiser cannot see.
__attribute__((used)) int main(void)
{
    BoardInitialise();
    Delay1(10000);

    ReportRegister(0x00, "Vendor device ID: 0x");
    ReportRegister(0x01, "Vendor MEMS device ID: 0x");
    ReportRegister(0x02, "Part ID: 0x");

    AccelRegisterWrite(0x2C, 0x93);
    AccelRegisterWrite(0x2D, 0x02);
    Delay1(10000);

    AccelBurstRead(0x0E, 6, DataBuffer);
    PutAccelerationData(DataBuffer);

    for (;;) {
    }
}

void PutAccelerationData(const uint8_t* SendBuffer)
{
    static constexpr const char* kLabels[3] = {"X-Axis: 0x", "Y-Axis: 0x", "Z-Axis: 0x"};
    for (int k = 0; k < 3; ++k) {
        // The 16-bit pattern of the two bytes, printed as it is: no sign.
        const uint32_t SendValueTemp = SendBuffer[2 * k + 1] * 256u + SendBuffer[2 * k];
        PutString(kLabels[k]);
        PutData(SendValueTemp, 4);
        PutChar(kLineFeed);
    }
}

}
