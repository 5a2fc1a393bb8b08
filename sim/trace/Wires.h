#pragma once
// The wires a dump draws, as the board wires them (Board::traced_wires()):
// its clock, the UART's two lines, SPI0's three, the three GPIO ports' pins,
// and which of those pins is the accelerometer's chip select.

#include <array>

#include "bus/Clock.h"
#include "devices/Gpio.h"
#include "devices/Spi.h"
#include "devices/Uart.h"

namespace vboard {

struct TracedWires {
    VirtualClock& clock;
    Uart& uart;
    Spi& spi;
    std::array<GpioPort*, 3> ports;
    unsigned chip_select_port;
    unsigned chip_select_pin;
};

}  // namespace vboard
