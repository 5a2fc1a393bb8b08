@ Sleeps as soon as it starts, with nothing that could wake it: the board
@ idles at once, so that vboard's process for it is the board's own start-up
@ and exit, timed alone.

    .include "stopped-watchdog.inc"
1:  wfi
    b       1b
