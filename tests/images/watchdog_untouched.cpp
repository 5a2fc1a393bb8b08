// Takes the place of the watchdog driver's configuration call, so bring-up
// leaves the watchdog as the chip's reset left it: counting, and resetting
// the chip when it times out.
extern "C" int __wrap_WdtCfg(int, int, int)
{
    return 1;
}
