// Takes the place of main for the start-up's call: it returns at once, so
// the run-time's exit path runs.
extern "C" int __wrap_main(void)
{
    return 0;
}
