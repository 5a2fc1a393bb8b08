// Start-up: the exception vector table at address 0, the reset path into our
// run-time start-up and main, the fault and default handlers, and the stack
// and heap reservations. The linker script puts each piece at its address.

#include <cstdint>

extern "C" {

// Defined by the linker script.
extern uint32_t __initial_sp;

int main(void);
void Reset_Handler(void);
void _start(void);

// Each system exception has its own endless loop, so a hang shows which one
// it was; each may be replaced by a definition of the same name elsewhere.
#define SYSTEM_HANDLER(name) \
    __attribute__((weak)) void name(void) \
    { \
        for (;;) { \
        } \
    }
SYSTEM_HANDLER(NMI_Handler)
SYSTEM_HANDLER(HardFault_Handler)
SYSTEM_HANDLER(MemManage_Handler)
SYSTEM_HANDLER(BusFault_Handler)
SYSTEM_HANDLER(UsageFault_Handler)
SYSTEM_HANDLER(SVC_Handler)
SYSTEM_HANDLER(DebugMon_Handler)
SYSTEM_HANDLER(PendSV_Handler)
SYSTEM_HANDLER(SysTick_Handler)
#undef SYSTEM_HANDLER

// Every device interrupt without a handler of its own ends in this one loop.
void Default_Handler(void)
{
    for (;;) {
    }
}

#define DEFAULT_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")));
DEFAULT_HANDLER(WakeUp_Int_Handler)
DEFAULT_HANDLER(Ext_Int0_Handler)
DEFAULT_HANDLER(Ext_Int1_Handler)
DEFAULT_HANDLER(Ext_Int2_Handler)
DEFAULT_HANDLER(Ext_Int3_Handler)
DEFAULT_HANDLER(Ext_Int4_Handler)
DEFAULT_HANDLER(Ext_Int5_Handler)
DEFAULT_HANDLER(Ext_Int6_Handler)
DEFAULT_HANDLER(Ext_Int7_Handler)
DEFAULT_HANDLER(WDog_Tmr_Int_Handler)
DEFAULT_HANDLER(GP_Tmr0_Int_Handler)
DEFAULT_HANDLER(GP_Tmr1_Int_Handler)
DEFAULT_HANDLER(ADC0_Int_Handler)
DEFAULT_HANDLER(ADC1_Int_Handler)
DEFAULT_HANDLER(SINC2_Int_Handler)
DEFAULT_HANDLER(Flsh_Int_Handler)
DEFAULT_HANDLER(UART_Int_Handler)
DEFAULT_HANDLER(SPI0_Int_Handler)
DEFAULT_HANDLER(SPI1_Int_Handler)
DEFAULT_HANDLER(I2C0_Slave_Int_Handler)
DEFAULT_HANDLER(I2C0_Master_Int_Handler)
DEFAULT_HANDLER(DMA_Err_Int_Handler)
DEFAULT_HANDLER(DMA_SPI1_TX_Int_Handler)
DEFAULT_HANDLER(DMA_SPI1_RX_Int_Handler)
DEFAULT_HANDLER(DMA_UART_TX_Int_Handler)
DEFAULT_HANDLER(DMA_UART_RX_Int_Handler)
DEFAULT_HANDLER(DMA_I2C0_STX_Int_Handler)
DEFAULT_HANDLER(DMA_I2C0_SRX_Int_Handler)
DEFAULT_HANDLER(DMA_I2C0_MTX_Int_Handler)
DEFAULT_HANDLER(DMA_I2C0_MRX_Int_Handler)
DEFAULT_HANDLER(DMA_DAC_Out_Int_Handler)
DEFAULT_HANDLER(DMA_ADC0_Int_Handler)
DEFAULT_HANDLER(DMA_ADC1_Int_Handler)
DEFAULT_HANDLER(DMA_SINC2_Int_Handler)
DEFAULT_HANDLER(PWMTRIP_Int_Handler)
DEFAULT_HANDLER(PWM0_Int_Handler)
DEFAULT_HANDLER(PWM1_Int_Handler)
DEFAULT_HANDLER(PWM2_Int_Handler)
#undef DEFAULT_HANDLER

// One word of the table: the initial stack pointer, a handler, or 0.
union Vector {
    uint32_t* stack;
    void (*handler)(void);
    uint32_t reserved;
};

extern const Vector __Vectors[56];
__attribute__((section(".vectors"), used)) const Vector __Vectors[56] = {
    {.stack = &__initial_sp},
    {.handler = Reset_Handler},
    {.handler = NMI_Handler},
    {.handler = HardFault_Handler},
    {.handler = MemManage_Handler},
    {.handler = BusFault_Handler},
    {.handler = UsageFault_Handler},
    {.reserved = 0},
    {.reserved = 0},
    {.reserved = 0},
    {.reserved = 0},
    {.handler = SVC_Handler},
    {.handler = DebugMon_Handler},
    {.reserved = 0},
    {.handler = PendSV_Handler},
    {.handler = SysTick_Handler},
    // Device interrupts 0 to 39.
    {.handler = WakeUp_Int_Handler},
    {.handler = Ext_Int0_Handler},
    {.handler = Ext_Int1_Handler},
    {.handler = Ext_Int2_Handler},
    {.handler = Ext_Int3_Handler},
    {.handler = Ext_Int4_Handler},
    {.handler = Ext_Int5_Handler},
    {.handler = Ext_Int6_Handler},
    {.handler = Ext_Int7_Handler},
    {.handler = WDog_Tmr_Int_Handler},
    {.reserved = 0},
    {.handler = GP_Tmr0_Int_Handler},
    {.handler = GP_Tmr1_Int_Handler},
    {.handler = ADC0_Int_Handler},
    {.handler = ADC1_Int_Handler},
    {.handler = SINC2_Int_Handler},
    {.handler = Flsh_Int_Handler},
    {.handler = UART_Int_Handler},
    {.handler = SPI0_Int_Handler},
    {.handler = SPI1_Int_Handler},
    {.handler = I2C0_Slave_Int_Handler},
    {.handler = I2C0_Master_Int_Handler},
    {.handler = DMA_Err_Int_Handler},
    {.handler = DMA_SPI1_TX_Int_Handler},
    {.handler = DMA_SPI1_RX_Int_Handler},
    {.handler = DMA_UART_TX_Int_Handler},
    {.handler = DMA_UART_RX_Int_Handler},
    {.handler = DMA_I2C0_STX_Int_Handler},
    {.handler = DMA_I2C0_SRX_Int_Handler},
    {.handler = DMA_I2C0_MTX_Int_Handler},
    {.handler = DMA_I2C0_MRX_Int_Handler},
    {.handler = DMA_DAC_Out_Int_Handler},
    {.handler = DMA_ADC0_Int_Handler},
    {.handler = DMA_ADC1_Int_Handler},
    {.handler = DMA_SINC2_Int_Handler},
    {.handler = PWMTRIP_Int_Handler},
    {.handler = PWM0_Int_Handler},
    {.handler = PWM1_Int_Handler},
    {.handler = PWM2_Int_Handler},
    {.reserved = 0},
};
static_assert(sizeof(__Vectors) == 56 * 4);

// __Vectors_End and __Vectors_Size (0xE0 both) come from the linker script.

// The stack and heap reservations; the linker script lays them out.
// Local to this module; the assembler names let the start-up code below and
// the linker script's layout reach them.
__attribute__((section(".heap"), used, aligned(8))) static uint8_t Heap_Mem[512] asm("Heap_Mem");
__attribute__((section(".stack"), used, aligned(8))) static uint8_t Stack_Mem[1024] asm("Stack_Mem");

// Reset passes straight on to the run-time start-up. Naked: it pushes nothing.
__attribute__((weak, naked)) void Reset_Handler(void)
{
    asm volatile("ldr r0, =_start\n"
                 "bx r0\n"
                 ".ltorg\n");
}

// Heap base, stack top, heap limit and stack limit, in r0 to r3, as a
// run-time start-up expects them. Uses no stack.
__attribute__((naked, used)) void __user_initial_stackheap(void)
{
    asm volatile("ldr r0, =Heap_Mem\n"
                 "ldr r1, =__initial_sp\n"
                 "ldr r2, =Heap_Mem + 512\n"
                 "ldr r3, =Stack_Mem\n"
                 "bx lr\n"
                 ".ltorg\n");
}

// The run-time start-up. It runs before anything is on the stack and zeroes
// the stack itself, so it is written to use none: copy the initialised data
// from flash, zero everything from the end of the data up to the stack top,
// take the stack top from __user_initial_stackheap, and call main. Should
// main ever return, a breakpoint stops the core.
__attribute__((naked, noreturn, used)) void _start(void)
{
    asm volatile("ldr r0, =__data_load\n"
                 "ldr r1, =__data_start\n"
                 "ldr r2, =__data_end\n"
                 "1: cmp r1, r2\n"
                 "bhs 2f\n"
                 "ldr r3, [r0], #4\n"
                 "str r3, [r1], #4\n"
                 "b 1b\n"
                 // The zero-initialised data follows the initialised data:
                 // r1 already points at its start.
                 "2: ldr r2, =__initial_sp\n"
                 "movs r3, #0\n"
                 "3: cmp r1, r2\n"
                 "bhs 4f\n"
                 "str r3, [r1], #4\n"
                 "b 3b\n"
                 "4: bl __user_initial_stackheap\n"
                 "mov sp, r1\n"
                 "bl main\n"
                 "5: bkpt #0\n"
                 "b 5b\n"
                 ".ltorg\n");
}

}
