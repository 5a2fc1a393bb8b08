// An SPI0 interrupt handler of this image's own: it returns at once, where
// the default handler would spin for ever.
extern "C" void SPI0_Int_Handler(void)
{
}
